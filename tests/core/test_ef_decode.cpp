// The decoding kernels: every form this CPU runs (portable, BMI2, AVX-512)
// against a bit-by-bit oracle, at every low width, every bit offset in a
// byte, counts around the 16 lanes of a step and runs ending at the stream's
// last bit.
#include "core/sequences/ef_decode.hpp"

#include "core/base/broadword.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace {

namespace ef = quarn::ef_decode;
using quarn::bitvec::BitVector;

// Bit 0 is the least significant bit of word 0. The shift binds tighter than the mask, and i must
// be below 64 * words.size(), as nothing here checks it.
bool bit(const std::vector<std::uint64_t>& words, std::uint64_t i) { return words[i / 64] >> (i % 64) & 1; }

// The static is initialised on the first call only, so the notice is printed once although the
// tests ask again in every round.
bool has_avx512() {
  static const bool yes = [] {
    if (!quarn::broadword::has_avx512_vbmi()) std::cerr << "no AVX-512 VBMI here: its kernels are not checked\n";
    return quarn::broadword::has_avx512_vbmi();
  }();
  return yes;
}

bool has_bmi2() {
  static const bool yes = [] {
    if (!quarn::broadword::has_bmi2()) std::cerr << "no BMI2 here: its kernels are not checked\n";
    return quarn::broadword::has_bmi2();
  }();
  return yes;
}

TEST(EfDecode, HighPartsMatchTheSetBitsAndReturnWhereTheNextStart) {
  std::mt19937_64 rng(7);
  for (const int density : {1, 8, 32, 56, 64}) {  // set bits per 64
    // 2577 bits take 41 words, and the last word uses only 17 of its bits, so runs also end inside
    // a partial word.
    const std::uint64_t len = 64 * 40 + 17;
    std::vector<std::uint64_t> words((len + 63) / 64);
    // Density 64 sets every bit and density 1 about one in 64.
    for (std::uint64_t i = 0; i < len; ++i)
      if (static_cast<int>(rng() % 64) < density) words[i / 64] |= std::uint64_t{1} << (i % 64);
    words[7] = 0;  // a word with no set bit inside the run
    const BitVector upper(words, len);
    std::vector<std::uint64_t> ones;
    for (std::uint64_t i = 0; i < len; ++i)
      if (bit(words, i)) ones.push_back(i);
    for (int round = 0; round < 300; ++round) {
      const std::uint64_t r = rng() % ones.size();
      // Start anywhere after the previous set bit, so that ones[r] is still the first one found.
      // With set bits at 10 and 14 and r at the second, from lies in 11..14; for r == 0 it can go
      // back to bit 0.
      const std::uint64_t from = ones[r] - rng() % (r == 0 ? ones[0] + 1 : ones[r] - ones[r - 1]);  // at or before it
      const std::uint64_t counts[] = {1, 15, 16, 17, 33, rng() % 70 + 1, ones.size() - r};
      // The cap keeps the run inside the set bits that exist. It stays at least 1, because r is
      // below ones.size().
      const std::uint64_t count = std::min<std::uint64_t>(counts[round % 7], ones.size() - r);
      // An origin no later than from keeps the subtraction below from wrapping.
      const std::uint64_t origin = rng() % (from + 1);
      std::vector<std::uint32_t> want(count + 20, 0xABCDEF01u);
      // A high part is the number of clear bits between origin and the set bit: set bits 5, 6 and
      // 9 with origin 2 give 3, 3 and 5.
      for (std::uint64_t k = 0; k < count; ++k) want[k] = static_cast<std::uint32_t>(ones[r + k] - origin - k);
      const std::uint64_t next = ones[r + count - 1] + 1;
      using Form = std::uint64_t (*)(const BitVector&, std::uint64_t, std::uint64_t, std::uint64_t,
                                     std::uint32_t*) noexcept;
      const std::pair<Form, bool> forms[] = {{ef::high_parts_portable, true},
                                             {ef::high_parts_bmi2, has_bmi2()},
                                             {ef::high_parts_avx512, has_avx512()}};
      for (const auto& [form, here] : forms) {
        if (!here) continue;
        std::vector<std::uint32_t> got(count + 20, 0xABCDEF01u);  // nothing past count is written
        ASSERT_EQ(form(upper, from, origin, count, got.data()), next);
        ASSERT_EQ(got, want) << density << " " << from << " " << count;
      }
    }
  }
}

TEST(EfDecode, LowPartsAtEveryWidthAndOffset) {
  std::mt19937_64 rng(8);
  for (std::uint32_t l = 1; l <= 32; ++l) {
    std::vector<std::uint64_t> lower(1 + rng() % 20);
    for (std::uint64_t& w : lower) w = rng();
    const std::uint64_t bits = 64 * lower.size();
    for (int round = 0; round < 120 && bits >= l; ++round) {
      // Runs from any bit, many ending at the stream's last whole part.
      std::uint64_t first = rng() % (bits - l + 1);
      // first is at most bits - l, so at least one whole part fits and the modulus is never zero.
      std::uint64_t count = 1 + rng() % ((bits - first) / l);
      if (round % 3 == 0) count = (bits - first) / l;
      // Whole steps of 16 with no remainder, for example 37 becomes 32.
      if (round % 5 == 0 && count > 16) count = 16 * (count / 16);
      std::vector<std::uint32_t> highs(count + 20);
      // Shifting a 32-bit value by 32 is undefined, so width 32 takes zero high parts.
      for (std::uint32_t& h : highs) h = l == 32 ? 0 : static_cast<std::uint32_t>(rng()) >> l;  // high << l fits
      // The copy includes the 20 entries past count, so a write beyond the run shows up as a
      // mismatch.
      std::vector<std::uint32_t> want = highs;
      for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t part = 0;
        for (std::uint32_t b = 0; b < l; ++b) part |= std::uint64_t{bit(lower, first + k * l + b)} << b;
        // Widened before the shift because l can be 32.
        want[k] = static_cast<std::uint32_t>(std::uint64_t{highs[k]} << l | part);
      }
      using Form = void (*)(std::span<const std::uint64_t>, std::uint64_t, std::uint32_t, std::uint64_t,
                            std::uint32_t*) noexcept;
      const std::pair<Form, bool> forms[] = {{ef::add_low_parts_portable, true},
                                             {ef::add_low_parts_bmi2, has_bmi2()},
                                             {ef::add_low_parts_avx512, has_avx512() && l <= ef::kLaneBits}};
      for (const auto& [form, here] : forms) {
        if (!here) continue;
        // The kernels update the array in place, so each form needs a fresh copy of the high
        // parts.
        std::vector<std::uint32_t> got = highs;
        form(lower, first, l, count, got.data());
        ASSERT_EQ(got, want) << l << " " << first << " " << count;
      }
    }
  }
}

// 64-bit values: low parts of every width up to 63 (those past 57 bits
// span two words from most offsets), high parts past 2^32.
TEST(EfDecode, WideValuesAtEveryWidthAndOffset) {
  std::mt19937_64 rng(9);
  for (std::uint32_t l = 1; l <= 63; ++l) {
    // Two words at least, so a 63-bit part can straddle a word boundary.
    std::vector<std::uint64_t> lower(2 + rng() % 12);
    for (std::uint64_t& w : lower) w = rng();
    const std::uint64_t bits = 64 * lower.size();
    for (int round = 0; round < 60; ++round) {
      const std::uint64_t first = rng() % (bits - l + 1);
      const std::uint64_t count = round % 3 == 0 ? (bits - first) / l : 1 + rng() % ((bits - first) / l);
      std::vector<std::uint64_t> highs(count + 5), want;
      for (std::uint64_t& h : highs) h = rng() >> l;  // high << l fits
      want = highs;
      for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t part = 0;
        // Without the cast the bool would be promoted to int, too narrow for shifts up to 62.
        for (std::uint32_t b = 0; b < l; ++b) part |= std::uint64_t{bit(lower, first + k * l + b)} << b;
        want[k] = highs[k] << l | part;
        ASSERT_EQ(ef::low_part<true>(lower, first + k * l, l), part) << l << " " << first + k * l;
      }
      // highs is overwritten here, so want had to be built from it first.
      ef::add_low_parts(lower, first, l, count, highs.data());
      ASSERT_EQ(highs, want) << l << " " << first << " " << count;
    }
  }
  // Set bits far apart: high parts need all 64 bits of the origin arithmetic.
  const std::uint64_t len = 64 * 8;
  std::vector<std::uint64_t> words(len / 64);
  words[1] = 1;
  // This sets bit 447; the other set bit is 64.
  words[6] = std::uint64_t{1} << 63;
  const BitVector upper(words, len);
  std::uint64_t got[2] = {};
  const std::uint64_t origin = 50;
  // The return value is one past bit 447, which is 448.
  ASSERT_EQ(ef::high_parts(upper, 0, origin, 2, got), 7 * 64);
  EXPECT_EQ(got[0], 64 - origin);
  // 447 - 50 - 1 = 396: the last 1 discounts the set bit at 64, which is not a clear bit.
  EXPECT_EQ(got[1], 6 * 64 + 63 - origin - 1);
}

}  // namespace
