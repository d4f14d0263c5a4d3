// Decoding kernels of Elias-Fano codes, shared by the sequences that store
// them: the high parts from the set bits of an upper bit vector, and the low
// parts from a packed stream. Each has an AVX-512 form (chosen at run time:
// VBMI, BW and BMI2 present), a BMI2 one and a portable one, with identical
// results.
#pragma once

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
