#include "core/sequences/set_ops.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/base/broadword.hpp"
#include "core/sequences/ef_decode.hpp"
#include "core/sequences/forward_search.hpp"
#include "core/base/memory.hpp"
#include "core/sequences/value_bitmap.hpp"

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

// Scratch values: on the stack for the short lists of a typical query
// (whose whole work costs about as much as two allocations), else on the heap.
class Scratch {
 public:
  explicit Scratch(std::size_t n) {
    if (n > kOnStack) {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::uint32_t* data() noexcept { return data_; }
  static constexpr std::size_t kOnStack = 1024;

 private:
  std::uint32_t stack_[kOnStack];
  std::vector<std::uint32_t> heap_;
  std::uint32_t* data_ = stack_;
};

// How a sequence's values are set in a bitmap: into one that is zero past
// the word of the first (each word stored whole, the fastest), or onto one
// that may hold other values anywhere (one OR into memory per value, as
// another sequence's may already be there).
enum class Marks { into_zeroed, onto_any };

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
  // Sets the bits of values [begin, end) in words, a bitmap whose bit d
  // stands for lo + d and which must hold those values. Marks::into_zeroed
  // requires no bit beyond the word of value begin (zeroed, or filled by
  // earlier marks of smaller values); Marks::onto_any keeps every bit set
  // before. run is scratch of at least min(kRun, end - begin) values.
  void mark(std::uint64_t begin, std::uint64_t end, std::uint32_t lo, std::span<std::uint64_t> words,
            std::vector<std::uint32_t>& run, Marks how = Marks::into_zeroed) const noexcept;
  // The sequence when it is used in place, or null (its values were read).
  const Sequence* in_place() const noexcept { return read_ ? nullptr : &sequence_; }
  // The list of an EliasFanoLists used in place, or null.
  const elias_fano_lists::List* list() const noexcept {
    const auto* const* list = std::get_if<const elias_fano_lists::List*>(&sequence_);
    return read_ || list == nullptr ? nullptr : *list;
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

// Sets the bits of count rising values in words, a bitmap zeroed past the
// word of the first (bit d stands for lo + d). The bits of one word gather in
// a register and each value stores the word whole: no read of the word just
// stored, whose store-to-load forwarding (about five cycles) would chain
// every value of a word to the one before, and no branch where a word ends
// (dense values reach it at random). Words are clamped to last: values
// outside the bitmap (changed after they were checked, in a rewritten
// mapping) set wrong bits, never bits outside.
inline void set_into_zeroed(const std::uint32_t* values, std::uint64_t count, std::uint32_t lo,
                            std::uint64_t* words, std::uint64_t last) noexcept {
  std::uint64_t current = std::min<std::uint64_t>((values[0] - lo) / 64, last), bits = words[current];
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint32_t d = values[k] - lo;
    const std::uint64_t w = std::min<std::uint64_t>(d / 64, last);
    bits = (bits & (std::uint64_t{0} - std::uint64_t{w == current})) | std::uint64_t{1} << (d % 64);
    words[w] = bits;
    current = w;
  }
}

// The same onto a bitmap that may hold bits anywhere. Values that share few
// words (at most two a word) OR their bits into memory one by one; denser
// ones are set into a zeroed window over their words first, which is then
// ORed in, so that no value waits on the store of the one before. Values out
// of order (a rewritten mapping) take the first way, clamped like the second.
inline void set_onto_any(const std::uint32_t* values, std::uint64_t count, std::uint32_t lo,
                         std::uint64_t* words, std::uint64_t last) noexcept {
  const std::uint64_t first = (values[0] - lo) / 64, end = (values[count - 1] - lo) / 64;
  if (end < first || 2 * (end - first + 1) > count || end > last) {
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint32_t d = values[k] - lo;
      words[std::min<std::uint64_t>(d / 64, last)] |= std::uint64_t{1} << (d % 64);
    }
    return;
  }
  const std::uint64_t span = end - first + 1;
  std::uint64_t window[kRun / 2];  // span <= count / 2 <= kRun / 2
  window[0] = 0;  // spelled out: compilers cannot tell that span >= 1
  std::fill_n(window + 1, span - 1, 0);
  set_into_zeroed(values, count, static_cast<std::uint32_t>(lo + 64 * first), window, span - 1);
  for (std::uint64_t k = 0; k < span; ++k) words[first + k] |= window[k];
}

// Sets the bits of the values decode(start, stop, dst) gives for [begin,
// end), a run at a time: into a bitmap zeroed past the first value's word
// (a run starts from its first word's bits, so only later words must be
// zero), or onto any.
template <Marks How, class Decode>
void fill(const Decode& decode, std::uint64_t begin, std::uint64_t end, std::uint32_t lo,
          std::span<std::uint64_t> words, std::vector<std::uint32_t>& run) noexcept {
  for (std::uint64_t start = begin; start < end; start += kRun) {
    const std::uint64_t count = std::min(kRun, end - start);
    decode(start, start + count, run.data());
    if constexpr (How == Marks::onto_any)
      set_onto_any(run.data(), count, lo, words.data(), words.size() - 1);
    else
      set_into_zeroed(run.data(), count, lo, words.data(), words.size() - 1);
  }
}

// Calls visit(v) for every value of a list of an EliasFanoLists in order,
// read where it lies: the positions of the section's set bits give the high
// parts, each low part is one load. No run is stored and read back (decoding,
// then using), and no call is made per list beyond this one, which a short
// list's work would not repay. The scan ends at the section's last word.
template <class Visit>
[[gnu::always_inline]] inline void for_each_value(const elias_fano_lists::List& list, Visit&& visit) noexcept {
  const elias_fano_lists::ListView& view = list.view;
  const bitvec::BitVector& upper = list.lists->upper_bits();
  const std::span<const std::uint64_t> lower = list.lists->lower_words();
  // The scan ends at the section's last word: where upper's words or ranks
  // changed after they were checked, its n values may not all be there.
  const std::uint64_t n = view.n, data_words = std::min(upper.num_data_words(), (view.upper_end + 63) / 64);
  const std::uint32_t l = view.l;
  const std::uint64_t w0 = view.upper_start / 64;
  if (n == 0 || w0 >= data_words) return;
  // Every low part is one unaligned load of the 8 bytes from its first byte
  // where the last part's lie inside lower (as good as always): no test per
  // value. Otherwise each is read by low_part.
  const auto scan = [&](auto low) {
    std::uint64_t w = w0, i = 0, s = view.lower_start;
    std::uint64_t x = upper.data_word(w) & (~std::uint64_t{0} << (view.upper_start % 64));
    for (;;) {
      // A word's values: the k-th set bit at p has the high part p - upper_start - (i + k).
      const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::popcount(x)), n - i);
      const std::uint64_t base = 64 * w - view.upper_start - i;
      for (std::uint64_t k = 0; k < count; ++k, x &= x - 1, s += l)
        visit(static_cast<std::uint32_t>((base + static_cast<std::uint64_t>(std::countr_zero(x)) - k) << l | low(s)));
      i += count;
      if (i == n || ++w >= data_words) return;
      x = upper.data_word(w);
    }
  };
  const std::uint64_t last_part = view.lower_start + (n - 1) * l;
  if (l != 0 && last_part / 8 + 8 <= 8 * lower.size()) {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(lower.data());
    const std::uint64_t mask = (std::uint64_t{1} << l) - 1;
    scan([bytes, mask](std::uint64_t s) {
      std::uint64_t word;
      std::memcpy(&word, bytes + s / 8, sizeof word);  // little-endian host
      return word >> (s % 8) & mask;
    });
  } else {
    scan([lower, l](std::uint64_t s) { return ef_decode::low_part(lower, s, l); });
  }
}

// The first and last value of a non-empty list, from the first set bit of
// its section (nearly always in its first word) and its last bit.
std::pair<std::uint32_t, std::uint32_t> list_ends(const elias_fano_lists::List& list) noexcept {
  const elias_fano_lists::ListView& view = list.view;
  const bitvec::BitVector& upper = list.lists->upper_bits();
  const std::span<const std::uint64_t> lower = list.lists->lower_words();
  // The section ends at its last value's set bit, so the scan stops there.
  std::uint64_t w = view.upper_start / 64;
  std::uint64_t x = upper.data_word(w) & (~std::uint64_t{0} << (view.upper_start % 64));
  const std::uint64_t end = std::min(upper.num_data_words(), (view.upper_end + 63) / 64);
  while (x == 0 && ++w < end) x = upper.data_word(w);
  const std::uint64_t p = std::min(view.upper_end - 1, 64 * w + static_cast<std::uint64_t>(std::countr_zero(x)));
  const std::uint64_t first_high = p - view.upper_start;
  const std::uint64_t last_high = view.upper_end - 1 - view.upper_start - (view.n - 1);
  const std::uint64_t first_low = ef_decode::low_part(lower, view.lower_start, view.l);
  const std::uint64_t last_low = ef_decode::low_part(lower, view.lower_start + (view.n - 1) * view.l, view.l);
  return {static_cast<std::uint32_t>(first_high << view.l | first_low),
          static_cast<std::uint32_t>(last_high << view.l | last_low)};
}

// Sets the bits of a whole list as it is read (for_each_value). Onto any
// bitmap each value ORs its bit into memory: for lists whose values mostly
// fall in different words, where nothing is lost by not gathering a word's
// bits in a register. Into a zeroed one the bits of a word gather in a
// register and every value stores it whole, as set_into_zeroed does. Words
// are clamped to the bitmap's last: values changed after they were checked
// (a rewritten mapping's low parts) set wrong bits, never bits outside.
void mark_list(const elias_fano_lists::List& list, std::uint32_t lo, std::span<std::uint64_t> words,
               Marks how) noexcept {
  // Held by value, so that nothing of the loop is reloaded through a reference.
  std::uint64_t* const data = words.data();
  const std::uint64_t last = words.size() - 1;
  if (how == Marks::onto_any) {
    for_each_value(list, [data, last, lo](std::uint32_t v) {
      const std::uint32_t d = v - lo;
      const std::uint64_t w = d / 64;
      data[w < last ? w : last] |= std::uint64_t{1} << (d % 64);
    });
    return;
  }
  std::uint64_t current = ~std::uint64_t{0}, bits = 0;  // no word yet
  for_each_value(list, [data, last, lo, &current, &bits](std::uint32_t v) {
    const std::uint32_t d = v - lo;
    const std::uint64_t w = d / 64 < last ? d / 64 : last;
    if (current == ~std::uint64_t{0}) [[unlikely]]
      bits = data[current = w];  // the first value's word may hold earlier bits
    bits = (bits & (std::uint64_t{0} - std::uint64_t{w == current})) | std::uint64_t{1} << (d % 64);
    data[w] = bits;
    current = w;
  });
}

// A whole list whose values are on average at least kSparseMarkWords bitmap
// words apart over its span is marked by mark_list. Denser ones are decoded
// in runs: ORing one value after another into the same word waits on the
// store before it, and even into a zeroed bitmap a run's kernel is faster.
constexpr std::uint64_t kSparseMarkWords = 1;

// Elias-Fano sequences with few low bits are marked straight from
// their encoding (value_bitmap, which ORs, so either way), sparse whole lists
// by mark_list, any other decoded in runs.
void Operand::mark(std::uint64_t begin, std::uint64_t end, std::uint32_t lo, std::span<std::uint64_t> words,
                   std::vector<std::uint32_t>& run, Marks how) const noexcept {
  const auto decode = [this](std::uint64_t start, std::uint64_t stop, std::uint32_t* dst) {
    decode_range(start, stop, dst);
  };
  const auto set_bits = [&](std::uint64_t from, std::uint64_t to) {
    if (how == Marks::into_zeroed)
      fill<Marks::into_zeroed>(decode, from, to, lo, words, run);
    else
      fill<Marks::onto_any>(decode, from, to, lo, words, run);
  };
  if (read_) return set_bits(begin, end);
  if (const auto* const* list = std::get_if<const elias_fano_lists::List*>(&sequence_)) {
    // The span's words from the section: its unset bits are the high parts' range.
    const elias_fano_lists::ListView& view = (*list)->view;
    const std::uint64_t span_words = ((view.upper_end - view.upper_start - view.n) << view.l) / 64;
    if (begin == 0 && end == view.n && span_words >= kSparseMarkWords * view.n)
      return mark_list(**list, lo, words, how);
  } else if (const auto* const* ef = std::get_if<const elias_fano::EliasFano*>(&sequence_)) {
    if (value_bitmap::markable(**ef)) return value_bitmap::mark(**ef, begin, end, 0, lo, words);
  }
  set_bits(begin, end);
}

// What a sequence is: the structure, or the lists and the list's first bit
// of upper (an empty list's may be another's; both add nothing).
std::tuple<std::size_t, const void*, std::uint64_t, std::uint64_t> identity(const Sequence& s) noexcept {
  if (const auto* const* list = std::get_if<const elias_fano_lists::List*>(&s))
    return {s.index(), (*list)->lists, (*list)->view.upper_start, (*list)->view.n};
  return {s.index(), std::visit([](const auto* p) -> const void* { return p; }, s), 0, 0};
}

// repeat[k]: sequence k names the same structure or list as an earlier one.
// A repeat changes neither a union nor an intersection, so it is skipped and
// costs nothing.
std::vector<bool> repeats(std::span<const Sequence> sequences) {
  using Key = std::pair<decltype(identity(sequences[0])), std::size_t>;
  std::vector<Key> keys(sequences.size());
  for (std::size_t k = 0; k < keys.size(); ++k) keys[k] = {identity(sequences[k]), k};
  std::sort(keys.begin(), keys.end());
  std::vector<bool> repeat(sequences.size());
  for (std::size_t k = 1; k < keys.size(); ++k) repeat[keys[k].second] = keys[k].first == keys[k - 1].first;
  return repeat;
}

// A typical query names a few sequences: those are compared pairwise, with
// no allocation.
constexpr std::size_t kComparedPairwise = 16;

error::Result<std::vector<Operand>> operands_by_length(std::span<const Sequence> sequences) {
  const std::vector<bool> repeat = sequences.size() > kComparedPairwise ? repeats(sequences) : std::vector<bool>{};
  const auto repeated = [&](std::size_t k) {
    if (!repeat.empty()) return bool{repeat[k]};
    for (std::size_t j = 0; j < k; ++j)
      if (identity(sequences[j]) == identity(sequences[k])) return true;
    return false;
  };
  std::vector<Operand> ops;
  ops.reserve(sequences.size());
  for (std::size_t k = 0; k < sequences.size(); ++k) {
    if (repeated(k)) continue;
    auto op = Operand::of(sequences[k]);
    if (!op) return std::move(op).error();
    ops.push_back(std::move(op).value());
  }
  // Not stable (a stable sort allocates): operands of one length may come in
  // any order, which changes the work but not the values.
  std::sort(ops.begin(), ops.end(), [](const Operand& a, const Operand& b) { return a.len() < b.len(); });
  return ops;
}

void keep_distinct(std::vector<std::uint32_t>& values) {
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Calls use(contains), where contains(v) tells whether sequence (consistent)
// holds v, for probes that do not decrease: each resumes where the last one
// ended.
template <class Use>
void with_forward_search(const Sequence& sequence, Use&& use) {
  std::visit(
      [&use](const auto* s) {
        using S = std::remove_cvref_t<decltype(*s)>;
        if constexpr (std::is_same_v<S, elias_fano::EliasFano>) {
          forward_search::EliasFanoMembership membership(*s);
          use([&membership](std::uint32_t v) { return membership.contains(v); });
        } else if constexpr (std::is_same_v<S, partitioned_elias_fano::PartitionedEliasFano>) {
          forward_search::PartitionedSearch membership(*s);
          use([&membership](std::uint32_t v) { return membership.contains(v); });
        } else {
          forward_search::ListMembership<std::uint32_t> membership(*s->lists, s->view);
          use([&membership](std::uint32_t v) { return membership.contains(v); });
        }
      },
      sequence);
}

// Keeps the candidates (sorted, distinct) that op holds. An EliasFano, a
// PartitionedEliasFano or a list is asked for each, resuming where the last probe
// ended (the candidates rise); any other is searched with next_geq, skipping
// the candidates below each answer.
void filter_by_search(std::vector<std::uint32_t>& candidates, const Operand& op) {
  // Every candidate is tested and written, and kept by the answer: no branch
  // on it (hits are unpredictable).
  const auto keep_held = [&candidates](auto&& contains) {
    std::size_t kept = 0;
    for (const std::uint32_t c : candidates) {
      candidates[kept] = c;
      kept += contains(c);
    }
    candidates.resize(kept);
  };
  if (const Sequence* in_place = op.in_place()) return with_forward_search(*in_place, keep_held);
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
// reread candidates, so the kept ones go to scratch, copied back at the end.
// A kept value must exceed the last (on sorted values the same as differing
// from it), so that op's values out of order (changed after they were
// checked, in a rewritten mapping) still keep each candidate at most once;
// put stores one past the last kept value.
void filter_by_merge(std::vector<std::uint32_t>& candidates, const Operand& op) {
  Scratch run_values(std::min(kRun, op.len())), kept_values(candidates.size() + 1);
  std::uint32_t* const run = run_values.data();
  std::uint32_t* const out = kept_values.data();
  const std::uint32_t* const c = candidates.data();
  const std::size_t size = candidates.size();
  std::size_t kept = 0, j = 0;
  std::uint64_t above = 0;  // one more than the last value kept
  const auto put = [&](std::uint32_t x, bool match) {
    out[kept] = x;
    const bool keep = match && x >= above;
    kept += keep;
    above = keep ? std::uint64_t{x} + 1 : above;
  };
  for (std::uint64_t start = 0, n = op.len(); start < n && j < size; start += kRun) {
    const std::uint64_t count = std::min(kRun, n - start);
    op.decode_range(start, start + count, run);
    if (run[count - 1] < c[j]) continue;  // the whole run lies below the next candidate
    std::uint64_t k = 0;
    while (j + 4 <= size && k + 4 <= count) {
      for (unsigned mask = matches_of_four(c + j, run + k); mask != 0; mask &= mask - 1)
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
  std::copy(out, out + kept, candidates.begin());
  candidates.resize(kept);
}

// Values at most this many times the count apart (on average) are kept in a
// bitmap over their span, whose words then number at most 4 per value.
constexpr std::uint64_t kDenseSpan = 256;
// Up to this many operands a union merges them pairwise (two rounds), more
// are sorted together.
constexpr std::size_t kMergedPairwise = 4;
// Against sorting, a bitmap wins where values lie at most this far apart on
// average: a word of span costs about as much as sorting a value.
constexpr std::uint64_t kDenseSortedSpan = 64;
// A bitmap of fewer bits stays in the caches (2 MiB); in a larger one,
// values kLineSpan apart fall in different cache lines.
constexpr std::uint64_t kCachedSpan = std::uint64_t{1} << 24;
constexpr std::uint64_t kLineSpan = 512;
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
  // The words of the span, then one zero word that reads for every value
  // past them: op's values lie in [lo, hi] unless they changed after they
  // were checked (a rewritten mapping), and then still read inside, as 0.
  const std::uint64_t guard = (std::uint64_t{hi} - lo) / 64 + 1;
  std::vector<std::uint64_t> bits(guard + 1);
  // One or into memory per value, no branch: gathering each word in a
  // register needs a branch where a word ends, which candidates a few apart
  // reach at random (from the lists' dense path, measured faster). The
  // candidates rise, so the clamp acts only on values changed likewise.
  for (std::uint32_t c : candidates)
    bits[std::min<std::uint64_t>((c - lo) / 64, guard - 1)] |= std::uint64_t{1} << ((c - lo) % 64);
  const auto bit = [&bits, lo, guard](std::uint32_t x) {
    const std::uint32_t d = x - lo;
    return bits[std::min<std::uint64_t>(d / 64, guard)] >> (d % 64) & 1;
  };
  const auto [begin, end] = indices_between(op, lo, hi);
  std::vector<std::uint32_t> run(std::min(kRun, end - begin));
  // No longer read: the bitmap holds them. The bitwise loop stores each value
  // at out[kept] before deciding, also once every candidate is kept and op
  // repeats the last: one spare slot.
  candidates.push_back(0);
  std::uint32_t* const out = candidates.data();
  std::size_t kept = 0;
  std::uint64_t above = 0;  // one more than the last value kept: kept values rise, as in filter_by_merge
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
        const std::uint32_t x = run[k];
        if (bit(x) && x >= above) {
          out[kept++] = x;
          above = std::uint64_t{x} + 1;
        }
      }
      continue;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint32_t x = run[k];
      const std::uint64_t keep = bit(x) & std::uint64_t{x >= above};
      out[kept] = x;
      kept += keep;
      above = keep ? std::uint64_t{x} + 1 : above;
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

// The distinct values of many operands: all decoded into one array, sorted
// by a least-significant-digit radix sort (four passes of 8 bits, a pass
// skipped where every value has the same byte), then deduplicated. A few ns
// a value however many operands there are, where merging pairwise costs a
// pass over the values per round.
std::vector<std::uint32_t> unite_by_sorting(const std::vector<Operand>& ops, std::uint64_t total) {
  auto values = memory::fresh_vector<std::uint32_t>(total);
  std::uint64_t at = 0;
  for (const Operand& op : ops) {
    op.decode_range(0, op.len(), values.data() + at);
    at += op.len();
  }
  constexpr unsigned kDigits = 4;
  std::array<std::array<std::uint64_t, 256>, kDigits> counts{};
  for (const std::uint32_t v : values)
    for (unsigned d = 0; d < kDigits; ++d) ++counts[d][v >> (8 * d) & 255];
  auto sorted = memory::fresh_vector<std::uint32_t>(total);
  for (unsigned d = 0; d < kDigits; ++d) {
    if (counts[d][values[0] >> (8 * d) & 255] == total) continue;
    std::array<std::uint64_t, 256> next{};
    for (unsigned b = 1; b < 256; ++b) next[b] = next[b - 1] + counts[d][b - 1];
    for (const std::uint32_t v : values) sorted[next[v >> (8 * d) & 255]++] = v;
    values.swap(sorted);
  }
  keep_distinct(values);
  return values;
}

// A bitmap over [lo, lo + 64 * words.size()): bit d % 64 of word d / 64
// stands for the value lo + d.
struct Bitmap {
  std::vector<std::uint64_t> words;
  std::uint32_t lo;

  Bitmap(std::uint32_t first, std::uint32_t last) : words((std::uint64_t{last} - first) / 64 + 1), lo(first) {}
};

}  // namespace

// The values of the set bits, 64 at a time: each 16-bit quarter of a word
// picks its values from lo + 16 consecutive ones with one compress, stored
// whole (up to 15 lanes past the last value: out has that much room).
__attribute__((target("avx512f"))) std::size_t set_values_avx512(std::span<const std::uint64_t> words,
                                                                  std::uint32_t lo, std::uint32_t* out) noexcept {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::size_t w = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::uint64_t x = words[k];
    if (x == 0) continue;
    // Mod 2^32: exact for every lane that is kept, as each is a value.
    const auto base = static_cast<std::uint32_t>(lo + 64 * k);
    for (unsigned q = 0; q < 4; ++q) {
      const auto mask = static_cast<__mmask16>(x >> (16 * q));
      const __m512i values = _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<int>(base + 16 * q)));
      _mm512_storeu_si512(out + w, _mm512_maskz_compress_epi32(mask, values));
      w += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(mask)));
    }
  }
  return w;
}

// Byte k of entry b is the position of the set bit of rank k in b (0 past
// its count).
constexpr std::array<std::uint64_t, 256> kBytePositions = [] {
  std::array<std::uint64_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned bit = 0, rank = 0; bit < 8; ++bit)
      if (b >> bit & 1) table[b] |= std::uint64_t{bit} << (8 * rank++);
  return table;
}();

// Each byte of a word gives its values from one table entry, widened to
// eight lanes and stored whole (up to 8 lanes past the last value: out has
// that much room), the store advanced by the byte's count: no branch per
// value and no chain from one value to the next.
__attribute__((target("avx2,popcnt"))) std::size_t set_values_avx2(std::span<const std::uint64_t> words,
                                                                  std::uint32_t lo, std::uint32_t* out) noexcept {
  std::size_t w = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::uint64_t x = words[k];
    if (x == 0) continue;
    // Mod 2^32: exact for every lane that is kept, as each is a value.
    const auto base = static_cast<std::uint32_t>(lo + 64 * k);
    for (unsigned b = 0; b < 8; ++b) {
      const auto byte = static_cast<unsigned>(x >> (8 * b) & 0xFF);
      const __m256i positions =
          _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kBytePositions[byte])));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w),
                          _mm256_add_epi32(positions, _mm256_set1_epi32(static_cast<int>(base + 8 * b))));
      w += static_cast<std::size_t>(std::popcount(byte));
    }
  }
  return w;
}

std::size_t set_values_portable(std::span<const std::uint64_t> words, std::uint32_t lo, std::uint32_t* out) noexcept {
  std::size_t w = 0;
  for (std::size_t k = 0; k < words.size(); ++k)
    for (std::uint64_t x = words[k]; x != 0; x &= x - 1)
      out[w++] = static_cast<std::uint32_t>(lo + 64 * k + static_cast<std::uint64_t>(std::countr_zero(x)));
  return w;
}

namespace {

// The set bits of a bitmap.
std::uint64_t set_bits(const Bitmap& bitmap) noexcept {
  std::uint64_t total = 0;
  for (const std::uint64_t x : bitmap.words) total += static_cast<std::uint64_t>(std::popcount(x));
  return total;
}

// The values of the bitmap's set bits in order, in an array of exactly their
// number (counted first, so the output is allocated once).
std::vector<std::uint32_t> set_values(const Bitmap& bitmap) {
  const auto total = static_cast<std::size_t>(set_bits(bitmap));
  constexpr std::size_t kSpare = 16;  // one compressed store's lanes past the end (8 with AVX2)
  auto out = memory::fresh_vector<std::uint32_t>(total + kSpare);
  if (broadword::has_avx512())
    set_values_avx512(bitmap.words, bitmap.lo, out.data());
  else if (broadword::has_avx2())
    set_values_avx2(bitmap.words, bitmap.lo, out.data());
  else
    set_values_portable(bitmap.words, bitmap.lo, out.data());
  out.resize(total);
  return out;
}

// The union of dense operands: each one's values set in one bitmap over
// [lo, hi] (the first into its zeroed words, the others onto the bits already
// there), whose set bits, read in order, are the distinct values. The span
// costs once, each operand its values.
Bitmap unite_in_bitmap(const std::vector<Operand>& ops, std::uint32_t lo, std::uint32_t hi) {
  Bitmap bitmap(lo, hi);
  std::vector<std::uint32_t> run(std::min(kRun, ops.back().len()));  // ops are sorted by length
  // The longest first, into the zeroed bitmap: its words are stored whole,
  // where the others' are read, ORed and stored.
  for (auto op = ops.rbegin(); op != ops.rend(); ++op)
    op->mark(0, op->len(), lo, bitmap.words, run, op == ops.rbegin() ? Marks::into_zeroed : Marks::onto_any);
  return bitmap;
}

// The first and last value of a non-empty operand.
std::pair<std::uint32_t, std::uint32_t> ends_of(const Operand& op) noexcept {
  if (const elias_fano_lists::List* list = op.list()) return list_ends(*list);
  std::uint32_t first, last;
  op.decode_range(0, 1, &first);
  op.decode_range(op.len() - 1, op.len(), &last);
  return {first, last};
}

// Where the shortest operand's values lie at most this far apart on average
// over the span all operands share, that operand and each comparable one are
// marked in bitmaps over the span and ANDed: at most one bitmap word per
// value of the shortest, so the words cost less than its values.
constexpr std::uint64_t kDenseAndSpan = 64;
// Below this many values in the shortest operand the bitmaps are not tried:
// finding the common span (two decodes per operand) would cost more than the
// few values gain, and short lists are the common case.
constexpr std::uint64_t kBitmapMin = 1024;

// The values common to ops[0] and each of the following operands at most
// kGallopRatio times longer, all marked in bitmaps over [lo, hi] (only their
// values inside it) and ANDed; used becomes the number of operands taken.
std::vector<std::uint32_t> intersect_in_bitmap(const std::vector<Operand>& ops, std::uint32_t lo, std::uint32_t hi,
                                               std::size_t& used) {
  Bitmap bitmap(lo, hi);
  std::vector<std::uint64_t> scratch;
  std::vector<std::uint32_t> run;
  for (used = 0; used < ops.size() && ops[used].len() / kGallopRatio <= ops.front().len(); ++used) {
    const auto [begin, end] = indices_between(ops[used], lo, hi);
    run.resize(std::min(kRun, end - begin));
    if (used == 0) {
      ops[used].mark(begin, end, lo, bitmap.words, run);
      continue;
    }
    scratch.assign(bitmap.words.size(), 0);
    ops[used].mark(begin, end, lo, scratch, run);
    for (std::size_t k = 0; k < scratch.size(); ++k) bitmap.words[k] &= scratch[k];
  }
  return set_values(bitmap);
}

// The union of the sequences, handed to from_bitmap as a bitmap (dense
// operands) or to from_values as a sorted distinct array (merged ones), so
// that a caller reads out the values or only counts them.
template <class Answer, class FromBitmap, class FromValues>
error::Result<Answer> unite_with(std::span<const Sequence> sequences, FromBitmap from_bitmap, FromValues from_values) {
  auto sorted = operands_by_length(sequences);
  if (!sorted) return std::move(sorted).error();
  const std::vector<Operand>& ops = sorted.value();
  // The span of all values, from each operand's first and last value.
  std::uint64_t total = 0;
  std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
  for (const Operand& op : ops) {
    if (op.len() == 0) continue;
    const auto [first, last] = ends_of(op);
    lo = std::min(lo, first);
    hi = std::max(hi, last);
    total += op.len();
  }
  if (total == 0) return from_values({});
  // Rounds of pairwise merging the others would take (one for a single operand).
  const auto rounds = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::bit_width(ops.size() - 1)));
  const std::uint64_t span = std::uint64_t{hi} - lo;
  if (ops.size() > kMergedPairwise) {
    // A bitmap past the caches is only worth it where each operand's values
    // share cache lines: otherwise every mark is a miss.
    const bool cached = span < kCachedSpan || span / kLineSpan < total / ops.size();
    if (cached && span / kDenseSortedSpan < total) return from_bitmap(unite_in_bitmap(ops, lo, hi));
    return from_values(unite_by_sorting(ops, total));
  }
  if (span / (kDenseUnionSpan * rounds) < total) return from_bitmap(unite_in_bitmap(ops, lo, hi));
  std::vector<std::vector<std::uint32_t>> parts;
  parts.reserve(ops.size());
  for (const Operand& op : ops) parts.push_back(op.decode_all());
  if (parts.size() == 1) keep_distinct(parts.front());
  // Pairs of neighbours (similar lengths) merged, until one array is left.
  while (parts.size() > 1) {
    std::vector<std::vector<std::uint32_t>> next;
    next.reserve(parts.size() / 2 + 1);
    for (std::size_t k = 0; k + 1 < parts.size(); k += 2) next.push_back(merge_distinct(parts[k], parts[k + 1]));
    if (parts.size() % 2) next.push_back(merge_distinct(parts.back(), {}));
    parts = std::move(next);
  }
  return from_values(std::move(parts.front()));
}

// The number of distinct values two consistent sequences share (the common
// neighbours of two nodes, two terms' common documents) when the shorter is
// short, or nullopt for any other pair: the shorter is decoded on the stack
// and merged once with the other, also decoded there, or, against one
// kGallopRatio times longer, searched in it; no allocation, as such a count
// costs about as much as one.
std::optional<std::uint64_t> common_of_two_short(const Sequence& first, const Sequence& second) {
  const auto short_one = [](const Sequence& s) {
    return std::visit([](const auto* p) { return p->consistent() && p->len() <= Scratch::kOnStack; }, s);
  };
  const auto len = [](const Sequence& s) { return std::visit([](const auto* p) { return p->len(); }, s); };
  const std::uint64_t n1 = len(first), n2 = len(second);
  const Sequence &shorter = n1 <= n2 ? first : second, &longer = n1 <= n2 ? second : first;
  if (!short_one(shorter)) return std::nullopt;
  const bool search = std::max(n1, n2) / kGallopRatio > std::min(n1, n2);
  if (!search && !short_one(longer)) return std::nullopt;
  if (search && !std::visit([](const auto* p) { return p->consistent(); }, longer)) return std::nullopt;
  // Each decoded with its repeats dropped as they come (a value is kept
  // where it differs from the one before), so that the merge below meets
  // every value once.
  const auto decoded = [](const Sequence& s, Scratch& out) {
    std::uint32_t* const values = out.data();
    std::size_t k = 0;
    std::uint64_t last = ~std::uint64_t{0};  // matches no u32
    const auto keep = [&](std::uint32_t v) {
      values[k] = v;
      k += v != last;
      last = v;
    };
    if (const auto* const* list = std::get_if<const elias_fano_lists::List*>(&s)) {
      for_each_value(**list, keep);
      return k;
    }
    std::visit([&](const auto* p) { p->decode_range(0, p->len(), values); }, s);
    const std::size_t n = static_cast<std::size_t>(std::visit([](const auto* p) { return p->len(); }, s));
    for (std::size_t i = 0; i < n; ++i) keep(values[i]);
    return k;
  };
  Scratch a_values(0), b_values(0);
  const std::size_t na = decoded(shorter, a_values);
  if (search) {
    std::uint64_t count = 0;
    with_forward_search(longer, [&](auto&& contains) {
      for (std::size_t i = 0; i < na; ++i) count += contains(a_values.data()[i]);
    });
    return count;
  }
  const std::size_t nb = decoded(longer, b_values);
  const std::uint32_t *a = a_values.data(), *b = b_values.data();
  // Four against four (as filter_by_merge), each block of either side met
  // with each block of the other at most once, so each common value counts
  // once; then the rest one by one, branch-free. Values out of order (a
  // rewritten mapping) only miscount.
  std::size_t i = 0, j = 0;
  std::uint64_t count = 0;
  while (i + 4 <= na && j + 4 <= nb) {
    count += static_cast<std::uint64_t>(std::popcount(matches_of_four(a + i, b + j)));
    const std::uint32_t a_max = a[i + 3], b_max = b[j + 3];
    i += a_max <= b_max ? 4 : 0;
    j += b_max <= a_max ? 4 : 0;
  }
  while (i < na && j < nb) {
    const std::uint32_t x = a[i], y = b[j];
    count += x == y;
    i += x <= y;
    j += y <= x;
  }
  return count;
}

}  // namespace

error::Result<std::vector<std::uint32_t>> intersect(std::span<const Sequence> sequences) {
  auto sorted = operands_by_length(sequences);
  if (!sorted) return std::move(sorted).error();
  const std::vector<Operand>& ops = sorted.value();
  if (ops.empty() || ops.front().len() == 0) return std::vector<std::uint32_t>{};
  std::vector<std::uint32_t> candidates;
  std::size_t k = 1;  // operands the candidates have been through (the bitmaps take two or more)
  if (ops.size() > 1 && ops[0].len() >= kBitmapMin && ops[1].len() / kGallopRatio <= ops[0].len()) {
    // The span all operands share; none when two are disjoint.
    std::uint32_t lo = 0, hi = 0xFFFFFFFFu;
    for (const Operand& op : ops) {
      const auto [first, last] = ends_of(op);
      lo = std::max(lo, first);
      hi = std::min(hi, last);
    }
    if (lo > hi) return std::vector<std::uint32_t>{};
    if ((std::uint64_t{hi} - lo) / kDenseAndSpan < ops[0].len()) candidates = intersect_in_bitmap(ops, lo, hi, k);
  }
  if (k == 1) {
    candidates = ops.front().decode_all();
    keep_distinct(candidates);
  }
  for (; k < ops.size() && !candidates.empty(); ++k) {
    const Operand& op = ops[k];
    if (op.len() / kGallopRatio > candidates.size())
      filter_by_search(candidates, op);
    else if ((std::uint64_t{candidates.back()} - candidates.front()) / kDenseSpan < candidates.size())
      filter_by_bitmap(candidates, op);
    else
      filter_by_merge(candidates, op);
  }
  return candidates;
}

error::Result<std::vector<std::uint32_t>> unite(std::span<const Sequence> sequences) {
  return unite_with<std::vector<std::uint32_t>>(
      sequences, [](const Bitmap& bitmap) { return set_values(bitmap); },
      [](std::vector<std::uint32_t>&& values) { return std::move(values); });
}

error::Result<std::uint64_t> intersect_count(std::span<const Sequence> sequences) {
  if (sequences.size() == 2)
    if (const auto count = common_of_two_short(sequences[0], sequences[1])) return *count;
  auto values = intersect(sequences);
  if (!values) return std::move(values).error();
  return std::uint64_t{values.value().size()};
}

error::Result<std::uint64_t> unite_count(std::span<const Sequence> sequences) {
  return unite_with<std::uint64_t>(
      sequences, [](const Bitmap& bitmap) { return set_bits(bitmap); },
      [](std::vector<std::uint32_t>&& values) { return std::uint64_t{values.size()}; });
}

}  // namespace quarn::set_ops
