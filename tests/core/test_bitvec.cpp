// Core facts of the bit vector that the Python layer cannot see: the exact
// storage words and samples, the in-word primitives (both variants), the exact
// byte format and reader errors, and queries on corrupt-but-accepted encodings
// (run in a child process so that a crash, or a sanitizer report, fails the
// test instead of ending the run).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/bits/bitvec.hpp"
#include "core/base/broadword.hpp"

namespace {

using quarn::bitvec::BitVector;
using quarn::bitvec::kMaxLen;
using quarn::bitvec::Words;
using Bits = std::vector<std::uint8_t>;  // one 0/1 byte per bit: the oracle
using U32s = std::vector<std::uint32_t>;
namespace bw = quarn::broadword;

constexpr std::uint64_t kNoValue = ~std::uint64_t{0};

// ---- Oracle -----------------------------------------------------------------

std::vector<std::uint64_t> pack(const Bits& bits) {
  // Rounds up to whole words: 65 bits take 2 words, 0 bits take none.
  std::vector<std::uint64_t> words((bits.size() + 63) / 64, 0);
  // Bit i lands in word i / 64 at position i % 64, lowest bit first. "101101" sets bits 0, 2, 3
  // and 5, which gives 1 + 4 + 8 + 32 = 0x2D.
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) words[i / 64] |= std::uint64_t{1} << (i % 64);
  return words;
}

// The packed words are a temporary that dies at the end of this statement, so the tests rely on
// the constructor keeping its own copy of them.
BitVector make(const Bits& bits) { return BitVector(pack(bits), bits.size()); }

// The first character is bit 0, so a string reads in index order, the reverse of how the packed
// word looks in binary. A character other than '1' becomes 0.
Bits from_string(const std::string& s) {
  Bits bits;
  for (char c : s) bits.push_back(c == '1');
  return bits;
}

// The storage words as the layout defines them, computed bit by bit.
std::vector<std::uint64_t> expected_storage(const Bits& bits) {
  // A run is 10 words: the ones before the block, the packed in-block counts, then eight data
  // words. One further run, the sentinel, follows the last block, so an empty vector still has 10
  // words.
  const std::size_t n = bits.size(), nblocks = (n + 511) / 512;
  std::vector<std::uint64_t> s(10 * (nblocks + 1), 0);
  std::uint64_t ones = 0;
  for (std::size_t b = 0; b < nblocks; ++b) {
    s[10 * b] = ones;
    std::uint64_t in_block = 0;
    // Walks the full 512 positions even when the vector ends inside the block, because the count
    // fields after the end must still be filled: six bits with four ones put 4 into all seven
    // fields.
    for (std::size_t t = 0; t < 512; ++t) {
      const std::size_t i = 512 * b + t;
      // On entering word w (1 to 7), the ones in words 0 to w - 1 go into the 9-bit field at bit 9
      // (w - 1). The largest value is 7 * 64 = 448, which fits 9 bits, and seven fields end at bit
      // 62, so bit 63 stays 0.
      if (t > 0 && t % 64 == 0) s[10 * b + 1] |= in_block << (9 * (t / 64 - 1));
      if (i < n && bits[i]) {
        s[10 * b + 2 + t / 64] |= std::uint64_t{1} << (t % 64);
        ++in_block;
      }
    }
    ones += in_block;
  }
  // The sentinel carries the total count, and its other nine words stay zero.
  s[10 * nblocks] = ones;
  return s;
}

// Samples by their definition: entry j = smallest b with count_before(b) >= 512 j.
std::pair<U32s, U32s> expected_samples(const Bits& bits) {
  const std::uint64_t nblocks = (bits.size() + 511) / 512;
  // Holds, after the prefix sum below, the number of ones in the blocks before b. Counting a bit
  // into entry i / 512 + 1 leaves entry 0 at zero.
  std::vector<std::uint64_t> ones_before(nblocks + 1, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) ones_before[i / 512 + 1] += bits[i];
  for (std::uint64_t b = 1; b <= nblocks; ++b) ones_before[b] += ones_before[b - 1];
  const std::uint64_t ones = ones_before[nblocks];
  U32s s1, s0;
  // The bound is inclusive, so there is at least the entry for j = 0. With exactly 512 ones there
  // are two entries, and the second names block 1, which is the sentinel of a one-block vector.
  for (std::uint64_t j = 0; j <= ones / 512; ++j) {
    // The scan stops at the latest at nblocks, since the total there is at least 512 j for the j
    // values that the outer loop allows.
    std::uint64_t b = 0;
    while (ones_before[b] < 512 * j) ++b;
    s1.push_back(static_cast<std::uint32_t>(b));
  }
  // Unset positions are counted over whole blocks, including the tail past the length: 600 zeros
  // count as 1024 and give the samples 0, 1, 2.
  for (std::uint64_t j = 0; j <= (512 * nblocks - ones) / 512; ++j) {
    std::uint64_t b = 0;
    while (512 * b - ones_before[b] < 512 * j) ++b;
    s0.push_back(static_cast<std::uint32_t>(b));
  }
  return {s1, s0};
}

// The four-iterator form of std::equal also compares the lengths, so a range that is merely a
// prefix of the other fails. The two types may differ, as with a span against a vector.
template <class A, class B>
bool same(const A& a, const B& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Compares the parts that the byte format carries. The select index is not compared here;
// expect_index_matches does that against the bits.
void expect_same_fields(const BitVector& a, const BitVector& b) {
  EXPECT_EQ(a.len(), b.len());
  EXPECT_TRUE(same(a.storage(), b.storage()));
  EXPECT_TRUE(same(a.select1_samples(), b.select1_samples()));
  EXPECT_TRUE(same(a.select0_samples(), b.select0_samples()));
}

// Every query against the oracle, for every argument near the data.
void check(const BitVector& v, const Bits& bits) {
  // Layout and samples are asserted before the queries, so a wrong word is reported as such and
  // not as some wrong rank later. An ASSERT leaves only this function; the caller goes on with its
  // next case.
  const std::uint64_t n = bits.size();
  ASSERT_EQ(v.len(), n);
  ASSERT_TRUE(same(v.storage(), expected_storage(bits)));
  const auto [s1, s0] = expected_samples(bits);
  ASSERT_TRUE(same(v.select1_samples(), s1));
  ASSERT_TRUE(same(v.select0_samples(), s0));
  // Drops the sentinel run and counts eight data words for each remaining one: 20 storage words
  // give 8.
  EXPECT_EQ(v.num_data_words(), (v.storage().size() / 10 - 1) * 8);

  std::vector<std::uint64_t> ones_at, zeros_at;
  std::uint64_t rank = 0;
  // Going 600 past the end leaves the last block, which reaches at most 511 positions beyond len,
  // so queries inside the unset tail and past the sentinel are both covered.
  for (std::uint64_t i = 0; i <= n + 600; ++i) {
    ASSERT_EQ(v.rank1(i), rank) << "rank1 " << i;
    // Positions past the end count as unset for rank0, so it keeps growing with i, whereas select0
    // below must not return such a position.
    ASSERT_EQ(v.rank0(i), i - rank) << "rank0 " << i;
    const bool bit = i < n && bits[i];
    ASSERT_EQ(v.get(i), bit) << "get " << i;
    if (i < n) (bit ? ones_at : zeros_at).push_back(i);
    rank += bit;
  }
  // Arguments far beyond the storage: rank1 must settle at the total and rank0 at i minus the
  // total. The largest 64-bit value would expose a bound computed by rounding i up.
  for (std::uint64_t i : {std::uint64_t{1} << 40, kNoValue}) {
    EXPECT_EQ(v.rank1(i), ones_at.size());
    EXPECT_EQ(v.rank0(i), i - ones_at.size());
    EXPECT_FALSE(v.get(i));
  }
  EXPECT_EQ(v.count_ones(), ones_at.size());
  for (std::uint64_t k = 0; k < ones_at.size(); ++k) ASSERT_EQ(v.select1(k).value_or(kNoValue), ones_at[k]) << k;
  for (std::uint64_t k = 0; k < zeros_at.size(); ++k) ASSERT_EQ(v.select0(k).value_or(kNoValue), zeros_at[k]) << k;
  // Probes the first missing item, the one after it, and one that lies a full sample step of 512
  // further on.
  for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{512}}) {
    EXPECT_FALSE(v.select1(ones_at.size() + k).has_value());
    EXPECT_FALSE(v.select0(zeros_at.size() + k).has_value());
  }
  EXPECT_FALSE(v.select1(kNoValue).has_value());
  EXPECT_FALSE(v.select0(kNoValue).has_value());

  // The 16 extra bytes hold a pattern that is neither 0 nor 1, so a write past the n output bytes
  // is detected by the last check.
  std::vector<std::uint8_t> out(n + 16, 0xAA);
  v.unpack_bools(out.data());
  EXPECT_TRUE(std::equal(bits.begin(), bits.end(), out.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), [](auto c) { return c == 0xAA; }));
}

// Random bits: density p, or bursts of ones and zeros (long sparse stretches
// make the sample ranges and the bisection long).
Bits random_bits(std::uint64_t n, double p, std::uint64_t seed, bool bursty = false) {
  // A fixed seed per call makes a failing case repeatable from its length, density and seed.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Bits bits(n);
  bool state = false;
  for (auto& bit : bits) {
    if (bursty) {
      // A burst ends with probability 0.01 and a gap with 0.0005 per bit, so bursts average about
      // 100 bits and gaps about 2000. Inside a burst p is the density.
      if (u(rng) < (state ? 0.01 : 0.0005)) state = !state;
      bit = state && u(rng) < p;
    } else {
      bit = u(rng) < p;
    }
  }
  return bits;
}

// ---- In-word primitives -------------------------------------------------------

std::uint64_t naive_select(std::uint64_t x, std::uint64_t k) {
  // Finds the set bit with k set bits below it, and gives 64 when there is none. The short circuit
  // lowers k only at set bits: for x = 0b1010 and k = 1, bit 1 brings k to 0 and bit 3 is
  // returned.
  for (std::uint64_t t = 0; t < 64; ++t)
    if ((x >> t & 1) && k-- == 0) return t;
  return 64;
}

// Checks each word with k from 0 to 63, so a k at or above the number of set bits is included,
// where both variants must return 64 as naive_select does.
TEST(Broadword, SelectInWordBothVariantsMatchNaive) {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> words = {0, ~std::uint64_t{0}, 1, std::uint64_t{1} << 63, 0x5555555555555555,
                                      0xAAAAAAAAAAAAAAAA, 0xFF00000000000000, 0x00000000000000FF, 0x8000000000000001};
  // Single-bit words at each position catch an error tied to one byte or to the top bit of a byte.
  for (int t = 0; t < 64; ++t) words.push_back(std::uint64_t{1} << t);
  for (int t = 0; t < 3000; ++t) {
    std::uint64_t x = rng();
    if (t % 3 == 1) x &= rng();  // sparser
    if (t % 3 == 2) x |= rng();  // denser
    words.push_back(x);
  }
  // The pdep variant needs the BMI2 instruction, which raises an illegal-instruction fault on a
  // processor without it, hence the runtime test before its calls.
  const bool pdep = bw::has_bmi2();
  if (!pdep) std::cerr << "no BMI2 here: only the broadword select is checked\n";
  for (std::uint64_t x : words)
    for (std::uint64_t k = 0; k < 64; ++k) {
      const std::uint64_t want = naive_select(x, k);
      ASSERT_EQ(bw::select_in_word_broadword(x, k), want) << std::hex << x << " " << std::dec << k;
      if (pdep) {
        ASSERT_EQ(bw::select_in_word_pdep(x, k), want) << std::hex << x << " " << std::dec << k;
      }
    }
}

TEST(Broadword, SpreadAndPackBothVariants) {
  for (std::uint64_t b = 0; b < 256; ++b) {
    std::uint64_t want = 0;
    // Bit t of the byte becomes the value 0 or 1 of byte t of the word: b = 5 gives 0x010001.
    for (int t = 0; t < 8; ++t) want |= (b >> t & 1) << (8 * t);
    ASSERT_EQ(bw::spread_byte_broadword(b | 0x1200), want);  // bits above the low byte are ignored
    if (bw::has_bmi2()) {
      ASSERT_EQ(bw::spread_byte_pdep(b | 0x1200), want);
    }
  }
  std::mt19937_64 rng(2);
  // Nonzero bytes whose set bits sit only at the bottom, only at the top or everywhere. A packer
  // that looks at a single bit, or lets a carry run into the next byte, gets some of these wrong.
  const std::uint8_t values[] = {0, 1, 2, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
  for (int round = 0; round < 2000; ++round) {
    std::uint8_t bytes[64];
    std::uint64_t want = 0;
    for (int t = 0; t < 64; ++t) {
      // Odd rounds draw from the edge values. Even rounds make about two bytes in three zero and
      // the rest random, so zeros and arbitrary nonzero bytes are neighbours.
      bytes[t] = round % 2 ? values[rng() % 8] : static_cast<std::uint8_t>(rng() % 3 ? 0 : rng());
      want |= std::uint64_t{bytes[t] != 0} << t;
    }
    // Reads just the first eight bytes, so it must equal the low byte of the 64-bit result.
    ASSERT_EQ(bw::pack_bools8(bytes), want & 0xFF);
    ASSERT_EQ(bw::pack_bools64_broadword(bytes), want);
    ASSERT_EQ(bw::pack_bools64(bytes), want);
  }
}

// ---- Construction, rank, select ----------------------------------------------

TEST(BitVector, Empty) {
  // Three ways to build an empty vector must agree. With a count of 0 the null pointer must not be
  // read.
  for (const BitVector& v : {BitVector(), BitVector(std::vector<std::uint64_t>{}, 0), BitVector::from_bools(nullptr, 1, 0)}) {
    EXPECT_TRUE(same(v.storage(), std::vector<std::uint64_t>(10, 0)));
    EXPECT_TRUE(same(v.select1_samples(), U32s{0}));
    EXPECT_TRUE(same(v.select0_samples(), U32s{0}));
    EXPECT_EQ(v.num_data_words(), 0u);
    // 513 lies past the first block, which an empty vector does not have, so a query must check
    // the length before it computes a run.
    for (std::uint64_t i : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{513}, kNoValue}) {
      EXPECT_EQ(v.rank1(i), 0u);
      EXPECT_EQ(v.rank0(i), i);
      EXPECT_FALSE(v.get(i));
    }
    EXPECT_FALSE(v.select1(0));
    EXPECT_FALSE(v.select0(0));
  }
}

TEST(BitVector, SixBitsExample) {
  const Bits bits = from_string("101101");
  const BitVector v = make(bits);
  check(v, bits);
  const auto s = v.storage();
  ASSERT_EQ(s.size(), 20u);
  EXPECT_EQ(s[0], 0u);
  // The constant has a 1 at bits 0, 9, 18 and so on up to 54, the lowest bit of each field, so
  // multiplying by 4 writes 4 into all seven. The set bits lie in word 0, hence the equal counts.
  EXPECT_EQ(s[1], 4 * 0x0040201008040201u);  // 4 in each of the seven fields
  EXPECT_EQ(s[2], 0x2Du);
  // First word of the second run, which is the sentinel of this one-block vector: the total of
  // ones.
  EXPECT_EQ(s[10], 4u);
  EXPECT_EQ(v.rank1(4), 3u);
  EXPECT_EQ(v.rank0(4), 1u);
  EXPECT_EQ(v.rank1(6), 4u);
  // Past the end rank1 stays at 4, so rank0(100) is 100 - 4 = 96.
  EXPECT_EQ(v.rank1(100), 4u);
  EXPECT_EQ(v.rank0(100), 96u);
  const std::uint64_t sel1[] = {0, 2, 3, 5};
  for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(v.select1(k), sel1[k]);
  EXPECT_FALSE(v.select1(4));
  EXPECT_EQ(v.select0(0), 1u);
  EXPECT_EQ(v.select0(1), 4u);
  EXPECT_FALSE(v.select0(2));  // the unset tail of the block lies beyond len
}

// Length and value of a uniform vector with its samples written out by hand, so that this test
// does not rest on expected_samples alone.
struct SampleCase {
  std::uint64_t len;
  bool value;
  U32s select1, select0;
};

// A vector with a select index holds no samples it owns: its encoding makes
// them again from the run heads. Against samples counted from the bits, for
// vectors with and without an index, of every density, with padding runs
// (from_parts with more runs than len needs), built, copied and decoded.
TEST(BitVector, SamplesMadeAgainWhenWrittenEqualTheBitsSamples) {
  // Gets the samples in one pass, unlike expected_samples, which searches for each entry. The
  // block count is a parameter so that padding blocks can be included; positions past the bits
  // count as unset.
  const auto oracle = [](const Bits& bits, std::uint64_t nblocks, bool ones) {
    U32s samples;
    std::uint64_t before = 0, next = 0;
    for (std::uint64_t b = 0; b <= nblocks; ++b) {
      // Emits b for the thresholds already reached by the blocks before it. A block adds at most
      // 512 items, so a step emits at most one sample. The pass with b equal to nblocks is needed
      // when the total is a multiple of 512.
      for (; before >= next; next += 512) samples.push_back(static_cast<std::uint32_t>(b));
      for (std::uint64_t i = 512 * b; i < 512 * (b + 1); ++i)
        before += (i < bits.size() && bits[i]) == ones;
    }
    return samples;
  };
  std::uint64_t seed = 40;
  // 2048 bits are exactly four blocks, the longest vector without a select index, and 2049 bits
  // the shortest with one, so both sides of the switch are covered.
  for (std::uint64_t n : {1000, 2048, 2049, 2560, 70000})
    for (double d : {0.0, 0.001, 0.01, 0.5, 0.99, 1.0}) {
      const Bits bits = random_bits(n, d, ++seed);
      const BitVector v = make(bits);
      const std::uint64_t nblocks = (n + 511) / 512;
      ASSERT_EQ(v.has_select_index(), nblocks > 4);
      const U32s s1 = oracle(bits, nblocks, true), s0 = oracle(bits, nblocks, false);
      EXPECT_TRUE(same(v.select1_samples(), s1)) << n << " " << d;
      EXPECT_TRUE(same(v.select0_samples(), s0)) << n << " " << d;
      const auto bytes = v.to_bytes();
      EXPECT_EQ(bytes.size(), v.encoded_size());
      const BitVector copy = v;
      EXPECT_EQ(copy.to_bytes(), bytes);
      auto decoded = BitVector::from_bytes(bytes);
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(decoded.value().to_bytes(), bytes);
      // Loads with the view option; bytes outlives viewed here, as it must if the vector reads
      // from that buffer.
      auto viewed = BitVector::from_bytes(bytes, quarn::bytes::Load::view);
      ASSERT_TRUE(viewed.ok());
      EXPECT_EQ(viewed.value().to_bytes(), bytes);
      // Two padding runs: counted and sampled as all-zero blocks.
      Words storage(v.storage().begin(), v.storage().end());
      // Adds two runs at the end. The old sentinel becomes the first padding block, and the last
      // new run takes over as the sentinel.
      storage.resize(storage.size() + 20, 0);
      // Writes the total into the first word of the last three runs: the new sentinel and both
      // padding blocks, since no ones lie between them. The other words of these runs are zero, as
      // all-zero blocks require.
      for (std::uint64_t r = 0; r < 3; ++r) storage[storage.size() - 10 * (r + 1)] = v.count_ones();
      // The samples must cover the padding too: two more blocks add 1024 unset positions and so
      // two more select0 entries, while the length stays n.
      auto padded = BitVector::from_parts(std::move(storage), oracle(bits, nblocks + 2, true),
                                          oracle(bits, nblocks + 2, false), n);
      ASSERT_TRUE(padded.ok()) << n << " " << d;
      EXPECT_TRUE(same(padded.value().select1_samples(), oracle(bits, nblocks + 2, true)));
      EXPECT_TRUE(same(padded.value().select0_samples(), oracle(bits, nblocks + 2, false)));
      EXPECT_EQ(padded.value().to_bytes().size(), padded.value().encoded_size());
    }
}

TEST(BitVector, UniformVectorsSamples) {
  // With 512 ones the second sample names block 1, the sentinel. A single one leaves 511 unset
  // positions, too few for a second select0 entry. The 600 zeros count as two whole blocks, 1024
  // positions, and so give three entries.
  const SampleCase cases[] = {
      {512, true, {0, 1}, {0}},     {1024, true, {0, 1, 2}, {0}}, {1, true, {0}, {0}},
      {600, false, {0}, {0, 1, 2}}, {511, true, {0}, {0}},        {513, true, {0, 1}, {0}},
  };
  for (const auto& c : cases) {
    // Parentheses matter: this makes len copies of value, while braces would make a two-element
    // vector.
    const Bits bits(c.len, c.value);
    const BitVector v = make(bits);
    check(v, bits);
    EXPECT_TRUE(same(v.select1_samples(), c.select1)) << c.len;
    EXPECT_TRUE(same(v.select0_samples(), c.select0)) << c.len;
  }
  const BitVector full = make(Bits(512, 1));
  EXPECT_EQ(full.storage().size(), 20u);
  EXPECT_EQ(full.storage()[10], 512u);
  EXPECT_EQ(full.rank1(512), 512u);
  // The block has 511 unset positions beyond the end, and none of them may show up in a rank0
  // within the length.
  EXPECT_EQ(make(Bits(1, 1)).rank0(1), 0u);
}

TEST(BitVector, SelectEdgeCases) {
  // Items 511 and 512 are the last of block 0 and the first of block 1, the two sides of a sample
  // boundary.
  const BitVector ones = make(Bits(1024, 1));
  EXPECT_EQ(ones.select1(511), 511u);
  EXPECT_EQ(ones.select1(512), 512u);
  EXPECT_EQ(ones.select1(1023), 1023u);
  EXPECT_FALSE(ones.select0(0));

  const BitVector zeros = make(Bits(600, 0));
  EXPECT_EQ(zeros.select0(599), 599u);
  EXPECT_FALSE(zeros.select0(600));  // the samples count 1024 unset positions
  EXPECT_FALSE(zeros.select1(0));

  // Block 0 is full and block 1 holds a single one at offset 10. Item 512 is thus found at 522,
  // past ten unset bits, and those ten, 512 to 521, are what select0 can return.
  Bits mixed(523, 0);
  std::fill(mixed.begin(), mixed.begin() + 512, 1);
  mixed[522] = 1;
  const BitVector m = make(mixed);
  check(m, mixed);
  EXPECT_EQ(m.select1(511), 511u);
  EXPECT_EQ(m.select1(512), 522u);
  EXPECT_EQ(m.select0(0), 512u);
  EXPECT_EQ(m.select0(9), 521u);
}

// 2^18 bits make 512 blocks and a sentinel. With just two ones there is a single select1 sample,
// for block 0, so the samples do not narrow the search at all.
TEST(BitVector, SparseSearchesAllRuns) {
  Bits bits(1 << 18, 0);
  bits[1 << 16] = bits[1 << 17] = 1;
  const BitVector v = make(bits);
  check(v, bits);
  EXPECT_TRUE(same(v.select1_samples(), U32s{0}));
  EXPECT_EQ(v.storage().size() / 10, 513u);
  EXPECT_EQ(v.select1(0), std::uint64_t{1} << 16);
  EXPECT_EQ(v.select1(1), std::uint64_t{1} << 17);
  EXPECT_FALSE(v.select1(2));
}

TEST(BitVector, RankAtWordBoundariesUsesFields) {
  Bits bits(512, 0);
  for (std::size_t i = 0; i < 512; i += 3) bits[i] = 1;
  const BitVector v = make(bits);
  // At position 64 k inside the first block the rank is exactly field k - 1, since the count
  // before block 0 is 0. k = 8 would be position 512, which belongs to the next run and has no
  // field.
  for (std::uint64_t k = 1; k <= 7; ++k) {
    std::uint64_t want = 0;
    for (std::uint64_t i = 0; i < 64 * k; ++i) want += bits[i];
    EXPECT_EQ(v.rank1(64 * k), want);
    EXPECT_EQ(v.rank1(64 * k), v.storage()[1] >> (9 * (k - 1)) & 511);
  }
}

TEST(BitVector, RandomAgainstOracle) {
  // Lengths just below, at and just above a word, one block, two blocks and eight blocks, plus one
  // long vector.
  const std::uint64_t lengths[] = {0, 1, 63, 64, 65, 511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097, 100000};
  const double densities[] = {0, 0.01, 0.5, 0.99, 1};
  std::uint64_t seed = 10;
  for (std::uint64_t n : lengths)
    for (double p : densities) {
      SCOPED_TRACE(testing::Message() << "len " << n << " density " << p);
      const Bits bits = random_bits(n, p, ++seed);
      check(make(bits), bits);
    }
  // Density 1.0 gives solid bursts, 0.3 thin ones. Both leave long empty gaps between them.
  for (double p : {0.3, 1.0}) {
    SCOPED_TRACE(testing::Message() << "bursty " << p);
    const Bits bits = random_bits(300000, p, ++seed, true);
    check(make(bits), bits);
  }
}

TEST(BitVector, ExtraAndMissingWords) {
  // Words past 8 nblocks are ignored; missing words read as 0.
  const std::vector<std::uint64_t> words = {~std::uint64_t{0} >> 3, 5, 7, 9, 11, 13, 15, 17, 0xFFFF, 0xFFFF};
  // A block takes eight words whatever the length, so words 1 to 7 are stored although len is 64,
  // and the total counts them as well: 61 + 19 = 80. The two 0xFFFF words lie past the block and
  // are dropped.
  const BitVector v(words, 64);  // one block: words 1..7 are data words too
  EXPECT_EQ(v.storage().size(), 20u);
  EXPECT_EQ(v.data_word(1), 5u);
  EXPECT_EQ(v.data_word(7), 17u);
  EXPECT_EQ(v.storage()[10], static_cast<std::uint64_t>(61 + 2 + 3 + 2 + 3 + 3 + 4 + 2));
  // One word for 1000 bits: two blocks need 16 data words, of which 15 are missing and must be
  // filled with zeros without reading past the span.
  const BitVector short_words(std::span<const std::uint64_t>(words.data(), 1), 1000);
  EXPECT_EQ(short_words.storage().size(), 30u);
  EXPECT_EQ(short_words.count_ones(), 61u);
  for (std::uint64_t k = 1; k < short_words.num_data_words(); ++k) EXPECT_EQ(short_words.data_word(k), 0u);
}

TEST(BitVector, TooLongGivesEmptyVector) {
  EXPECT_TRUE(BitVector::fits(kMaxLen));
  EXPECT_FALSE(BitVector::fits(kMaxLen + 1));
  // The constructor reports no error; a length that does not fit gives the empty vector. kNoValue
  // would wrap around if it were rounded up to blocks before the limit check, and the null pointer
  // shows that from_bools must decide before reading.
  for (std::uint64_t n : {kMaxLen + 1, kNoValue}) {
    const BitVector v(std::span<const std::uint64_t>{}, n);
    EXPECT_EQ(v.len(), 0u);
    EXPECT_EQ(v.storage().size(), 10u);
    EXPECT_EQ(BitVector::from_bools(nullptr, 1, n).len(), 0u);
  }
}

TEST(BitVector, FromBoolsEqualsPackedWords) {
  std::mt19937_64 rng(3);
  for (std::uint64_t n : {0, 1, 7, 63, 64, 65, 511, 512, 513, 1000, 4096, 5000}) {
    for (double p : {0.0, 0.3, 1.0}) {
      const Bits bits = random_bits(n, p, rng());
      const BitVector want = make(bits);
      // Any nonzero byte is a set bit.
      std::vector<std::uint8_t> bytes(n);
      // 1 + rng() % 255 lies in 1 to 255, so a set bit cannot become a zero byte by chance.
      for (std::uint64_t i = 0; i < n; ++i) bytes[i] = bits[i] ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
      expect_same_fields(BitVector::from_bools(bytes.data(), 1, n), want);
      // Stride 3 with garbage between, and stride -1 over a reversed copy.
      std::vector<std::uint8_t> strided(3 * n + 1, 0xEE);
      for (std::uint64_t i = 0; i < n; ++i) strided[3 * i] = bytes[i];
      expect_same_fields(BitVector::from_bools(strided.data(), 3, n), want);
      std::vector<std::uint8_t> reversed(bytes.rbegin(), bytes.rend());
      // With stride -1 the pointer starts at the last element, n - 1, and walks back, which
      // restores the original order. For n = 0 nothing is subtracted, so no pointer before the
      // buffer is formed.
      expect_same_fields(BitVector::from_bools(reversed.data() + n - (n > 0), -1, n), want);
    }
  }
}

TEST(BitVector, LargeStorageIsHugePageAligned) {
  // Where large blocks are not mapped, nothing promises the huge-page alignment, so the test is
  // skipped.
  if (!quarn::memory::kMapLarge) GTEST_SKIP() << "sanitizer build: heap allocation throughout";
  // 2^19 words are 65536 blocks; at 80 bytes for each run that comes to 5 MiB plus the sentinel.
  const std::vector<std::uint64_t> words(1 << 19, 0x0123456789ABCDEF);  // 32 Mbit -> 5 MiB of storage
  const BitVector v(words, 64 * words.size());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.storage().data()) % quarn::memory::kHugePage, 0u);
  const BitVector copy = v;
  expect_same_fields(copy, v);
  // The repeated word has 32 set bits. Item 12345 is therefore number 25 in word 385, which starts
  // at bit 24640; that bit is at position 40 of the word, so the answer is 24680.
  EXPECT_EQ(v.select1(12345), 64 * (12345 / 32) + naive_select(0x0123456789ABCDEF, 12345 % 32));
}

// ---- Byte format --------------------------------------------------------------

struct Enc {
  // Bytes written so far. The methods append and return the builder itself, so an encoding reads
  // as a chain in the order of the format.
  std::vector<std::uint8_t> b;
  Enc& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Enc& u64(std::uint64_t v) {
    // Shifts out the lowest byte first, so the expected bytes are little-endian whatever the byte
    // order of the host.
    for (int t = 0; t < 8; ++t) b.push_back(static_cast<std::uint8_t>(v >> (8 * t)));
    return *this;
  }
  Enc& u32(std::uint32_t v) {
    for (int t = 0; t < 4; ++t) b.push_back(static_cast<std::uint8_t>(v >> (8 * t)));
    return *this;
  }
  Enc& words(std::uint64_t n, std::uint64_t value = 0) {
    for (std::uint64_t i = 0; i < n; ++i) u64(value);
    return *this;
  }
  Enc& byte(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
};

// The fixed 24-byte start of an encoding: 8 bytes of magic, the length in bits, and the number of
// storage words. No storage follows, so used alone it is a truncated input.
Enc header(std::uint64_t len, std::uint64_t s) { return Enc().raw("QUARBV01").u64(len).u64(s); }

TEST(ByteFormat, WorkedExamplesExactBytes) {
  // 24 header bytes, 80 of storage, then for each sample list an 8-byte count and one 4-byte
  // entry: 24 + 80 + 12 + 12 = 128. There is no padding between the parts.
  const Enc empty = header(0, 10).words(10).u64(1).u32(0).u64(1).u32(0);
  ASSERT_EQ(empty.b.size(), 128u);
  EXPECT_EQ(BitVector().to_bytes(), empty.b);
  EXPECT_EQ(BitVector().encoded_size(), 128u);

  // The first run has a zero count, the fields with 4 in each, the data word 0x2D and seven empty
  // words. The sentinel then holds the total 4 and nine zeros. 24 + 160 + 24 = 208 bytes.
  Enc six = header(6, 20).u64(0).u64(4 * 0x0040201008040201u).u64(0x2D).words(7);
  six.u64(4).words(9).u64(1).u32(0).u64(1).u32(0);
  ASSERT_EQ(six.b.size(), 208u);
  const BitVector v = make(from_string("101101"));
  EXPECT_EQ(v.to_bytes(), six.b);
  EXPECT_EQ(v.encoded_size(), 208u);
  for (const auto& bytes : {empty.b, six.b}) {
    auto r = BitVector::from_bytes(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().to_bytes(), bytes);
  }
}

TEST(ByteFormat, RoundTripKeepsAllFields) {
  std::uint64_t seed = 100;
  for (std::uint64_t n : {0, 1, 513, 4096, 70000})
    for (double p : {0.0, 0.01, 0.5, 1.0}) {
      const BitVector v = make(random_bits(n, p, ++seed));
      const auto bytes = v.to_bytes();
      EXPECT_EQ(bytes.size(), v.encoded_size());
      EXPECT_EQ(bytes.capacity(), bytes.size());  // reserved once, exactly
      // Writing into a Writer must give the same bytes as to_bytes. finish is called on an rvalue
      // because it uses up the writer.
      quarn::bytes::Writer w;
      v.write(w);
      EXPECT_EQ(std::move(w).finish(), bytes);
      auto r = BitVector::from_bytes(bytes);
      ASSERT_TRUE(r.ok());
      expect_same_fields(r.value(), v);
      EXPECT_EQ(r.value().count_ones(), v.count_ones());
    }
}

// One rejected input with the expected text. The text leaves out the "invalid encoding: " prefix,
// which message() adds and the loop below checks separately.
struct ReaderCase {
  const char* name;
  std::vector<std::uint8_t> input;
  std::string text;
};

TEST(ByteFormat, ReaderErrorsInOrder) {
  const std::string eoi = "unexpected end of input", magic = "bad magic for BitVector";
  // Takes the builder by value, so the caller's is left as it was, and appends two sample lists
  // with the single entry 0, what an empty vector has.
  const auto tail = [](Enc e) { return e.u64(1).u32(0).u64(1).u32(0); };
  std::vector<ReaderCase> cases;
  // A correct but incomplete magic counts as end of input, not as bad magic, since eight bytes
  // must be there before they are compared.
  for (std::size_t n = 0; n < 8; ++n) cases.push_back({"short", Enc().raw(std::string("QUARBV01").substr(0, n)).b, eoi});
  // Eight wrong bytes are reported as bad magic although the rest of the header is missing: the
  // magic is judged before anything else is read.
  cases.push_back({"magic", Enc().raw("QUAREF01").b, magic});
  cases.push_back({"magic long", tail(Enc().raw("QUARBV02").u64(0).u64(10).words(10)).b, magic});
  cases.push_back({"magic, short", Enc().raw("quarbv01").u64(0).b, magic});
  // Cuts the header at each length from 8 to 23 bytes, which falls inside or between the two
  // integers after the magic.
  for (std::size_t n = 8; n < 24; ++n) {
    Enc e = Enc().raw("QUARBV01").u64(0).u64(10);
    e.b.resize(n);
    cases.push_back({"short header", e.b, eoi});
  }
  // 2^61 words times 8 bytes is 2^64, which wraps to 0 in 64 bits, so a size check that multiplies
  // would let this count through.
  cases.push_back({"storage 2^61", header(0, std::uint64_t{1} << 61).b,
                   "bitvec storage_len (2305843009213693952) too large for input (24 bytes)"});
  cases.push_back({"storage 2^64-1", header(0, kNoValue).words(3).b,
                   "bitvec storage_len (18446744073709551615) too large for input (48 bytes)"});
  // Five words need 40 bytes and the whole input has 32, so the count is refused before a word is
  // read.
  cases.push_back({"storage > input", header(0, 5).words(1).b, "bitvec storage_len (5) too large for input (32 bytes)"});
  cases.push_back({"storage word missing", header(0, 10).words(9).b, eoi});  // 96 bytes: 80 <= 96 passes
  cases.push_back({"no select1_len", header(0, 10).words(10).u32(0).b, eoi});
  // The same wrap with 4-byte entries: 2^62 * 4 is 2^64. The message for sample counts does not
  // name the input size.
  cases.push_back({"select1 2^62", header(0, 10).words(10).u64(std::uint64_t{1} << 62).b,
                   "bitvec select1_len (4611686018427387904) too large for input"});
  // 33 entries need 132 bytes, while the whole input is 24 + 80 + 8 = 112.
  cases.push_back({"select1 > input", header(0, 10).words(10).u64(33).b, "bitvec select1_len (33) too large for input"});
  // Two entries need 8 bytes. That is below the size of the whole input, so the count passes, and
  // reading the second entry then runs out after 2 of its 4 bytes.
  cases.push_back({"select1 entry missing", header(0, 10).words(10).u64(2).u32(0).byte(0).byte(0).b, eoi});
  cases.push_back({"no select0_len", header(0, 10).words(10).u64(1).u32(0).u32(0).b, eoi});
  cases.push_back({"select0 2^62", header(0, 10).words(10).u64(1).u32(0).u64(std::uint64_t{1} << 62).b,
                   "bitvec select0_len (4611686018427387904) too large for input"});
  cases.push_back({"select0 > input", header(0, 10).words(10).u64(1).u32(0).u64(100).b,
                   "bitvec select0_len (100) too large for input"});
  cases.push_back({"select0 entry missing", header(0, 10).words(10).u64(1).u32(0).u64(2).u32(0).b, eoi});
  cases.push_back({"trailing", tail(header(0, 10).words(10)).byte(0).b, "trailing bytes after BitVector"});
  // The reader's checks come before from_parts': trailing bytes win over a bad storage.
  cases.push_back({"trailing before parts", tail(header(7, 15).words(15)).byte(0).b, "trailing bytes after BitVector"});
  // From here on the reader gets through the whole input, and the errors come from the checks on
  // the parts: storage size first, then its multiple of 10, then the length against the capacity.
  cases.push_back({"storage 0", tail(header(0, 0)).b, "bitvec storage too small (need >= 10 words)"});
  cases.push_back({"storage 15", tail(header(0, 15).words(15)).b, "bitvec storage len must be multiple of 10"});
  // Ten words are just the sentinel, which holds no bits, so even one bit is too many.
  cases.push_back({"len 1 in 0 blocks", tail(header(1, 10).words(10)).b, "bitvec len (1) exceeds capacity of 0 blocks (0 bits)"});
  cases.push_back({"len 513 in 1 block", tail(header(513, 20).words(20)).b,
                   "bitvec len (513) exceeds capacity of 1 blocks (512 bits)"});
  for (const auto& c : cases) {
    auto r = BitVector::from_bytes(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), quarn::error::Kind::InvalidEncoding) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    EXPECT_EQ(r.error().message(), "invalid encoding: " + c.text) << c.name;
  }
  // Accepted at the limits: len equal to the capacity; runs beyond what len
  // needs (all zero, sampled as such).
  const auto zero_samples = [](Enc e, std::uint32_t runs) {
    e.u64(1).u32(0).u64(runs);
    for (std::uint32_t b = 0; b < runs; ++b) e.u32(b);
    return e;
  };
  // Two runs are one block, filled exactly by 512 bits. Fifty words are five runs, so four blocks,
  // where 3 bits would need one.
  for (const auto& ok : {zero_samples(header(512, 20).words(20), 2).b, zero_samples(header(3, 50).words(50), 5).b}) {
    auto r = BitVector::from_bytes(ok);
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
}

TEST(ByteFormat, FromPartsChecks) {
  // Gives the error text or "ok" for all-zero storage of s words with samples {0} and {0}. Zero
  // words agree with zero counts, so what fails is the size, the length or the samples.
  const auto err = [](std::size_t s, std::uint64_t len) {
    auto r = BitVector::from_parts(Words(s, 0), {0}, {0}, len);
    return r.ok() ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(err(0, 0), "bitvec storage too small (need >= 10 words)");
  EXPECT_EQ(err(9, 0), "bitvec storage too small (need >= 10 words)");
  EXPECT_EQ(err(15, 0), "bitvec storage len must be multiple of 10");
  EXPECT_EQ(err(10, 1), "bitvec len (1) exceeds capacity of 0 blocks (0 bits)");
  EXPECT_EQ(err(20, 513), "bitvec len (513) exceeds capacity of 1 blocks (512 bits)");
  // The largest length must be compared with the capacity directly; rounding it up to blocks first
  // would wrap around.
  EXPECT_EQ(err(30, kNoValue), "bitvec len (18446744073709551615) exceeds capacity of 2 blocks (1024 bits)");
  EXPECT_EQ(err(10, 0), "ok");
  // One empty block has 512 unset positions, so the second select0 entry is due and names the
  // sentinel.
  EXPECT_EQ(err(20, 512), "bitvec select0 samples do not match the bits");  // needs {0, 1}
  auto r = BitVector::from_parts(Words(20, 0), {0}, {0, 1}, 512);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().count_ones(), 0u);
  EXPECT_EQ(r.value().select0(511), 511u);
}

// ---- Parts that disagree with their bits --------------------------------------

// Each way of breaking a valid vector's parts, with the check that refuses it.
// The checks run in a fixed order: run by run (count before the block, the
// sentinel, the in-block fields), then bits beyond len, then both samples.
TEST(ByteFormat, PartsMustMatchTheirBits) {
  // Between 512 and 1023 ones give select1 a second entry, which the "select1 entry" case below
  // edits.
  const BitVector v = make(random_bits(1500, 0.5, 41));  // 3 blocks + sentinel, ~750 ones
  struct Parts {
    Words storage;
    U32s s1, s0;
    std::uint64_t len;
  };
  const Parts good{Words(v.storage().begin(), v.storage().end()),
                   v.select1_samples(),
                   v.select0_samples(), v.len()};
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; they change the copy
    // handed to them.
    void (*edit)(Parts&);
    std::string text;
  };
  // Runs start at words 0, 10, 20 and 30, the last being the sentinel. The in-block fields cover
  // the first seven data words only, so a flipped bit in the eighth (word 9 or 29) first shows in
  // the count of the next run, while one in word 2 already breaks the fields of its own block.
  const Case cases[] = {
      {"count of block 0", [](Parts& p) { p.storage[0] = 1; }, "bitvec count before block 0 does not match the bits"},
      {"count of block 2", [](Parts& p) { p.storage[20] += 1; }, "bitvec count before block 2 does not match the bits"},
      {"count 2^62", [](Parts& p) { p.storage[10] = 1ull << 62; }, "bitvec count before block 1 does not match the bits"},
      {"sentinel total", [](Parts& p) { p.storage[30] -= 1; }, "bitvec count before block 3 does not match the bits"},
      {"sentinel word", [](Parts& p) { p.storage[35] = 4; }, "bitvec sentinel run has nonzero words"},
      {"sentinel fields", [](Parts& p) { p.storage[31] = 1; }, "bitvec sentinel run has nonzero words"},
      {"field of block 1", [](Parts& p) { p.storage[11] ^= 1ull << 9; },
       "bitvec in-block counts of block 1 do not match the bits"},
      {"bit 63 of the fields", [](Parts& p) { p.storage[1] |= 1ull << 63; },
       "bitvec in-block counts of block 0 do not match the bits"},
      {"first data word of block 0", [](Parts& p) { p.storage[2] ^= 1; },
       "bitvec in-block counts of block 0 do not match the bits"},
      {"last data word of block 0", [](Parts& p) { p.storage[9] ^= 1; },
       "bitvec count before block 1 does not match the bits"},
      {"last data word of block 2", [](Parts& p) { p.storage[29] ^= 1; },
       "bitvec count before block 3 does not match the bits"},
      {"len shortened over a set bit", [](Parts& p) { p.len = 1; }, "bitvec bits set at or beyond len"},
      {"select1 entry", [](Parts& p) { p.s1[1] += 1; }, "bitvec select1 samples do not match the bits"},
      {"select1 missing", [](Parts& p) { p.s1.pop_back(); }, "bitvec select1 samples do not match the bits"},
      {"select1 extra", [](Parts& p) { p.s1.push_back(3); }, "bitvec select1 samples do not match the bits"},
      {"select1 empty", [](Parts& p) { p.s1.clear(); }, "bitvec select1 samples do not match the bits"},
      {"select0 entry", [](Parts& p) { p.s0[0] = 1; }, "bitvec select0 samples do not match the bits"},
      {"select0 extra", [](Parts& p) { p.s0.push_back(0xFFFFFFFF); }, "bitvec select0 samples do not match the bits"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, since the edits must not add up and the parts are moved away
    // below.
    Parts p = good;
    c.edit(p);
    auto r = BitVector::from_parts(std::move(p.storage), std::move(p.s1), std::move(p.s0), p.len);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // The control: the unedited parts are accepted, so the refusals above are due to the edits.
  Parts p = good;
  EXPECT_TRUE(BitVector::from_parts(std::move(p.storage), std::move(p.s1), std::move(p.s0), p.len).ok());
  // Parts of len + 1 set bits read with len: counts and samples all agree
  // with the storage, only bit len is set beyond len.
  for (std::uint64_t len : {0ull, 1ull, 63ull, 64ull, 65ull, 511ull, 1000ull}) {
    // Lengths 63, 64 and 511 put the stray bit last in its word, first in the next word and last
    // in the block. The capacity still covers len, so the earlier checks pass.
    const BitVector w = make(Bits(len + 1, true));
    auto q = BitVector::from_parts(Words(w.storage().begin(), w.storage().end()),
                                   w.select1_samples(),
                                   w.select0_samples(), len);
    ASSERT_FALSE(q.ok()) << len;
    EXPECT_EQ(q.error().text(), "bitvec bits set at or beyond len") << len;
  }
}

// Every byte of small valid encodings set to every value: an encoding that is
// still accepted describes some vector exactly (counts, ranks and selects
// agree with its bits), whatever byte was changed.
TEST(ByteFormat, EveryByteCorruptionIsRefusedOrConsistent) {
  for (const Bits& bits : {from_string("101101"), random_bits(700, 0.3, 7), random_bits(1030, 0.9, 8)}) {
    const auto good = make(bits).to_bytes();
    for (std::size_t at = 0; at < good.size(); ++at) {
      // The values include the byte's own, so the unchanged encoding also goes through the checks
      // below.
      for (unsigned value = 0; value < 256; ++value) {
        auto b = good;
        b[at] = static_cast<std::uint8_t>(value);
        auto r = BitVector::from_bytes(b);
        // Some changes are legitimately accepted: raising the length of the six-bit example from 6
        // to 7 still fits the block and adds an unset bit, while samples and counts, made over
        // whole blocks, stay right.
        if (!r.ok()) continue;
        const BitVector& v = r.value();
        const std::uint64_t n = v.len();
        ASSERT_LE(v.count_ones(), n);
        std::uint64_t ones = 0;
        // Runs to n inclusive, because rank1 is defined at the end of the vector while get and
        // select have no item there.
        for (std::uint64_t i = 0; i <= n; ++i) {
          ASSERT_EQ(v.rank1(i), ones) << at << " " << value << " " << i;
          if (i == n) break;
          if (v.get(i)) {
            ASSERT_EQ(v.select1(ones), i);
            ++ones;
          } else {
            // i - ones is the number of unset bits before i, so select0 must return i itself.
            ASSERT_EQ(v.select0(i - ones), i);
          }
        }
        ASSERT_EQ(v.count_ones(), ones);
        ASSERT_FALSE(v.select1(ones).has_value());
        ASSERT_FALSE(v.select0(n - ones).has_value());
      }
    }
  }
}

// ---- Encodings that the checks above refuse, each broken in a larger way ----------

struct Hostile {
  // The parts of one encoding, held apart so that they can contradict each other. The name appears
  // in the trace of a failing case.
  std::string name;
  Words storage;
  U32s s1, s0;
  std::uint64_t len;
};

std::vector<Hostile> hostile_cases() {
  std::mt19937_64 rng(77);
  std::vector<Hostile> cases;
  // Takes a valid vector apart, so that a case breaks only what it edits. The name is left blank
  // for the caller to fill in.
  const auto parts = [](const Bits& bits) {
    const BitVector v = make(bits);
    return Hostile{"", Words(v.storage().begin(), v.storage().end()),
                   v.select1_samples(),
                   v.select0_samples(), v.len()};
  };
  const Bits mixed = random_bits(5000, 0.5, 5);
  // About 80 ones in 79 blocks, so select1 has one sample while select0 has many, enough to be put
  // in decreasing order.
  const Bits sparse = random_bits(40000, 0.002, 6);

  Hostile h = parts(mixed);
  h.name = "no samples";
  h.s1.clear();
  h.s0.clear();
  cases.push_back(h);

  h = parts(mixed);
  h.name = "samples past the runs";
  for (auto& e : h.s1) e = 0xFFFFFFFF;
  for (auto& e : h.s0) e = 0xFFFFFFFE;
  cases.push_back(h);

  h = parts(sparse);
  h.name = "samples random and decreasing";
  // Values up to 199 for a vector of 79 blocks, so an entry may name a block that does not exist.
  // The five entries appended below are more than the number of ones allows.
  for (auto& e : h.s1) e = static_cast<std::uint32_t>(rng() % 200);
  std::reverse(h.s0.begin(), h.s0.end());
  h.s1.resize(h.s1.size() + 5, 3);
  cases.push_back(h);

  h = parts(mixed);
  h.name = "counts lie";
  for (std::size_t r = 0; r < h.storage.size(); r += 10) {
    // Two counts in three stay below 10000 and look plausible for 5000 bits; the others may be
    // anything up to 64 bits.
    h.storage[r] = rng() % 3 ? rng() % 10000 : rng();
    h.storage[r + 1] = rng() % 2 ? rng() : ~std::uint64_t{0};  // fields > 448, bit 63 set
  }
  cases.push_back(h);

  h = parts(mixed);
  h.name = "counts claim more than the data";
  for (std::size_t r = 0; r < h.storage.size(); r += 10) {
    // Claims 900 ones for each block, more than its 512 bits can hold. 448 in each field is the
    // maximum for the last one and impossible for the first, which covers only 64 bits.
    h.storage[r] = 900 * (r / 10);
    h.storage[r + 1] = 448 * 0x0040201008040201u;
    for (int j = 2; j < 10; ++j) h.storage[r + j] &= 0x8000000000000001;  // few bits in each word
  }
  cases.push_back(h);

  h = parts(sparse);
  h.name = "zero counts over full data, bits past len";
  // The opposite lie: the data words are full but the counts say nothing is set. The loop also
  // fills the sentinel, whose total is then overwritten.
  for (std::size_t r = 0; r < h.storage.size(); r += 10) {
    h.storage[r] = 0;
    h.storage[r + 1] = 0;
    for (int j = 2; j < 10; ++j) h.storage[r + j] = ~std::uint64_t{0};
  }
  h.storage[h.storage.size() - 10] = kNoValue;  // sentinel total says 2^64 - 1
  h.len = h.len - 100;
  cases.push_back(h);

  // 300 runs where 5 bits need two, with a sample of 1000 that lies past them. The counts rise by
  // 7 per run, whatever the random data words hold.
  h = Hostile{"many extra runs, tiny len", Words(10 * 300, 0), {0, 5, 299, 1000}, {0, 1, 2}, 5};
  for (std::size_t r = 0; r < h.storage.size(); r += 10) h.storage[r] = r / 10 * 7;
  for (std::size_t i = 0; i < h.storage.size(); ++i)
    if (i % 10 >= 2) h.storage[i] = rng();
  cases.push_back(h);

  // A single run is the sentinel alone, which must be all zero for a vector without blocks.
  h = Hostile{"one garbage run", Words(10), {}, {}, 0};
  for (auto& w : h.storage) w = rng();
  cases.push_back(h);

  h = Hostile{"two garbage runs, len = capacity", Words(20), {1, 0, 2}, {2, 2}, 512};
  for (auto& w : h.storage) w = rng();
  cases.push_back(h);

  for (int t = 0; t < 6; ++t) {
    const std::uint64_t runs = 1 + rng() % 40;
    // The length is drawn from 0 to the capacity of runs - 1 blocks, so the case passes the
    // capacity check and has to be refused for its contents.
    h = Hostile{"random " + std::to_string(t), Words(10 * runs), {}, {}, rng() % (512 * (runs - 1) + 1)};
    // Odd cases use full 64-bit words; even ones stay below 1024, so their counts look small and
    // plausible.
    for (auto& w : h.storage) w = t % 2 ? rng() : rng() % 1024;
    // Up to seven entries, at most two beyond the run count. The select0 entries below may be any
    // 32-bit value.
    for (std::uint64_t e = rng() % 8; e > 0; --e) h.s1.push_back(static_cast<std::uint32_t>(rng() % (runs + 3)));
    for (std::uint64_t e = rng() % 8; e > 0; --e) h.s0.push_back(static_cast<std::uint32_t>(rng()));
    cases.push_back(h);
  }
  return cases;
}

// ---- Select index --------------------------------------------------------

// Entry j of the index names the block of item j R, where the items are the
// set bits (ones) or the unset bits below len (zeros); an exact index (items
// at most one in 64 bits) names its position too.
void expect_index_matches(const quarn::bitvec::SelectIndex& index, const Bits& bits, bool ones) {
  // Positions of the items in increasing order, so items[j] is the expected answer of a select for
  // j.
  std::vector<std::uint64_t> items;
  for (std::size_t i = 0; i < bits.size(); ++i)
    if ((bits[i] != 0) == ones) items.push_back(i);
  if (items.empty()) {
    EXPECT_TRUE(index.empty());
    return;
  }
  const std::uint64_t rate = std::uint64_t{1} << index.log2_rate();
  const std::uint64_t len = bits.size(), m = items.size();
  // The division rounds down: for 70000 bits an index is exact up to 1093 items.
  ASSERT_EQ(index.exact(), m <= len / 64);
  if (index.exact()) {
    // R = 1 below one item in 96 bits, else 2.
    EXPECT_EQ(rate, 96 * m < len ? 1u : 2u);
  } else {
    // R items span 256 to 512 bits on average (more only where R = 1).
    EXPECT_TRUE(rate == 1 || rate * len <= 512 * m);
    // Together with the line above this pins R to the largest power of two whose items span at
    // most 512 bits on average, capped at 512. With one item in five, R is 64: 64 * 5 = 320 bits
    // fit, while 128 * 5 = 640 would not.
    EXPECT_TRUE(rate == 512 || 2 * rate * len > 512 * m);
  }
  // Rounds up, so a last group with fewer than R items still has its entry.
  ASSERT_EQ(index.entries(), (m + rate - 1) / rate);
  for (std::uint64_t j = 0; j < index.entries(); ++j) {
    ASSERT_EQ(index.block_of_entry(j), items[j * rate] / 512) << j;
    if (index.exact()) {
      ASSERT_EQ(index.position_of_entry(j), items[j * rate]) << j;
    }
  }
}

TEST(SelectIndex, NamesTheBlockOfEveryRthItem) {
  std::vector<Bits> cases;
  // Densities 0 and 1 leave one of the two kinds without items, which exercises the empty index.
  for (double d : {0.0, 0.0005, 0.01, 0.2, 0.5, 0.8, 0.99, 1.0}) cases.push_back(random_bits(70000, d, 9));
  Bits bursts(3'000'000, 0);  // groups of entries far apart: spilled
  for (std::size_t s = 0; s < bursts.size(); s += 300'000)
    for (std::size_t t = 0; t < 20'000; ++t) bursts[s + t] = 1;
  cases.push_back(bursts);
  // Sparse items (exact indexes) whose groups of 64 entries span more than
  // 2^16 bits: spilled positions.
  Bits sparse_bursts(4'000'000, 0);
  // A burst has 800 items 50 bits apart, one item in 500 overall, so R is 1. A group of 64 entries
  // within a burst spans about 3200 bits; only a group that crosses the gap of 360050 bits to the
  // next burst exceeds 2^16.
  for (std::size_t s = 0; s < sparse_bursts.size(); s += 400'000)
    for (std::size_t t = 0; t < 40'000; t += 50) sparse_bursts[s + t] = 1;
  cases.push_back(sparse_bursts);
  bool spilled = false;
  for (const Bits& bits : cases) {
    const BitVector v = make(bits);
    expect_index_matches(v.ones_index(), bits, true);
    expect_index_matches(v.zeros_index(), bits, false);
    spilled = spilled || v.ones_index().spilled_entries() > 0 || v.zeros_index().spilled_entries() > 0;
  }
  // Guards the test itself: if no case reached the spilled entries, the checks above would pass
  // without having covered them.
  EXPECT_TRUE(spilled);
}

// Exactly one item per 64 bits is the densest exact index, where an entry
// stands for 2 items: select finds the second as the next set bit after the
// entry's position, within its word or in a later one. Every item, both
// kinds, built and decoded, against the oracle.
TEST(SelectIndex, DensestExactIndexFindsTheNextItem) {
  std::mt19937_64 rng(31);
  // Each count gives more than four blocks, so there is an index, and is a multiple of 4, so that
  // whole runs of four items fill the vector.
  for (std::uint64_t words : {36, 64 * 8 + 4, 3000}) {
    // A run starts at offset 199 at most and gains at most 3 * 18 = 54, so it ends by offset 253,
    // inside its own 256 bits. Its four items per four words keep the average at exactly one in
    // 64.
    Bits one_per_word(64 * words, 0), runs(64 * words, 0);
    for (std::uint64_t w = 0; w < words; ++w) one_per_word[64 * w + rng() % 64] = 1;
    // Runs of four items a few bits apart, 256 bits per run: items of one
    // entry share a word or straddle two.
    for (std::uint64_t r = 0; r < words / 4; ++r)
      for (std::uint64_t t = 0, at = 256 * r + rng() % 200; t < 4; ++t, at += 1 + rng() % 18) runs[at] = 1;
    for (const Bits& ones : {one_per_word, runs}) {
      // The complement makes the unset bits the sparse kind, so the same positions are looked up
      // through select0 and the zeros index.
      Bits zeros(ones.size());
      for (std::size_t i = 0; i < ones.size(); ++i) zeros[i] = !ones[i];
      for (const bool sparse_ones : {true, false}) {
        const Bits& bits = sparse_ones ? ones : zeros;
        const BitVector v = make(bits);
        auto decoded = BitVector::from_bytes(v.to_bytes());
        ASSERT_TRUE(decoded.ok());
        const auto& index = sparse_ones ? v.ones_index() : v.zeros_index();
        ASSERT_TRUE(index.exact());
        EXPECT_EQ(index.log2_rate(), 1u);
        std::uint64_t k = 0;
        for (std::uint64_t i = 0; i < bits.size(); ++i) {
          if ((bits[i] != 0) != sparse_ones) continue;
          const auto got = sparse_ones ? v.select1(k) : v.select0(k);
          const auto got_decoded = sparse_ones ? decoded.value().select1(k) : decoded.value().select0(k);
          ASSERT_EQ(got, std::optional<std::uint64_t>{i}) << k;
          ASSERT_EQ(got_decoded, std::optional<std::uint64_t>{i}) << k;
          ++k;
        }
        // Confirms that the loop met one item per word, so the density really was the limit case.
        EXPECT_EQ(k, words);
      }
    }
  }
}

TEST(SelectIndex, OnlyPastFourBlocksAndCopiedWithTheVector) {
  // 2048 bits are the last length without an index; one more bit starts a fifth block.
  const Bits short_bits = random_bits(4 * 512, 0.5, 13), long_bits = random_bits(4 * 512 + 1, 0.5, 14);
  EXPECT_FALSE(make(short_bits).has_select_index());
  const BitVector v = make(long_bits);
  ASSERT_TRUE(v.has_select_index());
  BitVector copy = v;
  ASSERT_TRUE(copy.has_select_index());
  // A copy has an index object of its own, so it does not depend on the lifetime of the source.
  EXPECT_NE(&copy.ones_index(), &v.ones_index());
  EXPECT_EQ(copy.size_in_bytes(), v.size_in_bytes());
  // Assignment must replace the index too: the short vector leaves none behind, and assigning v
  // again brings one back that answers both selects.
  copy = make(short_bits);
  EXPECT_FALSE(copy.has_select_index());
  copy = v;
  for (std::uint64_t k = 0; k < v.count_ones(); k += 17) EXPECT_EQ(copy.select1(k), v.select1(k));
  for (std::uint64_t k = 0; k < v.len() - v.count_ones(); k += 17) EXPECT_EQ(copy.select0(k), v.select0(k));
}

TEST(SelectIndex, DecodedVectorsGetTheIndexOfTheirBits) {
  const Bits bits = random_bits(9000, 0.3, 12);
  const BitVector v = make(bits);
  // The byte format has no field for the index, so decoding has to build it from the bits.
  auto decoded = BitVector::from_bytes(v.to_bytes());
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(decoded.value().has_select_index());
  expect_index_matches(decoded.value().ones_index(), bits, true);
  expect_index_matches(decoded.value().zeros_index(), bits, false);
}

TEST(HostileEncodings, AreRefused) {
  for (Hostile& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    // Through the byte format, as a caller would meet them.
    Enc e = header(c.len, c.storage.size());
    for (auto w : c.storage) e.u64(w);
    e.u64(c.s1.size());
    for (auto x : c.s1) e.u32(x);
    e.u64(c.s0.size());
    for (auto x : c.s0) e.u32(x);
    auto r = BitVector::from_bytes(e.b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), quarn::error::Kind::InvalidEncoding);
  }
}

}  // namespace
