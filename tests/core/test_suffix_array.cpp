// SA-IS against sorting the suffixes, on many small random texts of small and
// large alphabets, runs and periodic texts, with both position widths.
#include "core/text/suffix_array.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Sorts start positions by comparing whole suffixes. A suffix that is a prefix of another sorts
// first, so the text {0, 0} gives {1, 0}. Slow, but independent of the algorithm under test.
template <class Char>
std::vector<std::uint64_t> naive(const std::vector<Char>& t) {
  std::vector<std::uint64_t> sa(t.size());
  std::iota(sa.begin(), sa.end(), 0);
  std::sort(sa.begin(), sa.end(), [&](std::uint64_t a, std::uint64_t b) {
    return std::lexicographical_compare(t.begin() + a, t.end(), t.begin() + b, t.end());
  });
  return sa;
}

// The optional argument is the alphabet size: byte texts pass none and token texts pass one. Index
// must be named by the caller because it cannot be deduced.
template <class Index, class Char, class... Sigma>
void expect_sorted(const std::vector<Char>& t, Sigma... sigma) {
  std::vector<Index> sa(t.size());
  quarn::suffix_array::build(std::span<const Char>(t), sigma..., std::span<Index>(sa));
  const auto want = naive(t);
  ASSERT_TRUE(std::equal(sa.begin(), sa.end(), want.begin(), want.end())) << "n = " << t.size();
}

// Random texts over alphabets of 1 to 300 symbols, runs and periods.
template <class Char>
std::vector<std::vector<Char>> texts(std::uint32_t sigma_max, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<Char>> all;
  for (int round = 0; round < 600; ++round) {
    // Length 0 is possible, and the first 400 rounds stay below 40 symbols, where boundary cases
    // are frequent.
    const std::size_t n = rng() % (round < 400 ? 40 : 700);
    const std::uint32_t sigma = 1 + rng() % std::min<std::uint32_t>(sigma_max, round % 3 == 0 ? 2 : 300);
    std::vector<Char> t(n);
    const std::size_t period = 1 + rng() % 7;
    // Every fourth round repeats its first 1 to 7 symbols, which makes suffixes share long
    // prefixes.
    for (std::size_t i = 0; i < n; ++i)
      t[i] = static_cast<Char>(round % 4 == 1 && i >= period ? t[i - period] : rng() % sigma);
    all.push_back(std::move(t));
  }
  // Constant texts of the smallest and then the largest symbol; in both, the shortest suffix must
  // come first.
  all.push_back(std::vector<Char>(1000, 0));
  all.push_back(std::vector<Char>(999, static_cast<Char>(sigma_max - 1)));
  return all;
}

TEST(SuffixArray, BytesMatchSortingBothWidths) {
  for (const auto& t : texts<std::uint8_t>(256, 1)) {
    expect_sorted<std::uint32_t>(t);
    expect_sorted<std::uint64_t>(t);
  }
}

TEST(SuffixArray, TokensMatchSortingBothWidths) {
  for (const auto& t : texts<std::uint32_t>(1000, 2)) {
    // One past the largest symbol present; an empty text has no maximum to dereference, so it uses
    // 1.
    const std::uint32_t sigma = t.empty() ? 1 : *std::max_element(t.begin(), t.end()) + 1;
    expect_sorted<std::uint32_t>(t, sigma);
    expect_sorted<std::uint64_t>(t, sigma);
  }
}

TEST(SuffixArray, DeepRecursion) {
  // Fibonacci words are the classic worst case for the reduced texts' depth.
  std::vector<std::uint8_t> a{0}, b{0, 1};
  // Each step appends the previous word to the current one, so lengths run 1, 2, 3, 5 and so on,
  // stopping at 6765.
  while (b.size() < 5000) {
    std::vector<std::uint8_t> c = b;
    c.insert(c.end(), a.begin(), a.end());
    a = std::move(b);
    b = std::move(c);
  }
  expect_sorted<std::uint32_t>(b);
}

}  // namespace
