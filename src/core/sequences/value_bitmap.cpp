#include "core/sequences/value_bitmap.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>

#include "core/base/broadword.hpp"

namespace quarn::value_bitmap {
namespace {

constexpr std::uint64_t low_mask(std::uint64_t n) noexcept {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// Every step-th bit from bit first.
constexpr std::uint64_t every(std::uint32_t step, std::uint32_t first) noexcept {
  std::uint64_t mask = 0;
  for (std::uint32_t b = first; b < 64; b += step) mask |= std::uint64_t{1} << b;
  return mask;
}

// ORs the 64 bits of piece into words from bit at (possibly negative: pieces
// start at a bucket's first value, which may lie below the bitmap). Only set
// bits are values inside the bitmap, so only a word that receives one is
// touched; a word outside the bitmap (values changed after they were
// checked, in a rewritten mapping) is not written.
inline void or_at(std::span<std::uint64_t> words, std::int64_t at, std::uint64_t piece) noexcept {
  const auto w = static_cast<std::uint64_t>(at >> 6);  // floor; below the bitmap wraps past its end
  const auto o = static_cast<unsigned>(at & 63);
  const std::uint64_t low = piece << o, high = o == 0 ? 0 : piece >> (64 - o);
  if (low != 0 && w < words.size()) words[w] |= low;
  if (high != 0 && w + 1 < words.size()) words[w + 1] |= high;
}

template <std::uint32_t L>
__attribute__((target("bmi,bmi2"))) void mark_with(const elias_fano::EliasFano& ef, std::uint64_t start,
                                                   std::uint64_t stop, std::int64_t shift,
                                                   std::span<std::uint64_t> words) noexcept {
  constexpr std::uint32_t kParts = 1u << L;                 // possible low parts
  constexpr std::uint32_t kPerWindow = L == 0 ? 64 : 64 / L;  // low parts one 64-bit read holds whole
  constexpr std::uint32_t kBucketsPerPiece = 64 >> L;         // buckets whose bitmap bits fill 64
  // Within a read of kPerWindow low parts, bit b of each.
  constexpr auto kPlaneMasks = [] {
    std::array<std::uint64_t, L == 0 ? 1 : L> m{};
    for (std::uint32_t b = 0; b < L; ++b) m[b] = every(L, b) & low_mask(std::uint64_t{kPerWindow} * L);
    return m;
  }();
  constexpr auto kSpread = [] {
    std::array<std::uint64_t, kParts> m{};
    for (std::uint32_t c = 0; c < kParts; ++c) m[c] = every(kParts, c);
    return m;
  }();
  const bitvec::BitVector& upper = ef.upper();
  // From the first set bit, a partitioned sequence's blocks mark all their
  // values: found in the first words, cheaper than a select1 per block. The
  // scans stop at upper's last word, which they reach only where its bits
  // changed after they were checked (a rewritten mapping).
  const std::uint64_t last_word = upper.num_data_words() - 1;
  std::uint64_t first_one = 0;
  if (start == 0) {
    while (first_one / 64 < last_word && upper.data_word(first_one / 64) == 0) first_one += 64;
    first_one += static_cast<std::uint64_t>(std::countr_zero(upper.data_word(first_one / 64)));
  } else {
    first_one = upper.select1(start).value_or(0);  // none: a rewritten mapping, as for the scan
  }
  std::uint64_t k = first_one / 64;
  // i: index of the value of the word's first set bit.
  std::uint64_t i = start - static_cast<std::uint64_t>(std::popcount(upper.data_word(k) & low_mask(first_one % 64)));
  // carry[c]: a bucket holding a value with low part c runs on into word k.
  std::array<unsigned char, kParts> carry{};
  bool carrying = false;
  for (; (i < stop || carrying) && k <= last_word; ++k) {
    const std::uint64_t u = upper.data_word(k);
    const auto ones = static_cast<std::uint64_t>(std::popcount(u));
    // Bit j: value i + j is to be marked.
    const std::uint64_t wanted = low_mask(std::min(ones, stop > i ? stop - i : 0)) & ~low_mask(start > i ? start - i : 0);
    // plane[b], bit j: bit b of value i + j's low part.
    std::array<std::uint64_t, L == 0 ? 1 : L> plane{};
    if constexpr (L > 0) {
      for (std::uint64_t j = 0; j < ones; j += kPerWindow) {
        const std::uint64_t window = ef.lower_window((i + j) * L);
        for (std::uint32_t b = 0; b < L; ++b) plane[b] |= _pext_u64(window, kPlaneMasks[b]) << j;
      }
    }
    // found[c], bit t: the bucket of the word's t-th unset bit holds a value
    // with low part c.
    std::array<std::uint64_t, kParts> found{};
    carrying = false;
    for (std::uint32_t c = 0; c < kParts; ++c) {
      std::uint64_t m = wanted;
      for (std::uint32_t b = 0; b < L; ++b) m &= (c >> b & 1) ? plane[b] : ~plane[b];
      unsigned long long sum;
      carry[c] = _addcarry_u64(carry[c], u, _pdep_u64(m, u), &sum);
      carrying |= carry[c] != 0;
      found[c] = _pext_u64(sum & ~u, ~u);
    }
    // Bucket h = 64 k - i (unset bits before the word) starts at value h << l.
    const std::int64_t bucket_bit = static_cast<std::int64_t>((64 * k - i) << L) + shift;
    for (std::uint64_t q = 0; q * kBucketsPerPiece < 64 - ones; ++q) {
      std::uint64_t piece = 0;
      for (std::uint32_t c = 0; c < kParts; ++c) piece |= _pdep_u64(found[c] >> (q * kBucketsPerPiece), kSpread[c]);
      if (piece != 0) or_at(words, bucket_bit + static_cast<std::int64_t>(64 * q), piece);
    }
    i += ones;
  }
}

}  // namespace

bool markable(const elias_fano::EliasFano& ef) noexcept {
  return ef.consistent() && ef.l() <= kMaxLowBits && broadword::has_fast_pdep();
}

void mark(const elias_fano::EliasFano& ef, std::uint64_t start, std::uint64_t stop, std::uint32_t add,
          std::uint32_t lo, std::span<std::uint64_t> words) noexcept {
  if (start >= stop) return;
  const std::int64_t shift = std::int64_t{add} - std::int64_t{lo};
  switch (ef.l()) {
    case 0: return mark_with<0>(ef, start, stop, shift, words);
    case 1: return mark_with<1>(ef, start, stop, shift, words);
    case 2: return mark_with<2>(ef, start, stop, shift, words);
    default: return mark_with<3>(ef, start, stop, shift, words);
  }
}

}  // namespace quarn::value_bitmap
