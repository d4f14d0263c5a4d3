// In-memory select index of a bit vector: for every R-th one (or zero), the
// 512-bit block that holds it. Built from the ones of every block, as the
// build or the reader's check of a decoded vector counts them in their one
// pass over the data, and never written: the byte format carries only the
// directory and the 512-item samples.
//
// R = 2^log2_rate adapts to density: the largest power of two with
// R <= 512 m / len (at least 1), m being the number of items (ones, or zeros
// below len), capped at 512. So R items span 256 to 512 bits on average
// (more only where R = 1), and item k lies in the block of entry k / R or the
// next one unless the bits are locally much sparser than on average; select
// then reads the entry, two run heads that mostly share the answer's cache
// lines, and the answer's word.
//
// Invariants (m > 0):
//   entries = ceil(m / R); entry j stands for item j R.
//   inventory[i] (i = j / 64) is the block of item 64 i R, when every entry
//   of group i lies within 255 blocks of it; then offsets[j] is the block of
//   item j R minus inventory[i]. Otherwise (local runs without items longer
//   than about 2^17 bits) inventory[i] = kSpilled | s and spill[s + j % 64]
//   is the block of item j R itself; offsets of such a group are 0.
// Space per item kind: 8 bits per R items plus 64 per 64 R items, so at
// most 1/32 + 1/256 bits per bit of the vector, plus spills, which cost at most
// 32 bits per 2^17 bits.
//
// Sparse items (at most one in 64 bits: m <= len / 64) get an exact index
// instead: entries are the positions of items j R themselves, so that
// select starts at its item's neighbour and reads no run head. There R is the
// largest power of two with R <= 192 m / len, at least 1: so R is 1 (every
// item's position: select reads no data word at all) below one item in 96
// bits, and 2 up to one in 64 (item k is the entry's or the next set bit
// after it, a word or two further). Select relies on R <= 2. The memory is
// what the bit vector does not spend on holding its stored samples. inventory[i] is the position of item 64 i R when every entry of
// group i lies within 2^16 bits of it, and near[j] is the position of item
// j R minus inventory[i]; otherwise inventory[i] = kSpilled | s and
// far[s + j % 64] is the position itself. Space: 16 bits per R items and 64
// per 64 R, at most 1/6 + 1/96 bits per bit (R = 1 just below one item in
// 96 bits), plus spills.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/memory.hpp"

namespace quarn::bitvec {

class SelectIndex {
 public:
  static constexpr std::uint64_t kGroup = 64;  // entries per inventory word
  static constexpr std::uint64_t kSpilled = std::uint64_t{1} << 63;

  SelectIndex() = default;

  bool empty() const noexcept { return inventory_.empty(); }
  unsigned log2_rate() const noexcept { return log2_rate_; }
  // True for the exact index of sparse items (entries are positions).
  bool exact() const noexcept { return exact_; }
  std::uint64_t entries() const noexcept { return exact_ ? near_.size() : offsets_.size(); }
  std::uint64_t spilled_entries() const noexcept { return exact_ ? far_.size() : spill_.size(); }

  // Block of item (j R) for entry j < entries().
  [[gnu::always_inline]] std::uint64_t block_of_entry(std::uint64_t j) const noexcept {
    if (exact_) return position_of_entry(j) / 512;
    const std::uint64_t inv = inventory_[j / kGroup];
    if (inv & kSpilled) [[unlikely]]
      return spill_[(inv & ~kSpilled) + j % kGroup];
    return inv + offsets_[j];
  }
  // Position of item (j R) for entry j < entries(); requires exact().
  [[gnu::always_inline]] std::uint64_t position_of_entry(std::uint64_t j) const noexcept {
    const std::uint64_t inv = inventory_[j / kGroup];
    if (inv & kSpilled) [[unlikely]]
      return far_[(inv & ~kSpilled) + j % kGroup];
    return inv + near_[j];
  }

  std::size_t size_in_bytes() const noexcept {
    return inventory_.size() * sizeof(std::uint64_t) + offsets_.size() + spill_.size() * sizeof(std::uint32_t) +
           near_.size() * sizeof(std::uint16_t) + far_.size() * sizeof(std::uint64_t);
  }

 private:
  friend class SelectIndexBuilder;
  friend class ExactIndexBuilder;

  // Stores group g's count non-decreasing entries (blocks or positions):
  // offsets from the first where the last fits an Offset, else the entries
  // themselves in spill, the inventory word naming where.
  template <class Entry, class Offsets, class Spill>
  void store_group(std::uint64_t g, const Entry* entries, std::uint64_t count, Offsets& offsets, Spill& spill) {
    using Offset = typename Offsets::value_type;
    const std::uint64_t base = entries[0], first = g * kGroup;
    if (entries[count - 1] - base <= std::numeric_limits<Offset>::max()) {
      inventory_[g] = base;
      for (std::uint64_t t = 0; t < count; ++t) offsets[first + t] = static_cast<Offset>(entries[t] - base);
    } else {
      inventory_[g] = kSpilled | spill.size();
      spill.insert(spill.end(), entries, entries + count);
    }
  }

  unsigned log2_rate_ = 0;
  bool exact_ = false;
  std::vector<std::uint64_t> inventory_;
  // Block index: offsets and spills.
  std::vector<std::uint8_t, memory::HugePageAllocator<std::uint8_t>> offsets_;
  std::vector<std::uint32_t> spill_;
  // Exact index: near offsets and far positions.
  std::vector<std::uint16_t, memory::HugePageAllocator<std::uint16_t>> near_;
  std::vector<std::uint64_t> far_;
};

// True when items, of len bits, are sparse enough for the exact index.
inline bool wants_exact_index(std::uint64_t len, std::uint64_t items) noexcept {
  return items != 0 && items <= len / 64;
}

// Collects the exact index: add(p) for the position p of every R-th item
// (items 0, R, 2 R, ...), in order; rate() is R. Requires
// wants_exact_index(len, items).
class ExactIndexBuilder {
  static constexpr std::uint64_t kGroup = SelectIndex::kGroup;

 public:
  ExactIndexBuilder(std::uint64_t len, std::uint64_t items) {
    // Largest R = 2^e with R len <= 192 items, at least 1 (so at most 2,
    // as items <= len / 64).
    unsigned e = 0;
    while ((len << (e + 1)) <= 192 * items) ++e;
    idx_.exact_ = true;
    idx_.log2_rate_ = e;
    entries_ = ((items - 1) >> e) + 1;
    idx_.inventory_.resize((entries_ + kGroup - 1) / kGroup);
    idx_.near_.resize(entries_);
  }
  std::uint64_t rate() const noexcept { return std::uint64_t{1} << idx_.log2_rate_; }
  std::uint64_t entries() const noexcept { return entries_; }
  void add(std::uint64_t position) {
    group_[next_ % kGroup] = position;
    if (++next_ % kGroup == 0 || next_ == entries_) flush((next_ - 1) / kGroup, (next_ - 1) % kGroup + 1);
  }
  SelectIndex finish() && {
    idx_.far_.shrink_to_fit();
    return std::move(idx_);
  }

 private:
  void flush(std::uint64_t group, std::uint64_t count) {
    idx_.store_group(group, group_, count, idx_.near_, idx_.far_);
  }

  SelectIndex idx_;
  std::uint64_t entries_ = 0, next_ = 0;
  std::uint64_t group_[kGroup] = {};
};

// Collects the index block by block, in order: add(b, before_next) for
// b = 0, 1, ... with before_next the items in blocks 0..b (non-decreasing).
// items, the number of items, lie below len. Entries go straight into
// the final arrays, a group of 64 at a time (no array of all blocks).
class SelectIndexBuilder {
  static constexpr std::uint64_t kGroup = SelectIndex::kGroup;

 public:
  SelectIndexBuilder(std::uint64_t len, std::uint64_t items);
  [[gnu::always_inline]] void add(std::uint64_t b, std::uint64_t before_next) {
    // Entries j with j R < before_next, at most all of them (counts < 2^42).
    const std::uint64_t reached = std::min(entries_, (before_next + (rate_ - 1)) >> idx_.log2_rate_);
    const auto block = static_cast<std::uint32_t>(b);  // blocks < 2^32 (kMaxLen)
    if (reached - next_ <= kSpare) [[likely]] {
      // A block names at most a few entries at every density (their number
      // varies where items are sparse): kSpare slots are written whatever it
      // is, so that no loop exit depends on it; slots past reached are
      // written again by the next blocks.
      std::uint32_t* const slot = group_ + next_ % kGroup;
      for (std::uint64_t t = 0; t < kSpare; ++t) slot[t] = block;
      if (reached / kGroup != next_ / kGroup) {  // the group is complete
        flush(next_ / kGroup, kGroup);
        std::copy(group_ + kGroup, group_ + kGroup + kSpare, group_);
      }
      next_ = reached;
      return;
    }
    for (; next_ < reached; ++next_) {
      group_[next_ % kGroup] = block;
      if (next_ % kGroup == kGroup - 1) flush(next_ / kGroup, kGroup);
    }
  }
  SelectIndex finish() &&;

 private:
  void flush(std::uint64_t group, std::uint64_t count);

  SelectIndex idx_;
  std::uint64_t entries_ = 0, next_ = 0, rate_ = 1;
  static constexpr std::uint64_t kSpare = 4;
  // Blocks of the current group's entries; add writes up to kSpare past it.
  std::uint32_t group_[kGroup + kSpare] = {};
};

inline SelectIndexBuilder::SelectIndexBuilder(std::uint64_t len, std::uint64_t items) {
  if (items == 0) return;
  // Largest R = 2^e with R len <= 512 items (len >= items > 0, so R <= 512).
  unsigned e = 0;
  while (e < 9 && (len << (e + 1)) <= 512 * items) ++e;
  idx_.log2_rate_ = e;
  rate_ = std::uint64_t{1} << e;
  entries_ = ((items - 1) >> e) + 1;
  idx_.inventory_.resize((entries_ + kGroup - 1) / kGroup);
  idx_.offsets_.resize(entries_);
}

// Group g's count entries (group_[0..count)), non-decreasing blocks.
inline void SelectIndexBuilder::flush(std::uint64_t group, std::uint64_t count) {
  idx_.store_group(group, group_, count, idx_.offsets_, idx_.spill_);
}

inline SelectIndex SelectIndexBuilder::finish() && {
  if (const std::uint64_t rest = entries_ % kGroup; rest != 0 && next_ == entries_) flush(entries_ / kGroup, rest);
  idx_.spill_.shrink_to_fit();
  return std::move(idx_);
}

}  // namespace quarn::bitvec
