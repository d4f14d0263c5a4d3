// The rewritten-mapping case of the archive target: a structure read in
// place (Load::view) from a buffer of its own, whose bytes then change as a
// mapped file's do when it is overwritten in place. Its queries may answer
// anything, but must keep to the structure's memory: every query of the
// class runs on the intact bytes and again after each of a few rewrites,
// and AddressSanitizer reports any read or write outside the buffer or the
// structure's own arrays. The answers are not checked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common.hpp"
#include "core/bits/bitvec.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/sequences/elias_fano_lists.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"
#include "core/sequences/set_ops.hpp"
#include "core/wavelet/wavelet.hpp"

namespace quarn::fuzz::rewrite {

// Keeps a result out of the optimiser's reach, so that every query runs.
template <class T>
inline void use(const T& x) {
  asm volatile("" : : "r"(&x) : "memory");
}

inline void queries(const bitvec::BitVector& bv) {
  for (std::uint64_t i : spread(bv.len(), 20)) {
    use(bv.get(i));
    use(bv.rank1(i));
    use(bv.select1(i));
    use(bv.select0(i));
  }
  std::vector<std::uint8_t> bools(bv.len());
  bv.unpack_bools(bools.data());
}

// Set operations of s with itself and with a dense sequence of its own
// (marked in bitmaps straight from its encoding).
template <class S>
void set_queries(const S& s) {
  std::vector<std::uint32_t> values(3000);
  for (std::uint32_t k = 0; k < values.size(); ++k) values[k] = 2 * k;
  const elias_fano::EliasFano dense(values, values.back());
  const set_ops::Sequence self{&s}, other{&dense};
  for (const std::vector<set_ops::Sequence>& operands :
       {std::vector{self, self}, std::vector{self, other}, std::vector{other, self, self}}) {
    if (auto both = set_ops::intersect(operands)) use(both.value().size());
    if (auto either = set_ops::unite(operands)) use(either.value().size());
  }
}

// An EliasFano or a PartitionedEliasFano.
template <class S>
void sequence_queries(const S& s) {
  const std::uint64_t n = s.len();
  for (std::uint64_t i : spread(n, 20))
    if (auto x = s.get(i)) use(x.value());
  if (!s.consistent()) return;  // the rest requires it, as checked when the sequence was read
  for (std::uint32_t v : {0u, 1u, 100u, 5000u, 1u << 20, 0xFFFFFFFEu, 0xFFFFFFFFu}) use(s.next_geq(v));
  std::vector<std::uint32_t> all(n);
  s.decode_range(0, n, all.data());
  s.decode_range(n / 3, n / 2, all.data());
  set_queries(s);
}

inline void queries(const elias_fano::EliasFano& ef) {
  sequence_queries(ef);
  if (auto all = ef.decode()) use(all.value().size());
  if (auto found = ef.contains(7)) use(found.value());
}

inline void queries(const partitioned_elias_fano::PartitionedEliasFano& pef) { sequence_queries(pef); }

inline void queries(const wavelet::WaveletTree& wt) {
  const std::uint64_t n = wt.len();
  const std::uint32_t sigma = wt.sigma();
  for (std::uint64_t i : spread(n, 10)) {
    use(wt.access(i));
    for (std::uint32_t c : {0u, 1u, sigma / 2, sigma}) {
      use(wt.rank(c, i));
      use(wt.select(c, i));
    }
  }
  // A few queries (walked in groups) and many (swept through the rows).
  for (std::uint64_t m : {std::uint64_t{5}, n / 64 + 8}) {
    std::vector<std::uint64_t> at(m);
    for (std::uint64_t j = 0; j < m; ++j) at[j] = n == 0 ? j : (j * 7919) % (n + 1);
    std::vector<std::uint32_t> symbols(m);
    for (std::uint64_t j = 0; j < m; ++j) symbols[j] = static_cast<std::uint32_t>(j % (std::uint64_t{sigma} + 1));
    std::vector<std::uint32_t> accessed(m);
    wt.access_many(at, accessed);
    std::vector<std::uint64_t> ranks(m);
    wt.rank_many(symbols, at, ranks);
    wt.rank_many(std::span(symbols).first(1), at, ranks);
    std::vector<std::int64_t> found(m);
    wt.select_many(symbols, at, found);
    wt.select_many(std::span(symbols).first(1), at, found);
  }
  for (std::uint64_t a : {std::uint64_t{0}, n / 3}) {
    for (std::uint64_t b : {n / 2, n}) {
      use(wt.range_count(a, b, 1, sigma / 2 + 1));
      use(wt.quantile(a, b, (b - std::min(a, b)) / 2));
      use(wt.range_next_value(a, b, sigma / 3));
    }
  }
}

template <class V>
void queries(const elias_fano_lists::BasicEliasFanoLists<V>& lists) {
  const std::uint64_t m = std::min<std::uint64_t>(lists.len(), 40);
  use(lists.lengths().size());
  std::vector<V> values;
  for (std::uint64_t t = 0; t < m; ++t) {
    const auto view = lists.view(t);
    values.resize(view.n);
    lists.decode(view, values.data());
    for (V v : {V{0}, V{3}, V{1000}, V{0xFFFFFFFFu}, static_cast<V>(~V{0})})
      use(lists.contains(view, v) + lists.lower_bound(view, v) + lists.upper_bound(view, v));
    if (auto x = lists.get(t, view.n / 2)) use(x.value());
    if (view.n > 2) {
      values.resize(view.n);
      lists.decode_range(view, 1, view.n - 1, values.data());
    }
    use(lists.length(t));
  }
  std::vector<std::uint64_t> ids;
  for (std::uint64_t t = 0; t < m; ++t) ids.push_back(t);
  use(lists.intersect(std::span(ids).first(std::min<std::uint64_t>(m, 2))).size());
  use(lists.unite(ids).size());
  use(lists.intersect(ids).size() + lists.intersect_count(ids) + lists.unite_count(ids));
  // Every list against the longest: pairs far apart in length search the
  // longer one forward; comparable ones are decoded and merged or counted.
  std::uint64_t longest = 0;
  for (std::uint64_t t = 0; t < m; ++t)
    if (lists.view(t).n > lists.view(longest).n) longest = t;
  for (std::uint64_t t = 0; t < m; ++t) {
    const std::uint64_t pair[] = {t, longest};
    use(lists.intersect(pair).size() + lists.intersect_count(pair) + lists.unite_count(pair));
  }
}

// Changes bytes of buffer as an in-place rewrite of a file would: a run of
// random bytes, of zeros, of ones, or bytes copied from elsewhere in it.
// The choices come from state, a generator seeded by the fuzz input.
inline void damage(std::span<std::uint8_t> buffer, std::uint64_t& state) {
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  if (buffer.empty()) return;
  const std::uint64_t width = std::min<std::uint64_t>(buffer.size(), std::uint64_t{1} << (next() % 10));
  const std::uint64_t at = next() % (buffer.size() - width + 1), from = next() % (buffer.size() - width + 1);
  switch (next() % 4) {
    case 0:
      for (std::uint64_t k = 0; k < width; ++k) buffer[at + k] = static_cast<std::uint8_t>(next());
      break;
    case 1: std::memset(buffer.data() + at, 0, width); break;
    case 2: std::memset(buffer.data() + at, 0xFF, width); break;
    default: std::memmove(buffer.data() + at, buffer.data() + from, width); break;
  }
}

// Reads encoding in place from a buffer of its own, runs the queries, and
// runs them again after each of a few rewrites of the buffer, chosen by a
// hash of the encoding.
template <class T>
void check_rewritten(std::span<const std::uint8_t> encoding) {
  std::uint64_t seed = 14695981039346656037ull;  // FNV-1a
  for (const std::uint8_t b : encoding) seed = (seed ^ b) * 1099511628211ull;
  std::vector<std::uint64_t> words((encoding.size() + 7) / 8);
  const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(words.data()), encoding.size());
  if (!encoding.empty()) std::memcpy(buffer.data(), encoding.data(), encoding.size());
  auto read = T::from_bytes(buffer, bytes::Load::view);
  if (!read) return;
  const T& structure = read.value();
  queries(structure);
  for (int round = 0; round < 4; ++round) {
    damage(buffer, seed);
    queries(structure);
  }
}

}  // namespace quarn::fuzz::rewrite
