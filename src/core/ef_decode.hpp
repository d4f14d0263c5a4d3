// Decoding kernels of Elias-Fano codes, shared by the sequences that store
// them: the high parts from the set bits of an upper bit vector, and the low
// parts from a packed stream. Each has an AVX-512 form (chosen at run time:
// VBMI, BW and BMI2 present), a BMI2 one and a portable one, with identical
// results.
#pragma once

#include <cstdint>
#include <span>

#include "core/bitvec.hpp"

namespace quarn::ef_decode {

// out[k] = p_k - origin - k (mod 2^32) for k < count, where p_k is the
// position of the set bit of rank k (from 0) at or after bit from. For the
// values from rank r of a code whose upper bits start at bit b, with from
// the position of value r's bit, origin = b + r gives their high parts.
// Returns p_{count - 1} + 1, where the next values' bits start (from when
// count is 0). Requires count set bits at or after from in upper's data words.
std::uint64_t high_parts(const bitvec::BitVector& upper, std::uint64_t from, std::uint64_t origin,
                         std::uint64_t count, std::uint32_t* out) noexcept;

// out[k] = out[k] << l | (the l bits of lower's stream from bit first + k l),
// for k < count. Requires 1 <= l <= 32 and those bits inside lower.
void add_low_parts(std::span<const std::uint64_t> lower, std::uint64_t first, std::uint32_t l, std::uint64_t count,
                   std::uint32_t* out) noexcept;

// The forms behind them, exposed for the tests that compare them: all give
// identical results. The BMI2 ones require broadword::has_bmi2(), the
// AVX-512 ones has_avx512_vbmi(), and add_low_parts_avx512 also l <= kLaneBits.
bool has_avx512_vbmi() noexcept;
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
