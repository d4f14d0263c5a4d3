#include "core/sequences/partitioned_elias_fano.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <utility>

#include "core/base/broadword.hpp"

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

// Position of the set bit of rank k in x (64 when x has fewer); PDEP only
// where it is fast.
inline std::uint64_t select_in_word(std::uint64_t x, std::uint64_t k) noexcept {
  return broadword::has_fast_pdep() ? broadword::select_in_word_pdep(x, k) : broadword::select_in_word_broadword(x, k);
}

// x with its bits from bit k on cleared (k <= 64).
inline std::uint64_t below(std::uint64_t x, std::uint64_t k) noexcept {
  return k >= 64 ? x : x & ((std::uint64_t{1} << k) - 1);
}

// The index of the first of a (sorted) not below v, a.size() when none: a
// bisection whose steps are conditional moves, not branches (which the
// probes of random searches mispredict half the time).
template <class V>
std::uint64_t first_not_below(std::span<const V> a, V v) noexcept {
  if (a.empty()) return 0;
  const V* base = a.data();
  for (std::size_t n = a.size(); n > 1;) {
    const std::size_t half = n / 2;
    base = base[half] < v ? base + half : base;
    n -= half;
  }
  return static_cast<std::uint64_t>(base - a.data()) + (*base < v);
}

// The bound the builder gives a block whose last local value is last.
template <class V>
V bound_of(V last) noexcept {
  return last == std::numeric_limits<V>::max() ? last : static_cast<V>(last + 1);
}

}  // namespace

template <class V>
BasicPartitionedEliasFano<V>::BasicPartitionedEliasFano(Bases bases, std::uint64_t block_size, std::uint64_t n,
                                                        V universe) noexcept
    : bases_(std::move(bases)), block_size_(std::max<std::uint64_t>(block_size, 1)), n_(n), universe_(universe) {
  shift_ = std::has_single_bit(block_size_) ? std::countr_zero(block_size_) : -1;
  // The blocks can be laid out as built only when there are as many as n needs.
  flat_ = block_size != 0 && bases_.size() == n_ / block_size_ + (n_ % block_size_ != 0);
}

template <class V>
BasicPartitionedEliasFano<V>::BasicPartitionedEliasFano(std::span<const V> values, V universe,
                                                        std::uint64_t block_size)
    : n_(values.size()), universe_(universe) {
  if (block_size == 0) block_size = 1;
  if (block_size > kMaxStoredBlockSize) block_size = std::max<std::uint64_t>(n_, 1);
  block_size_ = block_size;
  shift_ = std::has_single_bit(block_size_) ? std::countr_zero(block_size_) : -1;
  // Sorted input is stored as given; out-of-order input is clamped per block
  // and may decrease across blocks, so it keeps block objects and plain scans.
  flat_ = elias_fano::first_descent<V>(values) == n_;
  const std::uint64_t nb = n_ / block_size + (n_ % block_size != 0);
  std::vector<V> bases;
  bases.reserve(nb);
  for (std::uint64_t start = 0; start < n_; start += block_size) bases.push_back(values[start]);
  bases_ = std::move(bases);
  std::size_t encoded = kHeaderBytes + 8 + sizeof(V) * nb;
  std::vector<V> local;
  local.reserve(std::min(block_size, n_));
  for (std::uint64_t start = 0; start < n_;) {
    const std::uint64_t end = start + std::min(block_size, n_ - start);
    const V base = values[start];
    // The bound of a block spanning the whole value range wraps to 0; keep it maximal.
    const V bound = bound_of<V>(static_cast<V>(values[end - 1] - base));
    local.clear();
    for (std::uint64_t j = start; j < end; ++j) local.push_back(values[j] - base);
    Block block(local, bound);
    encoded += 8 + block.encoded_size();
    add_block(std::move(block));
    start = end;
  }
  finish(encoded, false);
}

template <class V>
bool BasicPartitionedEliasFano<V>::block_as_built(std::uint64_t b, const Block& block) const noexcept {
  const std::uint64_t nb = bases_.size();
  if (b >= nb) return false;
  const std::uint64_t len = block_len(b);
  if (!block.consistent() || block.len() != len || block.base() != 0) return false;
  // Blocks checked in full are non-decreasing and get cannot fail on them;
  // blocks read without checks are consistent by their shape alone, and
  // get may fail.
  const auto first = block.get(0), final = block.get(len - 1);
  if (!first || !final || first.value() != 0 || block.universe() != bound_of<V>(final.value())) return false;
  // Written again from its values, the block must give the bytes it was read
  // from: no bits past the low parts, no spare runs in upper.
  const std::span<const std::uint64_t> lower = block.lower();
  const std::uint64_t lower_bits = len * block.l();
  if (lower_bits % 64 != 0 && !lower.empty() && (lower.back() >> (lower_bits % 64)) != 0) return false;
  const bitvec::BitVector& upper = block.upper();
  if (upper.num_data_words() != bitvec::kBlockWords * ((upper.len() + bitvec::kBlockBits - 1) / bitvec::kBlockBits))
    return false;
  V last;
  if (__builtin_add_overflow(bases_[b], final.value(), &last)) return false;
  return b + 1 == nb || last <= bases_[b + 1];
}

template <class V>
void BasicPartitionedEliasFano<V>::add_block(Block block) {
  const std::uint64_t b = flat_ ? at_.size() : blocks_.size();
  if (b == 0) words_offset_ = kHeaderBytes + 8 + sizeof(V) * bases_.size() + block.words_offset();
  if (flat_ && !block_as_built(b, block)) to_objects();
  if (!flat_) {
    blocks_.push_back(std::move(block));
    return;
  }
  // Appends the first k <= 64 bits of x.
  const auto put = [this](std::uint64_t x, std::uint64_t k) {
    x = below(x, k);
    const std::uint64_t o = stream_len_ & 63;
    if (o == 0) {
      bits_.push_back(x);
    } else {
      bits_.back() |= x << o;
      if (o + k > 64) bits_.push_back(x >> (64 - o));
    }
    stream_len_ += k;
  };
  at_.push_back(stream_len_ << 6 | block.l());
  const std::span<const std::uint64_t> lower = block.lower();
  for (std::uint64_t left = block.len() * block.l(), w = 0; left > 0; ++w) {
    const std::uint64_t k = std::min<std::uint64_t>(left, 64);
    put(lower[w], k);
    left -= k;
  }
  const bitvec::BitVector& upper = block.upper();
  for (std::uint64_t left = upper.len(), w = 0; left > 0; ++w) {
    const std::uint64_t k = std::min<std::uint64_t>(left, 64);
    put(upper.data_word(w), k);
    left -= k;
  }
}

template <class V>
void BasicPartitionedEliasFano<V>::to_objects() {
  // The blocks so far were laid out as built: their values give them back.
  at_.push_back(stream_len_ << 6);
  bits_.resize(bits_.size() + 2);
  std::vector<V> local;
  for (std::uint64_t b = 0; b + 1 < at_.size(); ++b) {
    const Span s = span(b);
    local.resize(s.len);
    decode_block(b, s, 0, s.len, 0, local.data());
    blocks_.emplace_back(local, bound_of<V>(local.back()));
  }
  flat_ = false;
  at_ = {};
  bits_ = {};
  stream_len_ = 0;
}

template <class V>
void BasicPartitionedEliasFano<V>::finish(std::size_t encoded_size, bool decoded) {
  encoded_size_ = encoded_size;
  if (flat_ && at_.size() != bases_.size()) to_objects();  // fewer blocks than bases
  // Built from out-of-order input, blocks are never consistent (as ever);
  // decoded ones are when laid out as built, whatever their bounds.
  consistent_ = flat_ || (decoded && objects_as_built());
  if (flat_) {
    at_.push_back(stream_len_ << 6);
    at_.shrink_to_fit();
    // Two words past the end: window() reads the word after any bit's.
    bits_.resize(bits_.size() + 2);
    // A decoded stream keeps the reservation from_bytes made (pages it never
    // wrote cost no memory): fitting it would copy it, and the allocator
    // keeps the first copy's written pages, doubling what a load holds.
    if (!decoded) bits_.shrink_to_fit();
    sample_upper();
  } else {
    blocks_.shrink_to_fit();
  }
  sample_bases();
}

template <class V>
bool BasicPartitionedEliasFano<V>::objects_as_built() const noexcept {
  const std::uint64_t nb = n_ / block_size_ + (n_ % block_size_ != 0);
  if (bases_.size() != nb || blocks_.size() != nb) return false;
  for (std::uint64_t b = 0; b < nb; ++b) {
    const Block& block = blocks_[b];
    if (!block.consistent() || block.len() != block_len(b)) return false;
    const auto first = block.get(0), final = block.get(block.len() - 1);
    if (!first || !final) return false;
    V last;
    if (__builtin_add_overflow(bases_[b], final.value(), &last)) return false;
    if (first.value() != 0 || (b + 1 < nb && last > bases_[b + 1])) return false;
  }
  return true;
}

template <class V>
void BasicPartitionedEliasFano<V>::sample_upper() {
  if (block_size_ <= kSampleOnes) return;
  const std::uint64_t per = (block_size_ - 1) / kSampleOnes;
  samples_per_block_ = per;
  samples_.assign(per * bases_.size(), 0);
  for (std::uint64_t b = 0; b < bases_.size(); ++b) {
    const Span s = span(b);
    std::uint64_t seen = 0, q = 0;
    for (std::uint64_t p = s.upper; p < s.end && q < per; p += 64) {
      const std::uint64_t x = below(window(p), s.end - p);
      const auto count = static_cast<std::uint64_t>(std::popcount(x));
      // The set bit of rank (q + 1) kSampleOnes lies in x.
      while (q < per && seen + count > (q + 1) * kSampleOnes) {
        samples_[b * per + q] = p - s.upper + select_in_word(x, (q + 1) * kSampleOnes - seen);
        ++q;
      }
      seen += count;
    }
  }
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
  const std::uint64_t j = first_not_below<V>(base_samples_, v);
  const std::uint64_t lo = j == 0 ? 0 : kBaseSample * (j - 1) + 1;
  const std::uint64_t hi = std::min<std::uint64_t>(bases_.size(), kBaseSample * j);
  return lo + first_not_below<V>(std::span<const V>(bases_).subspan(lo, hi - lo), v);
}

template <class V>
std::uint64_t BasicPartitionedEliasFano<V>::select_upper(std::uint64_t b, const Span& s,
                                                         std::uint64_t k) const noexcept {
  std::uint64_t p = s.upper;
  if (samples_per_block_ != 0 && k >= kSampleOnes) {
    const std::uint64_t q = std::min(k / kSampleOnes, samples_per_block_);
    p = std::min(p + samples_[b * samples_per_block_ + q - 1], s.end);
    k -= q * kSampleOnes;
  }
  for (; p < s.end; p += 64) {
    const std::uint64_t x = window(p);
    const auto count = static_cast<std::uint64_t>(std::popcount(x));
    if (k < count) return p + select_in_word(x, k);
    k -= count;
  }
  return s.end;
}

template <class V>
V BasicPartitionedEliasFano<V>::value_at(const Span& s, std::uint64_t b, std::uint64_t j) const noexcept {
  // The line where set bit j is expected (the block's bits spread evenly)
  // is asked for at once, and the low part read first: neither load waits
  // for the select's branches.
  __builtin_prefetch(bits_.data() + ((s.upper + block_of(j * (s.end - s.upper))) >> 6));
  const std::uint64_t low = low_part(s, j);
  const std::uint64_t high = select_upper(b, s, j) - s.upper - j;
  return static_cast<V>(bases_[b] + ((high << s.l) | low));
}

template <class V>
error::Result<V> BasicPartitionedEliasFano<V>::get(std::uint64_t i) const noexcept {
  if (i >= n_) return Error::index_out_of_bounds(i);
  if (flat_) {
    const std::uint64_t b = block_of(i);
    return value_at(span(b), b, i - b * block_size_);
  }
  const std::uint64_t b = i / block_size_, o = i % block_size_;
  // Only a decoded sequence can run out of blocks before n.
  if (b >= bases_.size()) return Error::invalid_encoding("missing block base");
  if (b >= blocks_.size()) return Error::invalid_encoding("missing block");
  auto v = blocks_[b].get(o);
  if (!v) return v;
  return static_cast<V>(bases_[b] + v.value());
}

template <class V>
elias_fano::SuccessorOf<V> BasicPartitionedEliasFano<V>::next_geq_in_block(std::uint64_t b, V local) const noexcept {
  if (!flat_) return blocks_[b].next_geq(local);
  const Span s = span(b);
  const std::uint64_t h = std::uint64_t{local} >> s.l;
  // Bucket h starts just past the unset bit of rank h - 1: counted from the
  // block's start, or from the last sampled set bit of a lower bucket.
  std::uint64_t p = s.upper, zeros = 0;
  if (samples_per_block_ != 0 && h > 0) {
    const std::uint64_t* samples = samples_.data() + b * samples_per_block_;
    std::uint64_t lo = 0, hi = std::min(samples_per_block_, (s.len - 1) / kSampleOnes);
    // Samples [0, lo) have a high part below h, [hi, ...) not.
    while (lo < hi) {
      const std::uint64_t mid = (lo + hi) / 2;
      if (samples[mid] - (mid + 1) * kSampleOnes < h) lo = mid + 1; else hi = mid;
    }
    if (lo > 0) {
      p = std::min(s.upper + samples[lo - 1], s.end);
      zeros = std::min(samples[lo - 1] - lo * kSampleOnes, h);
    }
  }
  for (std::uint64_t need = h - zeros; need > 0; p += 64) {
    if (p >= s.end) return {s.len, 0};
    const std::uint64_t x = below(~window(p), s.end - p);
    const auto count = static_cast<std::uint64_t>(std::popcount(x));
    if (need <= count) {
      p += select_in_word(x, need - 1) + 1;
      break;
    }
    need -= count;
  }
  // Values of bucket h from index j on, then the first of a later bucket.
  const std::uint64_t low = below(local, s.l);
  for (std::uint64_t j = p - s.upper - h; j < s.len; ++j, ++p) {
    if (p >= s.end) break;
    if ((window(p) & 1) == 0) {
      for (;;) {
        if (p >= s.end) return {s.len, 0};
        const std::uint64_t x = window(p);
        if (x != 0) {
          p += static_cast<std::uint64_t>(std::countr_zero(x));
          break;
        }
        p += 64;
      }
      return {j, static_cast<V>(((p - s.upper - j) << s.l) | low_part(s, j))};
    }
    const std::uint64_t part = low_part(s, j);
    if (part >= low) return {j, static_cast<V>((h << s.l) | part)};
  }
  return {s.len, 0};
}

template <class V>
elias_fano::SuccessorOf<V> BasicPartitionedEliasFano<V>::next_geq(V v) const noexcept {
  // Block b is the first whose base is >= v; values equal to v may also end
  // the block before it, which is asked first.
  const std::uint64_t b = first_block_from(v);
  if (b > 0) {
    const elias_fano::SuccessorOf<V> in_block = next_geq_in_block(b - 1, v - bases_[b - 1]);
    if (in_block.index < block_len(b - 1))
      return {(b - 1) * block_size_ + in_block.index, static_cast<V>(bases_[b - 1] + in_block.value)};
  }
  if (b < bases_.size()) return {b * block_size_, bases_[b]};
  return {n_, 0};
}

template <class V>
void BasicPartitionedEliasFano<V>::decode_block(std::uint64_t b, const Span& s, std::uint64_t from, std::uint64_t to,
                                                V add, V* dst) const noexcept {
  if (from >= to) return;
  const std::uint64_t p = select_upper(b, s, from);
  // The words that hold the block's bits: the scan never leaves them, even
  // where the bits hold fewer set bits than the block has values.
  const std::uint64_t last_word = std::max<std::uint64_t>((s.end + 63) / 64, 1) - 1;
  std::uint64_t w = std::min(p / 64, last_word);
  std::uint64_t x = bits_[w] & (~std::uint64_t{0} << (p % 64));
  for (std::uint64_t j = from; j < to; ++j) {
    while (x == 0 && w < last_word) x = bits_[++w];
    const std::uint64_t pos = 64 * w + static_cast<std::uint64_t>(std::countr_zero(x));
    x &= x - 1;
    *dst++ = static_cast<V>(add + (((pos - s.upper - j) << s.l) | low_part(s, j)));
  }
}

template <class V>
void BasicPartitionedEliasFano<V>::decode_range(std::uint64_t start, std::uint64_t stop, V* dst) const noexcept {
  if (!flat_) {
    for (std::uint64_t i = start; i < stop;) {
      const std::uint64_t b = i / block_size_, offset = i % block_size_;
      const std::uint64_t count = std::min(stop - i, blocks_[b].len() - offset);
      blocks_[b].decode_range(offset, offset + count, dst);
      for (std::uint64_t j = 0; j < count; ++j) dst[j] += bases_[b];
      dst += count;
      i += count;
    }
    return;
  }
  for (std::uint64_t i = start; i < stop;) {
    const std::uint64_t b = block_of(i), offset = i - b * block_size_;
    const Span s = span(b);
    const std::uint64_t count = std::min(stop - i, s.len - offset);
    decode_block(b, s, offset, offset + count, bases_[b], dst);
    dst += count;
    i += count;
  }
}

template <class V>
auto BasicPartitionedEliasFano<V>::block(std::uint64_t b) const -> Block {
  if (!flat_) return blocks_[b];
  const Span s = span(b);
  std::vector<V> local(s.len);
  decode_block(b, s, 0, s.len, 0, local.data());
  return Block(local, bound_of<V>(local.back()));
}

template <class V>
std::size_t BasicPartitionedEliasFano<V>::encoded_size() const noexcept {
  if (flat_) return encoded_size_;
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
  out.u64(flat_ ? bases_.size() : blocks_.size());
  out.array(std::span<const V>(bases_));
  const auto write = [&out](const Block& block) {
    out.u64(block.encoded_size());
    block.write(out);
  };
  if (!flat_) {
    for (const auto& block : blocks_) write(block);
    return std::move(out).finish();
  }
  // Each block as the builder made it from its values.
  std::vector<V> local;
  for (std::uint64_t b = 0; b < bases_.size(); ++b) {
    const Span s = span(b);
    local.resize(s.len);
    decode_block(b, s, 0, s.len, 0, local.data());
    write(Block(local, bound_of<V>(local.back())));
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
  BasicPartitionedEliasFano pef(std::move(bases), block_size, n, universe);
  // Each block is read as an object (its checks, and the indexes an archive
  // stores for it, as ever), then its bits join the stream and it is dropped.
  const std::uint64_t reserve = std::min(num_blocks, in.remaining() / kMinBlockEntry<V>);
  if (pef.flat_) {
    pef.at_.reserve(reserve + 1);
    pef.bits_.reserve(in.remaining() / 8 + 2);
  } else {
    pef.blocks_.reserve(reserve);
  }
  std::uint64_t sum = 0;  // wraps like the stored u64 would
  for (std::uint64_t b = 0; b < num_blocks; ++b) {
    std::uint64_t block_len = 0;
    std::span<const std::uint8_t> block_bytes;
    if (!in.u64(block_len) || !in.take(block_len, block_bytes)) return bytes::end_of_input();
    auto block = Block::from_bytes(block_bytes, load);
    if (!block) return std::move(block).error();
    sum += block.value().len();
    pef.add_block(std::move(block).value());
  }
  if (!in.at_end()) return Error::invalid_encoding("trailing bytes after PartitionedEliasFano");
  if (block_size == 0) return Error::invalid_encoding("block_size must be >= 1");
  if (sum != n)
    return Error::invalid_encoding("PEF n (" + std::to_string(n) + ") does not match sum of block lengths (" +
                                   std::to_string(sum) + ")");
  pef.finish(len, true);
  return pef;
}

template <class V>
std::size_t BasicPartitionedEliasFano<V>::size_in_bytes() const noexcept {
  // Each block object's own size counts its slot in blocks_.
  std::size_t total = sizeof(BasicPartitionedEliasFano) + bases_.owned_bytes() + base_samples_.size() * sizeof(V) +
                      (at_.size() + bits_.size() + samples_.size()) * sizeof(std::uint64_t);
  for (const auto& block : blocks_) total += block.size_in_bytes();
  return total;
}

template class BasicPartitionedEliasFano<std::uint32_t>;
template class BasicPartitionedEliasFano<std::uint64_t>;

}  // namespace quarn::partitioned_elias_fano
