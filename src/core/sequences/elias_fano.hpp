// Elias-Fano sequence of non-decreasing unsigned 32-bit or 64-bit values
// (the value type V of BasicEliasFano: EliasFano and EliasFano64).
//
// Each value v_i is split at l bits:
//   lower  the low l bits of every value, one packed bit stream: value i owns
//          stream bits i*l .. i*l + l - 1 (stream bit k = bit k % 64 of word
//          k / 64); exactly ceil(n*l / 64) words, stream bits past n*l are 0.
//   upper  the high parts in unary: bit i + (v_i >> l) is set, n set bits in
//          all, length n + (universe >> l) + 1 (the empty vector when n = 0).
// l = floor(log2(universe / n)), or 0 when universe < n (a floor, not the
// textbook ceiling). get(i) is select1(i) on upper plus one or two word reads.
//
// A 64-bit sequence stores its values relative to its first one (base), so
// that the span of the values, not their size, sets l and the length of
// upper: universe is then the bound of the values minus base. A 32-bit one
// stores them as they are (base is always 0 and not encoded).
//
// Sequences read by from_bytes are not checked for agreement between n, l,
// lower and upper; get then reports SelectionNotFound or InvalidEncoding
// instead of reading outside the arrays. Whether the parts agree exactly as
// the builder writes them is decided once, when the sequence is made, and
// kept as consistent(): only then do the successor search and the range
// decoder run (they trust select0, select1 and the lengths without checks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/bits/bitvec.hpp"
#include "core/base/bytes.hpp"
#include "core/base/error.hpp"

namespace quarn::elias_fano {

inline constexpr char kMagic[] = "QUAREF01";
inline constexpr char kMagic64[] = "QUARWEF1";

// The low parts: owned, or a view of a mapped encoding.
using Words = memory::Array<std::uint64_t>;

// The first value not below a probe and its index; value is meaningful only
// when index < n (index = n: every value is below the probe).
template <class V>
struct SuccessorOf {
  std::uint64_t index;
  V value;
};
using Successor = SuccessorOf<std::uint32_t>;

// The index of the first value below the one before it, or values.size()
// when they never decrease.
template <class V>
std::size_t first_descent(std::span<const V> values) noexcept;
inline std::size_t first_descent(std::span<const std::uint32_t> values) noexcept {
  return first_descent<std::uint32_t>(values);
}

template <class V>
class BasicEliasFano {
  static_assert(std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t>);

 public:
  using value_type = V;
  // 64-bit sequences store their values relative to the first one.
  static constexpr bool kRelative = sizeof(V) == 8;
  static constexpr std::uint32_t kMaxL = 8 * sizeof(V) - 1;
  static constexpr std::string_view magic() noexcept { return {kRelative ? kMagic64 : kMagic, 8}; }

  // The empty sequence: n 0, l 0, universe 0, empty upper.
  BasicEliasFano() = default;
  // Builds from values meant to be non-decreasing and at most universe.
  // Input outside that contract is made deterministic rather than trusted:
  // each value is clamped into [previous stored value, universe] first, so
  // the structure stays well formed and get returns the clamped values.
  BasicEliasFano(std::span<const V> values, V universe);

  // Reads exactly one encoding of its magic ("QUAREF01", or "QUARWEF1" for
  // 64-bit values); Load::view as for BitVector.
  static error::Result<BasicEliasFano> from_bytes(std::span<const std::uint8_t> data,
                                             bytes::Load load = bytes::Load::copy);
  std::vector<std::uint8_t> to_bytes() const;
  void write(bytes::Writer& out) const;
  std::size_t encoded_size() const noexcept;
  // Where in the encoding its main word array starts: an archive places the
  // encoding so that this offset lands on a cache line, for mapped reading.
  std::size_t words_offset() const noexcept {  // upper's
    return kHeaderBytes + 16 + 8 * lower_.size() + upper_.words_offset();
  }

  std::uint64_t len() const noexcept { return n_; }
  std::uint32_t l() const noexcept { return l_; }
  // The bound of the stored values (relative to base for 64-bit ones).
  V universe() const noexcept { return universe_; }
  // The first value, which every stored one is relative to (0 for 32-bit sequences).
  V base() const noexcept { return base_; }
  std::span<const std::uint64_t> lower() const noexcept { return lower_; }
  // The 64 bits of lower from stream bit s, bits past its end read as 0:
  // the low parts from index s / l on, as many as fit whole.
  std::uint64_t lower_window(std::uint64_t s) const noexcept {
    const std::uint64_t w = s / 64, o = s % 64;
    if (w >= lower_.size()) return 0;
    std::uint64_t x = lower_[w] >> o;
    if (o != 0 && w + 1 < lower_.size()) x |= lower_[w + 1] << (64 - o);
    return x;
  }
  const bitvec::BitVector& upper() const noexcept { return upper_; }

  error::Result<V> get(std::uint64_t i) const noexcept {
    if (i >= n_) return error::Error::index_out_of_bounds(i);
    const auto p = upper_.select1(i);
    if (!p) return error::Error::selection_not_found(i);
    // Only a decoded sequence can fail here; a corrupt rank directory lets
    // select1 succeed for any i, so i * l is checked for overflow too.
    std::uint64_t s;
    const std::uint64_t bits = lower_.size() * 64;
    if (__builtin_mul_overflow(i, std::uint64_t{l_}, &s) || bits < l_ || s > bits - l_) return lower_too_short(i);
    return absolute((static_cast<V>(*p - i) << l_) | low_part(s));
  }
  // Front-to-back membership scan: true at the first value equal to value,
  // false at the first value above it or after the last; errors of get stop
  // the scan and are returned.
  error::Result<bool> contains(V value) const noexcept;
  // The same scan over at most count values from index begin, for callers
  // that must do other work between stretches of a long scan: Undecided when
  // the stretch ended before the answer and before the last value (resume at
  // begin + count).
  enum class Scan : std::uint8_t { Absent, Present, Undecided };
  error::Result<Scan> contains_from(V value, std::uint64_t begin, std::uint64_t count) const noexcept;
  // All n values in order, decoded sequentially; the same values and the same
  // first error as calling get(0), ..., get(n - 1).
  error::Result<std::vector<V>> decode() const;

  // True for every sequence the constructor builds, and for a decoded one
  // whose fields, lower length, upper length, set bit count, rank directory
  // and select samples are exactly what the constructor derives (so get never
  // fails below n). The three members below require it.
  bool consistent() const noexcept { return consistent_; }
  // The first value >= v: the bucket v >> l found by select0 on upper, then
  // the low parts of that bucket scanned in order (so on any consistent
  // sequence the answer is the first value >= v a front-to-back scan meets).
  SuccessorOf<V> next_geq(V v) const noexcept;
  // Index of the first value >= v (n when none); numpy's searchsorted "left".
  std::uint64_t lower_bound(V v) const noexcept { return next_geq(v).index; }
  // Values [start, stop) into dst, decoded sequentially from one select1.
  // Requires start <= stop <= n.
  void decode_range(std::uint64_t start, std::uint64_t stop, V* dst) const noexcept;

  std::size_t size_in_bytes() const noexcept;

 private:
  // The fixed fields before the low parts' length: magic, base and universe
  // (64-bit: u64 base, u64 universe, u32 l, u32 0; 32-bit: u32 universe,
  // u32 l), then n.
  static constexpr std::size_t kHeaderBytes = kRelative ? 40 : 24;

  // check: decide consistent() in full; without it, from the fields, the
  // lengths and counts alone (a read without checks: the successor search and
  // the range decoder stay in bounds whatever the parts hold).
  BasicEliasFano(bitvec::BitVector upper, Words lower, std::uint32_t l, std::uint64_t n, V universe, V base,
                 bool check) noexcept
      : upper_(std::move(upper)), lower_(std::move(lower)), n_(n), l_(l), universe_(universe), base_(base) {
    consistent_ = check ? as_built() : shaped_as_built();
  }

  // A stored value as the value it stands for.
  V absolute(V stored) const noexcept {
    if constexpr (kRelative) return static_cast<V>(base_ + stored);
    return stored;
  }
  // The l-bit low part starting at stream bit s; requires s + l <= 64 * words.
  V low_part(std::uint64_t s) const noexcept {
    if (l_ == 0) return 0;
    const std::uint64_t w = s / 64, o = s % 64;
    std::uint64_t x = lower_[w] >> o;
    if (o + l_ > 64) x |= lower_[w + 1] << (64 - o);
    return static_cast<V>(x & ((std::uint64_t{1} << l_) - 1));
  }
  static error::Error lower_too_short(std::uint64_t i);
  bool decodable_sequentially() const noexcept;
  bool as_built() const noexcept;
  bool shaped_as_built() const noexcept;
  // Position of the unset bit of rank k in upper, or ~0 when there is none.
  std::uint64_t unset_bit(std::uint64_t k) const noexcept;

  bitvec::BitVector upper_;
  Words lower_;  // n l bits; owned, or a view of a mapped encoding
  std::uint64_t n_ = 0;
  std::uint32_t l_ = 0;  // 0..kMaxL
  V universe_ = 0;
  V base_ = 0;  // always 0 unless kRelative
  bool consistent_ = true;  // see consistent(); set once by each constructor
};

using EliasFano = BasicEliasFano<std::uint32_t>;
using EliasFano64 = BasicEliasFano<std::uint64_t>;
extern template class BasicEliasFano<std::uint32_t>;
extern template class BasicEliasFano<std::uint64_t>;

}  // namespace quarn::elias_fano
