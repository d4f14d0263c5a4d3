// EliasFanoLists directories: the sampled select, including blocks of 64 set
// bits spread over a long run of unset bits (stored positions), get_pair, and
// the directory reader's refusals. The lists themselves are tested from Python.
#include "core/sequences/elias_fano_lists.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using quarn::elias_fano_lists::Directory;
using u64s = std::vector<std::uint64_t>;

Directory round_trip(const Directory& d) {
  quarn::bytes::Writer out;
  d.write(out);
  const auto bytes = std::move(out).finish();
  EXPECT_EQ(bytes.size(), d.encoded_size());
  quarn::bytes::Reader in(bytes);
  auto again = Directory::read(in, "test");
  EXPECT_TRUE(again.ok() && in.at_end());
  return std::move(again).value();
}

void expect_values(const Directory& d, const u64s& values) {
  ASSERT_EQ(d.len(), values.size());
  for (std::uint64_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(d.get(i), values[i]) << i;
    if (i + 1 < values.size()) {
      const auto [a, b] = d.get_pair(i);
      ASSERT_EQ(a, values[i]);
      ASSERT_EQ(b, values[i + 1]);
    }
  }
}

TEST(Directory, SmallShapes) {
  for (const u64s& values : {u64s{0}, u64s{0, 0, 0}, u64s{0, 1, 1}, u64s{5}, u64s{0, 3, 3, 1ull << 40},
                             u64s{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}}) {
    const Directory d(values);
    expect_values(d, values);
    expect_values(round_trip(d), values);
  }
}

// Thousands of small steps with one huge jump: about a hundred blocks of 64
// set bits are spread over far more than 2048 bits and keep their positions.
TEST(Directory, LongRunsOfUnsetBits) {
  std::mt19937_64 rng(3);
  u64s values;
  std::uint64_t x = 0;
  for (int k = 0; k < 20000; ++k) {
    x += (k == 10000) ? (std::uint64_t{1} << 36) : rng() % 40;
    values.push_back(x);
  }
  // A second shape: the jumps recur, so several consecutive blocks are spread.
  u64s bursty;
  x = 0;
  for (int k = 0; k < 20000; ++k) {
    x += (k % 3000 == 0) ? (std::uint64_t{1} << 30) : rng() % 3;
    bursty.push_back(x);
  }
  for (const u64s* v : {&values, &bursty}) {
    const Directory d(*v);
    expect_values(d, *v);
    expect_values(round_trip(d), *v);
  }
}

TEST(Directory, ReaderRefusesInconsistentEncodings) {
  const Directory d(u64s{1, 4, 9, 9, 20});
  quarn::bytes::Writer out;
  d.write(out);
  const auto good = std::move(out).finish();
  const auto refused = [](std::vector<std::uint8_t> bytes) {
    quarn::bytes::Reader in(bytes);
    auto r = Directory::read(in, "test");
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(refused(good), "");
  auto bytes = good;
  bytes[0] = 6;  // count 6 for five set bits
  EXPECT_EQ(refused(bytes), "invalid encoding: EliasFanoLists test directory upper bits do not hold exactly its 6 values");
  bytes = good;
  bytes[8] = 64;  // l = 64
  EXPECT_EQ(refused(bytes), "invalid encoding: EliasFanoLists test directory l=64 exceeds maximum (63)");
  bytes.assign(good.begin(), good.begin() + 19);
  EXPECT_EQ(refused(bytes), "invalid encoding: unexpected end of input");
}

}  // namespace
