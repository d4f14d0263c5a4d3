// Decoding kernels of Elias-Fano codes, shared by the sequences that store
// them: the high parts from the set bits of an upper bit vector, and the low
// parts from a packed stream. Each has an AVX-512 form (chosen at run time:
// VBMI, BW and BMI2 present), a BMI2 one and a portable one, with identical
// results.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/bits/bitvec.hpp"

namespace quarn::ef_decode {

// out[k] = p_k - origin - k (mod 2^32) for k < count, where p_k is the
// position of the set bit of rank k (from 0) at or after bit from. For the
// values from rank r of a code whose upper bits start at bit b, with from
// the position of value r's bit, origin = b + r gives their high parts.
// Returns p_{count - 1} + 1, where the next values' bits start (from when
// count is 0). Requires count set bits at or after from in upper's data words.
std::uint64_t high_parts(const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin,
                         std::uint64_t count, std::uint32_t* out) noexcept;
// The same mod 2^64, for 64-bit values (word by word, BMI2 or portable).
std::uint64_t high_parts(const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin,
                         std::uint64_t count, std::uint64_t* out) noexcept;

// The largest l whose part always lies in the 8 bytes from its first byte.
inline constexpr std::uint32_t kLoadBits = 57;

// The l-bit low part (l <= 32, or l <= 63 with Wide) at stream bit s of
// lower, which must hold it: one unaligned load while the 8 bytes from byte
// s / 8 lie inside lower and hold the part (l <= kLoadBits), else the two
// words it spans.
template <bool Wide = false>
inline std::uint64_t low_part(std::span<const std::uint64_t> lower, std::uint64_t s, std::uint32_t l) noexcept {
  if (l == 0) return 0;
  const std::uint64_t mask = (std::uint64_t{1} << l) - 1;
  if ((!Wide || l <= kLoadBits) && s / 8 + 8 <= 8 * lower.size()) {
    std::uint64_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(lower.data()) + s / 8, sizeof word);  // little-endian
    return word >> (s % 8) & mask;
  }
  const std::uint64_t w = s / 64, o = s % 64;
  std::uint64_t part = lower[w] >> o;
  if (o + l > 64) part |= lower[w + 1] << (64 - o);
  return part & mask;
}

// out[k] = out[k] << l | (the l bits of lower's stream from bit first + k l),
// for k < count. Requires 1 <= l <= 32 and those bits inside lower.
void add_low_parts(std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l, std::uint64_t count,
                   std::uint32_t* out) noexcept;
// The same for 64-bit values, 1 <= l <= 63 (word by word, BMI2 or portable).
void add_low_parts(std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l, std::uint64_t count,
                   std::uint64_t* out) noexcept;

// True when no bucket's low parts descend, for the code whose upper words are
// word(w) for w in [first, end) and whose l-bit low parts start at bit
// lower_start of lower: the pairs of adjacent set bits of each word (the last
// with the next word's first bit) are the values that share a high part with
// the next one; each pair's rank is a masked popcount, and both low parts come
// from one load where they fit 8 bytes (2 l + 7 <= 64). Values alone in their
// bucket cost nothing beyond the word's popcount, and no comparison stops the
// loop (descents are collected). Requires l <= 63 and both low parts of every
// pair inside lower.
template <class Word>
[[gnu::always_inline]] inline bool low_parts_ordered(const Word& word, std::uint64_t first, std::uint64_t end,
                                                     std::span<const std::uint64_t> lower, std::uint64_t lower_start,
                                                     std::uint32_t l) noexcept {
  if (l == 0 || end <= first) return true;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(lower.data());
  const std::uint64_t mask = (std::uint64_t{1} << l) - 1;
  const std::uint64_t loadable = lower.empty() ? 0 : 64 * lower.size() - 56;  // bit s / 8 + 8 <= bytes
  const bool one_load = 2 * l + 7 <= 64;
  std::uint64_t descents = 0, rank = 0, x = word(first);
  for (std::uint64_t w = first; w < end; ++w) {
    const std::uint64_t next = w + 1 < end ? word(w + 1) : 0;
    for (std::uint64_t pairs = x & (x >> 1 | next << 63); pairs != 0; pairs &= pairs - 1) {
      const auto p = static_cast<unsigned>(std::countr_zero(pairs));
      const std::uint64_t i = rank + static_cast<std::uint64_t>(std::popcount(x & ((std::uint64_t{1} << p) - 1)));
      const std::uint64_t at = lower_start + i * l;
      std::uint64_t a, b;
      if (one_load && at < loadable) {
        std::uint64_t both;
        std::memcpy(&both, bytes + at / 8, sizeof both);  // little-endian host
        both >>= at % 8;
        a = both & mask;
        b = both >> l & mask;
      } else {
        a = low_part<true>(lower, at, l);
        b = low_part<true>(lower, at + l, l);
      }
      descents |= b < a;
    }
    rank += static_cast<std::uint64_t>(std::popcount(x));
    x = next;
  }
  return descents == 0;
}

// True when the low parts of every bucket are in order: wherever the set bits
// of values i and i + 1 are adjacent in upper (the same high part), the l-bit
// low part of value i + 1 is at least value i's. With the high parts, which
// never decrease, that makes the values non-decreasing, without decoding them.
// Requires l <= 63 and, for every set bit of upper's data words but the last,
// its value's low part and the next one's inside lower (n set bits, n l bits).
bool buckets_ordered(const bitvec::BitVector& upper, std::span<const std::uint64_t> lower, std::uint32_t l) noexcept;

// The forms behind them, exposed for the tests that compare them: all give
// identical results. The BMI2 ones require broadword::has_bmi2(), the
// AVX-512 ones broadword::has_avx512_vbmi(), and add_low_parts_avx512 also
// l <= kLaneBits.
inline constexpr std::uint32_t kLaneBits = 25;
std::uint64_t high_parts_portable(const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin,
                                  std::uint64_t count, std::uint32_t* out) noexcept;
std::uint64_t high_parts_bmi2(const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin,
                              std::uint64_t count, std::uint32_t* out) noexcept;
std::uint64_t high_parts_avx512(const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin,
                                std::uint64_t count, std::uint32_t* out) noexcept;
void add_low_parts_portable(std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l,
                            std::uint64_t count, std::uint32_t* out) noexcept;
void add_low_parts_bmi2(std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l,
                        std::uint64_t count, std::uint32_t* out) noexcept;
void add_low_parts_avx512(std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l,
                          std::uint64_t count, std::uint32_t* out) noexcept;

}  // namespace quarn::ef_decode
