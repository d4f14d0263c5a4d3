// In-memory select index of a bit vector: for every R-th one (or zero), the
// 512-bit block that holds it. Built from the ones of every block, as the
// build or the reader's check of a decoded vector counts them in their one
// pass over the data. The bit vector's byte format carries only the directory
// and the 512-item samples; an archive stores the index beside it (write and
// read below, in the layout kLayout names), so that a mapped vector uses it
// in place instead of building it in every process.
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
// what the bit vector does not spend on holding its stored samples.
// inventory[i] is the position of item 64 i R when every entry of group i
// lies within 2^16 bits of it, and near[j] is the position of item
// j R minus inventory[i]; otherwise inventory[i] = kSpilled | s and
// far[s + j % 64] is the position itself. Space: 16 bits per R items and 64
// per 64 R, at most 1/6 + 1/96 bits per bit (R = 1 just below one item in
// 96 bits), plus spills.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"

namespace quarn::bitvec {

class SelectIndex {
 public:
  static constexpr std::uint64_t kGroup = 64;  // entries per inventory word
  static constexpr std::uint64_t kSpilled = std::uint64_t{1} << 63;
  // The arrays an index holds, owned (built) or viewed (stored beside an
  // encoding, read in place from a mapped archive).
  using Inventory = memory::Array<std::uint64_t>;
  using Offsets = memory::Array<std::uint8_t, memory::HugePageAllocator<std::uint8_t>>;
  using Spill = memory::Array<std::uint32_t>;
  using Near = memory::Array<std::uint16_t, memory::HugePageAllocator<std::uint16_t>>;
  using Far = memory::Array<std::uint64_t>;
  // The version of the arrays' meaning and order as for_each_array lists
  // them. A stored index of another layout is not read (the reader builds
  // the index instead), so this changes with any change of either.
  static constexpr std::uint8_t kLayout = 1;

  SelectIndex() = default;

  bool empty() const noexcept { return inventory_.empty(); }
  unsigned log2_rate() const noexcept { return log2_rate_; }
  // True for the exact index of sparse items (entries are positions).
  bool exact() const noexcept { return exact_; }
  std::uint64_t entries() const noexcept { return exact_ ? near_.size() : offsets_.size(); }
  std::uint64_t spilled_entries() const noexcept { return exact_ ? far_.size() : spill_.size(); }

  // Block of item (j R) for entry j < entries(). A stored index read without
  // checks may name any block: the caller clamps it to the vector's blocks;
  // a spill slot past the spill reads as block 0.
  [[gnu::always_inline]] std::uint64_t block_of_entry(std::uint64_t j) const noexcept {
    if (exact_) return position_of_entry(j) / 512;
    const std::uint64_t inv = inventory_[j / kGroup];
    if (inv & kSpilled) [[unlikely]]
      return spilled(spill_, (inv & ~kSpilled) + j % kGroup);
    return inv + offsets_[j];
  }
  // Position of item (j R) for entry j < entries(); requires exact(). Clamped
  // by the caller as block_of_entry.
  [[gnu::always_inline]] std::uint64_t position_of_entry(std::uint64_t j) const noexcept {
    const std::uint64_t inv = inventory_[j / kGroup];
    if (inv & kSpilled) [[unlikely]]
      return spilled(far_, (inv & ~kSpilled) + j % kGroup);
    return inv + near_[j];
  }

  std::size_t size_in_bytes() const noexcept {
    std::size_t total = 0;
    for_each_array([&](const auto& a) { total += a.owned_bytes(); });
    return total;
  }
  // True when the arrays live in memory the index does not own.
  bool is_view() const noexcept {
    bool view = false;
    for_each_array([&](const auto& a) { view |= a.is_view(); });
    return view;
  }

  // f(array) for each array, in the order they are stored: the one place
  // that lists them, for writing, reading and comparing.
  template <class F>
  void for_each_array(F&& f) const {
    f(inventory_), f(offsets_), f(spill_), f(near_), f(far_);
  }
  template <class F>
  void for_each_array(F&& f) {
    f(inventory_), f(offsets_), f(spill_), f(near_), f(far_);
  }

  // Stored form (every field and array padded to 8 bytes, so that arrays
  // stored at 8-byte boundaries are read in place):
  //   u32 log2_rate, u32 exact, then per array in for_each_array order
  //   u64 count, count elements, zero bytes up to a multiple of 8.
  void write(bytes::Writer& out) const {
    out.u32(log2_rate_);
    out.u32(exact_ ? 1 : 0);
    for_each_array([&](const auto& a) {
      out.u64(a.size());
      out.raw(a.data(), a.size() * sizeof(a[0]));
      static constexpr std::uint8_t kZeros[8] = {};
      out.raw(kZeros, (8 - a.size() * sizeof(a[0]) % 8) % 8);
    });
  }
  // Reads one stored index and checks its shape, as the builder would make it
  // for items items below len: the rate, the kind and every array's size
  // (its contents are taken as they are). Nothing when it differs or the
  // input ends first.
  static std::optional<SelectIndex> read(bytes::Reader& in, std::uint64_t len, std::uint64_t items);

  friend bool operator==(const SelectIndex& a, const SelectIndex& b) noexcept {
    if (a.log2_rate_ != b.log2_rate_ || a.exact_ != b.exact_) return false;
    const auto equal = [](const auto& x, const auto& y) { return std::ranges::equal(x, y); };
    return equal(a.inventory_, b.inventory_) && equal(a.offsets_, b.offsets_) && equal(a.spill_, b.spill_) &&
           equal(a.near_, b.near_) && equal(a.far_, b.far_);
  }

 private:
  friend class SelectIndexBuilder;
  friend class ExactIndexBuilder;

  template <class Array>
  [[gnu::always_inline]] static std::uint64_t spilled(const Array& a, std::uint64_t s) noexcept {
    return s < a.size() ? a[s] : 0;
  }

  // Stores group g's count non-decreasing entries (blocks or positions):
  // offsets from the first where the last fits an Offset, else the entries
  // themselves in spill, the inventory word naming where.
  template <class Entry, class Offsets, class Spill>
  static void store_group(std::vector<std::uint64_t>& inventory, std::uint64_t g, const Entry* entries,
                          std::uint64_t count, Offsets& offsets, Spill& spill) {
    using Offset = typename Offsets::value_type;
    const std::uint64_t base = entries[0], first = g * kGroup;
    if (entries[count - 1] - base <= std::numeric_limits<Offset>::max()) {
      inventory[g] = base;
      for (std::uint64_t t = 0; t < count; ++t) offsets[first + t] = static_cast<Offset>(entries[t] - base);
    } else {
      inventory[g] = kSpilled | spill.size();
      spill.insert(spill.end(), entries, entries + count);
    }
  }

  // True when store_group(g, entries, count) on an empty index would write
  // what want's inventory word inv, offsets and spill hold for group g, with
  // spilled the spill slots earlier groups took (advanced past this one's):
  // a reader under check compares a stored index group by group as its pass
  // reaches them, instead of building a second index to compare whole.
  template <class Entry, class Offsets, class Spill>
  static bool group_matches(std::uint64_t inv, std::uint64_t g, const Entry* entries, std::uint64_t count,
                            const Offsets& offsets, const Spill& spill, std::uint64_t& spilled) noexcept {
    using Offset = std::remove_cvref_t<decltype(offsets[0])>;
    const std::uint64_t base = entries[0], first = g * kGroup;
    std::uint64_t differ = 0;
    if (entries[count - 1] - base <= std::numeric_limits<Offset>::max()) {
      differ = inv ^ base;
      for (std::uint64_t t = 0; t < count; ++t)
        differ |= std::uint64_t{offsets[first + t]} ^ std::uint64_t{static_cast<Offset>(entries[t] - base)};
      return differ == 0;
    }
    // A spilled group leaves its offsets 0.
    if (inv != (kSpilled | spilled) || count > spill.size() - std::min<std::uint64_t>(spilled, spill.size()))
      return false;
    for (std::uint64_t t = 0; t < count; ++t)
      differ |= std::uint64_t{offsets[first + t]} | (std::uint64_t{spill[spilled + t]} ^ std::uint64_t{entries[t]});
    spilled += count;
    return differ == 0;
  }
  // True when groups [from, groups) of want, which no builder step reached,
  // are as a builder leaves them: inventory and offsets 0; and the spill
  // holds nothing past spilled.
  template <class Offsets, class Spill>
  static bool rest_matches(const Inventory& inventory, std::uint64_t from, const Offsets& offsets, const Spill& spill,
                           std::uint64_t spilled) noexcept {
    std::uint64_t differ = spill.size() ^ spilled;
    for (std::uint64_t g = from; g < inventory.size(); ++g) differ |= inventory[g];
    for (std::uint64_t j = from * kGroup; j < offsets.size(); ++j) differ |= std::uint64_t{offsets[j]};
    return differ == 0;
  }

  // The rate and kind the builders choose for items items below len.
  struct Shape {
    unsigned log2_rate;
    bool exact;
    std::uint64_t entries;
  };
  static Shape shape(std::uint64_t len, std::uint64_t items) noexcept;

  unsigned log2_rate_ = 0;
  bool exact_ = false;
  Inventory inventory_;
  // Block index: offsets and spills.
  Offsets offsets_;
  Spill spill_;
  // Exact index: near offsets and far positions.
  Near near_;
  Far far_;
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
  // With expect (of this shape), nothing is stored: each group is compared
  // with expect's as it completes, and matches() tells the outcome.
  ExactIndexBuilder(std::uint64_t len, std::uint64_t items, const SelectIndex* expect = nullptr) : expect_(expect) {
    const SelectIndex::Shape shape = SelectIndex::shape(len, items);
    log2_rate_ = shape.log2_rate;
    entries_ = shape.entries;
    if (expect_) return;
    inventory_.resize((entries_ + kGroup - 1) / kGroup);
    near_.resize(entries_);
  }
  std::uint64_t rate() const noexcept { return std::uint64_t{1} << log2_rate_; }
  std::uint64_t entries() const noexcept { return entries_; }
  void add(std::uint64_t position) {
    group_[next_ % kGroup] = position;
    if (++next_ % kGroup == 0 || next_ == entries_) flush((next_ - 1) / kGroup, (next_ - 1) % kGroup + 1);
  }
  SelectIndex finish() && {
    far_.shrink_to_fit();
    SelectIndex idx;
    idx.exact_ = true;
    idx.log2_rate_ = log2_rate_;
    idx.inventory_ = std::move(inventory_);
    idx.near_ = std::move(near_);
    idx.far_ = std::move(far_);
    return idx;
  }
  // With expect: true when finish() would have returned an index equal to it.
  bool matches() const noexcept {
    return matched_ && SelectIndex::rest_matches(expect_->inventory_, flushed_, expect_->near_, expect_->far_, spilled_);
  }

 private:
  void flush(std::uint64_t group, std::uint64_t count) {
    if (expect_) {
      matched_ = matched_ && SelectIndex::group_matches(expect_->inventory_[group], group, group_, count, expect_->near_,
                                                        expect_->far_, spilled_);
      flushed_ = group + 1;
      return;
    }
    SelectIndex::store_group(inventory_, group, group_, count, near_, far_);
  }

  unsigned log2_rate_ = 0;
  std::vector<std::uint64_t> inventory_;
  SelectIndex::Near::Owned near_;
  std::vector<std::uint64_t> far_;
  std::uint64_t entries_ = 0, next_ = 0;
  std::uint64_t group_[kGroup] = {};
  const SelectIndex* expect_ = nullptr;
  bool matched_ = true;
  std::uint64_t flushed_ = 0, spilled_ = 0;  // groups compared; spill slots they took
};

// Collects the index block by block, in order: add(b, before_next) for
// b = 0, 1, ... with before_next the items in blocks 0..b (non-decreasing).
// items, the number of items, lie below len. Entries go straight into
// the final arrays, a group of 64 at a time (no array of all blocks).
class SelectIndexBuilder {
  static constexpr std::uint64_t kGroup = SelectIndex::kGroup;

 public:
  // With expect (of this shape), nothing is stored: each group is compared
  // with expect's as it completes, and matches() tells the outcome.
  SelectIndexBuilder(std::uint64_t len, std::uint64_t items, const SelectIndex* expect = nullptr);
  [[gnu::always_inline]] void add(std::uint64_t b, std::uint64_t before_next) { add(b, before_next, next_); }
  // add(b, before_next(b)) for b in [first, first + count), with the count
  // of entries reached in a register rather than in the object.
  template <class BeforeNext>
  [[gnu::always_inline]] void add_blocks(std::uint64_t first, std::uint64_t count, BeforeNext before_next) {
    std::uint64_t next = next_;
    for (std::uint64_t b = first; b < first + count; ++b) add(b, before_next(b), next);
    next_ = next;
  }
  SelectIndex finish() &&;
  // With expect, once every block is added: true when finish() would have
  // returned an index equal to it.
  bool matches() &&;

 private:
  void flush(std::uint64_t group, std::uint64_t count);
  // add, with next_ held in next.
  [[gnu::always_inline]] void add(std::uint64_t b, std::uint64_t before_next, std::uint64_t& next) {
    // Entries j with j R < before_next, at most all of them (counts < 2^42).
    const std::uint64_t reached = std::min(entries_, (before_next + (rate_ - 1)) >> log2_rate_);
    const auto block = static_cast<std::uint32_t>(b);  // blocks < 2^32 (kMaxLen)
    if (reached - next <= kSpare) [[likely]] {
      // A block names at most a few entries at every density (their number
      // varies where items are sparse): kSpare slots are written whatever it
      // is, so that no loop exit depends on it; slots past reached are
      // written again by the next blocks.
      std::uint32_t* const slot = group_ + next % kGroup;
      for (std::uint64_t t = 0; t < kSpare; ++t) slot[t] = block;
      if (reached / kGroup != next / kGroup) [[unlikely]] {  // the group is complete
        flush(next / kGroup, kGroup);
        std::copy(group_ + kGroup, group_ + kGroup + kSpare, group_);
      }
      next = reached;
      return;
    }
    for (; next < reached; ++next) {
      group_[next % kGroup] = block;
      if (next % kGroup == kGroup - 1) flush(next / kGroup, kGroup);
    }
  }

  unsigned log2_rate_ = 0;
  std::vector<std::uint64_t> inventory_;
  SelectIndex::Offsets::Owned offsets_;
  std::vector<std::uint32_t> spill_;
  std::uint64_t entries_ = 0, next_ = 0, rate_ = 1;
  static constexpr std::uint64_t kSpare = 4;
  // Blocks of the current group's entries; add writes up to kSpare past it.
  std::uint32_t group_[kGroup + kSpare] = {};
  const SelectIndex* expect_ = nullptr;
  bool matched_ = true;
  std::uint64_t flushed_ = 0, spilled_ = 0;  // groups compared; spill slots they took
};

inline SelectIndex::Shape SelectIndex::shape(std::uint64_t len, std::uint64_t items) noexcept {
  if (items == 0) return {0, false, 0};
  unsigned e = 0;
  if (wants_exact_index(len, items)) {
    // Largest R = 2^e with R len <= 192 items, at least 1 (so at most 2,
    // as items <= len / 64).
    while ((len << (e + 1)) <= 192 * items) ++e;
    return {e, true, ((items - 1) >> e) + 1};
  }
  // Largest R = 2^e with R len <= 512 items (len >= items > 0, so R <= 512).
  while (e < 9 && (len << (e + 1)) <= 512 * items) ++e;
  return {e, false, ((items - 1) >> e) + 1};
}

inline SelectIndexBuilder::SelectIndexBuilder(std::uint64_t len, std::uint64_t items, const SelectIndex* expect)
    : expect_(expect) {
  if (items == 0) return;
  // The block index's shape (the builder is asked for it only where the
  // items are not sparse enough for the exact one).
  unsigned e = 0;
  while (e < 9 && (len << (e + 1)) <= 512 * items) ++e;
  log2_rate_ = e;
  rate_ = std::uint64_t{1} << e;
  entries_ = ((items - 1) >> e) + 1;
  if (expect_) return;
  inventory_.resize((entries_ + kGroup - 1) / kGroup);
  offsets_.resize(entries_);
}

// Group g's count entries (group_[0..count)), non-decreasing blocks.
inline void SelectIndexBuilder::flush(std::uint64_t group, std::uint64_t count) {
  if (expect_) {
    matched_ = matched_ && SelectIndex::group_matches(expect_->inventory_[group], group, group_, count,
                                                      expect_->offsets_, expect_->spill_, spilled_);
    flushed_ = group + 1;
    return;
  }
  SelectIndex::store_group(inventory_, group, group_, count, offsets_, spill_);
}

inline bool SelectIndexBuilder::matches() && {
  if (const std::uint64_t rest = entries_ % kGroup; rest != 0 && next_ == entries_) flush(entries_ / kGroup, rest);
  return matched_ && SelectIndex::rest_matches(expect_->inventory_, flushed_, expect_->offsets_, expect_->spill_, spilled_);
}

inline SelectIndex SelectIndexBuilder::finish() && {
  if (const std::uint64_t rest = entries_ % kGroup; rest != 0 && next_ == entries_) flush(entries_ / kGroup, rest);
  spill_.shrink_to_fit();
  SelectIndex idx;
  idx.log2_rate_ = log2_rate_;
  idx.inventory_ = std::move(inventory_);
  idx.offsets_ = std::move(offsets_);
  idx.spill_ = std::move(spill_);
  return idx;
}

inline std::optional<SelectIndex> SelectIndex::read(bytes::Reader& in, std::uint64_t len, std::uint64_t items) {
  std::uint32_t log2_rate = 0, exact = 0;
  if (!in.u32(log2_rate) || !in.u32(exact)) return std::nullopt;
  SelectIndex idx;
  idx.log2_rate_ = log2_rate;
  idx.exact_ = exact == 1;
  bool complete = true;
  idx.for_each_array([&](auto& a) {
    using T = std::remove_cvref_t<decltype(a[0])>;
    std::uint64_t count = 0;
    std::span<const std::uint8_t> padding;
    complete = complete && in.u64(count) && count <= in.remaining() / sizeof(T) && in.array(count, a) &&
               in.take((8 - count * sizeof(T) % 8) % 8, padding);
  });
  if (!complete || exact > 1) return std::nullopt;
  // The shape select relies on: every entry below the item count has its
  // inventory word and its offset; spills may be of any size (a slot past
  // them reads as 0), the values anything (select clamps them).
  const Shape want = shape(len, items);
  const std::uint64_t groups = (want.entries + kGroup - 1) / kGroup;
  if (idx.log2_rate_ != want.log2_rate || idx.exact_ != want.exact || idx.inventory_.size() != groups ||
      idx.entries() != want.entries || (want.exact ? idx.offsets_.size() + idx.spill_.size() : idx.near_.size() + idx.far_.size()) != 0)
    return std::nullopt;
  return idx;
}

}  // namespace quarn::bitvec
