#include "core/sequences/wide_set_ops.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <type_traits>
#include <utility>

#include "core/sequences/forward_search.hpp"
#include "core/base/memory.hpp"

namespace quarn::set_ops {
namespace {

// A longer sequence is searched rather than decoded when it holds more than
// this many values per candidate: each search then skips that many values.
constexpr std::uint64_t kSearchRatio = 16;

std::uint64_t length(const AnySequence& s) noexcept {
  return std::visit([](const auto* p) { return p->len(); }, s);
}

// The distinct values of s, in order, widened to 64 bits.
error::Result<std::vector<std::uint64_t>> distinct_values(const AnySequence& sequence) {
  return std::visit(
      [](const auto* s) -> error::Result<std::vector<std::uint64_t>> {
        using V = typename std::remove_cvref_t<decltype(*s)>::value_type;
        std::vector<std::uint64_t> out;
        if (s->consistent()) {
          if constexpr (sizeof(V) == 8) {
            out = memory::fresh_vector<std::uint64_t>(s->len());
            s->decode_range(0, s->len(), out.data());
          } else {
            auto values = memory::fresh_vector<V>(s->len());
            s->decode_range(0, s->len(), values.data());
            out.assign(values.begin(), values.end());
          }
        } else {
          out.reserve(std::min<std::uint64_t>(s->len(), 1 << 20));
          for (std::uint64_t i = 0; i < s->len(); ++i) {
            auto x = s->get(i);
            if (!x) return std::move(x).error();
            out.push_back(x.value());
          }
          std::sort(out.begin(), out.end());
        }
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
      },
      sequence);
}

// The candidates s holds, searched in order (candidates are sorted and
// distinct); s must be consistent.
std::vector<std::uint64_t> filter_by_search(const AnySequence& sequence, const std::vector<std::uint64_t>& candidates) {
  return std::visit(
      [&](const auto* s) {
        using V = typename std::remove_cvref_t<decltype(*s)>::value_type;
        std::vector<std::uint64_t> kept;
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*s)>, elias_fano_lists::BasicList<V>>) {
          // A list resumes each search where the last one ended.
          forward_search::ListMembership<V> membership(*s->lists, s->view);
          for (const std::uint64_t c : candidates) {
            if (c > static_cast<V>(~V{0})) break;  // past every value of a 32-bit list
            if (membership.contains(static_cast<V>(c))) kept.push_back(c);
          }
          return kept;
        }
        for (const std::uint64_t c : candidates) {
          if (c > static_cast<V>(~V{0})) break;  // past every value of a 32-bit sequence
          const auto found = s->next_geq(static_cast<V>(c));
          if (found.index >= s->len()) break;
          if (found.value == c) kept.push_back(c);
        }
        return kept;
      },
      sequence);
}

bool consistent(const AnySequence& s) noexcept {
  return std::visit([](const auto* p) { return p->consistent(); }, s);
}

std::vector<AnySequence> shortest_first(std::span<const AnySequence> sequences) {
  std::vector<AnySequence> order(sequences.begin(), sequences.end());
  std::sort(order.begin(), order.end(),
            [](const AnySequence& a, const AnySequence& b) { return length(a) < length(b); });
  return order;
}

}  // namespace

error::Result<std::vector<std::uint64_t>> intersect_wide(std::span<const AnySequence> sequences) {
  if (sequences.empty()) return std::vector<std::uint64_t>{};
  const std::vector<AnySequence> order = shortest_first(sequences);
  auto first = distinct_values(order[0]);
  if (!first) return first;
  std::vector<std::uint64_t> candidates = std::move(first).value();
  for (std::size_t k = 1; k < order.size() && !candidates.empty(); ++k) {
    if (consistent(order[k]) && length(order[k]) / kSearchRatio > candidates.size()) {
      candidates = filter_by_search(order[k], candidates);
      continue;
    }
    auto other = distinct_values(order[k]);
    if (!other) return other;
    std::vector<std::uint64_t> kept;
    kept.reserve(std::min(candidates.size(), other.value().size()));
    std::set_intersection(candidates.begin(), candidates.end(), other.value().begin(), other.value().end(),
                          std::back_inserter(kept));
    candidates = std::move(kept);
  }
  return candidates;
}

namespace {

// A union's bitmap beats merging where the values lie on average at most
// this far apart over their span: a bitmap word then holds four or more.
constexpr std::uint64_t kDenseSpan = 16;

// The union of sorted distinct arrays: one bitmap over [lo, hi] where they
// are dense, else pairwise merges, neighbours first, so that every value
// takes part in log2 k merges rather than up to k. (A radix sort of all the
// values, as the 32-bit union does for many sparse operands, and one k-way
// merge through a tournament tree both measured slower than these merges for
// 8 to 320 operands of 62-bit values.)
std::vector<std::uint64_t> unite_sorted(std::vector<std::vector<std::uint64_t>> parts) {
  if (parts.empty()) return {};
  std::uint64_t total = 0, lo = ~std::uint64_t{0}, hi = 0;
  for (const auto& p : parts) {
    total += p.size();
    if (!p.empty()) lo = std::min(lo, p.front()), hi = std::max(hi, p.back());
  }
  if (parts.size() > 1 && total > 0 && (hi - lo) / kDenseSpan < total) {
    // (hi - lo) / 64 + 1 words: fewer than total / 4, so no more memory than the parts.
    std::vector<std::uint64_t> words((hi - lo) / 64 + 1, 0);
    // Clamped to the last word: a part's ends bound its values unless they
    // changed after they were checked (a rewritten mapping, or one read
    // without checks), whose values then set wrong bits, never bits outside.
    const std::uint64_t last = words.size() - 1;
    for (const auto& p : parts)
      for (const std::uint64_t v : p) words[std::min((v - lo) / 64, last)] |= std::uint64_t{1} << ((v - lo) % 64);
    parts.clear();
    std::uint64_t count = 0;
    for (const std::uint64_t x : words) count += static_cast<std::uint64_t>(std::popcount(x));
    auto out = memory::fresh_vector<std::uint64_t>(count);
    std::uint64_t k = 0;
    for (std::uint64_t w = 0; w < words.size(); ++w)
      for (std::uint64_t x = words[w]; x != 0; x &= x - 1)
        out[k++] = lo + 64 * w + static_cast<std::uint64_t>(std::countr_zero(x));
    return out;
  }
  while (parts.size() > 1) {
    std::vector<std::vector<std::uint64_t>> next;
    next.reserve(parts.size() / 2 + 1);
    for (std::size_t k = 0; k + 1 < parts.size(); k += 2) {
      const auto& a = parts[k];
      const auto& b = parts[k + 1];
      std::vector<std::uint64_t> merged;
      merged.reserve(a.size() + b.size());
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged));
      std::vector<std::uint64_t>().swap(parts[k]);
      std::vector<std::uint64_t>().swap(parts[k + 1]);
      next.push_back(std::move(merged));
    }
    if (parts.size() % 2) next.push_back(std::move(parts.back()));
    parts = std::move(next);
  }
  return std::move(parts.front());
}

}  // namespace

error::Result<std::vector<std::uint64_t>> unite_wide(std::span<const AnySequence> sequences) {
  std::vector<std::vector<std::uint64_t>> parts;
  parts.reserve(sequences.size());
  for (const AnySequence& s : sequences) {
    // A sequence named twice counts once.
    if (std::find(sequences.begin(), sequences.begin() + static_cast<std::ptrdiff_t>(parts.size()), s) !=
        sequences.begin() + static_cast<std::ptrdiff_t>(parts.size())) {
      parts.emplace_back();
      continue;
    }
    auto values = distinct_values(s);
    if (!values) return std::move(values).error();
    parts.push_back(std::move(values).value());
  }
  return unite_sorted(std::move(parts));
}

error::Result<std::uint64_t> intersect_count_wide(std::span<const AnySequence> sequences) {
  auto values = intersect_wide(sequences);
  if (!values) return std::move(values).error();
  return std::uint64_t{values.value().size()};
}

error::Result<std::uint64_t> unite_count_wide(std::span<const AnySequence> sequences) {
  auto values = unite_wide(sequences);
  if (!values) return std::move(values).error();
  return std::uint64_t{values.value().size()};
}

}  // namespace quarn::set_ops
