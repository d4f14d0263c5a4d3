#include "core/sequences/partitioned_elias_fano.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace quarn::partitioned_elias_fano {
namespace {

using error::Error;

constexpr std::uint64_t kMaxStoredBlockSize = std::numeric_limits<std::uint32_t>::max();

// The fewest bytes a block entry that decodes can take: its 8-byte length,
// the 40 (56 for 64-bit values) fixed bytes of the Elias-Fano format and a
// bit vector encoding of at least 40 bytes plus one 10-word run. Caps the
// reservation of a corrupt count.
template <class V>
constexpr std::uint64_t kMinBlockEntry = 8 + (sizeof(V) == 8 ? 56 : 40) + 40 + 8 * 10;

}  // namespace

template <class V>
BasicPartitionedEliasFano<V>::BasicPartitionedEliasFano(std::span<const V> values, V universe,
                                                        std::uint64_t block_size)
    : n_(values.size()), universe_(universe) {
  if (block_size == 0) block_size = 1;
  if (block_size > kMaxStoredBlockSize) block_size = std::max<std::uint64_t>(n_, 1);
  block_size_ = block_size;
  // Sorted input is stored as given; out-of-order input is clamped per block
  // and may decrease across blocks, so it keeps the plain scans.
  consistent_ = elias_fano::first_descent<V>(values) == n_;
  if (n_ == 0) return;
  const std::uint64_t nb = n_ / block_size + (n_ % block_size != 0);
  std::vector<V> bases;
  bases.reserve(nb);
  blocks_.reserve(nb);
  std::vector<V> local;
  local.reserve(std::min(block_size, n_));
  for (std::uint64_t start = 0; start < n_;) {
    const std::uint64_t end = start + std::min(block_size, n_ - start);
    const V base = values[start];
    const V spread = values[end - 1] - base;
    // The bound of a block spanning the whole value range wraps to 0; keep it maximal.
    const V bound = spread == std::numeric_limits<V>::max() ? spread : spread + 1;
    local.clear();
    for (std::uint64_t j = start; j < end; ++j) local.push_back(values[j] - base);
    bases.push_back(base);
    blocks_.emplace_back(local, bound);
    start = end;
  }
  bases_ = std::move(bases);
  sample_bases();
}

template <class V>
void BasicPartitionedEliasFano<V>::sample_bases() {
  base_samples_.clear();
  base_samples_.reserve(bases_.size() / kBaseSample + 1);
  for (std::uint64_t b = 0; b < bases_.size(); b += kBaseSample) base_samples_.push_back(bases_[b]);
}

template <class V>
std::uint64_t BasicPartitionedEliasFano<V>::first_block_from(V v) const noexcept {
  // Sample j is the first at or above v, so bases_[kBaseSample (j - 1)] < v
  // and bases_[kBaseSample j] >= v: the answer lies between the two.
  const auto j = static_cast<std::uint64_t>(std::lower_bound(base_samples_.begin(), base_samples_.end(), v) -
                                            base_samples_.begin());
  const std::uint64_t lo = j == 0 ? 0 : kBaseSample * (j - 1) + 1;
  const std::uint64_t hi = std::min<std::uint64_t>(bases_.size(), kBaseSample * j);
  const auto first = bases_.begin() + static_cast<std::ptrdiff_t>(lo);
  return lo + static_cast<std::uint64_t>(std::lower_bound(first, bases_.begin() + static_cast<std::ptrdiff_t>(hi), v) -
                                         first);
}

template <class V>
error::Result<V> BasicPartitionedEliasFano<V>::get(std::uint64_t i) const noexcept {
  if (i >= n_) return Error::index_out_of_bounds(i);
  const std::uint64_t b = i / block_size_, o = i % block_size_;
  // Only a decoded sequence can run out of blocks before n.
  if (b >= bases_.size()) return Error::invalid_encoding("missing block base");
  if (b >= blocks_.size()) return Error::invalid_encoding("missing block");
  auto v = blocks_[b].get(o);
  if (!v) return v;
  return static_cast<V>(bases_[b] + v.value());
}

template <class V>
bool BasicPartitionedEliasFano<V>::as_built() const noexcept {
  if (block_size_ == 0) return false;
  const std::uint64_t nb = n_ / block_size_ + (n_ % block_size_ != 0);
  if (bases_.size() != nb || blocks_.size() != nb) return false;
  for (std::uint64_t b = 0; b < nb; ++b) {
    const Block& block = blocks_[b];
    const std::uint64_t len = b + 1 < nb ? block_size_ : n_ - (nb - 1) * block_size_;
    if (!block.consistent() || block.len() != len) return false;
    // Blocks checked in full are non-decreasing and get cannot fail on them;
    // blocks read without checks are consistent by their shape alone, and
    // get may fail.
    const auto first = block.get(0), final = block.get(len - 1);
    if (!first || !final) return false;
    V last;
    if (__builtin_add_overflow(bases_[b], final.value(), &last)) return false;
    if (first.value() != 0 || (b + 1 < nb && last > bases_[b + 1])) return false;
  }
  return true;
}

template <class V>
elias_fano::SuccessorOf<V> BasicPartitionedEliasFano<V>::next_geq(V v) const noexcept {
  // Block b is the first whose base is >= v; values equal to v may also end
  // the block before it, which is asked first.
  const std::uint64_t b = first_block_from(v);
  if (b > 0) {
    const Block& block = blocks_[b - 1];
    const elias_fano::SuccessorOf<V> in_block = block.next_geq(v - bases_[b - 1]);
    if (in_block.index < block.len())
      return {(b - 1) * block_size_ + in_block.index, static_cast<V>(bases_[b - 1] + in_block.value)};
  }
  if (b < bases_.size()) return {b * block_size_, bases_[b]};
  return {n_, 0};
}

template <class V>
void BasicPartitionedEliasFano<V>::decode_range(std::uint64_t start, std::uint64_t stop, V* dst) const noexcept {
  for (std::uint64_t i = start; i < stop;) {
    const std::uint64_t b = i / block_size_, offset = i % block_size_;
    const std::uint64_t count = std::min(stop - i, blocks_[b].len() - offset);
    blocks_[b].decode_range(offset, offset + count, dst);
    const V base = bases_[b];
    for (std::uint64_t j = 0; j < count; ++j) dst[j] += base;
    dst += count;
    i += count;
  }
}

template <class V>
std::size_t BasicPartitionedEliasFano<V>::encoded_size() const noexcept {
  std::size_t total = kHeaderBytes + 8 + sizeof(V) * bases_.size();
  for (const auto& block : blocks_) total += 8 + block.encoded_size();
  return total;
}

template <class V>
std::vector<std::uint8_t> BasicPartitionedEliasFano<V>::to_bytes() const {
  bytes::Writer out;
  out.reserve(encoded_size());
  out.magic(magic());
  if constexpr (kWide) {
    out.u64(universe_);
    out.u32(static_cast<std::uint32_t>(block_size_));
    out.u32(0);
  } else {
    out.u32(universe_);
    out.u32(static_cast<std::uint32_t>(block_size_));
  }
  out.u64(n_);
  out.u64(blocks_.size());
  out.array(std::span<const V>(bases_));
  for (const auto& block : blocks_) {
    out.u64(block.encoded_size());
    block.write(out);
  }
  return std::move(out).finish();
}

template <class V>
auto BasicPartitionedEliasFano<V>::from_bytes(std::span<const std::uint8_t> data, bytes::Load load)
    -> error::Result<BasicPartitionedEliasFano> {
  bytes::Reader in(data, load);
  const std::size_t len = in.size();
  if (len < 8) return bytes::end_of_input();
  if (!in.starts_with(magic())) return Error::invalid_encoding("bad magic for PartitionedEliasFano");
  if (len < kHeaderBytes + 8) return bytes::end_of_input();
  std::span<const std::uint8_t> skipped;
  V universe = 0;
  std::uint32_t block_size = 0;
  std::uint64_t n = 0, num_blocks = 0;
  in.take(8, skipped);
  if constexpr (kWide) in.u64(universe); else in.u32(universe);
  in.u32(block_size);
  if constexpr (kWide) {
    std::uint32_t reserved = 0;
    in.u32(reserved);
    if (reserved != 0) return Error::invalid_encoding("PEF reserved field is not 0");
  }
  in.u64(n);
  in.u64(num_blocks);
  // Bounds both reservations below by the input's own size.
  if (num_blocks >= (std::uint64_t{1} << 60) || sizeof(V) * num_blocks > len)
    return Error::invalid_encoding("PEF num_blocks (" + std::to_string(num_blocks) + ") too large for input (" +
                                   std::to_string(len) + " bytes)");
  Bases bases;
  if (!in.array(num_blocks, bases)) return bytes::end_of_input();
  std::vector<Block> blocks;
  blocks.reserve(std::min(num_blocks, in.remaining() / kMinBlockEntry<V>));
  for (std::uint64_t b = 0; b < num_blocks; ++b) {
    std::uint64_t block_len = 0;
    std::span<const std::uint8_t> block_bytes;
    if (!in.u64(block_len) || !in.take(block_len, block_bytes)) return bytes::end_of_input();
    auto block = Block::from_bytes(block_bytes, load);
    if (!block) return std::move(block).error();
    blocks.push_back(std::move(block).value());
  }
  if (!in.at_end()) return Error::invalid_encoding("trailing bytes after PartitionedEliasFano");
  if (block_size == 0) return Error::invalid_encoding("block_size must be >= 1");
  std::uint64_t sum = 0;  // wraps like the stored u64 would
  for (const auto& block : blocks) sum += block.len();
  if (sum != n)
    return Error::invalid_encoding("PEF n (" + std::to_string(n) + ") does not match sum of block lengths (" +
                                   std::to_string(sum) + ")");
  return BasicPartitionedEliasFano(std::move(bases), std::move(blocks), block_size, n, universe);
}

template <class V>
std::size_t BasicPartitionedEliasFano<V>::size_in_bytes() const noexcept {
  // Each block's own size counts its slot in blocks_.
  std::size_t total = sizeof(BasicPartitionedEliasFano) + bases_.owned_bytes() + base_samples_.size() * sizeof(V);
  for (const auto& block : blocks_) total += block.size_in_bytes();
  return total;
}

template class BasicPartitionedEliasFano<std::uint32_t>;
template class BasicPartitionedEliasFano<std::uint64_t>;

}  // namespace quarn::partitioned_elias_fano
