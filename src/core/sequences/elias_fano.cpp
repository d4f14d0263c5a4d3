#include "core/sequences/elias_fano.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "core/base/broadword.hpp"
#include "core/sequences/ef_decode.hpp"
#include "core/base/memory.hpp"

namespace quarn::elias_fano {
namespace {

using error::Error;

// Width rule: l = floor(log2(universe / n)) with n taken as an unsigned 32-bit
// count, 0 when universe < n. A count that wraps to 0 (n a multiple of 2^32,
// beyond what the format supports) also gives 0 instead of dividing by zero.
template <class V>
std::uint32_t low_width(std::uint64_t n, V universe) noexcept {
  const auto count = static_cast<std::uint32_t>(n);
  if (count == 0 || universe < count) return 0;
  return static_cast<std::uint32_t>(std::bit_width(universe / count)) - 1;
}

// Values [start, stop) into dst, a chunk at a time: the high parts from the
// set bits from value start's one (at position first_one), then the low parts
// of those same values while they are still in L1. Requires the set bits of
// rank start .. stop - 1 to lie in upper's data words and stop * l <= 64 *
// lower words.
// A 64-bit sequence then adds base to each, while the chunk is in L1.
template <class V>
void decode_values(const bitvec::BitVector& upper, std::span<const std::uint64_t> lower, std::uint32_t l, V base,
                   std::uint64_t first_one, std::uint64_t start, std::uint64_t stop, V* dst) noexcept {
  constexpr std::uint64_t kChunk = 2048;
  for (std::uint64_t i = start, from = first_one; i < stop; i += kChunk) {
    const std::uint64_t count = std::min(kChunk, stop - i);
    V* const out = dst + (i - start);
    from = ef_decode::high_parts(upper, from, i, count, out);
    if (l != 0) ef_decode::add_low_parts(lower, i * l, l, count, out);
    if constexpr (sizeof(V) == 8)
      if (base != 0)
        for (std::uint64_t k = 0; k < count; ++k) out[k] += base;
  }
}

// Splits values into low parts, appended to lower (capacity reserved), and
// the set bits of high (zeroed, n + (universe >> l) + 1 bits). Both are
// gathered in a register and stored once per word, so that no value waits on
// the store of the one before it.
// Values are stored minus base (0 for 32-bit sequences), after clamping.
template <class V>
[[gnu::always_inline]] inline void encode(std::span<const V> values, V universe, V base, std::uint32_t l,
                                          std::vector<std::uint64_t>& lower, std::uint64_t* high) noexcept {
  const std::uint64_t mask = (std::uint64_t{1} << l) - 1;
  std::uint64_t acc = 0;
  std::uint32_t h = 0;  // bits used in acc, always < 64
  std::uint64_t word = 0, bits = 0;  // high[word] is being gathered in bits
  V prev = base;
  for (std::uint64_t i = 0; i < values.size(); ++i) {
    // Clamping keeps out-of-contract input inside the arrays: every high part
    // is then at most universe >> l and the set bits strictly increase, so
    // each word of high is gathered in one stretch.
    const V clamped = std::clamp(values[i], prev, universe);
    prev = clamped;
    const V v = clamped - base;
    const std::uint64_t x = v & mask;
    acc |= x << h;
    if (h + l >= 64) {
      lower.push_back(acc);
      acc = x >> (64 - h);  // h > 0 here since l <= 63: the bits that did not fit
      h = h + l - 64;
    } else {
      h += l;
    }
    const std::uint64_t p = i + (v >> l);
    if (p / 64 != word) {
      high[word] = bits;
      word = p / 64;
      bits = 0;
    }
    bits |= std::uint64_t{1} << (p % 64);
  }
  high[word] = bits;
  if (h > 0) lower.push_back(acc);
}

// The loops above shift by amounts known only at run time; BMI2's SHLX and
// SHRX do that in one micro-op where the baseline's shift by CL takes three.
template <class V>
void encode_portable(std::span<const V> values, V universe, V base, std::uint32_t l,
                     std::vector<std::uint64_t>& lower, std::uint64_t* high) noexcept {
  encode(values, universe, base, l, lower, high);
}

template <class V>
__attribute__((target("bmi,bmi2"))) void encode_bmi2(std::span<const V> values, V universe, V base,
                                                     std::uint32_t l, std::vector<std::uint64_t>& lower,
                                                     std::uint64_t* high) noexcept {
  encode(values, universe, base, l, lower, high);
}

}  // namespace

template <class V>
std::size_t first_descent(std::span<const V> values) noexcept {
  // Chunks are checked without an early exit, which lets the compiler
  // vectorise the comparisons; only a chunk with a descent is searched.
  constexpr std::size_t kChunk = 1024;
  for (std::size_t start = 1; start < values.size(); start += kChunk) {
    const std::size_t end = std::min(values.size(), start + kChunk);
    unsigned descent = 0;
    for (std::size_t i = start; i < end; ++i) descent |= values[i] < values[i - 1];
    if (descent != 0)
      for (std::size_t i = start; i < end; ++i)
        if (values[i] < values[i - 1]) return i;
  }
  return values.size();
}

template <class V>
BasicEliasFano<V>::BasicEliasFano(std::span<const V> values, V universe) : universe_(universe) {
  n_ = values.size();
  consistent_ = n_ <= 0xFFFFFFFFu;  // the width rule counts values in 32 bits
  if (n_ == 0) return;
  if constexpr (kRelative) {
    base_ = std::min(values[0], universe);  // the first stored value, after clamping
    universe_ = universe - base_;
  }
  l_ = low_width(n_, universe_);
  const std::uint64_t high_bits = n_ + (std::uint64_t{universe_} >> l_) + 1;
  std::vector<std::uint64_t> lower;
  lower.reserve((n_ * l_ + 63) / 64);
  memory::advise_huge(lower.data(), lower.capacity() * sizeof(std::uint64_t));
  auto high = memory::fresh_vector<std::uint64_t>((high_bits + 63) / 64);
  if (broadword::has_bmi2())
    encode_bmi2(values, universe, base_, l_, lower, high.data());
  else
    encode_portable(values, universe, base_, l_, lower, high.data());
  lower_ = std::move(lower);
  upper_ = bitvec::BitVector(high, high_bits);
}

template <class V>
error::Error BasicEliasFano<V>::lower_too_short(std::uint64_t i) {
  return Error::invalid_encoding("EliasFano lower too short for index " + std::to_string(i));
}

template <class V>
auto BasicEliasFano<V>::contains_from(V value, std::uint64_t begin, std::uint64_t count) const noexcept
    -> error::Result<Scan> {
  const std::uint64_t end = begin >= n_ ? n_ : begin + std::min(count, n_ - begin);
  for (std::uint64_t i = begin; i < end; ++i) {
    auto x = get(i);
    if (!x) return std::move(x).error();
    if (x.value() >= value) return x.value() == value ? Scan::Present : Scan::Absent;
  }
  return end < n_ ? Scan::Undecided : Scan::Absent;
}

template <class V>
error::Result<bool> BasicEliasFano<V>::contains(V value) const noexcept {
  auto r = contains_from(value, 0, n_);
  if (!r) return std::move(r).error();
  return r.value() == Scan::Present;
}

template <class V>
bool BasicEliasFano<V>::decodable_sequentially() const noexcept {
  if (l_ != 0 && n_ > lower_.size() * 64 / l_) return false;
  return upper_.count_ones() >= n_;
}

template <class V>
error::Result<std::vector<V>> BasicEliasFano<V>::decode() const {
  std::vector<V> out;
  if (!decodable_sequentially()) {
    // Parts that disagree: get's own checks decide values and the first error.
    out.reserve(std::min(n_, upper_.len()));
    for (std::uint64_t i = 0; i < n_; ++i) {
      auto x = get(i);
      if (!x) return std::move(x).error();
      out.push_back(x.value());
    }
    return out;
  }
  out = memory::fresh_vector<V>(n_);
  // Upper's directory matches its data words (built, or checked by its
  // reader) and holds at least n set bits below len, so the i-th set bit of
  // the data words is exactly select1(i); the words are read straight from
  // the storage runs. decodable_sequentially also guarantees
  // n * l <= 64 * lower words.
  decode_values(upper_, lower_, l_, base_, 0, 0, n_, out.data());
  return out;
}

template <class V>
bool BasicEliasFano<V>::shaped_as_built() const noexcept {
  if (n_ == 0) return l_ == 0 && lower_.empty() && upper_.len() == 0 && base_ == 0;
  if (n_ > 0xFFFFFFFFu || l_ != low_width(n_, universe_)) return false;
  if (lower_.size() != (n_ * l_ + 63) / 64) return false;
  return upper_.len() == n_ + (std::uint64_t{universe_} >> l_) + 1 && upper_.count_ones() == n_ &&
         !upper_.get(upper_.len() - 1);
}

template <class V>
bool BasicEliasFano<V>::as_built() const noexcept {
  if (n_ == 0) return l_ == 0 && lower_.empty() && upper_.len() == 0 && base_ == 0;
  if (n_ > 0xFFFFFFFFu || l_ != low_width(n_, universe_)) return false;
  if (lower_.size() != (n_ * l_ + 63) / 64) return false;
  // Upper's directory and samples match its bits and no bit is set at or
  // beyond its len (its reader checks both), so n ones below len are all it holds.
  if (upper_.len() != n_ + (std::uint64_t{universe_} >> l_) + 1 || upper_.count_ones() != n_) return false;
  // The builder's last set bit lies below len - 1 (every high part is at most
  // universe >> l); one at len - 1 would make (high << l) wrap.
  if (upper_.get(upper_.len() - 1)) return false;
  // The parts agree; the builder also never writes a low part below the one
  // before it in the same bucket, and high parts never decrease, so the
  // stored values are non-decreasing exactly when every bucket's low parts
  // are (one pass over upper's words and the pairs' low parts, no value
  // decoded). A 64-bit sequence's first value must be base, and base plus the
  // last (so plus every) stored value must not wrap: the values as they are
  // answered (mod 2^64) are then non-decreasing too, and a wrap anywhere
  // would show as a descent there.
  if constexpr (kRelative) {
    if (upper_.select1(0) != std::optional<std::uint64_t>{0} || low_part(0) != 0) return false;
    const auto last = get(n_ - 1);
    if (!last || last.value() < base_) return false;
  }
  return ef_decode::buckets_ordered(upper_, lower_, l_);
}

namespace {
constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};
}  // namespace

template <class V>
std::uint64_t BasicEliasFano<V>::unset_bit(std::uint64_t k) const noexcept {
  // An upper of one 512-bit block (the blocks of a partitioned sequence) is
  // counted word by word: cheaper than select0, whose samples are one more
  // array to fetch. Unset bits at or past len are not positions.
  if (upper_.num_data_words() <= bitvec::kBlockWords) {
    for (std::uint64_t w = 0; w < upper_.num_data_words(); ++w) {
      const std::uint64_t zeros = ~upper_.data_word(w);
      const auto count = static_cast<std::uint64_t>(std::popcount(zeros));
      if (k < count) {
        const std::uint64_t p = 64 * w + broadword::select_in_word_broadword(zeros, k);
        return p < upper_.len() ? p : kNoPosition;
      }
      k -= count;
    }
    return kNoPosition;
  }
  // At or past len only where upper's counts changed after they were checked
  // (a rewritten mapping): no position, as past the last bucket.
  const auto zero = upper_.select0(k);
  return zero && *zero < upper_.len() ? *zero : kNoPosition;
}

template <class V>
SuccessorOf<V> BasicEliasFano<V>::next_geq(V probe) const noexcept {
  // A 64-bit sequence searches for the probe relative to base (every value
  // is >= base, so a probe below it asks for the first value).
  const V v = kRelative ? (probe > base_ ? probe - base_ : 0) : probe;
  // Bucket h starts after the h-th unset bit of upper; the set bits before
  // that position are the values whose high part is below h.
  const std::uint64_t h = v >> l_;
  std::uint64_t pos = 0;
  if (h != 0) {
    const std::uint64_t zero = unset_bit(h - 1);
    if (zero == kNoPosition) return {n_, 0};  // fewer than h buckets end before v: every value is below it
    pos = zero + 1;
  }
  std::uint64_t i = pos - h;
  const V low = l_ == 0 ? 0 : v & ((V{1} << l_) - 1);
  const auto high = static_cast<V>(h << l_);
  // The run of set bits from pos is bucket h; its low parts are read in order.
  std::uint64_t rest;  // the bits after the bucket's run, from the unset bit that ends it
  for (;;) {
    // pos < len while i < n on checked parts; the test keeps the scan inside
    // upper's words whatever they hold.
    if (i >= n_ || pos >= upper_.len()) return {n_, 0};
    const std::uint64_t x = upper_.data_word(pos / 64) >> (pos % 64);
    const auto run = static_cast<std::uint64_t>(std::countr_one(x));  // <= 64 - pos % 64
    for (const std::uint64_t end = std::min(n_, i + run); i < end; ++i) {
      const V part = low_part(i * l_);
      if (part >= low) return {i, absolute(high | part)};
    }
    if (run < 64 - pos % 64) {  // an unset bit ends the bucket
      pos += run;
      rest = x >> run;
      break;
    }
    pos += run;
  }
  if (i >= n_) return {n_, 0};
  // Value i is the first of a later bucket. Its set bit is usually in this
  // word or the next (buckets hold one or two values on average); further
  // away, one select finds it.
  std::uint64_t one = kNoPosition;
  if (rest != 0) {
    one = pos + static_cast<std::uint64_t>(std::countr_zero(rest));
  } else if (const std::uint64_t next = pos / 64 + 1; next < upper_.num_data_words()) {
    if (const std::uint64_t y = upper_.data_word(next); y != 0) one = 64 * next + static_cast<std::uint64_t>(std::countr_zero(y));
  }
  // select1 finds nothing only where upper changed after it was checked (a
  // rewritten mapping); any position then gives a wrong value, read in bounds.
  if (one == kNoPosition) one = upper_.select1(i).value_or(0);
  return {i, absolute(static_cast<V>(static_cast<V>((one - i) << l_) | low_part(i * l_)))};
}

template <class V>
void BasicEliasFano<V>::decode_range(std::uint64_t start, std::uint64_t stop, V* dst) const noexcept {
  if (start >= stop) return;
  decode_values(upper_, lower_, l_, base_, upper_.select1(start).value_or(0), start, stop, dst);  // as in next_geq
}

template <class V>
std::size_t BasicEliasFano<V>::encoded_size() const noexcept {
  return kHeaderBytes + 16 + 8 * lower_.size() + upper_.encoded_size();
}

template <class V>
void BasicEliasFano<V>::write(bytes::Writer& out) const {
  out.magic(magic());
  if constexpr (kRelative) {
    out.u64(base_);
    out.u64(universe_);
    out.u32(l_);
    out.u32(0);
  } else {
    out.u32(universe_);
    out.u32(l_);
  }
  out.u64(n_);
  out.u64(lower_.size());
  out.array(std::span<const std::uint64_t>(lower_));
  out.u64(upper_.encoded_size());
  upper_.write(out);
}

template <class V>
std::vector<std::uint8_t> BasicEliasFano<V>::to_bytes() const {
  bytes::Writer out;
  out.reserve(encoded_size());
  write(out);
  return std::move(out).finish();
}

template <class V>
error::Result<BasicEliasFano<V>> BasicEliasFano<V>::from_bytes(std::span<const std::uint8_t> data,
                                                               bytes::Load load) {
  bytes::Reader in(data, load);
  const std::size_t len = in.size();
  if (len < 8) return bytes::end_of_input();
  if (!in.starts_with(magic())) return Error::invalid_encoding("bad magic for EliasFano");
  std::span<const std::uint8_t> skipped;
  V universe = 0, base = 0;
  std::uint32_t l = 0;
  if constexpr (kRelative) {
    if (len < 32) return bytes::end_of_input();
    std::uint32_t reserved = 0;
    in.take(8, skipped);
    in.u64(base);
    in.u64(universe);
    in.u32(l);
    in.u32(reserved);
    if (reserved != 0) return Error::invalid_encoding("EliasFano reserved field is not 0");
  } else {
    if (len < 16) return bytes::end_of_input();
    in.take(8, skipped);
    in.u32(universe);
    in.u32(l);
  }
  // Checked before the rest of the header is known to be present.
  if (l > kMaxL)
    return Error::invalid_encoding("EliasFano l=" + std::to_string(l) + " exceeds maximum (" + std::to_string(kMaxL) +
                                   ") for u" + std::to_string(8 * sizeof(V)) + " values");
  std::uint64_t n = 0, lower_len = 0;
  if (!in.u64(n) || !in.u64(lower_len)) return bytes::end_of_input();
  // Bounds the reservation below by the input's own size.
  if (lower_len >= (std::uint64_t{1} << 61) || 8 * lower_len > len)
    return Error::invalid_encoding("EliasFano lower_len (" + std::to_string(lower_len) + ") too large for input (" +
                                   std::to_string(len) + " bytes)");
  Words lower;
  if (!in.array(lower_len, lower)) return bytes::end_of_input();
  std::uint64_t upper_len = 0;
  std::span<const std::uint8_t> upper_bytes;
  if (!in.u64(upper_len) || !in.take(upper_len, upper_bytes)) return bytes::end_of_input();
  auto upper = bitvec::BitVector::from_bytes(upper_bytes, load);
  if (!upper) return std::move(upper).error();
  if (!in.at_end()) return Error::invalid_encoding("trailing bytes after EliasFano");
  return BasicEliasFano(std::move(upper).value(), std::move(lower), l, n, universe, base, load.check);
}

template <class V>
std::size_t BasicEliasFano<V>::size_in_bytes() const noexcept {
  return sizeof(BasicEliasFano) - sizeof(bitvec::BitVector) + upper_.size_in_bytes() + lower_.owned_bytes();
}

template std::size_t first_descent<std::uint32_t>(std::span<const std::uint32_t>) noexcept;
template std::size_t first_descent<std::uint64_t>(std::span<const std::uint64_t>) noexcept;
template class BasicEliasFano<std::uint32_t>;
template class BasicEliasFano<std::uint64_t>;

}  // namespace quarn::elias_fano
