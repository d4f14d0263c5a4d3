#include "core/set_ops.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "core/memory.hpp"

namespace quarn::set_ops {
namespace {

using elias_fano::Successor;

// Values decoded per run when a sequence is merged: 16 KiB, inside L1. A
// shorter sequence gets a buffer of its own length: short lists are the
// common case, and zeroing 16 KiB would cost more than their whole work.
constexpr std::uint64_t kRun = 4096;
// A sequence this many times longer than the candidates is searched for each
// candidate (one next_geq, a few tens of ns) rather than decoded and merged
// (about 2 ns a value).
constexpr std::uint64_t kGallopRatio = 16;

// One input. A consistent sequence is used in place; any other is read with
// get once and kept as its sorted distinct values, so that every operand
// answers next_geq and decode_range the same way.
class Operand {
 public:
  static error::Result<Operand> of(const Sequence& sequence);

  std::uint64_t len() const noexcept {
    return read_ ? values_.size() : std::visit([](const auto* s) { return s->len(); }, sequence_);
  }
  Successor next_geq(std::uint32_t v) const noexcept {
    if (read_) {
      const auto it = std::lower_bound(values_.begin(), values_.end(), v);
      return {static_cast<std::uint64_t>(it - values_.begin()), it == values_.end() ? 0 : *it};
    }
    return std::visit([v](const auto* s) { return s->next_geq(v); }, sequence_);
  }
  void decode_range(std::uint64_t start, std::uint64_t stop, std::uint32_t* dst) const noexcept {
    if (read_) {
      if (stop > start) std::memcpy(dst, values_.data() + start, (stop - start) * sizeof(std::uint32_t));
      return;
    }
    std::visit([&](const auto* s) { s->decode_range(start, stop, dst); }, sequence_);
  }
  std::vector<std::uint32_t> decode_all() const {
    auto out = memory::fresh_vector<std::uint32_t>(len());
    decode_range(0, out.size(), out.data());
    return out;
  }

 private:
  Operand(Sequence sequence, std::vector<std::uint32_t> values, bool read)
      : sequence_(sequence), values_(std::move(values)), read_(read) {}

  Sequence sequence_;
  std::vector<std::uint32_t> values_;  // the sorted distinct values read with get, when read_
  bool read_;
};

error::Result<Operand> Operand::of(const Sequence& sequence) {
  return std::visit(
      [&](const auto* s) -> error::Result<Operand> {
        if (s->consistent()) return Operand(sequence, {}, false);
        std::vector<std::uint32_t> values;
        values.reserve(std::min<std::uint64_t>(s->len(), kRun));
        for (std::uint64_t i = 0; i < s->len(); ++i) {
          auto x = s->get(i);
          if (!x) return std::move(x).error();
          values.push_back(x.value());
        }
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        return Operand(sequence, std::move(values), true);
      },
      sequence);
}

error::Result<std::vector<Operand>> operands_by_length(std::span<const Sequence> sequences) {
  std::vector<Operand> ops;
  ops.reserve(sequences.size());
  for (const Sequence& s : sequences) {
    auto op = Operand::of(s);
    if (!op) return std::move(op).error();
    ops.push_back(std::move(op).value());
  }
  std::stable_sort(ops.begin(), ops.end(), [](const Operand& a, const Operand& b) { return a.len() < b.len(); });
  return ops;
}

void keep_distinct(std::vector<std::uint32_t>& values) {
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Keeps the candidates (sorted, distinct) that op holds, searching op for each.
void filter_by_search(std::vector<std::uint32_t>& candidates, const Operand& op) {
  std::size_t kept = 0, j = 0;
  const std::uint64_t n = op.len();
  while (j < candidates.size()) {
    const Successor s = op.next_geq(candidates[j]);
    if (s.index >= n) break;
    if (s.value == candidates[j]) {
      candidates[kept++] = candidates[j++];
    } else {  // skip the candidates below the value op holds next
      j = static_cast<std::size_t>(std::lower_bound(candidates.begin() + static_cast<std::ptrdiff_t>(j) + 1,
                                                    candidates.end(), s.value) -
                                   candidates.begin());
    }
  }
  candidates.resize(kept);
}

// Four candidates against four of op's values: which of the candidates
// equal any of them (all 16 pairs in four SSE2 compares, after Schlegel,
// Willhalm and Lehner, and Lemire et al.), as a 4-bit mask.
inline unsigned matches_of_four(const std::uint32_t* a, const std::uint32_t* b) noexcept {
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i any = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi32(va, vb), _mm_cmpeq_epi32(va, _mm_shuffle_epi32(vb, 0x39))),
      _mm_or_si128(_mm_cmpeq_epi32(va, _mm_shuffle_epi32(vb, 0x4E)), _mm_cmpeq_epi32(va, _mm_shuffle_epi32(vb, 0x93))));
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(any)));
}

// The same by decoding op in runs and merging, four candidates against four
// values at a time: each step advances the block whose largest value is
// smaller, then the last few of a run go one by one (branch-free: both sides
// advance by comparisons). A candidate may meet an equal value again when op
// repeats it, but only as the largest written so far: the last written value
// drops it, so each candidate is kept at most once (kept <= size). The blocks
// reread candidates, so the kept ones go to a new array.
void filter_by_merge(std::vector<std::uint32_t>& candidates, const Operand& op) {
  std::vector<std::uint32_t> run(std::min(kRun, op.len()));
  auto kept_values = memory::fresh_vector<std::uint32_t>(candidates.size());
  std::uint32_t* const out = kept_values.data();
  const std::uint32_t* const c = candidates.data();
  const std::size_t size = candidates.size();
  std::size_t kept = 0, j = 0;
  std::uint64_t last = ~std::uint64_t{0};  // matches no u32
  const auto put = [&](std::uint32_t x, bool match) {
    out[kept] = x;
    const bool keep = match && x != last;
    kept += keep;
    last = keep ? x : last;
  };
  for (std::uint64_t start = 0, n = op.len(); start < n && j < size; start += kRun) {
    const std::uint64_t count = std::min(kRun, n - start);
    op.decode_range(start, start + count, run.data());
    if (run[count - 1] < c[j]) continue;  // the whole run lies below the next candidate
    std::uint64_t k = 0;
    while (j + 4 <= size && k + 4 <= count) {
      for (unsigned mask = matches_of_four(c + j, run.data() + k); mask != 0; mask &= mask - 1)
        put(c[j + static_cast<unsigned>(std::countr_zero(mask))], true);
      const std::uint32_t a_max = c[j + 3], b_max = run[k + 3];
      j += a_max <= b_max ? 4 : 0;
      k += b_max <= a_max ? 4 : 0;
    }
    while (j < size && k < count) {
      const std::uint32_t a = c[j], b = run[k];
      put(a, a == b);
      j += a <= b;
      k += b <= a;
    }
  }
  kept_values.resize(kept);
  candidates = std::move(kept_values);
}

// Values at most this many times the count apart (on average) are kept in a
// bitmap over their span, whose words then number at most 4 per value.
constexpr std::uint64_t kDenseSpan = 256;
// A union's bitmap beats one round of pairwise merging where values lie at
// most this far apart on average (measured on two sequences: 16 apart they
// break even); each further round of merging widens that by as much.
constexpr std::uint64_t kDenseUnionSpan = 16;

// The index range of op's values in [lo, hi], found with two searches.
std::pair<std::uint64_t, std::uint64_t> indices_between(const Operand& op, std::uint32_t lo, std::uint32_t hi) {
  const std::uint64_t begin = op.next_geq(lo).index;
  const std::uint64_t end = hi == 0xFFFFFFFFu ? op.len() : op.next_geq(hi + 1).index;
  return {begin, std::max(begin, end)};
}

// The same filter for dense candidates: they are marked in a bitmap over
// their span, then only op's values inside that span are decoded and tested,
// each with one bit read (no merge, so no dependence on the candidates'
// order). op's duplicates are adjacent; the last kept value drops them.
void filter_by_bitmap(std::vector<std::uint32_t>& candidates, const Operand& op) {
  const std::uint32_t lo = candidates.front(), hi = candidates.back();
  std::vector<std::uint64_t> bits((std::uint64_t{hi} - lo) / 64 + 1);
  // One or into memory per value, no branch: gathering each word in a
  // register needs a branch where a word ends, which candidates a few apart
  // reach at random (from the lists' dense path, measured faster).
  for (std::uint32_t c : candidates) bits[(c - lo) / 64] |= std::uint64_t{1} << ((c - lo) % 64);
  const auto [begin, end] = indices_between(op, lo, hi);
  std::vector<std::uint32_t> run(std::min(kRun, end - begin));
  // No longer read: the bitmap holds them. The bitwise loop stores each value
  // at out[kept] before deciding, also once every candidate is kept and op
  // repeats the last: one spare slot.
  candidates.push_back(0);
  std::uint32_t* const out = candidates.data();
  std::size_t kept = 0;
  std::uint64_t last = ~std::uint64_t{0};  // matches no u32
  // Where candidates fill at most one value in 8 of their span, a branch on
  // the bit is nearly always predicted and spares the chain of conditional
  // moves through last; where they fill more, the bitwise form avoids
  // mispredicting on every other hit.
  const bool rare_hits = (std::uint64_t{hi} - lo) / 8 > candidates.size();
  for (std::uint64_t start = begin; start < end; start += kRun) {
    const std::uint64_t count = std::min(kRun, end - start);
    op.decode_range(start, start + count, run.data());
    if (rare_hits) {
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint32_t x = run[k], d = x - lo;
        if ((bits[d / 64] >> (d % 64) & 1) && x != last) out[kept++] = last = x;
      }
      continue;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint32_t x = run[k], d = x - lo;
      const std::uint64_t keep = (bits[d / 64] >> (d % 64) & 1) & std::uint64_t{x != last};
      out[kept] = x;
      kept += keep;
      last = keep ? x : last;
    }
  }
  candidates.resize(kept);
}

// The distinct values of two sorted arrays, merged.
std::vector<std::uint32_t> merge_distinct(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  auto out = memory::fresh_vector<std::uint32_t>(a.size() + b.size());
  std::uint32_t* const o = out.data();
  const std::size_t na = a.size(), nb = b.size();
  if (std::max(na, nb) / 8 > std::min(na, nb)) {
    // Lengths far apart: the merge's branch nearly always goes the same way,
    // and the branching merge is the faster one.
    out.resize(static_cast<std::size_t>(std::set_union(a.begin(), a.end(), b.begin(), b.end(), o) - o));
    keep_distinct(out);
    return out;
  }
  std::size_t i = 0, j = 0, w = 0;
  // The last value written stays in a register: w advances only past a new
  // value. Branch-free like the intersection merge.
  std::uint64_t last = ~std::uint64_t{0};  // matches no u32
  const auto put = [&](std::uint32_t x) {
    o[w] = x;
    w += x != last;
    last = x;
  };
  while (i < na && j < nb) {
    const std::uint32_t x = a[i], y = b[j];
    put(x < y ? x : y);
    i += x <= y;
    j += y <= x;
  }
  for (; i < na; ++i) put(a[i]);
  for (; j < nb; ++j) put(b[j]);
  out.resize(w);
  return out;
}

}  // namespace

error::Result<std::vector<std::uint32_t>> intersect(std::span<const Sequence> sequences) {
  auto ops = operands_by_length(sequences);
  if (!ops) return std::move(ops).error();
  if (ops.value().empty()) return std::vector<std::uint32_t>{};
  std::vector<std::uint32_t> candidates = ops.value().front().decode_all();
  keep_distinct(candidates);
  for (std::size_t k = 1; k < ops.value().size() && !candidates.empty(); ++k) {
    const Operand& op = ops.value()[k];
    if (op.len() / kGallopRatio > candidates.size())
      filter_by_search(candidates, op);
    else if ((std::uint64_t{candidates.back()} - candidates.front()) / kDenseSpan < candidates.size())
      filter_by_bitmap(candidates, op);
    else
      filter_by_merge(candidates, op);
  }
  return candidates;
}

// The union of dense operands: every value set in a bitmap over [lo, hi],
// decoded a run at a time (one or into memory per value, no branch where a
// word ends, as in filter_by_bitmap), then the set bits read out in order,
// which also drops duplicates.
std::vector<std::uint32_t> unite_in_bitmap(const std::vector<Operand>& ops, std::uint32_t lo, std::uint32_t hi,
                                           std::uint64_t total) {
  std::vector<std::uint64_t> bits((std::uint64_t{hi} - lo) / 64 + 1);
  std::vector<std::uint32_t> run(std::min(kRun, ops.back().len()));  // ops are sorted by length
  for (const Operand& op : ops) {
    for (std::uint64_t start = 0, n = op.len(); start < n; start += kRun) {
      const std::uint64_t count = std::min(kRun, n - start);
      op.decode_range(start, start + count, run.data());
      for (std::uint64_t k = 0; k < count; ++k) bits[(run[k] - lo) / 64] |= std::uint64_t{1} << ((run[k] - lo) % 64);
    }
  }
  auto out = memory::fresh_vector<std::uint32_t>(total);
  std::size_t w = 0;
  for (std::uint64_t k = 0; k < bits.size(); ++k)
    for (std::uint64_t x = bits[k]; x != 0; x &= x - 1)
      out[w++] = static_cast<std::uint32_t>(lo + 64 * k + static_cast<std::uint64_t>(std::countr_zero(x)));
  out.resize(w);
  return out;
}

error::Result<std::vector<std::uint32_t>> unite(std::span<const Sequence> sequences) {
  auto ops = operands_by_length(sequences);
  if (!ops) return std::move(ops).error();
  // The span of all values, from each operand's first and last value.
  std::uint64_t total = 0;
  std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
  for (const Operand& op : ops.value()) {
    const std::uint64_t n = op.len();
    if (n == 0) continue;
    std::uint32_t first, last;
    op.decode_range(0, 1, &first);
    op.decode_range(n - 1, n, &last);
    lo = std::min(lo, first);
    hi = std::max(hi, last);
    total += n;
  }
  if (total == 0) return std::vector<std::uint32_t>{};
  // Rounds of pairwise merging the others would take (one for a single operand).
  const auto rounds = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::bit_width(ops.value().size() - 1)));
  if ((std::uint64_t{hi} - lo) / (kDenseUnionSpan * rounds) < total) return unite_in_bitmap(ops.value(), lo, hi, total);
  std::vector<std::vector<std::uint32_t>> parts;
  parts.reserve(ops.value().size());
  for (const Operand& op : ops.value()) parts.push_back(op.decode_all());
  if (parts.empty()) return std::vector<std::uint32_t>{};
  if (parts.size() == 1) keep_distinct(parts.front());
  // Pairs of neighbours (similar lengths) merged, until one array is left.
  while (parts.size() > 1) {
    std::vector<std::vector<std::uint32_t>> next;
    next.reserve(parts.size() / 2 + 1);
    for (std::size_t k = 0; k + 1 < parts.size(); k += 2) next.push_back(merge_distinct(parts[k], parts[k + 1]));
    if (parts.size() % 2) next.push_back(merge_distinct(parts.back(), {}));
    parts = std::move(next);
  }
  return std::move(parts.front());
}

}  // namespace quarn::set_ops
