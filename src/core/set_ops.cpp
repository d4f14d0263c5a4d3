#include "core/set_ops.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/memory.hpp"

namespace quarn::set_ops {
namespace {

using elias_fano::Successor;

// Values decoded per run when a sequence is merged: 16 KiB, inside L1.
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

// The same by decoding op in runs and merging; candidates are written back in
// place (kept <= j always).
void filter_by_merge(std::vector<std::uint32_t>& candidates, const Operand& op) {
  std::vector<std::uint32_t> run(kRun);
  std::size_t kept = 0, j = 0;
  const std::size_t size = candidates.size();
  std::uint32_t* const c = candidates.data();
  for (std::uint64_t start = 0, n = op.len(); start < n && j < size; start += kRun) {
    const std::uint64_t count = std::min(kRun, n - start);
    op.decode_range(start, start + count, run.data());
    if (run[count - 1] < c[j]) continue;  // the whole run lies below the next candidate
    // Branch-free: both sides advance by comparisons, so random interleaving
    // costs no mispredictions.
    for (std::uint64_t k = 0; j < size && k < count;) {
      const std::uint32_t a = c[j], b = run[k];
      c[kept] = a;
      kept += a == b;
      j += a <= b;
      k += b <= a;
    }
  }
  candidates.resize(kept);
}

// The distinct values of two sorted arrays, merged.
std::vector<std::uint32_t> merge_distinct(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  auto out = memory::fresh_vector<std::uint32_t>(a.size() + b.size());
  std::uint32_t* const o = out.data();
  const std::size_t na = a.size(), nb = b.size();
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
    else
      filter_by_merge(candidates, op);
  }
  return candidates;
}

error::Result<std::vector<std::uint32_t>> unite(std::span<const Sequence> sequences) {
  auto ops = operands_by_length(sequences);
  if (!ops) return std::move(ops).error();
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
