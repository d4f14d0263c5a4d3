// Reading a bitmap's set bits out in order: every form this CPU runs
// (portable, AVX2, AVX-512) against a bit-by-bit oracle, at densities from
// empty words to full ones, with values that wrap past 2^32 - 1, and with
// nothing written beyond the 16 values of room past the last.
#include "core/sequences/set_ops.hpp"

#include "core/base/broadword.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace {

namespace so = quarn::set_ops;
using Form = std::size_t (*)(std::span<const std::uint64_t>, std::uint32_t, std::uint32_t*) noexcept;

TEST(SetValues, EveryFormGivesTheSetBitsInOrder) {
  const bool avx2 = quarn::broadword::has_avx2(), avx512 = quarn::broadword::has_avx512();
  if (!avx2) std::cerr << "no AVX2 here: its form is not checked\n";
  if (!avx512) std::cerr << "no AVX-512 here: its form is not checked\n";
  const std::pair<Form, bool> forms[] = {
      {so::set_values_portable, true}, {so::set_values_avx2, avx2}, {so::set_values_avx512, avx512}};
  std::mt19937_64 rng(11);
  constexpr std::uint32_t kSentinel = 0xABCDEF01u;
  for (const int density : {0, 1, 8, 13, 32, 63, 64}) {  // set bits per 64
    for (const std::uint32_t lo : {0u, 5u, 0xFFFFFF00u}) {
      std::vector<std::uint64_t> words(37);
      for (std::uint64_t i = 0; i < 64 * words.size(); ++i)
        if (static_cast<int>(rng() % 64) < density) words[i / 64] |= std::uint64_t{1} << (i % 64);
      words[3] = 0;
      words[4] = ~std::uint64_t{0};
      words[5] = std::uint64_t{1} << 63;
      std::vector<std::uint32_t> want;
      for (std::uint64_t i = 0; i < 64 * words.size(); ++i)
        if (words[i / 64] >> (i % 64) & 1) want.push_back(static_cast<std::uint32_t>(lo + i));
      for (const auto& [form, runs] : forms) {
        if (!runs) continue;
        std::vector<std::uint32_t> got(want.size() + 16 + 8, kSentinel);
        ASSERT_EQ(form(words, lo, got.data()), want.size());
        EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(want.size())),
                  want);
        for (std::size_t k = want.size() + 16; k < got.size(); ++k) EXPECT_EQ(got[k], kSentinel);
      }
    }
  }
}

}  // namespace
