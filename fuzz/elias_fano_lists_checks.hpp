// Checks shared by the EliasFanoLists fuzz targets: every query of a
// structure against the lists it decodes to (or against the lists it was
// built from), within a bounded amount of work per input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "common.hpp"
#include "core/sequences/elias_fano_lists.hpp"

namespace quarn::fuzz {

template <class V>
using ListsOf = std::vector<std::vector<V>>;
using Lists = ListsOf<std::uint32_t>;

// Sorted distinct values of the intersection or union of the given lists.
template <class V>
std::vector<V> naive_combine(const ListsOf<V>& lists, const std::vector<std::uint64_t>& ids, bool intersect) {
  std::vector<V> acc;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    std::vector<V> list = lists[ids[k]], out;
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (k == 0) {
      acc = list;
      continue;
    }
    if (intersect)
      std::set_intersection(acc.begin(), acc.end(), list.begin(), list.end(), std::back_inserter(out));
    else
      std::set_union(acc.begin(), acc.end(), list.begin(), list.end(), std::back_inserter(out));
    acc = std::move(out);
  }
  return acc;
}

// Every list decodes to non-decreasing values that get, lower_bound,
// upper_bound, contains, lengths, intersect and unite agree with; when model
// is given, the lists equal it.
template <class V>
void check_lists(const elias_fano_lists::BasicEliasFanoLists<V>& efl, const ListsOf<V>* model) {
  using Structure = elias_fano_lists::BasicEliasFanoLists<V>;
  const std::uint64_t m = efl.len();
  if (model) FUZZ_CHECK(m == model->size());
  ListsOf<V> lists;
  const auto lengths = efl.lengths();
  FUZZ_CHECK(lengths.size() == m);
  std::uint64_t total = 0;
  for (std::uint64_t t = 0; t < m; ++t) {
    const auto view = efl.view(t);
    FUZZ_CHECK(view.n == static_cast<std::uint64_t>(lengths[t]) && view.l <= Structure::kMaxL);
    FUZZ_CHECK(efl.length(t) == view.n);
    std::vector<V> list(view.n);
    efl.decode(view, list.data());
    FUZZ_CHECK(std::is_sorted(list.begin(), list.end()));
    if (model) FUZZ_CHECK(list == (*model)[t]);
    for (std::uint64_t i : spread(view.n, 40)) {
      const auto x = efl.get(t, i);
      if (i < view.n) {
        FUZZ_CHECK(x.ok() && x.value() == list[i] && efl.value(view, i) == list[i]);
      } else {
        FUZZ_CHECK(!x && x.error().kind() == error::Kind::IndexOutOfBounds && x.error().number() == i);
      }
    }
    std::vector<V> probes = {0, 1, Structure::kMaxValue - 1, Structure::kMaxValue, efl.base(),
                             static_cast<V>(efl.base() - 1), V{0xFFFFFFFFu}};
    for (std::size_t k = 0; k < list.size(); k += 1 + list.size() / 16) {
      probes.push_back(list[k]);
      probes.push_back(list[k] + 1);
      probes.push_back(list[k] - 1);
    }
    for (V v : probes) {
      const auto lo = static_cast<std::uint64_t>(std::lower_bound(list.begin(), list.end(), v) - list.begin());
      const auto hi = static_cast<std::uint64_t>(std::upper_bound(list.begin(), list.end(), v) - list.begin());
      FUZZ_CHECK(efl.lower_bound(view, v) == lo);
      FUZZ_CHECK(efl.upper_bound(view, v) == hi);
      FUZZ_CHECK(efl.contains(view, v) == (lo < hi));
    }
    total += view.n;
    lists.push_back(std::move(list));
  }
  FUZZ_CHECK(total == efl.total());
  const auto past = efl.get(m, 0);
  FUZZ_CHECK(!past && past.error().kind() == error::Kind::IndexOutOfBounds && past.error().number() == m);
  if (m == 0) return;
  // A few groups of up to three lists (repeats allowed).
  for (std::uint64_t g = 0; g < std::min<std::uint64_t>(m, 8); ++g) {
    std::vector<std::uint64_t> ids = {g, (g * 7 + 3) % m};
    if (g % 2) ids.push_back((g * 13 + 1) % m);
    const auto both = naive_combine(lists, ids, true), either = naive_combine(lists, ids, false);
    FUZZ_CHECK(efl.intersect(ids) == both && efl.intersect_count(ids) == both.size());
    FUZZ_CHECK(efl.unite(ids) == either && efl.unite_count(ids) == either.size());
  }
}

}  // namespace quarn::fuzz
