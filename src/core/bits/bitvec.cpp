#include "core/bits/bitvec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "core/base/broadword.hpp"

namespace quarn::bitvec {
namespace {

using broadword::popcount;
using error::Error;

// Seven 9-bit lanes matching the relative fields of a run's word 1.
constexpr std::uint64_t kOnesStep9 = 0x0040201008040201;  // bit 9 (j - 1) for j = 1..7
constexpr std::uint64_t kMsbsStep9 = kOnesStep9 << 8;
// Lane j holds 64 j: the bits in words 0..j-1, from which select0 subtracts
// the set ones to get the unset ones.
constexpr std::uint64_t kWordBitsStep9 = [] {
  std::uint64_t v = 0;
  for (std::uint64_t j = 1; j <= 7; ++j) v |= 64 * j << 9 * (j - 1);
  return v;
}();

// Lane-wise x <= y on 9-bit lanes, 1 in the lowest bit of each lane where it
// holds (Vigna's ULEQ_STEP_9). Exact for any lane values.
constexpr std::uint64_t uleq_step9(std::uint64_t x, std::uint64_t y) noexcept {
  return (((((y | kMsbsStep9) - (x & ~kMsbsStep9)) | (x ^ y)) ^ (x & ~y)) & kMsbsStep9) >> 8;
}

// ---- Construction -----------------------------------------------------------

// A block's ones and its word 1: field j holds the ones of words 0..j-1.
struct BlockCount {
  std::uint64_t fields;
  std::uint64_t ones;
};

[[gnu::always_inline]] inline BlockCount count_block(const std::uint64_t* words) noexcept {
  std::uint64_t ones = 0, fields = 0;
#pragma GCC unroll 8
  for (unsigned j = 0; j < kBlockWords; ++j) {
    if (j) fields |= ones << 9 * (j - 1);
    ones += static_cast<std::uint64_t>(popcount(words[j]));
  }
  return {fields, ones};
}

// Directory and samples built over len bits; fill(dst, b) writes the eight
// data words of block b. One pass, a popcount per word, no per-bit work.
struct Parts {
  Words storage;
  std::vector<std::uint32_t> ones;
  std::vector<std::uint32_t> zeros;
  // The ones of each block (at most 512): the select indexes are made from
  // them, not from a second walk over the storage. nblocks entries.
  std::unique_ptr<std::uint16_t[]> block_ones;
};

template <class Fill>
Parts build_parts(std::uint64_t len, Fill& fill) {
  const std::uint64_t nblocks = len / kBlockBits + (len % kBlockBits != 0);
  Parts p;
  p.storage.resize(kRunWords * (nblocks + 1));  // the final size, allocated once
  std::uint64_t* const out = p.storage.data();
  // A + Z <= nblocks + 2; each array alone needs at most nblocks + 1 entries.
  p.ones.reserve(nblocks + 1);
  p.zeros.reserve(nblocks + 1);
  p.block_ones.reset(new std::uint16_t[nblocks]);  // every entry written below
  std::uint64_t ones = 0, next1 = 0, next0 = 0;  // next0/next1: next multiple of 512 to sample
  for (std::uint64_t b = 0; b <= nblocks; ++b) {
    // Samples come before the block's own bits: block b is recorded for every
    // multiple of 512 that the count before it has reached.
    for (; ones >= next1; next1 += kSampleRate) p.ones.push_back(static_cast<std::uint32_t>(b));
    for (; kBlockBits * b - ones >= next0; next0 += kSampleRate) p.zeros.push_back(static_cast<std::uint32_t>(b));
    std::uint64_t* const run = out + kRunWords * b;  // zeroed: the sentinel needs only word 0
    run[0] = ones;
    if (b < nblocks) {
      fill(run + 2, b);
      const BlockCount count = count_block(run + 2);
      run[1] = count.fields;
      p.block_ones[b] = static_cast<std::uint16_t>(count.ones);
      ones += count.ones;
    }
  }
  return p;
}

// ---- Select -----------------------------------------------------------------

// What select reads. nruns >= 1; nothing else is assumed of a decoded vector.
struct View {
  const std::uint64_t* storage;
  std::uint64_t nruns;
  const std::uint32_t* samples;
  std::uint64_t nsamples;
};

// The word that holds the answer and the rank (from 0) inside it.
struct Hit {
  std::uint64_t block;
  std::uint64_t word;  // 0..7
  std::uint64_t bits;  // the data word, complemented for select0
  std::uint64_t rank;  // 0..63
};

// Ones (kOnes) or unset positions before block b.
template <bool kOnes>
[[gnu::always_inline]] inline std::uint64_t before(const std::uint64_t* storage, std::uint64_t b) noexcept {
  const std::uint64_t ones = storage[kRunWords * b];
  return kOnes ? ones : kBlockBits * b - ones;
}

// The word of block b that holds item k and the rank inside it; exact when
// item k is in b. The rank in the block is clamped to 511 and the rank in the
// word to 63, so that whatever k it is given it reads only run b.
template <bool kOnes>
[[gnu::always_inline]] inline Hit in_block(const std::uint64_t* storage, std::uint64_t b, std::uint64_t k) noexcept {
  const std::uint64_t* run = storage + kRunWords * b;
  // Rank inside the block (< 512 when consistent), then the word: the number
  // of relative fields (cumulative counts of words 0..j-1) that stay <= rank.
  const std::uint64_t rank = std::min(k - before<kOnes>(storage, b), kBlockBits - 1);
  std::uint64_t fields = run[1] & detail::kFieldsMask;
  if (!kOnes) fields = (kWordBitsStep9 - fields) & detail::kFieldsMask;
  const std::uint64_t w = (uleq_step9(fields, rank * kOnesStep9) * kOnesStep9) >> 54 & 7;
  // Subtract field w; for w = 0 the shift is 63 and reads the cleared bit 63.
  const std::uint64_t in_word = (rank - (fields >> ((w - 1) & 7) * 9 & 511)) & 63;
  const std::uint64_t x = run[2 + w];
  return {b, w, kOnes ? x : ~x, in_word};
}

// Select from the stored samples, for vectors too short to carry an index
// (k below the count): exact. Every derived index is still clamped (sample
// entries and the search range to [0, nruns], the block to [0, nruns - 1],
// the rank in the block to 511 and the rank in the word to 63), so that only
// existing runs are read whatever the samples say; the caller rejects
// positions >= len.
template <bool kOnes>
[[gnu::always_inline]] inline Hit locate(const View v, std::uint64_t k) noexcept {
  // One block (the upper bits of a partitioned sequence's blocks): the
  // answer is in it, and the samples, one more array to fetch, are not read.
  if (v.nruns <= 2) return in_block<kOnes>(v.storage, 0, k);
  // Samples j = k / 512 and j + 1 bracket the answer's block: entry j is at
  // or before it, entry j + 1 after it (the search ends one past that entry).
  const std::uint64_t s = k / kSampleRate;
  std::uint64_t lo = 0, hi = v.nruns;  // no sample (never, with checked samples): search everything
  if (s < v.nsamples) {
    lo = v.samples[s];
    if (s + 1 < v.nsamples) hi = std::uint64_t{v.samples[s + 1]} + 1;
  }
  lo = std::min(lo, v.nruns);
  hi = std::min(hi, v.nruns);
  // r = the first block in [lo, hi) with more than k before it (hi if none);
  // the answer lies in block r - 1. Short ranges (the dense case) are counted
  // with independent loads. Longer ones (sparse stretches) probe a window of
  // runs at once around the block that interpolation predicts, first between
  // the two samples, then between the runs already read; when a few rounds
  // have not found r, bisection finishes (bursty data defeats interpolation).
  std::uint64_t n = hi > lo ? hi - lo : 0;
  // A run spans two cache lines (storage is line-aligned); reading its head
  // fetches the first, and the prefetch starts the second (the last two to
  // all eight data words), which the answer's word is often in, so that the
  // final step does not wait for a second miss.
  const auto probe = [&](std::uint64_t m) {
    __builtin_prefetch(v.storage + kRunWords * m + kRunWords - 1);
    return std::uint64_t{before<kOnes>(v.storage, m) <= k};
  };
  if (n <= 4) {
    // Dense: at most four runs, counted with independent loads.
    for (std::uint64_t m = lo, end = lo + n; m < end; ++m) lo += probe(m);
  } else {
    const auto count_upto = [&](std::uint64_t from, std::uint64_t width) {
      std::uint64_t c = 0;
      if (width == 8) {
        for (std::uint64_t t = 0; t < 8; ++t) c += probe(from + t);
      } else {
        for (std::uint64_t t = 0; t < width; ++t) c += probe(from + t);
      }
      return c;
    };
    // Counts before block lo - 1 and at block hi, estimated from the samples.
    std::uint64_t at_lo = k - k % kSampleRate, at_hi = at_lo + kSampleRate;
    for (int round = 0; round < 3 && n > 4; ++round) {
      const std::uint64_t width = n > 16 ? 8 : 4;
      std::uint64_t guess;
      if (round == 0) {
        // The samples' span is exactly 512: no division (n < 2^32).
        guess = lo + (k % kSampleRate * n >> 9);
      } else {
        // Fraction of the key span below k; clamped, as decoded keys may be in any order.
        const double span = at_hi > at_lo ? static_cast<double>(at_hi - at_lo) : 1.0;
        const double below = k > at_lo ? std::min(static_cast<double>(k - at_lo), span) : 0.0;
        guess = lo + static_cast<std::uint64_t>(below / span * static_cast<double>(n));
      }
      const std::uint64_t w0 = std::min(guess >= lo + width / 2 ? guess - width / 2 : lo, hi - width);
      const std::uint64_t c = count_upto(w0, width);
      if (c == 0) {  // r in [lo, w0]
        hi = w0;
        at_hi = before<kOnes>(v.storage, w0);
      } else if (c == width) {  // r in [w0 + width, hi]
        lo = w0 + width;
        at_lo = before<kOnes>(v.storage, lo - 1);
      } else {
        lo = hi = w0 + c;
      }
      n = hi - lo;
    }
    if (n <= 4) {
      lo += count_upto(lo, n);
    } else {
      while (n > 1) {
        const std::uint64_t half = n / 2;
        lo = before<kOnes>(v.storage, lo + half) <= k ? lo + half : lo;
        n -= half;
      }
      lo += before<kOnes>(v.storage, lo) <= k;
    }
  }
  return in_block<kOnes>(v.storage, lo - (lo != 0), k);
}

// The spread case of select_indexed, kept out of line so that the common
// path needs few registers: item k lies beyond block b (so before(b + 1) <= k)
// and at or before the block of the next entry's item; find the first block
// m with before(m) > k by bisection (before(hi) > k throughout).
template <bool kOnes>
[[gnu::noinline]] Hit locate_spread(const std::uint64_t* storage, std::uint64_t nblocks, const SelectIndex& index,
                                    std::uint64_t k, std::uint64_t b) noexcept {
  const std::uint64_t j = k >> index.log2_rate();
  std::uint64_t lo = b + 2;
  // A stored index read without checks may name any block: kept to the runs.
  std::uint64_t hi = j + 1 < index.entries() ? std::min(index.block_of_entry(j + 1) + 1, nblocks) : nblocks;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (before<kOnes>(storage, mid) <= k)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Past the sentinel only where counts changed after they were checked (a
  // rewritten mapping): the sentinel's run is the last one read.
  return in_block<kOnes>(storage, std::min(lo - 1, nblocks), k);
}

// Select through the index, for vectors whose directory matches their data
// (k below the item count). The entry of item k's group names a block at or
// before the answer's; the answer is in it or in the next (whose head mostly
// shares the first block's cache lines) unless the group's items are spread
// over more blocks, and then bisection up to the next entry's block finishes.
// Branch-free up to the final test, which fails only in that spread case.
//
// An exact index (sparse items) names the position of item j R instead: the
// answer is that position when k = j R, else a word or two further, counted
// word by word (the data words of consecutive runs; no run head is read).
// The set bit of rank r in x, for r <= 1 below popcount(x) (r < R <= 2 in
// the exact index): the lowest set bit, or the one after it, found with a
// single-cycle step and no branch; cheaper than a general select in a word
// (PDEP is microcoded on some CPUs, the broadword form takes a dozen
// dependent steps).
[[gnu::always_inline]] inline std::uint64_t select_few_in_word(std::uint64_t x, std::uint64_t r) noexcept {
  return static_cast<std::uint64_t>(std::countr_zero(r != 0 ? x & (x - 1) : x));
}

template <bool kOnes>
[[gnu::always_inline]] inline std::uint64_t select_exact(const std::uint64_t* storage, std::uint64_t nblocks,
                                                         const SelectIndex& index, std::uint64_t k) noexcept {
  const std::uint64_t j = k >> index.log2_rate();
  // Within the data words, and the count word by word below stops at the
  // last, whatever a stored index read without checks names.
  const std::uint64_t last_word = kBlockWords * nblocks - 1;
  const std::uint64_t p = std::min(index.position_of_entry(j), 64 * last_word + 63);
  std::uint64_t r = k & ((std::uint64_t{1} << index.log2_rate()) - 1);
  if (r == 0) return p;
  const auto word = [storage](std::uint64_t w) {
    const std::uint64_t x = storage[kRunWords * (w / kBlockWords) + 2 + w % kBlockWords];
    return kOnes ? x : ~x;
  };
  std::uint64_t w = p / 64;
  std::uint64_t x = word(w) & (~std::uint64_t{0} << (p % 64));
  for (std::uint64_t c; r >= (c = static_cast<std::uint64_t>(broadword::popcount(x))) && w < last_word;) {
    r -= c;
    x = word(++w);
  }
  return 64 * w + select_few_in_word(x, r);
}

template <bool kOnes, std::uint64_t (*SelectInWord)(std::uint64_t, std::uint64_t) noexcept>
[[gnu::always_inline]] inline std::uint64_t select_indexed(const std::uint64_t* storage, std::uint64_t nblocks,
                                                           const SelectIndex& index, std::uint64_t k) noexcept {
  if (index.exact()) return select_exact<kOnes>(storage, nblocks, index, k);
  const std::uint64_t j = k >> index.log2_rate();
  // < nblocks (it holds an item) unless a stored index read without checks
  // says otherwise: clamped, so that only runs are read.
  const std::uint64_t first = std::min(index.block_of_entry(j), nblocks - 1);
  // The answer's word is in run first or first + 1, three lines at most
  // from the head of first; ask for the last two now, and read both heads
  // before choosing between them, so that no miss waits on another once the
  // entry is in (a chain of selects pays one memory access each, not two).
  __builtin_prefetch(storage + kRunWords * first + kRunWords - 1);
  __builtin_prefetch(storage + kRunWords * first + 2 * kRunWords - 1);
  // Block first + 1 exists (the sentinel at worst, whose count exceeds k).
  const std::uint64_t before_first = before<kOnes>(storage, first);
  const std::uint64_t before_next = before<kOnes>(storage, first + 1);
  const bool next = before_next <= k;
  const std::uint64_t b = first + next;
  const std::uint64_t* run = storage + kRunWords * b;
  const std::uint64_t rank = k - (next ? before_next : before_first);
  std::uint64_t fields = run[1] & detail::kFieldsMask;
  if (!kOnes) fields = (kWordBitsStep9 - fields) & detail::kFieldsMask;
  const std::uint64_t w = (uleq_step9(fields, (rank & 511) * kOnesStep9) * kOnesStep9) >> 54 & 7;
  const std::uint64_t in_word = (rank & 511) - (fields >> ((w - 1) & 7) * 9 & 511);
  // rank >= 512 or in_word >= 64 or too few items in word w: not in block b.
  if (rank < kBlockBits && in_word < 64) [[likely]] {
    const std::uint64_t x = run[2 + w];
    const std::uint64_t bit = SelectInWord(kOnes ? x : ~x, in_word);
    if (bit < 64) [[likely]]
      return kBlockBits * b + 64 * w + bit;
  }
  const Hit h = locate_spread<kOnes>(storage, nblocks, index, k, b);
  return kBlockBits * h.block + 64 * h.word + SelectInWord(h.bits, h.rank);
}

// The position; were the samples wrong it could be >= len, which the caller
// turns into nothing. Scalar arguments keep the calls in registers.
template <bool kOnes>
std::uint64_t select_portable(const std::uint64_t* storage, std::uint64_t nruns, const std::uint32_t* samples,
                              std::uint64_t nsamples, std::uint64_t k) noexcept {
  const Hit h = locate<kOnes>({storage, nruns, samples, nsamples}, k);
  return kBlockBits * h.block + 64 * h.word + broadword::select_in_word_broadword(h.bits, h.rank);
}

template <bool kOnes>
__attribute__((target("bmi,bmi2"))) std::uint64_t select_bmi2(const std::uint64_t* storage, std::uint64_t nruns,
                                                              const std::uint32_t* samples, std::uint64_t nsamples,
                                                              std::uint64_t k) noexcept {
  const Hit h = locate<kOnes>({storage, nruns, samples, nsamples}, k);
  return kBlockBits * h.block + 64 * h.word + broadword::select_in_word_pdep(h.bits, h.rank);
}

template <bool kOnes>
std::uint64_t indexed_portable(const std::uint64_t* storage, std::uint64_t nblocks, const SelectIndex& index,
                               std::uint64_t k) noexcept {
  return select_indexed<kOnes, broadword::select_in_word_broadword>(storage, nblocks, index, k);
}

template <bool kOnes>
__attribute__((target("bmi,bmi2"))) std::uint64_t indexed_bmi2(const std::uint64_t* storage, std::uint64_t nblocks,
                                                               const SelectIndex& index, std::uint64_t k) noexcept {
  return select_indexed<kOnes, broadword::select_in_word_pdep>(storage, nblocks, index, k);
}

// The kernels, chosen once when the library is loaded (no CPU test per query).
// The BMI2 ones find the answer in its word with one PDEP, which Zen 1 and
// Zen 2 run in microcode (tens of nanoseconds for a dense word, more than the
// rest of a select): there the portable ones are faster.
template <bool kOnes>
using IndexedSelect = std::uint64_t (*)(const std::uint64_t*, std::uint64_t, const SelectIndex&, std::uint64_t) noexcept;
template <bool kOnes>
using SampledSelect = std::uint64_t (*)(const std::uint64_t*, std::uint64_t, const std::uint32_t*, std::uint64_t,
                                        std::uint64_t) noexcept;
template <bool kOnes>
const IndexedSelect<kOnes> kIndexedSelect = broadword::has_fast_pdep() ? indexed_bmi2<kOnes> : indexed_portable<kOnes>;
template <bool kOnes>
const SampledSelect<kOnes> kSampledSelect = broadword::has_fast_pdep() ? select_bmi2<kOnes> : select_portable<kOnes>;

template <bool kOnes>
[[gnu::always_inline]] inline std::uint64_t select_by_index(std::span<const std::uint64_t> storage, const SelectIndex& index,
                                                            std::uint64_t k) noexcept {
  const std::uint64_t nblocks = storage.size() / kRunWords - 1;
  return kIndexedSelect<kOnes>(storage.data(), nblocks, index, k);
}

template <bool kOnes>
[[gnu::always_inline]] inline std::optional<std::uint64_t> select_in(std::span<const std::uint64_t> storage,
                                                                     std::span<const std::uint32_t> samples,
                                                                     std::uint64_t len, std::uint64_t k) noexcept {
  const std::uint64_t nruns = storage.size() / kRunWords;
  const std::uint64_t p = kSampledSelect<kOnes>(storage.data(), nruns, samples.data(), samples.size(), k);
  if (p >= len) return std::nullopt;  // never for a checked or built vector
  return p;
}

// ---- Checking decoded parts --------------------------------------------------

// The checks of from_parts on the storage's size and len alone.
std::optional<Error> shape_error(std::uint64_t s, std::uint64_t len) {
  if (s < kRunWords) return Error::invalid_encoding("bitvec storage too small (need >= 10 words)");
  if (s % kRunWords != 0) return Error::invalid_encoding("bitvec storage len must be multiple of 10");
  const std::uint64_t blocks = s / kRunWords - 1;
  // A capacity past 2^64 bits holds any len.
  if (blocks <= ~std::uint64_t{0} / kBlockBits && len > kBlockBits * blocks)
    return Error::invalid_encoding("bitvec len (" + std::to_string(len) + ") exceeds capacity of " +
                                   std::to_string(blocks) + " blocks (" + std::to_string(kBlockBits * blocks) +
                                   " bits)");
  return std::nullopt;
}

// The exact index of one kind (sparse items), given to builder: the position
// of every R-th item, found from the ones of each block and then word by word
// in the blocks that hold one. Unset bits past len count as zeros of the last
// block, but only items below len (those before the count) are recorded.
template <bool kOnes>
void exact_index(ExactIndexBuilder& builder, const std::uint64_t* storage, std::span<const std::uint16_t> block_ones,
                 std::uint64_t items) {
  const std::uint64_t rate = builder.rate();
  std::uint64_t next = 0, before = 0;  // the next item to record; items before block b
  for (std::uint64_t b = 0; b < block_ones.size() && next < items; ++b) {
    const std::uint64_t in_block = kOnes ? block_ones[b] : kBlockBits - block_ones[b];
    for (; next < before + in_block && next < items; next += rate) {
      const std::uint64_t* words = storage + kRunWords * b + 2;
      std::uint64_t rank = next - before, w = 0, x = kOnes ? words[0] : ~words[0];
      for (std::uint64_t c; rank >= (c = static_cast<std::uint64_t>(popcount(x)));) {
        rank -= c;
        x = kOnes ? words[++w] : ~words[++w];
      }
      builder.add(kBlockBits * b + 64 * w + broadword::select_in_word_broadword(x, rank));
    }
    before += in_block;
  }
}

// The select indexes of both kinds, built block by block as the build or the
// check of decoded parts counts each block's ones (in the check's one pass
// over the runs, while each is in cache): an exact index for a kind of sparse
// items, a block index otherwise, none for a vector of at most
// kMinIndexedBlocks blocks. ones_below_len is the vector's count, known
// before its blocks are.
class IndexBuild {
 public:
  // With expect (indexes of the shape these counts give, read beside the
  // vector), nothing is built: matches() compares them group by group.
  IndexBuild(std::uint64_t len, std::uint64_t ones_below_len, std::uint64_t nblocks,
             const SelectIndexes* expect = nullptr)
      : active_(nblocks > kMinIndexedBlocks),
        len_(len),
        ones_below_len_(ones_below_len),
        exact_ones_(wants_exact_index(len, ones_below_len)),
        exact_zeros_(wants_exact_index(len, len - ones_below_len)),
        expect_(expect),
        ones_(len, active_ && !exact_ones_ ? ones_below_len : 0, expect ? &expect->ones : nullptr),
        zeros_(len, active_ && !exact_zeros_ ? len - ones_below_len : 0, expect ? &expect->zeros : nullptr) {}

  // Block b, with after the ones in blocks 0..b.
  [[gnu::always_inline]] void add(std::uint64_t b, std::uint64_t after) {
    if (!active_) return;
    ones_.add(b, after);
    zeros_.add(b, kBlockBits * (b + 1) - after);
  }
  // True when finish() reads the ones of each block (an exact index is made).
  bool wants_block_ones() const noexcept { return active_ && (exact_ones_ || exact_zeros_); }
  // Blocks [first, first + count), with after[k] the ones in blocks 0..first + k.
  void add_blocks(std::uint64_t first, std::uint64_t count, const std::uint64_t* after) {
    if (!active_) return;
    ones_.add_blocks(first, count, [&](std::uint64_t b) { return after[b - first]; });
    zeros_.add_blocks(first, count, [&](std::uint64_t b) { return kBlockBits * (b + 1) - after[b - first]; });
  }

  // The indexes (null when the vector needs none), once every block is added;
  // block_ones as add saw them.
  std::unique_ptr<SelectIndexes> finish(const std::uint64_t* storage, std::span<const std::uint16_t> block_ones) && {
    if (!active_) return nullptr;
    auto indexes = std::make_unique<SelectIndexes>(SelectIndexes{std::move(ones_).finish(), std::move(zeros_).finish()});
    if (exact_ones_) {
      ExactIndexBuilder exact(len_, ones_below_len_);
      exact_index<true>(exact, storage, block_ones, ones_below_len_);
      indexes->ones = std::move(exact).finish();
    }
    if (exact_zeros_) {
      ExactIndexBuilder exact(len_, len_ - ones_below_len_);
      exact_index<false>(exact, storage, block_ones, len_ - ones_below_len_);
      indexes->zeros = std::move(exact).finish();
    }
    return indexes;
  }
  // With expect, once every block is added (and the vector active): true when
  // finish() would have returned indexes equal to it.
  bool matches(const std::uint64_t* storage, std::span<const std::uint16_t> block_ones) && {
    bool ones = std::move(ones_).matches(), zeros = std::move(zeros_).matches();
    if (exact_ones_) {
      ExactIndexBuilder exact(len_, ones_below_len_, &expect_->ones);
      exact_index<true>(exact, storage, block_ones, ones_below_len_);
      ones = exact.matches();
    }
    if (exact_zeros_) {
      ExactIndexBuilder exact(len_, len_ - ones_below_len_, &expect_->zeros);
      exact_index<false>(exact, storage, block_ones, len_ - ones_below_len_);
      zeros = exact.matches();
    }
    return ones && zeros;
  }

 private:
  bool active_;
  std::uint64_t len_, ones_below_len_;
  bool exact_ones_, exact_zeros_;
  const SelectIndexes* expect_;
  SelectIndexBuilder ones_, zeros_;
};

// The same from the ones of every block, counted already.
std::unique_ptr<SelectIndexes> index_blocks(const std::uint64_t* storage, std::span<const std::uint16_t> block_ones,
                                            std::uint64_t len, std::uint64_t ones_below_len) {
  IndexBuild build(len, ones_below_len, block_ones.size());
  std::uint64_t after = 0;  // ones before the next block
  for (std::uint64_t b = 0; b < block_ones.size(); ++b) {
    after += block_ones[b];
    build.add(b, after);
  }
  return std::move(build).finish(storage, block_ones);
}

// Decoded parts against what build_parts writes over the same data words,
// one run at a time in order, so that a reader checks each run right after
// copying it (one pass over the input). The storage decides the number of
// blocks (a storage with more runs than len needs is checked as it stands);
// bits at or beyond len must be 0, as the constructors leave them. A count or
// field that differs is reported at its run; bits past len and the samples,
// in that order, once every run has passed.
class PartsCheck {
 public:
  // stated_ones: the count the sentinel run states, from which the select
  // indexes are built in the same pass (they are used only if every run
  // passes, which makes it the count below len).
  // expect: the vector's stored indexes, of the shape stated_ones gives,
  // compared in the pass instead of built (index_matches()).
  PartsCheck(std::span<const std::uint32_t> select1_samples, std::span<const std::uint32_t> select0_samples,
             std::uint64_t len, std::uint64_t nblocks, std::uint64_t stated_ones,
             const SelectIndexes* expect = nullptr)
      : ones_samples_{select1_samples},
        zeros_samples_{select0_samples},
        len_(len),
        nblocks_(nblocks),
        // nblocks is bounded by the input (< its size / 80).
        block_ones_(new std::uint16_t[nblocks]),
        index_(len, std::min(stated_ones, len), nblocks, expect) {}

  // Run b = 0, 1, ..., nblocks (the sentinel last). False at the first run
  // that differs; error() then says how. Inline and without a message on the
  // way, as it runs once per 512 bits of every decoded vector.
  [[gnu::always_inline]] bool run(const std::uint64_t* run) {
    const std::uint64_t b = b_;
    if (run[0] != ones_) return fail(Mismatch::count);
    // Samples as build_parts takes them, before the block's own bits.
    ones_samples_.reach(ones_, b);
    zeros_samples_.reach(kBlockBits * b - ones_, b);
    const auto [fields, in_block] = count_block(run + 2);
    if (b == nblocks_ && (run[1] | in_block) != 0) return fail(Mismatch::sentinel);
    if (run[1] != fields) return fail(Mismatch::fields);
    if (kBlockBits * (b + 1) > len_) [[unlikely]] {  // a block that reaches len (len <= 512 nblocks)
      for (unsigned j = 0; j < kBlockWords; ++j) {
        const std::uint64_t lo = kBlockBits * b + 64 * j;
        const std::uint64_t beyond = lo >= len_ ? run[2 + j] : lo + 64 > len_ ? run[2 + j] >> (len_ - lo) : 0;
        bits_beyond_len_ |= beyond != 0;
      }
    }
    ones_ += in_block;
    if (b < nblocks_) {
      block_ones_[b] = static_cast<std::uint16_t>(in_block);
      index_.add(b, ones_);
    }
    ++b_;
    return true;
  }

  // Runs b_, b_ + 1, ... from first (count runs of kRunWords words): the
  // same checks as run() on each, in order, with the same outcome. Whole
  // blocks below len are checked kBatch at a time: first their counts and
  // fields, with no branch per run (any difference sends the batch through
  // run(), which finds and names the first), then, from the ones of each,
  // their samples and index entries, while the runs are still in cache.
  bool runs(const std::uint64_t* first, std::uint64_t count) {
    while (count != 0) {
      // Blocks whose bits all lie below len, before the sentinel: no bit to
      // test past len, and the samples of both kinds present (else run()
      // reports them).
      const std::uint64_t whole = std::min(nblocks_, len_ / kBlockBits);
      const std::uint64_t fast = b_ < whole && !ones_samples_.entries.empty() && !zeros_samples_.entries.empty()
                                     ? std::min({count, whole - b_, kBatch})
                                     : 0;
      if (fast == 0) {
        if (!run(first)) return false;
        first += kRunWords, --count;
        continue;
      }
      if (!batch(first, fast, first + kRunWords * (count - 1))) {
        for (std::uint64_t k = 0; k < fast; ++k)
          if (!run(first + kRunWords * k)) return false;
      }
      first += kRunWords * fast, count -= fast;
    }
    return true;
  }

  // Why the run after the last one that passed differs.
  Error error() const {
    const std::string b = std::to_string(b_);
    switch (mismatch_) {
      case Mismatch::count:
        return Error::invalid_encoding("bitvec count before block " + b + " does not match the bits");
      case Mismatch::sentinel:
        return Error::invalid_encoding("bitvec sentinel run has nonzero words");
      case Mismatch::fields:
        break;
    }
    return Error::invalid_encoding("bitvec in-block counts of block " + b + " do not match the bits");
  }

  std::optional<Error> finish() const {
    if (bits_beyond_len_) return Error::invalid_encoding("bitvec bits set at or beyond len");
    if (!ones_samples_.complete()) return Error::invalid_encoding("bitvec select1 samples do not match the bits");
    if (!zeros_samples_.complete()) return Error::invalid_encoding("bitvec select0 samples do not match the bits");
    return std::nullopt;
  }

  // The vector's count and select indexes, once every run has passed and
  // finish() found nothing.
  std::uint64_t ones() const noexcept { return ones_; }
  std::unique_ptr<SelectIndexes> index(const std::uint64_t* storage) && {
    return std::move(index_).finish(storage, {block_ones_.get(), nblocks_});
  }
  bool index_matches(const std::uint64_t* storage) && {
    return std::move(index_).matches(storage, {block_ones_.get(), nblocks_});
  }

 private:
  // One sample array, compared entry by entry as the counts arrive: block b
  // for every multiple of 512 that the count before b has reached.
  struct Samples {
    std::span<const std::uint32_t> entries;
    std::uint64_t next = 0, j = 0;  // the next multiple of 512, its entry
    bool match = true;
    void reach(std::uint64_t count_before, std::uint64_t b) noexcept {
      for (; match && count_before >= next; next += kSampleRate, ++j)
        match = j < entries.size() && entries[j] == b;
    }
    // The same where the count before b exceeds the one before b - 1 by at
    // most 512 (so at most one multiple is reached), without a branch;
    // requires entries non-empty. Past a mismatch it keeps going, which
    // changes nothing: complete() stays false.
    [[gnu::always_inline]] void reach_once(std::uint64_t count_before, std::uint64_t b) noexcept {
      const bool reached = count_before >= next;
      const std::uint64_t last = entries.size() - 1;
      match &= !reached || (j <= last && entries[std::min(j, last)] == b);
      next += reached ? kSampleRate : 0;
      j += reached;
    }
    bool complete() const noexcept { return match && j == entries.size(); }
  };

  static constexpr std::uint64_t kBatch = 64;  // runs: 5 KiB, in L1 while both steps read them
  static constexpr std::uint64_t kPrefetchRuns = 128;  // 10 KiB ahead: the reads of a mapped file stay ahead of the check

  // count <= kBatch whole runs below len (not the sentinel), both sample
  // arrays non-empty: false, with nothing changed, when a count or a field
  // differs; else the state as count calls of run() leave it.
  // The runs further on, up to last, are prefetched.
  [[gnu::always_inline]] bool batch(const std::uint64_t* first, std::uint64_t count, const std::uint64_t* last) {
    std::uint16_t in_block[kBatch];
    std::uint64_t ones = ones_, differ = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t* const r = first + kRunWords * k;
      __builtin_prefetch(static_cast<std::uint64_t>(last - r) > kPrefetchRuns * kRunWords ? r + kPrefetchRuns * kRunWords : last);
      const BlockCount c = count_block(r + 2);
      differ |= (r[0] ^ ones) | (r[1] ^ c.fields);
      in_block[k] = static_cast<std::uint16_t>(c.ones);
      ones += c.ones;
    }
    if (differ != 0) return false;
    // The samples in registers, then the index kind by kind.
    std::uint64_t after[kBatch];
    Samples ones_samples = ones_samples_, zeros_samples = zeros_samples_;
    ones = ones_;
    for (std::uint64_t k = 0, b = b_; k < count; ++k, ++b) {
      ones_samples.reach_once(ones, b);
      zeros_samples.reach_once(kBlockBits * b - ones, b);
      ones += in_block[k];
      after[k] = ones;
    }
    if (index_.wants_block_ones()) std::copy(in_block, in_block + count, &block_ones_[b_]);
    ones_samples_ = ones_samples, zeros_samples_ = zeros_samples;
    index_.add_blocks(b_, count, after);
    ones_ = ones;
    b_ += count;
    return true;
  }

  enum class Mismatch { count, sentinel, fields };
  bool fail(Mismatch m) noexcept {
    mismatch_ = m;
    return false;
  }

  Samples ones_samples_, zeros_samples_;
  Mismatch mismatch_ = Mismatch::count;
  std::uint64_t len_, nblocks_;
  std::uint64_t b_ = 0, ones_ = 0;
  bool bits_beyond_len_ = false;
  std::unique_ptr<std::uint16_t[]> block_ones_;  // the ones of each block
  IndexBuild index_;
};

// ---- Unpacking --------------------------------------------------------------

// Writes bits [begin, end) of the data words as bytes: single bits up to a
// word bound, then whole words eight bits at a time, then the rest. Spread is
// passed as a constant so that the BMI2 copy inlines PDEP.
template <std::uint64_t (*Spread)(std::uint64_t) noexcept>
[[gnu::always_inline]] inline void unpack(const std::uint64_t* storage, std::uint64_t begin, std::uint64_t end,
                                          std::uint8_t* out) noexcept {
  const auto word = [storage](std::uint64_t k) { return storage[kRunWords * (k / kBlockWords) + 2 + k % kBlockWords]; };
  std::uint64_t i = begin;
  for (; i < end && i % 64 != 0; ++i) *out++ = static_cast<std::uint8_t>(word(i / 64) >> (i % 64) & 1);
  for (; i + 64 <= end; i += 64, out += 64) {
    const std::uint64_t x = word(i / 64);
    for (unsigned q = 0; q < 8; ++q) {
      const std::uint64_t bytes = Spread(x >> 8 * q);
      std::memcpy(out + 8 * q, &bytes, 8);
    }
  }
  for (; i < end; ++i) *out++ = static_cast<std::uint8_t>(word(i / 64) >> (i % 64) & 1);
}

void unpack_portable(const std::uint64_t* storage, std::uint64_t begin, std::uint64_t end,
                     std::uint8_t* out) noexcept {
  unpack<broadword::spread_byte_broadword>(storage, begin, end, out);
}

__attribute__((target("bmi,bmi2"))) void unpack_bmi2(const std::uint64_t* storage, std::uint64_t begin,
                                                     std::uint64_t end, std::uint8_t* out) noexcept {
  unpack<broadword::spread_byte_pdep>(storage, begin, end, out);
}

}  // namespace

// ---- Construction -----------------------------------------------------------

BitVector::BitVector(WordArray storage, SampleArray select1_samples, SampleArray select0_samples, std::uint64_t len,
                     std::span<const std::uint16_t> block_ones)
    : storage_(std::move(storage)),
      select1_samples_(std::move(select1_samples)),
      select0_samples_(std::move(select0_samples)),
      len_(len) {
  ones_ = rank1(len_);
  if (storage_.size() / kRunWords - 1 <= kMinIndexedBlocks) return;
  index_ = index_blocks(storage_.data(), block_ones, len_, ones_);
  // Select no longer reads the samples; owned ones are made again to be written.
  if (!select1_samples_.is_view()) select1_samples_ = SampleArray();
  if (!select0_samples_.is_view()) select0_samples_ = SampleArray();
}

// before(), kept to what b blocks can hold: equal on a checked vector, and
// on run heads read unchecked (or rewritten since) it bounds the samples made
// from them by the storage's size.
template <bool kOnes>
std::uint64_t before_within(const std::uint64_t* storage, std::uint64_t b) noexcept {
  const std::uint64_t ones = std::min(storage[kRunWords * b], kBlockBits * b);
  return kOnes ? ones : kBlockBits * b - ones;
}

template <bool kOnes>
std::uint64_t BitVector::sample_count() const noexcept {
  const SampleArray& held = kOnes ? select1_samples_ : select0_samples_;
  if (!held.empty()) return held.size();
  // Every multiple of 512 up to the items over all blocks (the sentinel's count).
  const std::uint64_t nblocks = storage_.size() / kRunWords - 1;
  return before_within<kOnes>(storage_.data(), nblocks) / kSampleRate + 1;
}

template <bool kOnes>
std::vector<std::uint32_t> BitVector::samples() const {
  const SampleArray& held = kOnes ? select1_samples_ : select0_samples_;
  if (!held.empty()) return {held.begin(), held.end()};
  // As build_parts takes them: block b for every multiple of 512 that the
  // items before it have reached, the sentinel included.
  // Exactly sample_count() of them, as encoded_size() counts, whatever
  // the run heads hold (they agree on a checked vector).
  const std::uint64_t count = sample_count<kOnes>();
  std::vector<std::uint32_t> out;
  out.reserve(count);
  const std::uint64_t nruns = storage_.size() / kRunWords;
  for (std::uint64_t b = 0, next = 0; b < nruns; ++b)
    for (const std::uint64_t items = before_within<kOnes>(storage_.data(), b); items >= next && out.size() < count;
         next += kSampleRate)
      out.push_back(static_cast<std::uint32_t>(b));
  out.resize(count, static_cast<std::uint32_t>(nruns - 1));
  return out;
}

BitVector::BitVector(const BitVector& other)
    : storage_(other.storage_),
      select1_samples_(other.select1_samples_),
      select0_samples_(other.select0_samples_),
      len_(other.len_),
      ones_(other.ones_),
      index_(other.index_ ? std::make_unique<SelectIndexes>(*other.index_) : nullptr) {}

BitVector& BitVector::operator=(const BitVector& other) {
  if (this != &other) *this = BitVector(other);
  return *this;
}

BitVector::BitVector() : BitVector(Words(kRunWords, 0), SampleArray::Owned{0}, SampleArray::Owned{0}, 0, {}) {}

template <class Fill>
BitVector BitVector::build(std::uint64_t len, Fill fill) {
  if (!fits(len)) return BitVector();
  Parts p = build_parts(len, fill);
  const std::uint64_t nblocks = p.storage.size() / kRunWords - 1;
  return BitVector(std::move(p.storage), std::move(p.ones), std::move(p.zeros), len, {p.block_ones.get(), nblocks});
}

BitVector::BitVector(std::span<const std::uint64_t> words, std::uint64_t len)
    : BitVector(build(len, [words](std::uint64_t* dst, std::uint64_t b) {
        const std::uint64_t first = kBlockWords * b;
        if (first + kBlockWords <= words.size()) {
          std::memcpy(dst, words.data() + first, kBlockWords * sizeof(std::uint64_t));
        } else {
          for (std::uint64_t j = 0; j < kBlockWords; ++j) dst[j] = first + j < words.size() ? words[first + j] : 0;
        }
      })) {}

BitVector BitVector::from_bools(const std::uint8_t* data, std::ptrdiff_t stride, std::uint64_t n) {
  // Bits [lo, lo + count) of the sequence, count <= 64, one byte per bit.
  const auto gather = [data, stride](std::uint64_t lo, std::uint64_t count) {
    std::uint64_t x = 0;
    for (std::uint64_t t = 0; t < count; ++t)
      x |= std::uint64_t{data[static_cast<std::ptrdiff_t>(lo + t) * stride] != 0} << t;
    return x;
  };
  if (stride == 1)
    return build(n, [data, n, gather](std::uint64_t* dst, std::uint64_t b) {
      for (std::uint64_t j = 0; j < kBlockWords; ++j) {
        const std::uint64_t lo = kBlockBits * b + 64 * j;
        dst[j] = lo + 64 <= n ? broadword::pack_bools64(data + lo) : lo < n ? gather(lo, n - lo) : 0;
      }
    });
  return build(n, [n, gather](std::uint64_t* dst, std::uint64_t b) {
    for (std::uint64_t j = 0; j < kBlockWords; ++j) {
      const std::uint64_t lo = kBlockBits * b + 64 * j;
      dst[j] = lo < n ? gather(lo, std::min<std::uint64_t>(64, n - lo)) : 0;
    }
  });
}

// ---- Bitwise operations -----------------------------------------------------

// Both operands have at least the runs that len needs; each block's eight
// data words are combined in one loop the compiler vectorises, and build
// makes the directory over them as for any other vector.
BitVector BitVector::combine(BitOp op, const BitVector& a, const BitVector& b) {
  const auto with = [&](auto f) {
    return build(a.len_, [x = a.storage_.data(), y = b.storage_.data(), f](std::uint64_t* dst, std::uint64_t blk) {
      const std::uint64_t* p = x + kRunWords * blk + 2;
      const std::uint64_t* q = y + kRunWords * blk + 2;
      for (unsigned j = 0; j < kBlockWords; ++j) dst[j] = f(p[j], q[j]);
    });
  };
  switch (op) {
    case BitOp::And:
      return with([](std::uint64_t u, std::uint64_t v) { return u & v; });
    case BitOp::Or:
      return with([](std::uint64_t u, std::uint64_t v) { return u | v; });
    case BitOp::Xor:
      break;
  }
  return with([](std::uint64_t u, std::uint64_t v) { return u ^ v; });
}

// Word k keeps its bits below len: all 64, the len % 64 low ones of the last
// word, none past it.
BitVector BitVector::complement() const {
  return build(len_, [x = storage_.data(), len = len_](std::uint64_t* dst, std::uint64_t blk) {
    const std::uint64_t* p = x + kRunWords * blk + 2;
    for (unsigned j = 0; j < kBlockWords; ++j) {
      const std::uint64_t first = 64 * (kBlockWords * blk + j);
      const std::uint64_t kept = len > first ? len - first : 0;
      dst[j] = ~p[j] & (kept >= 64 ? ~std::uint64_t{0} : detail::kLowBits[kept]);
    }
  });
}

// ---- Queries ----------------------------------------------------------------

std::optional<std::uint64_t> BitVector::select1(std::uint64_t k) const noexcept {
  if (k >= ones_) return std::nullopt;
  if (index_) [[likely]]
    return select_by_index<true>(storage_, index_->ones, k);
  return select_in<true>(storage_, select1_samples_, len_, k);
}

std::optional<std::uint64_t> BitVector::select0(std::uint64_t k) const noexcept {
  if (k >= len_ - ones_) return std::nullopt;
  if (index_) [[likely]]
    return select_by_index<false>(storage_, index_->zeros, k);
  return select_in<false>(storage_, select0_samples_, len_, k);
}

void BitVector::unpack_bools(std::uint64_t begin, std::uint64_t n, std::uint8_t* out) const noexcept {
  // PDEP spreads a byte in one instruction where it is fast; Zen 1 and Zen 2
  // run it in microcode, 6-10 times slower than the broadword form here.
  if (broadword::has_fast_pdep())
    unpack_bmi2(storage_.data(), begin, begin + n, out);
  else
    unpack_portable(storage_.data(), begin, begin + n, out);
}

std::size_t BitVector::size_in_bytes() const noexcept {
  return sizeof(BitVector) + storage_.owned_bytes() + select1_samples_.owned_bytes() + select0_samples_.owned_bytes() +
         (index_ ? sizeof(SelectIndexes) + index_->ones.size_in_bytes() + index_->zeros.size_in_bytes() : 0);
}

// ---- Byte format ------------------------------------------------------------

std::size_t BitVector::encoded_size() const noexcept {
  return 40 + 8 * storage_.size() + 4 * (sample_count<true>() + sample_count<false>());
}

void BitVector::write(bytes::Writer& out) const {
  out.magic(kMagic);
  out.u64(len_);
  out.u64(storage_.size());
  out.array(std::span<const std::uint64_t>(storage_));
  // Held or made again (a copy of 1/16 bit per bit at most beside the words).
  for (const std::vector<std::uint32_t>& s : {samples<true>(), samples<false>()}) {
    out.u64(s.size());
    out.array(std::span<const std::uint32_t>(s));
  }
}

std::vector<std::uint8_t> BitVector::to_bytes() const {
  bytes::Writer out;
  out.reserve(encoded_size());
  write(out);
  return std::move(out).finish();
}

error::Result<BitVector> BitVector::from_bytes(std::span<const std::uint8_t> data, bytes::Load load) {
  bytes::Reader in(data, load);
  const std::uint64_t size = in.size();
  if (size < 8) return bytes::end_of_input();
  if (!in.starts_with(kMagic)) return Error::invalid_encoding("bad magic for BitVector");
  if (size < 24) return bytes::end_of_input();
  std::span<const std::uint8_t> magic;
  std::uint64_t len = 0, s = 0;
  (void)in.take(8, magic);
  (void)in.u64(len);
  (void)in.u64(s);

  // Each size test bounds the memory reserved next by the input's own length.
  if (s >= (std::uint64_t{1} << 61) || 8 * s > size)
    return Error::invalid_encoding("bitvec storage_len (" + std::to_string(s) + ") too large for input (" +
                                   std::to_string(size) + " bytes)");
  std::span<const std::uint64_t> in_place;
  std::span<const std::uint8_t> raw;
  if (!in.viewable(s, in_place) && !in.take(8 * s, raw)) return bytes::end_of_input();

  std::uint64_t a = 0;
  if (!in.u64(a)) return bytes::end_of_input();
  if (a >= (std::uint64_t{1} << 62) || 4 * a > size)
    return Error::invalid_encoding("bitvec select1_len (" + std::to_string(a) + ") too large for input");
  SampleArray select1_samples;
  if (!in.array(a, select1_samples)) return bytes::end_of_input();

  std::uint64_t z = 0;
  if (!in.u64(z)) return bytes::end_of_input();
  if (z >= (std::uint64_t{1} << 62) || 4 * z > size)
    return Error::invalid_encoding("bitvec select0_len (" + std::to_string(z) + ") too large for input");
  SampleArray select0_samples;
  if (!in.array(z, select0_samples)) return bytes::end_of_input();

  if (!in.at_end()) return Error::invalid_encoding("trailing bytes after BitVector");
  if (auto wrong = shape_error(s, len)) return std::move(*wrong);
  StoredIndexes* const stored = load.indexes;
  const std::uint64_t nblocks = s / kRunWords - 1;
  if (!load.check && !(stored && stored->recording())) {
    // The fixed fields only: the runs and samples are taken as they are, and
    // select clamps what it derives from them. The index comes from the
    // stored ones where they fit; without them the vector is checked in full
    // below, as its index is built from counts that must match its bits.
    const auto run_head = [&](std::uint64_t w) {
      std::uint64_t x;
      std::memcpy(&x, in_place.empty() ? raw.data() + 8 * w : reinterpret_cast<const std::uint8_t*>(in_place.data() + w), 8);
      return x;
    };
    // rank1(len) as the vector will answer it.
    const std::uint64_t at = std::min(len, kBlockBits * nblocks);
    std::uint64_t ones = run_head(kRunWords * (at / kBlockBits));
    if (at % kBlockBits != 0) {
      const std::uint64_t word = at / 64 % kBlockWords, fields = run_head(kRunWords * (at / kBlockBits) + 1);
      ones += ((fields & detail::kFieldsMask) >> detail::kFieldShift[word] & 511) +
              static_cast<std::uint64_t>(std::popcount(run_head(kRunWords * (at / kBlockBits) + 2 + word) &
                                                       detail::kLowBits[at % 64]));
    }
    // Answers sized by the count (a select over every item) stay within
    // what len bits can hold.
    if (ones > len)
      return Error::invalid_encoding("bitvec ones (" + std::to_string(ones) + ") exceed len (" + std::to_string(len) +
                                     ")");
    std::unique_ptr<SelectIndexes> index;
    const StoredIndexes::Found found =
        stored ? stored->next(len, ones, index) : StoredIndexes::Found::unknown_layout;
    if (nblocks <= kMinIndexedBlocks ? found != StoredIndexes::Found::indexes
                                     : found == StoredIndexes::Found::indexes) {
      WordArray storage = WordArray::view(in_place);
      if (in_place.empty()) {
        Words copy(s);
        std::memcpy(copy.data(), raw.data(), 8 * s);  // little-endian host
        storage = std::move(copy);
      }
      return BitVector(std::move(storage), std::move(select1_samples), std::move(select0_samples), len, ones,
                       std::move(index));
    }
    if (stored) stored->rewind();
  }
  // from_parts' checks, with the storage copied and checked run by run while
  // each run is in cache.
  std::uint64_t stated_ones;  // the sentinel's count
  std::memcpy(&stated_ones, in_place.empty() ? raw.data() + 8 * (s - kRunWords) : reinterpret_cast<const std::uint8_t*>(in_place.data() + s - kRunWords), 8);
  // Stored indexes of the shape the stated count gives are compared group by
  // group in the pass (equal to the built ones exactly when they match), and
  // then used in place of building them, so that the memory they take is the
  // file's, shared. Their outcome counts only once the bits passed: the
  // stated count is then the vector's.
  std::unique_ptr<SelectIndexes> stored_index;
  StoredIndexes::Found found = StoredIndexes::Found::unknown_layout;
  if (stored && !stored->recording()) found = stored->next(len, std::min(stated_ones, len), stored_index);
  const bool compare = found == StoredIndexes::Found::indexes && nblocks > kMinIndexedBlocks;
  PartsCheck check(select1_samples, select0_samples, len, nblocks, stated_ones,
                   compare ? stored_index.get() : nullptr);
  WordArray storage;
  if (!in_place.empty()) {  // a view: checked where it lies
    if (!check.runs(in_place.data(), s / kRunWords)) return check.error();
    storage = WordArray::view(in_place);
  } else {
    // Copied a few KiB at a time (one library copy, not one per run) and
    // checked while they are in L1.
    constexpr std::uint64_t kPiece = 64 * kRunWords;
    Words copy(s);
    for (std::uint64_t piece = 0; piece < s; piece += kPiece) {
      const std::uint64_t end = std::min(s, piece + kPiece);
      std::memcpy(copy.data() + piece, raw.data() + 8 * piece, 8 * (end - piece));  // little-endian host
      if (!check.runs(copy.data() + piece, (end - piece) / kRunWords)) return check.error();
    }
    storage = std::move(copy);
  }
  if (auto wrong = check.finish()) return std::move(*wrong);
  const std::uint64_t ones = check.ones();
  const auto index_error = [] { return Error::invalid_encoding("bitvec stored select index does not match the bits"); };
  if (compare) {
    if (!std::move(check).index_matches(storage.data())) return index_error();
    return BitVector(std::move(storage), std::move(select1_samples), std::move(select0_samples), len, ones,
                     std::move(stored_index));
  }
  auto index = std::move(check).index(storage.data());
  BitVector v(std::move(storage), std::move(select1_samples), std::move(select0_samples), len, ones, std::move(index));
  if (!stored) return v;
  if (stored->recording()) {
    stored->record(v.index_.get());
    return v;
  }
  switch (found) {
    case StoredIndexes::Found::unknown_layout:
      return v;
    case StoredIndexes::Found::none:
      if (!v.index_) return v;
      break;
    case StoredIndexes::Found::indexes:  // for a vector that needs none
    case StoredIndexes::Found::malformed:
      break;
  }
  return index_error();
}

// ---- Stored indexes ---------------------------------------------------------

StoredIndexes::StoredIndexes(std::span<const std::uint8_t> section, bytes::Load load)
    : recording_(false), in_(section, load) {
  std::span<const std::uint8_t> head;
  known_ = in_.take(8, head) && head[0] == SelectIndex::kLayout &&
           std::all_of(head.begin() + 1, head.end(), [](std::uint8_t b) { return b == 0; });
}

bytes::Writer& StoredIndexes::started() {
  if (out_.size() == 0) {
    static constexpr std::uint8_t kHead[8] = {SelectIndex::kLayout};
    out_.raw(kHead, 8);
  }
  return out_;
}

bytes::Writer& StoredIndexes::records() {
  any_ = true;  // a structure records only what its reader would build
  return started();
}

void StoredIndexes::record(const SelectIndexes* indexes) {
  started().u64(indexes ? 1 : 0);
  if (indexes) {
    any_ = true;
    indexes->ones.write(out_);
    indexes->zeros.write(out_);
  }
}

std::vector<std::uint8_t> StoredIndexes::section() && {
  if (!any_) return {};  // nothing a reader would build
  return std::move(out_).finish();
}

StoredIndexes::Found StoredIndexes::next(std::uint64_t len, std::uint64_t ones, std::unique_ptr<SelectIndexes>& out) {
  if (!known_) return Found::unknown_layout;
  mark_ = in_.position();
  std::uint64_t flag = 0;
  if (!in_.u64(flag) || flag > 1) return Found::malformed;
  if (flag == 0) return Found::none;
  auto ones_index = SelectIndex::read(in_, len, ones);
  if (!ones_index) return Found::malformed;
  auto zeros_index = SelectIndex::read(in_, len, len >= ones ? len - ones : 0);
  if (!zeros_index) return Found::malformed;
  out = std::make_unique<SelectIndexes>(SelectIndexes{std::move(*ones_index), std::move(*zeros_index)});
  return Found::indexes;
}

void StoredIndexes::rewind() noexcept {
  if (known_) in_.seek(mark_);
}

error::Result<BitVector> BitVector::from_parts(Words storage, std::vector<std::uint32_t> select1_samples,
                                               std::vector<std::uint32_t> select0_samples, std::uint64_t len) {
  const std::uint64_t s = storage.size();
  if (auto wrong = shape_error(s, len)) return std::move(*wrong);
  PartsCheck check(select1_samples, select0_samples, len, s / kRunWords - 1, storage[s - kRunWords]);
  if (!check.runs(storage.data(), s / kRunWords)) return check.error();
  if (auto wrong = check.finish()) return std::move(*wrong);
  const std::uint64_t ones = check.ones();
  auto index = std::move(check).index(storage.data());
  return BitVector(std::move(storage), std::move(select1_samples), std::move(select0_samples), len, ones,
                   std::move(index));
}

}  // namespace quarn::bitvec
