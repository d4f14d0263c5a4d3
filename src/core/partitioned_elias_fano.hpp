// Partitioned Elias-Fano: the sequence cut into blocks of block_size values,
// each block an EliasFano of its values minus the block's first value (its
// base), bounded by (last - base) + 1 (4294967295 where that wraps to 0).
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
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/bytes.hpp"
#include "core/elias_fano.hpp"
#include "core/error.hpp"

namespace quarn::partitioned_elias_fano {

inline constexpr char kMagic[] = "QUARPEF1";

class PartitionedEliasFano {
 public:
  // The empty sequence: n 0, universe 0, block_size 1, no blocks.
  PartitionedEliasFano() = default;
  // block_size 0 is taken as 1. A block_size above 4294967295 (which the 4-byte
  // field cannot hold) always means a single block and is stored as the
  // smallest block size with the same blocks, max(n, 1), so that the encoding
  // round-trips. Values are meant to be non-decreasing; out-of-order values
  // are clamped by each block's EliasFano and never corrupt memory.
  PartitionedEliasFano(std::span<const std::uint32_t> values, std::uint32_t universe, std::uint64_t block_size);

  // Reads exactly one "QUARPEF1" encoding; Load::view as for BitVector.
  static error::Result<PartitionedEliasFano> from_bytes(std::span<const std::uint8_t> data,
                                                        bytes::Load load = bytes::Load::copy);
  std::vector<std::uint8_t> to_bytes() const;
  std::size_t encoded_size() const noexcept;
  // Where in the encoding its main word array starts: an archive places the
  // encoding so that this offset lands on a cache line, for mapped reading.
  std::size_t words_offset() const noexcept {  // the first block's
    return blocks_.empty() ? 0 : 40 + 4 * bases_.size() + blocks_[0].words_offset();
  }

  std::uint64_t len() const noexcept { return n_; }
  std::uint64_t block_size() const noexcept { return block_size_; }
  std::uint32_t universe() const noexcept { return universe_; }
  std::span<const std::uint32_t> bases() const noexcept { return bases_; }
  std::span<const elias_fano::EliasFano> blocks() const noexcept { return blocks_; }

  error::Result<std::uint32_t> get(std::uint64_t i) const noexcept;

  bool consistent() const noexcept { return consistent_; }
  // The first value >= v: a bisection of the bases, then one block's search.
  elias_fano::Successor next_geq(std::uint32_t v) const noexcept;
  std::uint64_t lower_bound(std::uint32_t v) const noexcept { return next_geq(v).index; }
  // Values [start, stop) into dst, block by block. Requires start <= stop <= n.
  void decode_range(std::uint64_t start, std::uint64_t stop, std::uint32_t* dst) const noexcept;

  std::size_t size_in_bytes() const noexcept;

 private:
  using Bases = memory::Array<std::uint32_t>;
  PartitionedEliasFano(Bases bases, std::vector<elias_fano::EliasFano> blocks,
                       std::uint64_t block_size, std::uint64_t n, std::uint32_t universe) noexcept
      : bases_(std::move(bases)), blocks_(std::move(blocks)), block_size_(block_size), n_(n), universe_(universe) {
    consistent_ = as_built();
    sample_bases();
  }
  bool as_built() const noexcept;
  void sample_bases();
  // The first block whose base is >= v (the number of blocks when none).
  std::uint64_t first_block_from(std::uint32_t v) const noexcept;

  // Every kBaseSample-th base, so that the search for a block bisects a
  // small array that stays in cache, then one short stretch of bases.
  static constexpr std::uint64_t kBaseSample = 64;

  Bases bases_;  // owned, or a view of a mapped encoding
  std::vector<elias_fano::EliasFano> blocks_;
  std::vector<std::uint32_t> base_samples_;  // bases_[kBaseSample * j], built from bases_, never stored
  std::uint64_t block_size_ = 1;  // >= 1
  std::uint64_t n_ = 0;
  std::uint32_t universe_ = 0;  // kept for the encoding, used by no query
  bool consistent_ = true;      // see consistent(); set once by each constructor
};

}  // namespace quarn::partitioned_elias_fano
