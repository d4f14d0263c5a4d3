// Shared helpers of the libFuzzer targets: a check that aborts with its
// location, query argument spreads and naive models of rank and select.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "core/bits/bitvec.hpp"
#include "core/base/error.hpp"
#include "core/sequences/set_ops.hpp"
#include "core/sequences/wide_set_ops.hpp"

// A failed check is a finding: print where and abort so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace quarn::fuzz {

inline constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

// A little-endian cursor over the fuzz input; reads past the end yield zeros.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t remaining() const { return size_ - pos_; }
  std::uint64_t take(unsigned nbytes) {
    std::uint64_t v = 0;
    for (unsigned k = 0; k < nbytes; ++k) {
      const std::uint64_t b = pos_ < size_ ? data_[pos_] : 0;
      if (pos_ < size_) ++pos_;
      v |= b << (8 * k);
    }
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  std::span<const std::uint8_t> rest() const { return {data_ + pos_, size_ - pos_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Arguments worth asking about for a structure of n items: everything up to a
// small bound, the 64- and 512-bit boundaries, a few interior points and the
// positions just past and far past the end.
inline std::vector<std::uint64_t> spread(std::uint64_t n, std::uint64_t dense = 70) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < std::min(n, dense) + 2; ++i) out.push_back(i);
  for (std::uint64_t b : {63ull, 64ull, 65ull, 127ull, 128ull, 511ull, 512ull, 513ull, 1023ull, 1024ull, 1025ull,
                          4095ull, 4096ull})
    out.push_back(b);
  for (std::uint64_t j = 1; j < 8; ++j) out.push_back(n / 8 * j + j);
  for (std::uint64_t d : {1ull, 2ull, 63ull, 64ull, 511ull, 512ull}) {
    out.push_back(n - std::min(n, d));
    out.push_back(n + d);
  }
  out.push_back(n);
  for (std::uint64_t v : {std::uint64_t{1} << 32, std::uint64_t{1} << 63, kMax64 - 1, kMax64}) out.push_back(v);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

inline bool same_error(const error::Error& a, const error::Error& b) {
  return a.kind() == b.kind() && a.number() == b.number() && a.message() == b.message();
}

template <class T>
bool same_result(const error::Result<T>& a, const error::Result<T>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? a.value() == b.value() : same_error(a.error(), b.error());
}

inline std::vector<std::uint8_t> encode(const bitvec::BitVector& bv) { return bv.to_bytes(); }

// The sorted-sequence queries of a consistent sequence s (an EliasFano or a
// PartitionedEliasFano) against values, what get reads: non-decreasing;
// next_geq is std::lower_bound over them; decode_range of a few ranges
// (block and sample edges included) is the slice.
template <class S>
void check_sorted_queries(const S& s, const std::vector<typename S::value_type>& values) {
  using V = typename S::value_type;
  constexpr V kMax = ~V{0};
  FUZZ_CHECK(values.size() == s.len() && std::is_sorted(values.begin(), values.end()));
  std::vector<V> probes = {0, 1, kMax / 2, kMax - 1, kMax};
  for (std::size_t k = 0; k < values.size(); k += 1 + values.size() / 16)
    for (V d : {V{0}, V{1}, kMax}) probes.push_back(static_cast<V>(values[k] + d));
  for (V v : probes) {
    const auto found = s.next_geq(v);
    const auto it = std::lower_bound(values.begin(), values.end(), v);
    FUZZ_CHECK(found.index == static_cast<std::uint64_t>(it - values.begin()));
    FUZZ_CHECK(it == values.end() || found.value == *it);
  }
  const std::uint64_t n = values.size();
  std::vector<V> range;
  for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{1}, n / 3, n}) {
    for (std::uint64_t stop : {start, start + 1, start + 64, start + 513, n}) {
      if (start > n || stop > n || stop < start) continue;
      range.assign(stop - start, 0);
      s.decode_range(start, stop, range.data());
      FUZZ_CHECK(std::equal(range.begin(), range.end(), values.begin() + static_cast<std::ptrdiff_t>(start)));
    }
  }
  // Set operations with itself and with the values one above its own (dense
  // operands are marked in bitmaps straight from the encoding), against the
  // standard algorithms on the distinct values.
  std::vector<V> distinct(values);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<V> above;
  for (V v : distinct)
    if (v != kMax) above.push_back(v + 1);
  const elias_fano::BasicEliasFano<V> next(above, above.empty() ? 0 : above.back());
  std::vector<V> both, either;
  std::set_intersection(distinct.begin(), distinct.end(), above.begin(), above.end(), std::back_inserter(both));
  std::set_union(distinct.begin(), distinct.end(), above.begin(), above.end(), std::back_inserter(either));
  if constexpr (sizeof(V) == 4) {
    const set_ops::Sequence self{&s}, other{&next};
    const std::vector<set_ops::Sequence> pair = {self, other}, twice = {self, self};
    FUZZ_CHECK(set_ops::intersect(twice).value() == distinct && set_ops::unite(twice).value() == distinct);
    FUZZ_CHECK(set_ops::intersect(pair).value() == both && set_ops::unite(pair).value() == either);
  } else {
    const set_ops::AnySequence self{&s}, other{&next};
    const std::vector<set_ops::AnySequence> pair = {self, other}, twice = {self, self};
    FUZZ_CHECK(set_ops::intersect_wide(twice).value() == distinct && set_ops::unite_wide(twice).value() == distinct);
    FUZZ_CHECK(set_ops::intersect_wide(pair).value() == both && set_ops::unite_wide(pair).value() == either);
  }
}

// Bits as a plain array (one byte each: cheap to index in an instrumented
// build), and the rank and select they imply.
struct NaiveBits {
  std::vector<std::uint8_t> bits;
  std::vector<std::uint64_t> ones_pos, zeros_pos;
  std::vector<std::uint64_t> prefix;  // prefix[i] = ones in [0, i)

  explicit NaiveBits(std::vector<std::uint8_t> b) : bits(std::move(b)) {
    prefix.reserve(bits.size() + 1);
    ones_pos.reserve(bits.size());
    zeros_pos.reserve(bits.size());
    prefix.push_back(0);
    for (std::uint64_t i = 0; i < bits.size(); ++i) {
      (bits[i] ? ones_pos : zeros_pos).push_back(i);
      prefix.push_back(prefix.back() + bits[i]);
    }
  }
  std::uint64_t len() const { return bits.size(); }
  bool get(std::uint64_t i) const { return i < bits.size() && bits[i]; }
  std::uint64_t rank1(std::uint64_t i) const { return prefix[std::min<std::uint64_t>(i, bits.size())]; }
  std::optional<std::uint64_t> select1(std::uint64_t k) const {
    if (k >= ones_pos.size()) return std::nullopt;
    return ones_pos[k];
  }
  std::optional<std::uint64_t> select0(std::uint64_t k) const {
    if (k >= zeros_pos.size()) return std::nullopt;
    return zeros_pos[k];
  }
};

// Every query of bv against the model, over a spread of arguments (all of
// them when the vector is short).
inline void check_against(const bitvec::BitVector& bv, const NaiveBits& m) {
  FUZZ_CHECK(bv.len() == m.len());
  FUZZ_CHECK(bv.count_ones() == m.ones_pos.size());
  const std::uint64_t n = m.len();
  const auto args = spread(n, n <= 300 ? n : 100);
  for (std::uint64_t i : args) {
    FUZZ_CHECK(bv.get(i) == m.get(i));
    FUZZ_CHECK(bv.rank1(i) == m.rank1(i));
    FUZZ_CHECK(bv.rank0(i) == i - m.rank1(i));
    FUZZ_CHECK(bv.select1(i) == m.select1(i));
    FUZZ_CHECK(bv.select0(i) == m.select0(i));
  }
  // Every set and unset bit is found again by select (bounded work).
  const std::uint64_t step1 = m.ones_pos.size() / 128 + 1, step0 = m.zeros_pos.size() / 128 + 1;
  for (std::uint64_t k = 0; k < m.ones_pos.size(); k += step1) FUZZ_CHECK(bv.select1(k) == m.ones_pos[k]);
  for (std::uint64_t k = 0; k < m.zeros_pos.size(); k += step0) FUZZ_CHECK(bv.select0(k) == m.zeros_pos[k]);
  if (!m.ones_pos.empty()) FUZZ_CHECK(bv.select1(m.ones_pos.size() - 1) == m.ones_pos.back());
  if (!m.zeros_pos.empty()) FUZZ_CHECK(bv.select0(m.zeros_pos.size() - 1) == m.zeros_pos.back());
  std::vector<std::uint8_t> unpacked(n + 1, 0xAA);
  bv.unpack_bools(unpacked.data());
  for (std::uint64_t i = 0; i < n; ++i) FUZZ_CHECK(unpacked[i] == (m.bits[i] ? 1 : 0));
  FUZZ_CHECK(unpacked[n] == 0xAA);  // writes exactly len bytes
}

// The model of a vector's first len bits as its data words hold them.
inline NaiveBits naive_of(const bitvec::BitVector& bv) {
  std::vector<std::uint8_t> bits(bv.len());
  for (std::uint64_t i = 0; i < bv.len(); ++i) bits[i] = bv.data_word(i / 64) >> (i % 64) & 1;
  return NaiveBits(std::move(bits));
}

}  // namespace quarn::fuzz
