#include "core/sequences/ef_decode.hpp"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "core/base/broadword.hpp"

namespace quarn::ef_decode {
namespace {

// The masked forms of the shifts and the permutation with every lane kept:
// GCC 12 warns that the unmasked ones read an undefined vector.
constexpr __mmask16 kAll = 0xFFFF;

// A word's set bits are taken whole (cut with one Select where count ends),
// so the per-bit loop tests no bound.
template <std::uint64_t (*Select)(std::uint64_t, std::uint64_t) noexcept, class Out>
[[gnu::always_inline]] inline std::uint64_t high_parts_by_word(const bitvec::BitVector& upper, std::uint64_t from,
                                                               std::uint64_t origin, std::uint64_t count,
                                                               Out* out) noexcept {
  std::uint64_t w = from / 64, k = 0;
  std::uint64_t x = upper.data_word(w) & (~std::uint64_t{0} << (from % 64));
  for (;;) {
    const std::uint64_t room = count - k;
    std::uint64_t take = x;
    if (static_cast<std::uint64_t>(std::popcount(x)) >= room) take &= (std::uint64_t{2} << Select(x, room - 1)) - 1;
    const std::uint64_t taken = take, base = 64 * w - origin - k;
    std::uint64_t j = 0;
    for (; take != 0; take &= take - 1, ++j)
      out[k + j] = static_cast<Out>(base + static_cast<std::uint64_t>(std::countr_zero(take)) - j);
    k += j;
    if (k == count) return 64 * w + 64 - static_cast<std::uint64_t>(std::countl_zero(taken));
    if (++w >= upper.num_data_words()) return 64 * w;
    x = upper.data_word(w);
  }
}

// Value by value, each part from one load.
template <class Out>
[[gnu::always_inline]] inline void add_low_parts_by_value(std::span<const std::uint64_t> lower, std::uint64_t first,
                                                          std::uint32_t l, std::uint64_t count, Out* out) noexcept {
  // A part of l <= kLoadBits bits from stream bit s lies in the 8 bytes from
  // byte s / 8 (7 + 57 = 64): one unaligned load while those bytes are inside
  // lower, with the stream bit advanced by l and no bound tested per value.
  // Wider parts (64-bit values only) are read from the two words they span.
  constexpr bool kWide = sizeof(Out) == 8;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(lower.data());
  const std::uint64_t mask = (std::uint64_t{1} << l) - 1;
  const std::uint64_t loadable = lower.empty() ? 0 : 64 * lower.size() - 56;  // stream bits s with s / 8 + 8 <= bytes
  std::uint64_t s = first, k = 0;
  const std::uint64_t fast =
      s >= loadable || (kWide && l > kLoadBits) ? 0 : std::min(count, (loadable - s + l - 1) / l);
  for (; k < fast; ++k, s += l) {
    std::uint64_t word;
    std::memcpy(&word, bytes + s / 8, sizeof word);  // little-endian host
    out[k] = static_cast<Out>(std::uint64_t{out[k]} << l | (word >> (s % 8) & mask));
  }
  for (; k < count; ++k, s += l)
    out[k] = static_cast<Out>(std::uint64_t{out[k]} << l | low_part<kWide>(lower, s, l));
}

// One pass over upper's data words, read straight from its storage runs
// (eight after each run's two head words).
[[gnu::always_inline]] inline bool buckets_ordered_by_word(const bitvec::BitVector& upper,
                                                           std::span<const std::uint64_t> lower,
                                                           std::uint32_t l) noexcept {
  const std::uint64_t* const runs = upper.storage().data();
  const auto word = [runs](std::uint64_t k) { return runs[k + 2 * (k / bitvec::kBlockWords) + 2]; };
  return low_parts_ordered(word, 0, upper.num_data_words(), lower, 0, l);
}

bool buckets_ordered_portable(const bitvec::BitVector& upper, std::span<const std::uint64_t> lower,
                              std::uint32_t l) noexcept {
  return buckets_ordered_by_word(upper, lower, l);
}

__attribute__((target("bmi,bmi2,popcnt"))) bool buckets_ordered_bmi2(const bitvec::BitVector& upper,
                                                                   std::span<const std::uint64_t> lower,
                                                                   std::uint32_t l) noexcept {
  return buckets_ordered_by_word(upper, lower, l);
}

// The first min(n, 16) of 16 lanes.
__attribute__((target("bmi2"))) inline __mmask16 lanes_below(std::uint64_t n) noexcept {
  return static_cast<__mmask16>(n >= 16 ? 0xFFFF : _bzhi_u32(0xFFFF, static_cast<unsigned>(n)));
}

}  // namespace

// The loops above shift by amounts known only at run time, which BMI2's
// SHLX and SHRX do in one micro-op (three for a shift by CL), and select in
// a word with PDEP: compiled twice, for the baseline and for BMI2.
std::uint64_t high_parts_portable(const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin,
                                  std::uint64_t count, std::uint32_t* out) noexcept {
  return high_parts_by_word<broadword::select_in_word_broadword>(upper, from, origin, count, out);
}

__attribute__((target("bmi,bmi2"))) std::uint64_t high_parts_bmi2(const bitvec::BitVector& upper, std::uint64_t from,
                                                                  std::uint64_t origin, std::uint64_t count,
                                                                  std::uint32_t* out) noexcept {
  return high_parts_by_word<broadword::select_in_word_pdep>(upper, from, origin, count, out);
}

void add_low_parts_portable(std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l,
                            std::uint64_t count, std::uint32_t* out) noexcept {
  add_low_parts_by_value(lower, first, l, count, out);
}

namespace {

// The 64-bit forms, chosen by the same CPU test.
std::uint64_t high_parts_wide_portable(const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin,
                                       std::uint64_t count, std::uint64_t* out) noexcept {
  return high_parts_by_word<broadword::select_in_word_broadword>(upper, from, origin, count, out);
}

__attribute__((target("bmi,bmi2"))) std::uint64_t high_parts_wide_bmi2(const bitvec::BitVector& upper,
                                                                       std::uint64_t from, std::uint64_t origin,
                                                                       std::uint64_t count,
                                                                       std::uint64_t* out) noexcept {
  return high_parts_by_word<broadword::select_in_word_pdep>(upper, from, origin, count, out);
}

void add_low_parts_wide_portable(std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l,
                                 std::uint64_t count, std::uint64_t* out) noexcept {
  add_low_parts_by_value(lower, first, l, count, out);
}

__attribute__((target("bmi,bmi2"))) void add_low_parts_wide_bmi2(std::span<const std::uint64_t> lower,
                                                                 std::uint64_t first, std::uint32_t l,
                                                                 std::uint64_t count, std::uint64_t* out) noexcept {
  add_low_parts_by_value(lower, first, l, count, out);
}

}  // namespace

__attribute__((target("bmi,bmi2"))) void add_low_parts_bmi2(std::span<const std::uint64_t> lower,
                                                            std::uint64_t first, std::uint32_t l,
                                                            std::uint64_t count, std::uint32_t* out) noexcept {
  add_low_parts_by_value(lower, first, l, count, out);
}

// A word's set bits 16 at a time: the positions of a quarter's set bits are
// picked from 16 consecutive ones by one compress, and the lanes' ranks
// subtracted; each store is cut at count, so nothing past out[count) is
// written (lanes past a quarter's bits are overwritten by the next).
__attribute__((target("avx512f,avx512bw,avx512vbmi,bmi,bmi2"))) std::uint64_t high_parts_avx512(
    const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin, std::uint64_t count,
    std::uint32_t* out) noexcept {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::uint64_t w = from / 64, k = 0;
  std::uint64_t x = upper.data_word(w) & (~std::uint64_t{0} << (from % 64));
  for (;;) {
    for (unsigned q = 0; q < 4; ++q) {
      const auto bits = static_cast<std::uint32_t>(x >> (16 * q)) & 0xFFFF;
      // Mod 2^32: exact for every lane kept, as each is a high part.
      const auto first = static_cast<int>(64 * w + 16 * q - origin - k);
      const __m512i candidates = _mm512_add_epi32(lanes, _mm512_set1_epi32(first));
      const __m512i picked = _mm512_maskz_compress_epi32(static_cast<__mmask16>(bits), candidates);
      const __m512i highs = _mm512_sub_epi32(picked, lanes);
      const std::uint64_t room = count - k;
      _mm512_mask_storeu_epi32(out + k, lanes_below(room), highs);
      const auto ones = static_cast<std::uint64_t>(std::popcount(bits));
      if (ones >= room)  // the last one taken is the quarter's set bit of rank room - 1
        return 64 * w + 16 * q + _tzcnt_u32(_pdep_u32(std::uint32_t{1} << (room - 1), bits)) + 1;
      k += ones;
    }
    if (++w >= upper.num_data_words()) return 64 * w;
    x = upper.data_word(w);
  }
}

// Sixteen parts per step: the 64 bytes from the first one's byte are loaded
// (masked at the stream's end), each lane's 4 bytes picked by one byte
// permutation, then shifted and masked. A part of at most kLaneBits bits
// fits the 4 bytes from any bit of its first byte, and 16 of them the 64
// bytes. Sixteen parts take 16 l bits, a whole number of bytes: every step
// has the same permutation and shifts.
__attribute__((target("avx512f,avx512bw,avx512vbmi,bmi,bmi2"))) void add_low_parts_avx512(
    std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l, std::uint64_t count,
    std::uint32_t* out) noexcept {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i bit = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(first % 8)),
                                       _mm512_mullo_epi32(lanes, _mm512_set1_epi32(static_cast<int>(l))));
  const __m512i byte_of_lane = _mm512_maskz_srli_epi32(kAll, bit, 3);
  const __m512i pick = _mm512_add_epi32(_mm512_mullo_epi32(byte_of_lane, _mm512_set1_epi32(0x01010101)),
                                        _mm512_set1_epi32(0x03020100));
  const __m512i shifts = _mm512_and_si512(bit, _mm512_set1_epi32(7));
  const __m512i mask = _mm512_set1_epi32(static_cast<int>((std::uint32_t{1} << l) - 1));
  const __m128i width = _mm_cvtsi32_si128(static_cast<int>(l));
  const auto* const bytes = reinterpret_cast<const char*>(lower.data());
  const std::uint64_t size = 8 * lower.size();
  std::uint64_t byte = first / 8;
  for (std::uint64_t k = 0; k < count; k += 16, byte += 2 * l) {
    const std::uint64_t room = size - byte;  // > 0: a part starts in it
    const __m512i data =
        room >= 64 ? _mm512_loadu_si512(bytes + byte)
                   : _mm512_maskz_loadu_epi8(_bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(room)), bytes + byte);
    const __m512i window = _mm512_maskz_permutexvar_epi8(~std::uint64_t{0}, pick, data);
    const __m512i parts = _mm512_and_si512(_mm512_maskz_srlv_epi32(kAll, window, shifts), mask);
    const __mmask16 keep = lanes_below(count - k);
    const __m512i highs = _mm512_maskz_loadu_epi32(keep, out + k);
    _mm512_mask_storeu_epi32(out + k, keep, _mm512_or_si512(_mm512_maskz_sll_epi32(kAll, highs, width), parts));
  }
}

std::uint64_t high_parts(const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin,
                         std::uint64_t count, std::uint32_t* out) noexcept {
  if (count == 0) return from;
  if (broadword::has_avx512_vbmi()) return high_parts_avx512(upper, from, origin, count, out);
  if (broadword::has_fast_pdep()) return high_parts_bmi2(upper, from, origin, count, out);
  return high_parts_portable(upper, from, origin, count, out);
}

void add_low_parts(std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l, std::uint64_t count,
                   std::uint32_t* out) noexcept {
  if (l <= kLaneBits && broadword::has_avx512_vbmi()) return add_low_parts_avx512(lower, first, l, count, out);
  if (broadword::has_bmi2()) return add_low_parts_bmi2(lower, first, l, count, out);
  add_low_parts_portable(lower, first, l, count, out);
}

std::uint64_t high_parts(const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin,
                         std::uint64_t count, std::uint64_t* out) noexcept {
  if (count == 0) return from;
  // Its select in a word is one PDEP: only where PDEP is fast.
  if (broadword::has_fast_pdep()) return high_parts_wide_bmi2(upper, from, origin, count, out);
  return high_parts_wide_portable(upper, from, origin, count, out);
}

void add_low_parts(std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l, std::uint64_t count,
                   std::uint64_t* out) noexcept {
  if (broadword::has_bmi2()) return add_low_parts_wide_bmi2(lower, first, l, count, out);
  add_low_parts_wide_portable(lower, first, l, count, out);
}

bool buckets_ordered(const bitvec::BitVector& upper, std::span<const std::uint64_t> lower, std::uint32_t l) noexcept {
  if (broadword::has_bmi2()) return buckets_ordered_bmi2(upper, lower, l);
  return buckets_ordered_portable(upper, lower, l);
}

}  // namespace quarn::ef_decode
