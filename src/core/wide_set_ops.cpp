/*
 * Computes the intersection and union of sequences of differing value widths as sorted,
 * duplicate-free 64-bit vectors. Both operations order their inputs by length, then fold them one
 * at a time into an accumulated result. A sequence is normally decoded whole into its distinct
 * values and merged; intersection instead searches a consistent sequence that is much longer than
 * the candidates left. The first read error ends the operation and is returned in place of a
 * partial result.
 */
#include "core/wide_set_ops.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/memory.hpp"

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
        // The bulk path does not sort, so it relies on a consistent sequence decoding in
        // nondecreasing order. Otherwise values are read one by one, any failure is returned, and
        // the sort restores the order that unique and the callers' merges need.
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
          // The cap keeps a large reported length from reserving more than 2^20 values up front;
          // beyond that the vector grows as reads succeed.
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
        for (const std::uint64_t c : candidates) {
          // Without this test the cast would wrap: for 32-bit values, 2^32 + 5 would be searched
          // as 5. Candidates ascend, so all later ones are out of range too.
          if (c > static_cast<V>(~V{0})) break;  // past every value of a 32-bit sequence
          const auto found = s->next_geq(static_cast<V>(c));
          // Nothing in s reaches c, so no later, larger candidate can match either.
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
  // Copies the pointers held by the variants, not the sequences.
  std::vector<AnySequence> order(sequences.begin(), sequences.end());
  std::sort(order.begin(), order.end(),
            [](const AnySequence& a, const AnySequence& b) { return length(a) < length(b); });
  return order;
}

}  // namespace

error::Result<std::vector<std::uint64_t>> intersect_wide(std::span<const AnySequence> sequences) {
  // No sequences give the empty set.
  if (sequences.empty()) return std::vector<std::uint64_t>{};
  const std::vector<AnySequence> order = shortest_first(sequences);
  auto first = distinct_values(order[0]);
  if (!first) return first;
  std::vector<std::uint64_t> candidates = std::move(first).value();
  // Once no candidate is left the remaining sequences are not read, so a read error in them goes
  // unreported.
  for (std::size_t k = 1; k < order.size() && !candidates.empty(); ++k) {
    // With length 1000, 1000 / 16 = 62: 61 candidates are searched, 62 are decoded and merged.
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

error::Result<std::vector<std::uint64_t>> unite_wide(std::span<const AnySequence> sequences) {
  std::vector<std::uint64_t> all;
  // Each merge copies the whole accumulated result, so short inputs go first: disjoint lengths 1,
  // 10 and 1000 write 1 + 11 + 1011 values, against 1000 + 1010 + 1011 in reverse.
  for (const AnySequence& s : shortest_first(sequences)) {
    auto values = distinct_values(s);
    if (!values) return values;
    std::vector<std::uint64_t> merged;
    merged.reserve(all.size() + values.value().size());
    std::set_union(all.begin(), all.end(), values.value().begin(), values.value().end(), std::back_inserter(merged));
    all = std::move(merged);
  }
  return all;
}

}  // namespace quarn::set_ops
