// Immutable bit vector with constant-time rank and select.
//
// Layout (all words little-endian u64, bit i of the sequence is bit i % 64 of
// sequence word i / 64):
//   storage = nblocks + 1 runs of kRunWords = 10 words; run b describes the
//   512-bit block b:
//     word 0      ones before block b (absolute count)
//     word 1      seven 9-bit fields; field j (1..7) at bits 9(j-1).. holds the
//                 ones in data words 0..j-1 of the block; bit 63 is 0
//     words 2..9  the block's eight data words (sequence words 8b .. 8b+7)
//   The last run (b = nblocks) is the sentinel: word 0 = total ones, rest 0.
//   Bits at or beyond len are 0 (the reader refuses others).
//   select1_samples[j] = smallest block b with ones_before(b) >= 512 j;
//   select0_samples[j] = smallest block b with 512 b - ones_before(b) >= 512 j
//   (unset positions counted over whole blocks, tail of the last block included).
//
// Select goes through an in-memory SelectIndex per item kind (select_index.hpp),
// built from the block counts and never written, for every vector of more than
// kMinIndexedBlocks blocks. Shorter vectors search their few run heads from
// the stored samples, as fast; the index sits behind one pointer, so that
// they (the many small vectors of a partitioned sequence) do not carry its
// empty arrays. A vector with an index does not hold the 512-item samples it
// owns: they follow from the run heads and are made again, exactly, when the
// vector is written (the memory goes to a finer index instead). Samples that
// are a view of a mapped encoding cost nothing and stay.
//
// Decoded vectors (from_bytes, from_parts) hold the same invariants: both
// recompute the counts, fields, sentinel and samples from the data words (the
// reader as it copies each run) and refuse parts that differ, so every
// accepted vector answers exactly like one built from its first len bits. The
// one freedom left is the number of runs: storage may hold more runs than len
// needs (all-zero blocks, counted and sampled as such).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/bytes.hpp"
#include "core/base/error.hpp"
#include "core/base/memory.hpp"
#include "core/bits/select_index.hpp"

namespace quarn::bitvec {

inline constexpr char kMagic[] = "QUARBV01";
inline constexpr std::uint64_t kBlockBits = 512;
inline constexpr std::uint64_t kBlockWords = 8;
inline constexpr std::uint64_t kRunWords = 10;
inline constexpr std::uint64_t kSampleRate = 512;
// Sample entries are u32 block indices, so block indices up to nblocks must fit.
inline constexpr std::uint64_t kMaxLen = kBlockBits * 0xFFFFFFFFull;
// Up to this many blocks the samples bracket at most four run heads, which
// select counts at once: an index would not be faster.
inline constexpr std::uint64_t kMinIndexedBlocks = 4;

// The bitwise operations of two vectors (BitVector::combine).
enum class BitOp { And, Or, Xor };

// The select indexes of both kinds.
struct SelectIndexes {
  SelectIndex ones;   // items: the set bits below len
  SelectIndex zeros;  // items: the unset bits below len
  friend bool operator==(const SelectIndexes&, const SelectIndexes&) = default;
};

// The select indexes of the bit vectors of one encoding, in the order its
// reader reads them, as an archive stores them beside the encoding: what a
// reader would otherwise build in memory in every process that reads it.
//
// Stored form (a multiple of 8 bytes; arrays are read in place where the
// section lies on an 8-byte boundary):
//   u8 layout (SelectIndex::kLayout), 7 zero bytes
//   per bit vector read, in order:
//     u64 1, then the ones' index and the zeros' index (SelectIndex::write),
//     for a vector that selects through an index; u64 0 for one that does not.
// A section of another layout is ignored (every vector builds its indexes).
class StoredIndexes {
 public:
  // Records the indexes of every bit vector read with this as Load::indexes,
  // for section() to write.
  StoredIndexes() = default;
  // Reads them from section, in place where load.in_place allows.
  StoredIndexes(std::span<const std::uint8_t> section, bytes::Load load);

  bool recording() const noexcept { return recording_; }
  void record(const SelectIndexes* indexes);
  // The recorded section; empty when no vector read has an index.
  std::vector<std::uint8_t> section() &&;

  enum class Found : std::uint8_t { indexes, none, unknown_layout, malformed };
  // The next vector's record: indexes (with their shape checked for len and
  // ones set bits below it), none (the vector selects without an index), an
  // unknown layout (nothing stored to use), or a record that is damaged or
  // of the wrong shape.
  Found next(std::uint64_t len, std::uint64_t ones, std::unique_ptr<SelectIndexes>& out);
  // Back to the start of the record next() last read, for a reader that
  // then reads the vector again another way.
  void rewind() noexcept;

  // For a structure whose reader builds more than select indexes: records
  // it writes (recording) or reads (otherwise; null under an unknown layout)
  // itself, in its reading order among those of its bit vectors.
  bytes::Writer& records();
  bytes::Reader* stored_records() noexcept { return known_ ? &in_ : nullptr; }

 private:
  bytes::Writer& started();  // out_, the head written

  bool recording_ = true;
  bool known_ = false;
  bool any_ = false;
  std::size_t mark_ = 0;
  bytes::Writer out_;
  bytes::Reader in_{{}};
};

// Storage words; large arrays are placed on huge pages (core/memory.hpp).
using Words = std::vector<std::uint64_t, memory::HugePageAllocator<std::uint64_t>>;
// What a vector holds them in: its own words, or a view of a mapped encoding.
using WordArray = memory::Array<std::uint64_t, memory::HugePageAllocator<std::uint64_t>>;
using SampleArray = memory::Array<std::uint32_t>;

namespace detail {
// The seven 9-bit relative fields of a run's word 1; bit 63 is not a field.
inline constexpr std::uint64_t kFieldsMask = ~std::uint64_t{0} >> 1;
// Shift that brings field w (1..7) of word 1 to bit 0; for w = 0 it brings
// the cleared bit 63, so that "field 0" reads as 0. A table, because the
// arithmetic form costs three more instructions on every rank.
inline constexpr std::uint8_t kFieldShift[8] = {63, 0, 9, 18, 27, 36, 45, 54};
// kLowBits[r] keeps the r low bits of a word (none for r = 0). A load is
// cheaper than building the mask with a variable shift on most cores.
inline constexpr auto kLowBits = [] {
  std::array<std::uint64_t, 64> masks{};
  for (unsigned r = 0; r < 64; ++r) masks[r] = (std::uint64_t{1} << r) - 1;
  return masks;
}();
}  // namespace detail

class BitVector {
 public:
  // The empty vector: one sentinel run of zeros, both samples [0].
  BitVector();
  // Builds from packed words: data word k is words[k] (0 past the end of
  // words); bits at or beyond len must be 0 in words. Requires len <= kMaxLen
  // (callers check with fits()); a longer len, whose block indices would not
  // fit the 32-bit samples, yields the empty vector instead.
  BitVector(std::span<const std::uint64_t> words, std::uint64_t len);
  // Builds from n bytes read at data, data + stride, ...; a nonzero byte is a
  // set bit. Packs straight into storage (no intermediate word array); equals
  // BitVector(packed words, n). Like the constructor, n > kMaxLen yields the
  // empty vector.
  static BitVector from_bools(const std::uint8_t* data, std::ptrdiff_t stride, std::uint64_t n);
  static constexpr bool fits(std::uint64_t len) noexcept { return len <= kMaxLen; }
  // a op b, bit by bit, a word at a time, with its own directory and samples.
  // Requires a.len() == b.len(); the bits past len stay 0 as in both operands.
  static BitVector combine(BitOp op, const BitVector& a, const BitVector& b);
  // Every bit below len flipped; the bits past len stay 0.
  BitVector complement() const;
  // A copy owns copies of every array, the select index included.
  BitVector(const BitVector& other);
  BitVector& operator=(const BitVector& other);
  BitVector(BitVector&&) noexcept = default;
  BitVector& operator=(BitVector&&) noexcept = default;
  ~BitVector() = default;

  // Validating constructor for decoded parts (storage size and capacity only).
  static error::Result<BitVector> from_parts(Words storage, std::vector<std::uint32_t> select1_samples,
                                             std::vector<std::uint32_t> select0_samples, std::uint64_t len);
  // Reads exactly one "QUARBV01" encoding. With Load::view the storage and
  // samples, where aligned, stay in data (which must then outlive the vector);
  // the checks are the same.
  static error::Result<BitVector> from_bytes(std::span<const std::uint8_t> data,
                                             bytes::Load load = bytes::Load::copy);
  std::vector<std::uint8_t> to_bytes() const;
  void write(bytes::Writer& out) const;
  std::size_t encoded_size() const noexcept;
  // Where in the encoding its main word array starts: an archive places the
  // encoding so that this offset lands on a cache line, for mapped reading.
  std::size_t words_offset() const noexcept { return 24; }

  std::uint64_t len() const noexcept { return len_; }
  std::uint64_t count_ones() const noexcept { return ones_; }  // = rank1(len)
  bool get(std::uint64_t i) const noexcept;
  std::uint64_t rank1(std::uint64_t i) const noexcept;
  std::uint64_t rank0(std::uint64_t i) const noexcept { return i - rank1(i); }
  std::optional<std::uint64_t> select1(std::uint64_t k) const noexcept;
  std::optional<std::uint64_t> select0(std::uint64_t k) const noexcept;

  // Sequence word k (0 <= k < 8 * nblocks), for sequential decoders.
  std::uint64_t data_word(std::uint64_t k) const noexcept { return storage_[kRunWords * (k / kBlockWords) + 2 + k % kBlockWords]; }
  std::uint64_t num_data_words() const noexcept { return (storage_.size() / kRunWords - 1) * kBlockWords; }
  // Writes len bytes, 1 for a set bit and 0 otherwise.
  void unpack_bools(std::uint8_t* out) const noexcept { unpack_bools(0, len_, out); }
  // The same for the n bits from begin; requires begin + n <= len.
  void unpack_bools(std::uint64_t begin, std::uint64_t n, std::uint8_t* out) const noexcept;

  std::span<const std::uint64_t> storage() const noexcept { return storage_; }
  // The samples as encoded: held ones copied, dropped ones made again.
  std::vector<std::uint32_t> select1_samples() const { return samples<true>(); }
  std::vector<std::uint32_t> select0_samples() const { return samples<false>(); }
  // True when select uses the in-memory index: more than kMinIndexedBlocks
  // blocks.
  bool has_select_index() const noexcept { return index_ != nullptr; }
  // Requires has_select_index().
  const SelectIndex& ones_index() const noexcept { return index_->ones; }
  const SelectIndex& zeros_index() const noexcept { return index_->zeros; }
  // True when the storage is a view of memory the vector does not own.
  bool is_view() const noexcept { return storage_.is_view(); }
  // Bytes held: the object itself plus the used part of the arrays it owns.
  std::size_t size_in_bytes() const noexcept;

 private:
  // The directory must match the data words (built here, or checked);
  // block_ones[b] is the number of ones in block b, for every block.
  BitVector(WordArray storage, SampleArray select1_samples, SampleArray select0_samples, std::uint64_t len,
            std::span<const std::uint16_t> block_ones);
  // With the count and the indexes as read (null: select from the samples).
  BitVector(WordArray storage, SampleArray select1_samples, SampleArray select0_samples, std::uint64_t len,
            std::uint64_t ones, std::unique_ptr<SelectIndexes> index) noexcept
      : storage_(std::move(storage)),
        select1_samples_(std::move(select1_samples)),
        select0_samples_(std::move(select0_samples)),
        len_(len),
        ones_(ones),
        index_(std::move(index)) {
    // As the other constructor: with an index, select never reads owned samples.
    if (index_ && !select1_samples_.is_view()) select1_samples_ = SampleArray();
    if (index_ && !select0_samples_.is_view()) select0_samples_ = SampleArray();
  }

  template <class Fill>
  static BitVector build(std::uint64_t len, Fill fill);
  // The samples of one kind: held, or made from the run heads.
  template <bool kOnes>
  std::vector<std::uint32_t> samples() const;
  // Their number, held or not: one per multiple of 512 up to the total.
  template <bool kOnes>
  std::uint64_t sample_count() const noexcept;

  WordArray storage_;                         // runs of kRunWords, size a multiple of 10, >= 10
  SampleArray select1_samples_;               // empty when dropped (see above)
  SampleArray select0_samples_;
  std::uint64_t len_ = 0;                     // <= 512 (storage_.size() / 10 - 1)
  std::uint64_t ones_ = 0;                    // rank1(len_), the select1 limit
  std::unique_ptr<SelectIndexes> index_;      // null: select searches from the samples
};

inline bool BitVector::get(std::uint64_t i) const noexcept {
  // Word k of the sequence is storage word 10 (k / 8) + 2 + k % 8 = k + 2 (k / 8) + 2.
  const std::uint64_t k = i / 64;
  return i < len_ && (storage_[k + 2 * (k / kBlockWords) + 2] >> (i % 64) & 1);
}

// One run: absolute count + relative field + masked popcount of one data word.
inline std::uint64_t BitVector::rank1(std::uint64_t i) const noexcept {
  // i = 0 and i > len_ in one test (i - 1 wraps for i = 0); both are rare.
  if (i - 1 >= len_) [[unlikely]] {
    if (i == 0) return 0;
    i = len_;
  }
  const std::uint64_t* run = storage_.data() + kRunWords * (i / kBlockBits);
  const std::uint64_t w = i / 64 % kBlockWords;
  // Field w sits at bit 9 (w - 1); for w = 0 the shift is 63, which reads the
  // masked-off bit 63 and so adds nothing.
  const std::uint64_t field = (run[1] & detail::kFieldsMask) >> detail::kFieldShift[w] & 511;
  const std::uint64_t low = run[2 + w] & detail::kLowBits[i % 64];
  return run[0] + field + static_cast<std::uint64_t>(std::popcount(low));
}

}  // namespace quarn::bitvec
