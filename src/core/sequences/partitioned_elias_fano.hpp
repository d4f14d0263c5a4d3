// Partitioned Elias-Fano: the sequence cut into blocks of block_size values,
// each block an Elias-Fano sequence of its values minus the block's first
// value (its base), bounded by (last - base) + 1 (the largest value where
// that wraps to 0). Values are 32-bit (PartitionedEliasFano) or 64-bit
// (PartitionedEliasFano64, whose blocks are 64-bit sequences with base 0).
// A clustered block thus costs few bits per value however large its values.
//
// Invariants of a sequence built here: bases and blocks both hold
// ceil(n / block_size) entries; every block but the last holds block_size
// values; value i is in block i / block_size at offset i % block_size.
// A decoded sequence is only checked for its totals (block lengths add up to
// n, block_size >= 1), so get reports errors where a block is missing or short.
// consistent() records, once, whether the whole sequence is non-decreasing and
// laid out exactly as above with consistent blocks whose first local value is
// 0; the successor search and the range decoder require it.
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
  std::size_t words_offset() const noexcept {  // the first block's
    return blocks_.empty() ? 0 : kHeaderBytes + 8 + sizeof(V) * bases_.size() + blocks_[0].words_offset();
  }

  std::uint64_t len() const noexcept { return n_; }
  std::uint64_t block_size() const noexcept { return block_size_; }
  V universe() const noexcept { return universe_; }
  std::span<const V> bases() const noexcept { return bases_; }
  std::span<const Block> blocks() const noexcept { return blocks_; }

  error::Result<V> get(std::uint64_t i) const noexcept;

  bool consistent() const noexcept { return consistent_; }
  // The first value >= v: a bisection of the bases, then one block's search.
  elias_fano::SuccessorOf<V> next_geq(V v) const noexcept;
  std::uint64_t lower_bound(V v) const noexcept { return next_geq(v).index; }
  // Values [start, stop) into dst, block by block. Requires start <= stop <= n.
  void decode_range(std::uint64_t start, std::uint64_t stop, V* dst) const noexcept;

  std::size_t size_in_bytes() const noexcept;

 private:
  // The fixed fields before the block count: magic, universe, block_size
  // (64-bit: u64 universe, u32 block_size, u32 0; 32-bit: u32, u32), n.
  static constexpr std::size_t kHeaderBytes = kWide ? 32 : 24;

  using Bases = memory::Array<V>;
  BasicPartitionedEliasFano(Bases bases, std::vector<Block> blocks, std::uint64_t block_size, std::uint64_t n,
                            V universe) noexcept
      : bases_(std::move(bases)), blocks_(std::move(blocks)), block_size_(block_size), n_(n), universe_(universe) {
    consistent_ = as_built();
    sample_bases();
  }
  bool as_built() const noexcept;
  void sample_bases();
  // The first block whose base is >= v (the number of blocks when none).
  std::uint64_t first_block_from(V v) const noexcept;

  // Every kBaseSample-th base, so that the search for a block bisects a
  // small array that stays in cache, then one short stretch of bases.
  static constexpr std::uint64_t kBaseSample = 64;

  Bases bases_;  // owned, or a view of a mapped encoding
  std::vector<Block> blocks_;
  std::vector<V> base_samples_;  // bases_[kBaseSample * j], built from bases_, never stored
  std::uint64_t block_size_ = 1;  // >= 1
  std::uint64_t n_ = 0;
  V universe_ = 0;  // kept for the encoding, used by no query
  bool consistent_ = true;      // see consistent(); set once by each constructor
};

using PartitionedEliasFano = BasicPartitionedEliasFano<std::uint32_t>;
using PartitionedEliasFano64 = BasicPartitionedEliasFano<std::uint64_t>;
extern template class BasicPartitionedEliasFano<std::uint32_t>;
extern template class BasicPartitionedEliasFano<std::uint64_t>;

}  // namespace quarn::partitioned_elias_fano
