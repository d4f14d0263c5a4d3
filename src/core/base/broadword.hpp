// Word-level primitives: population count, select inside a word, and the
// conversions between bits and one-byte booleans.
//
// The baseline target (x86-64-v2) has POPCNT but not BMI2, so the PDEP-based
// variants are compiled for BMI2 alone and reached only through has_bmi2();
// the portable variants are broadword code after Vigna, "Broadword
// implementation of rank/select queries" (WEA 2008). Both variants of each
// operation give identical results for every input.
#pragma once

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quarn::broadword {

inline constexpr std::uint64_t kOnesStep8 = 0x0101010101010101;
inline constexpr std::uint64_t kMsbsStep8 = 0x80 * kOnesStep8;

inline int popcount(std::uint64_t x) noexcept { return std::popcount(x); }

// True when the CPU executes BMI2 (PDEP, PEXT) and BMI1 (TZCNT). Decided once.
inline bool has_bmi2() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") != 0;
  }();
  return yes;
}

// True where PDEP and PEXT are fast (about 3 cycles): BMI2 on any CPU but
// AMD's family 17h (Zen 1 and Zen 2), which runs them in microcode at
// hundreds of cycles each. For kernels made of little else.
inline bool has_fast_pdep() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return has_bmi2() && !__builtin_cpu_is("znver1") && !__builtin_cpu_is("znver2");
  }();
  return yes;
}

// True when the CPU executes AVX-512 Foundation (compress, masked loads and
// stores). Decided once.
inline bool has_avx512() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
}

// True when the CPU executes AVX2 (256-bit integer vectors, variable
// permutes). Decided once.
inline bool has_avx2() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// True when it also executes AVX-512 BW and VBMI (byte masks, byte
// permutation) and BMI2. Decided once.
inline bool has_avx512_vbmi() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return has_avx512() && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") && has_bmi2();
  }();
  return yes;
}

// Names of the kernels this CPU runs, for reports: select inside a word
// (rank/select and Elias-Fano access), and the sequence decoders.
inline const char* select_kernel_name() noexcept { return has_fast_pdep() ? "BMI2" : "portable"; }
inline const char* decode_kernel_name() noexcept {
  return has_avx512_vbmi() ? "AVX-512" : has_bmi2() ? "BMI2" : "portable";
}

// kSelectInByte[b | r << 8] is the position of the set bit of rank r (from 0)
// in the byte b, or 8 when b has at most r set bits.
inline constexpr std::array<std::uint8_t, 2048> kSelectInByte = [] {
  std::array<std::uint8_t, 2048> table{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned r = 0; r < 8; ++r) {
      unsigned pos = 8, seen = 0;
      for (unsigned t = 0; t < 8 && pos == 8; ++t)
        if ((b >> t & 1) && seen++ == r) pos = t;
      table[b | r << 8] = static_cast<std::uint8_t>(pos);
    }
  return table;
}();

// Position of the set bit of rank k (from 0) in x, or 64 when x has at most k
// set bits. Requires k < 64. Both variants agree on every (x, k).
inline std::uint64_t select_in_word_broadword(std::uint64_t x, std::uint64_t k) noexcept {
  // Byte-wise popcount, then prefix sums: byte i of sums = ones in bytes 0..i (<= 64).
  std::uint64_t sums = x - ((x >> 1) & 0x5555555555555555);
  sums = (sums & 0x3333333333333333) + ((sums >> 2) & 0x3333333333333333);
  sums = ((sums + (sums >> 4)) & 0x0F0F0F0F0F0F0F0F) * kOnesStep8;
  // Byte i's top bit is set iff sums_i <= k; (k | 0x80) - sums_i never borrows
  // out of its byte because k < 64 and sums_i <= 64.
  const std::uint64_t below = ((k * kOnesStep8 | kMsbsStep8) - sums) & kMsbsStep8;
  const std::uint64_t place = static_cast<std::uint64_t>(popcount(below)) * 8;  // first byte with sums > k
  if (place == 64) return 64;
  // Ones before the chosen byte; the remainder is below that byte's popcount (< 8).
  const std::uint64_t rank_in_byte = k - ((sums << 8) >> place & 0xFF);
  return place + kSelectInByte[(x >> place & 0xFF) | rank_in_byte << 8];
}

__attribute__((target("bmi,bmi2"))) inline std::uint64_t select_in_word_pdep(std::uint64_t x,
                                                                             std::uint64_t k) noexcept {
  return _tzcnt_u64(_pdep_u64(std::uint64_t{1} << k, x));  // TZCNT(0) = 64
}

// Byte i of the result is bit i of b (0 or 1), for the low 8 bits of b.
inline std::uint64_t spread_byte_broadword(std::uint64_t b) noexcept {
  // Copy b into every byte, keep bit i in byte i, then turn nonzero bytes into 1
  // (x + 0x7F stays inside the byte for x <= 0x80).
  const std::uint64_t picked = ((b & 0xFF) * kOnesStep8) & 0x8040201008040201;
  return ((picked + 0x7F * kOnesStep8) & kMsbsStep8) >> 7;
}

__attribute__((target("bmi,bmi2"))) inline std::uint64_t spread_byte_pdep(std::uint64_t b) noexcept {
  return _pdep_u64(b, kOnesStep8);
}

// Bit i of the result is set iff byte i of the 8 bytes at p is nonzero.
inline std::uint64_t pack_bools8(const std::uint8_t* p) noexcept {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  // Top bit of each byte: the byte is nonzero (the low seven bits carry into it
  // without leaving the byte).
  const std::uint64_t nonzero = ((((x & ~kMsbsStep8) + ~kMsbsStep8) | x) & kMsbsStep8) >> 7;
  // Byte i (0 or 1) times 2^(7(7-i)+7) lands on bit 56 + i; no other product
  // reaches bits 56..63.
  return (nonzero * 0x0102040810204080) >> 56;
}

// Bit i of the result is set iff byte i of the 64 bytes at p is nonzero.
inline std::uint64_t pack_bools64_broadword(const std::uint8_t* p) noexcept {
  std::uint64_t bits = 0;
  for (unsigned q = 0; q < 8; ++q) bits |= pack_bools8(p + 8 * q) << (8 * q);
  return bits;
}

inline std::uint64_t pack_bools64(const std::uint8_t* p) noexcept {
#if defined(__SSE2__)
  std::uint64_t bits = 0;
  for (unsigned q = 0; q < 4; ++q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
    const auto zero = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    bits |= std::uint64_t{~zero & 0xFFFF} << (16 * q);
  }
  return bits;
#else
  return pack_bools64_broadword(p);
#endif
}

}  // namespace quarn::broadword
