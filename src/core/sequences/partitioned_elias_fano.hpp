// Partitioned Elias-Fano: the sequence cut into blocks of block_size values,
// each block an Elias-Fano sequence of its values minus the block's first
// value (its base), bounded by (last - base) + 1 (the largest value where
// that wraps to 0). Values are 32-bit (PartitionedEliasFano) or 64-bit
// (PartitionedEliasFano64, whose blocks are 64-bit sequences with base 0).
// A clustered block thus costs few bits per value however large its values.
//
// In memory, a sequence laid out as the builder lays it out ("flat") holds
// no object per block: every block's l-bit low parts and then its unary
// upper bits follow one another in one bit stream, and block b is found from
// two words of one array (its start in the stream with its l, and the next
// block's start, which ends its upper bits). Blocks of more than kSampleOnes
// values also have the position of every kSampleOnes-th set bit of their
// upper bits, in one array shared by all blocks. A query thus reads the
// block's entry and base, one stretch of upper bits and one low part: a
// handful of cache lines, no pointer chase. to_bytes writes each block's
// Elias-Fano encoding again from its values, byte for byte what was read.
//
// Invariants of a sequence built here: bases and blocks both hold
// ceil(n / block_size) entries; every block but the last holds block_size
// values; value i is in block i / block_size at offset i % block_size.
// A decoded sequence is only checked for its totals (block lengths add up to
// n, block_size >= 1), so get reports errors where a block is missing or short.
// consistent() records, once, whether the whole sequence is non-decreasing and
// laid out exactly as above with consistent blocks whose first local value is
// 0; the successor search and the range decoder require it. Such sequences
// whose blocks also have the builder's bounds are flat. Any other (out-of-order
// input, decoded blocks of other shapes or bounds) keeps one Elias-Fano object
// per block, as before. Blocks read without checks (a mapped
// archive with check=False) may be flat with bits that disagree with their
// counts: every read stays inside the stream, answers may be wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/bytes.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/base/error.hpp"

namespace quarn::partitioned_elias_fano {

inline constexpr char kMagic[] = "QUARPEF1";
inline constexpr char kMagic64[] = "QUARWPF1";

template <class V>
class BasicPartitionedEliasFano {
 public:
  using value_type = V;
  using Block = elias_fano::BasicEliasFano<V>;
  // Blocks longer than this have sampled upper bits.
  static constexpr std::uint64_t kSampleOnes = 256;
  static constexpr bool kWide = sizeof(V) == 8;
  static constexpr std::string_view magic() noexcept { return {kWide ? kMagic64 : kMagic, 8}; }

  // The empty sequence: n 0, universe 0, block_size 1, no blocks.
  BasicPartitionedEliasFano() = default;
  // block_size 0 is taken as 1. A block_size above 4294967295 (which the 4-byte
  // field cannot hold) always means a single block and is stored as the
  // smallest block size with the same blocks, max(n, 1), so that the encoding
  // round-trips. Values are meant to be non-decreasing; out-of-order values
  // are clamped by each block's EliasFano and never corrupt memory.
  BasicPartitionedEliasFano(std::span<const V> values, V universe, std::uint64_t block_size);

  // Reads exactly one encoding of its magic ("QUARPEF1", or "QUARWPF1" for
  // 64-bit values); Load::view as for BitVector.
  static error::Result<BasicPartitionedEliasFano> from_bytes(std::span<const std::uint8_t> data,
                                                        bytes::Load load = bytes::Load::copy);
  std::vector<std::uint8_t> to_bytes() const;
  std::size_t encoded_size() const noexcept;
  // Where in the encoding its main word array starts: an archive places the
  // encoding so that this offset lands on a cache line, for mapped reading.
  std::size_t words_offset() const noexcept { return words_offset_; }  // the first block's

  std::uint64_t len() const noexcept { return n_; }
  std::uint64_t block_size() const noexcept { return block_size_; }
  V universe() const noexcept { return universe_; }
  std::span<const V> bases() const noexcept { return bases_; }
  std::uint64_t num_blocks() const noexcept { return bases_.size(); }
  // Block b as an Elias-Fano sequence of its own (made from its values when
  // the sequence is flat), for inspection. Requires b < num_blocks().
  Block block(std::uint64_t b) const;

  error::Result<V> get(std::uint64_t i) const noexcept;

  bool consistent() const noexcept { return consistent_; }
  // The first value >= v: a bisection of the bases, then one block's search.
  elias_fano::SuccessorOf<V> next_geq(V v) const noexcept;
  std::uint64_t lower_bound(V v) const noexcept { return next_geq(v).index; }
  // The first value >= local + base of block b within block b alone, as an
  // index in the block (its length when every value is below). Requires
  // consistent() and b < num_blocks().
  elias_fano::SuccessorOf<V> next_geq_in_block(std::uint64_t b, V local) const noexcept;
  // Values [start, stop) into dst, block by block. Requires start <= stop <= n.
  void decode_range(std::uint64_t start, std::uint64_t stop, V* dst) const noexcept;

  std::size_t size_in_bytes() const noexcept;

 private:
  // The fixed fields before the block count: magic, universe, block_size
  // (64-bit: u64 universe, u32 block_size, u32 0; 32-bit: u32, u32), n.
  static constexpr std::size_t kHeaderBytes = kWide ? 32 : 24;

  using Bases = memory::Array<V>;
  BasicPartitionedEliasFano(Bases bases, std::uint64_t block_size, std::uint64_t n, V universe) noexcept;
  // Takes block b (in order): appended to the stream while every block so
  // far is laid out as built, else kept as an object (and the earlier ones
  // made objects again).
  void add_block(Block block);
  // Ends the blocks: the stream's last entry and padding, the samples.
  void finish(std::size_t encoded_size, bool decoded);
  // Blocks kept as objects laid out as built (the successor search and the
  // range decoder then ask them).
  bool objects_as_built() const noexcept;
  bool block_as_built(std::uint64_t b, const Block& block) const noexcept;
  void to_objects();
  void sample_bases();
  void sample_upper();
  // The first block whose base is >= v (the number of blocks when none).
  std::uint64_t first_block_from(V v) const noexcept;

  // Block b of the stream: where its low parts and upper bits start and end.
  struct Span {
    std::uint64_t lower, upper, end, len;
    std::uint32_t l;
  };
  Span span(std::uint64_t b) const noexcept {
    const std::uint64_t at = at_[b], next = at_[b + 1];
    const std::uint64_t len = b + 1 < bases_.size() ? block_size_ : n_ - b * block_size_;
    const auto l = static_cast<std::uint32_t>(at & 63);
    return {at >> 6, (at >> 6) + len * l, next >> 6, len, l};
  }
  // The 64 stream bits from bit p; p at most the stream's length.
  std::uint64_t window(std::uint64_t p) const noexcept {
    const std::uint64_t w = p >> 6, o = p & 63;
    return (bits_[w] >> o) | ((bits_[w + 1] << 1) << (63 - o));
  }
  std::uint64_t low_part(const Span& s, std::uint64_t j) const noexcept {
    return s.l == 0 ? 0 : window(s.lower + j * s.l) & ((std::uint64_t{1} << s.l) - 1);
  }
  // Position in the stream of the set bit of rank k of s's upper bits (the
  // end of the block when its bits hold fewer).
  std::uint64_t select_upper(std::uint64_t b, const Span& s, std::uint64_t k) const noexcept;
  std::uint64_t block_of(std::uint64_t i) const noexcept {
    return shift_ >= 0 ? i >> shift_ : i / block_size_;
  }
  V value_at(const Span& s, std::uint64_t b, std::uint64_t j) const noexcept;
  // Values [from, to) of block b (local values plus add) into dst.
  void decode_block(std::uint64_t b, const Span& s, std::uint64_t from, std::uint64_t to, V add,
                    V* dst) const noexcept;
  std::uint64_t block_len(std::uint64_t b) const noexcept {
    return b + 1 < bases_.size() ? block_size_ : n_ - b * block_size_;
  }

  // Every kBaseSample-th base, so that the search for a block bisects a
  // small array that stays in cache, then a cache line of bases (64 bases
  // cost about 30 ns more per search on 10^7 values).
  static constexpr std::uint64_t kBaseSample = 64 / sizeof(V);

  Bases bases_;  // owned, or a view of a mapped encoding
  // Flat: at_[b] = (first stream bit of block b) << 6 | its l, and a last
  // entry (the stream's length << 6); the stream, two zero words past its end.
  std::vector<std::uint64_t> at_;
  std::vector<std::uint64_t> bits_;
  // Per block of more than kSampleOnes values, samples_per_block_ entries:
  // entry q - 1 is the offset in its upper bits of its set bit of rank q kSampleOnes.
  std::vector<std::uint64_t> samples_;
  std::uint64_t samples_per_block_ = 0;
  std::uint64_t stream_len_ = 0;  // bits, while blocks are added
  std::vector<Block> blocks_;     // the blocks as objects, when not flat
  std::vector<V> base_samples_;  // bases_[kBaseSample * j], built from bases_, never stored
  std::uint64_t block_size_ = 1;  // >= 1
  std::uint64_t n_ = 0;
  std::size_t encoded_size_ = kHeaderBytes + 8;
  std::size_t words_offset_ = 0;
  int shift_ = 0;  // log2(block_size_) when a power of two, else -1
  V universe_ = 0;  // kept for the encoding, used by no query
  bool flat_ = true;
  bool consistent_ = true;      // see consistent(); set once by each constructor
};

using PartitionedEliasFano = BasicPartitionedEliasFano<std::uint32_t>;
using PartitionedEliasFano64 = BasicPartitionedEliasFano<std::uint64_t>;
extern template class BasicPartitionedEliasFano<std::uint32_t>;
extern template class BasicPartitionedEliasFano<std::uint64_t>;

}  // namespace quarn::partitioned_elias_fano
