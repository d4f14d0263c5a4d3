// PartitionedEliasFano: block layout against a naive partition, get against
// the input, unsorted input handled deterministically, the byte format
// written by hand, and every reader error in its order.
#include "byte_builder.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

using quarn::elias_fano::EliasFano;
using quarn::error::Error;
using quarn::error::Kind;
using quarn::partitioned_elias_fano::PartitionedEliasFano;
using u32s = std::vector<std::uint32_t>;
using quarn::testing::Bytes;
using quarn::testing::LE;
using quarn::testing::put_u64;
// Serves both as the largest 32-bit value and as the cap on a block's bound, which would need 33
// bits when a block runs from 0 to 2^32 - 1.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

// Expected block bodies come from EliasFano's own encoder, so comparisons built on this check how
// the blocks are cut and framed, not the bit layout inside them.
Bytes ef_bytes(const u32s& v, std::uint32_t universe) { return EliasFano(v, universe).to_bytes(); }

// For index errors the number is the index that was asked for; the checks are non-fatal, so the
// calling test goes on after a mismatch.
void expect_error(const Error& e, Kind kind, std::uint64_t number) {
  EXPECT_EQ(e.kind(), kind);
  EXPECT_EQ(e.number(), number);
}
// Turns acceptance into the string "<ok>" so that good and bad inputs can share one comparison. It
// compares text(), which lacks the "invalid encoding: " prefix that message() carries.
std::string encoding_error(const Bytes& b) {
  auto r = PartitionedEliasFano::from_bytes(b);
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), Kind::InvalidEncoding);
  return r.error().text();
}

// Expected encoding of a sorted input, built from a naive partition.
Bytes oracle_bytes(const u32s& v, std::uint32_t universe, std::uint64_t block_size) {
  // Rounds up, so 7 values in blocks of 3 give (7 + 2) / 3 = 3 blocks. The block size must be at
  // least 1 here, hence callers pass the stored size and not a requested 0.
  const std::uint64_t nb = v.empty() ? 0 : (v.size() + block_size - 1) / block_size;
  LE e;
  // The fixed header is 8 + 4 + 4 + 8 + 8 = 32 bytes, followed by 4 bytes for each base; the
  // reader cases below depend on these offsets.
  e.str("QUARPEF1").u32(universe).u32(static_cast<std::uint32_t>(block_size)).u64(v.size()).u64(nb);
  for (std::uint64_t b = 0; b < nb; ++b) e.u32(v[b * block_size]);
  // Each block stores differences from its first value, so {31, 32, 100} becomes {0, 1, 69} with
  // bound 70. The subtraction is unsigned, which is why this oracle holds for sorted input only.
  for (std::uint64_t b = 0; b < nb; ++b) {
    const std::uint64_t start = b * block_size, end = std::min<std::uint64_t>(start + block_size, v.size());
    u32s local;
    for (std::uint64_t j = start; j < end; ++j) local.push_back(v[j] - v[start]);
    // Widened to 64 bits before adding 1: a last local value of 2^32 - 1 would otherwise wrap the
    // bound to 0 instead of being capped on the next line.
    const std::uint64_t bound = std::uint64_t{local.back()} + 1;
    e.block(ef_bytes(local, static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, kMax32))));
  }
  return e.b;
}

// Needs sorted values and the block size as stored, which differs from the constructor argument
// when that was 0 or too large for its field. A failed ASSERT leaves only this helper, not the
// calling test.
void check_sequence(const PartitionedEliasFano& pef, const u32s& v, std::uint32_t universe, std::uint64_t block_size) {
  ASSERT_EQ(pef.len(), v.size());
  ASSERT_EQ(pef.block_size(), block_size);
  ASSERT_EQ(pef.universe(), universe);
  ASSERT_EQ(pef.bases().size(), pef.num_blocks());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto x = pef.get(i);
    ASSERT_TRUE(x) << i;
    ASSERT_EQ(x.value(), v[i]) << i;
  }
  // The first index past the end and the largest possible index must both fail and report the
  // index unchanged; the second would expose arithmetic that wraps near 2^64.
  expect_error(pef.get(v.size()).error(), Kind::IndexOutOfBounds, v.size());
  expect_error(pef.get(~0ull).error(), Kind::IndexOutOfBounds, ~0ull);
  const Bytes bytes = pef.to_bytes();
  ASSERT_EQ(bytes, oracle_bytes(v, universe, block_size));
  auto back = PartitionedEliasFano::from_bytes(bytes);
  ASSERT_TRUE(back);
  // Encoding the decoded structure again shows that reading lost nothing, including the universe
  // and block size that get does not reveal.
  EXPECT_EQ(back.value().to_bytes(), bytes);
  EXPECT_EQ(back.value().block_size(), block_size);
}

// In blocks of 3 this splits into {10, 20, 30}, {31, 32, 100} and {1000}, covering a regular
// block, uneven gaps and a short last block.
const u32s kExample{10, 20, 30, 31, 32, 100, 1000};

TEST(PartitionedEliasFano, DocumentedExample) {
  PartitionedEliasFano pef(kExample, 1001, 3);
  EXPECT_EQ(std::vector<std::uint32_t>(pef.bases().begin(), pef.bases().end()), (u32s{10, 31, 1000}));
  // Each bound is the last local value plus 1, not the sequence's universe of 1001; the lone 1000
  // becomes local 0 with bound 1.
  const struct {
    u32s local;
    std::uint32_t bound;
  } blocks[] = {{{0, 10, 20}, 21}, {{0, 1, 69}, 70}, {{0}, 1}};
  ASSERT_EQ(pef.num_blocks(), 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(pef.block(b).universe(), blocks[b].bound);
    EXPECT_EQ(pef.block(b).decode().value(), blocks[b].local);
  }
  // Index 4 is offset 1 of block 4 / 3 = 1, giving 31 + 1 = 32; index 6 is offset 0 of block 2, so
  // the base alone answers.
  EXPECT_EQ(pef.get(4).value(), 32u);
  EXPECT_EQ(pef.get(6).value(), 1000u);
  expect_error(pef.get(7).error(), Kind::IndexOutOfBounds, 7);

  // The 32-byte header plus three 4-byte bases makes the 44 bytes compared separately, so a header
  // fault shows up apart from a block fault.
  const Bytes head = LE{}.str("QUARPEF1").u32(1001).u32(3).u64(7).u64(3).u32(10).u32(31).u32(1000).b;
  ASSERT_EQ(head.size(), 44u);
  const Bytes got = pef.to_bytes();
  ASSERT_GE(got.size(), 44u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 44), head);
  const Bytes want = LE{head}
                         .block(ef_bytes({0, 10, 20}, 21))
                         .block(ef_bytes({0, 1, 69}, 70))
                         .block(ef_bytes({0}, 1))
                         .b;
  EXPECT_EQ(got, want);
  check_sequence(pef, kExample, 1001, 3);
}

TEST(PartitionedEliasFano, Empty) {
  // A default-constructed sequence must look like an explicitly empty one, with a block size of 1
  // and not 0, since the reader rejects 0.
  for (const PartitionedEliasFano& pef : {PartitionedEliasFano(), PartitionedEliasFano(u32s{}, 0, 1)}) {
    EXPECT_EQ(pef.len(), 0u);
    EXPECT_EQ(pef.block_size(), 1u);
    EXPECT_TRUE(pef.bases().empty());
    EXPECT_EQ(pef.num_blocks(), 0u);
    auto e = pef.get(0);
    expect_error(e.error(), Kind::IndexOutOfBounds, 0);
    EXPECT_EQ(e.error().message(), "index out of bounds: 0");
  }
  // With no values there are no bases or blocks, yet the universe and block size given must still
  // survive the 32-byte encoding.
  PartitionedEliasFano pef(u32s{}, 55, 9);
  const Bytes want = LE{}.str("QUARPEF1").u32(55).u32(9).u64(0).u64(0).b;
  EXPECT_EQ(pef.to_bytes(), want);
  auto back = PartitionedEliasFano::from_bytes(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().len(), 0u);
  EXPECT_EQ(back.value().block_size(), 9u);
  EXPECT_EQ(back.value().universe(), 55u);
}

TEST(PartitionedEliasFano, BlockSizes) {
  const u32s v{3, 3, 8, 9, 40, 41, 41, 500};
  // block_size 0 is 1: one block per value, each holding 0 with bound 1.
  PartitionedEliasFano zero(v, 501, 0), one(v, 501, 1);
  EXPECT_EQ(zero.to_bytes(), one.to_bytes());
  EXPECT_EQ(zero.block_size(), 1u);
  // With one value per block every value is its own base, so the bases repeat the input,
  // duplicates included.
  EXPECT_EQ(std::vector<std::uint32_t>(zero.bases().begin(), zero.bases().end()), v);
  for (std::uint64_t b = 0; b < zero.num_blocks(); ++b) {
    const auto block = zero.block(b);
    EXPECT_EQ(block.len(), 1u);
    EXPECT_EQ(block.universe(), 1u);
    EXPECT_EQ(block.get(0).value(), 0u);
  }
  check_sequence(one, v, 501, 1);
  // Exact multiple: equal blocks; otherwise a shorter last block.
  const struct {
    // For the 8 input values, size 3 leaves a last block of 2, size 7 leaves one of 1, and size 9
    // exceeds the input and yields a single block of 8.
    std::uint64_t block_size;
    std::vector<std::uint64_t> lens;
  } cases[] = {{4, {4, 4}}, {3, {3, 3, 2}}, {7, {7, 1}}, {8, {8}}, {9, {8}}};
  for (const auto& c : cases) {
    PartitionedEliasFano pef(v, 501, c.block_size);
    std::vector<std::uint64_t> lens;
    for (std::uint64_t b = 0; b < pef.num_blocks(); ++b) lens.push_back(pef.block(b).len());
    EXPECT_EQ(lens, c.lens) << c.block_size;
    check_sequence(pef, v, 501, c.block_size);
  }
  // Equal values in a block: local values 0, local bound 1.
  PartitionedEliasFano same(u32s{7, 7, 7, 9}, 10, 3);
  // The first three values equal the base 7, so the last local value is 0 and the bound is 0 + 1 =
  // 1.
  EXPECT_EQ(same.block(0).universe(), 1u);
  EXPECT_EQ(same.block(0).decode().value(), (u32s{0, 0, 0}));
}

// A block size beyond the 4-byte field means one block and is stored as
// max(n, 1) so that the encoding round-trips.
TEST(PartitionedEliasFano, HugeBlockSizeIsNarrowed) {
  const u32s v{1, 5, 9, 200};
  // The largest 32-bit size still fits and is kept even for 4 values; 2^32 and above are replaced
  // by the length, or by 1 when there are no values.
  const struct {
    std::uint64_t given;
    std::size_t n;
    std::uint64_t stored;
  } cases[] = {
      {kMax32, 4, kMax32},       {1ull << 32, 4, 4}, {~0ull, 4, 4}, {~0ull, 1, 1},
      {~0ull, 0, 1},             {(1ull << 32) + 1, 2, 2},
  };
  for (const auto& c : cases) {
    const u32s part(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(c.n));
    PartitionedEliasFano pef(part, 201, c.given);
    EXPECT_EQ(pef.block_size(), c.stored) << c.given;
    EXPECT_EQ(pef.num_blocks(), c.n ? 1u : 0u);
    // The narrowed size is what the header must hold, and the oracle still forms a single block
    // from it.
    check_sequence(pef, part, 201, c.stored);
  }
}

TEST(PartitionedEliasFano, FullRangeBlock) {
  const u32s v{0, 12, kMax32};
  // The true bound would be 2^32, so it is capped at 2^32 - 1. The last local value then equals
  // the bound instead of lying below it, and must still be read back exactly.
  PartitionedEliasFano pef(v, kMax32, 8);
  ASSERT_EQ(pef.num_blocks(), 1u);
  EXPECT_EQ(pef.block(0).universe(), kMax32);
  check_sequence(pef, v, kMax32, 8);
  // Blocks of 2 put the last value alone: its base is 2^32 - 1, its local value 0 and its bound 1,
  // so a large base does not need a large bound.
  PartitionedEliasFano high(u32s{5, kMax32, kMax32}, kMax32, 2);
  EXPECT_EQ(high.block(1).universe(), 1u);
  check_sequence(high, u32s{5, kMax32, kMax32}, kMax32, 2);
}

TEST(PartitionedEliasFano, RandomSortedAgainstInput) {
  std::mt19937_64 rng(31337);
  // Lengths sit on both sides of 128 as well as at the very small end, and pair with the block
  // sizes below to give exact, short and single blocks.
  for (std::size_t n : {1u, 2u, 5u, 127u, 128u, 129u, 700u, 3000u}) {
    for (std::uint32_t span : {0u, 3u, 1000u, 1u << 20, kMax32}) {
      u32s v(n);
      // Clustered: runs of close values with random jumps between them.
      std::uniform_int_distribution<std::uint32_t> dist(0, span);
      // About one value in eight is drawn from the whole span and the rest from 0 to 15, so long
      // inputs have many duplicates followed by wide gaps.
      for (auto& x : v) x = rng() % 8 == 0 ? dist(rng) : static_cast<std::uint32_t>(rng() % 16);
      std::sort(v.begin(), v.end());
      for (std::uint64_t bs : std::initializer_list<std::uint64_t>{1, 2, 3, 64, 127, 128, 1000, n, n + 1}) {
        SCOPED_TRACE("n=" + std::to_string(n) + " span=" + std::to_string(span) + " bs=" + std::to_string(bs));
        // The universe is one past the largest value, except at 2^32 - 1, where adding 1 would
        // wrap to 0.
        const std::uint32_t u = v.back() == kMax32 ? kMax32 : v.back() + 1;
        check_sequence(PartitionedEliasFano(v, u, bs), v, u, bs);
      }
    }
  }
}

// Unsorted input is outside the contract: it must build deterministically,
// stay inside its arrays, round-trip, and answer every index below n.
TEST(PartitionedEliasFano, UnsortedInputIsDeterministic) {
  {
    PartitionedEliasFano pef(u32s{0, 1000, 5}, 1001, 128);
    // The bound comes from the last value, 5 + 1 = 6, not from the largest. The 1000 is cut to 6,
    // and the 5 after it is raised to 6 so that the stored values never decrease.
    EXPECT_EQ(pef.block(0).universe(), 6u);
    EXPECT_EQ(pef.block(0).decode().value(), (u32s{0, 6, 6}));
    // A block whose last value is below its base wraps to a bound near 2^32.
    PartitionedEliasFano wrap(u32s{10, 5}, 11, 4);
    // 5 - 10 wraps to 4294967291, and adding 1 gives this bound. Adding the base 10 back wraps
    // again, so get still returns 5.
    EXPECT_EQ(wrap.block(0).universe(), 4294967292u);
    EXPECT_EQ(wrap.get(1).value(), 5u);
  }
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 1 + rng() % 600;
    u32s v(n);
    const std::uint32_t span = round % 2 ? kMax32 : 2000;
    // The span is widened before adding 1, because in 32 bits the full span would become 0 and the
    // remainder would divide by zero.
    for (auto& x : v) x = static_cast<std::uint32_t>(rng() % (std::uint64_t{span} + 1));
    const std::uint64_t bs = 1 + rng() % 200;
    // Two separate builds from the same input must agree byte for byte; the universe of 12345 is
    // below many of the values on purpose of neither build being rejected.
    PartitionedEliasFano a(v, 12345, bs), b(v, 12345, bs);
    const Bytes bytes = a.to_bytes();
    ASSERT_EQ(bytes, b.to_bytes());
    auto back = PartitionedEliasFano::from_bytes(bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back.value().to_bytes(), bytes);
    for (std::uint64_t i = 0; i < n; ++i) {
      // Values are compared with the decoded copy and not with the input, since clamping may have
      // changed them.
      ASSERT_TRUE(a.get(i)) << i;
      ASSERT_EQ(a.get(i).value(), back.value().get(i).value());
    }
    // Each block's first value is exact: local 0 is never clamped.
    for (std::uint64_t blk = 0; blk * bs < n; ++blk) EXPECT_EQ(a.get(blk * bs).value(), v[blk * bs]);
  }
}

TEST(PartitionedEliasFano, ReaderErrorsInOrder) {
  const Bytes valid = PartitionedEliasFano(kExample, 1001, 3).to_bytes();
  const std::string eoi = "unexpected end of input";
  // Block size is fixed at 3, while the value and block counts are free so that they can
  // contradict the data that follows.
  const auto header = [](std::uint64_t n, std::uint64_t nb) { return LE{}.str("QUARPEF1").u32(1001).u32(3).u64(n).u64(nb); };
  Bytes trailing = valid;
  trailing.push_back(0);
  Bytes zero_block_size = valid;
  // Offset 12 follows the 8-byte magic and the 4-byte universe. It is the low byte of the
  // little-endian block size 3, so clearing it makes the whole field 0.
  zero_block_size[12] = 0;
  Bytes zero_block_size_trailing = trailing;
  // Carries two faults at once to pin which is reported first: trailing bytes win over a zero
  // block size.
  zero_block_size_trailing[12] = 0;
  const Bytes first = ef_bytes({0, 10, 20}, 21);
  Bytes bad_block_magic = first;
  bad_block_magic[3] = 'x';
  Bytes block_plus_byte = first;
  block_plus_byte.push_back(0);
  const Bytes one_block_bases = header(3, 1).u32(10).b;
  // At 32 bytes a count of 8 passes the size check, as 8 * 4 = 32, and fails only when bases are
  // read; 9 is refused at once. The 2^62 case matters because 4 * 2^62 wraps to 0 in 64 bits, so a
  // multiplied check would accept it.
  const struct {
    const char* name;
    Bytes in;
    std::string text;
  } cases[] = {
      {"empty", {}, eoi},
      {"7 bytes", LE{}.str("QUARPEF").b, eoi},
      {"8 bytes not magic", LE{}.str("QUARPEF2").b, "bad magic for PartitionedEliasFano"},
      {"8 bytes wrong magic", LE{}.str("QUAREF01").b, "bad magic for PartitionedEliasFano"},
      {"exactly magic", LE{}.str("QUARPEF1").b, eoi},
      {"24 bytes", LE{}.str("QUARPEF1").u32(1).u32(1).u64(0).b, eoi},
      {"num_blocks 9 at 32", header(0, 9).b, "PEF num_blocks (9) too large for input (32 bytes)"},
      {"num_blocks 8 at 32", header(0, 8).b, eoi},
      {"num_blocks 2^62", header(0, 1ull << 62).b, "PEF num_blocks (4611686018427387904) too large for input (32 bytes)"},
      {"num_blocks max", header(0, ~0ull).b, "PEF num_blocks (18446744073709551615) too large for input (32 bytes)"},
      {"no block_len", one_block_bases, eoi},
      {"block_len max", LE{one_block_bases}.u64(~0ull).raw(first).b, eoi},
      {"block cut off", LE{one_block_bases}.u64(first.size() + 1).raw(first).b, eoi},
      {"trailing byte", trailing, "trailing bytes after PartitionedEliasFano"},
      {"block_size 0", zero_block_size, "block_size must be >= 1"},
      {"block_size 0 and trailing", zero_block_size_trailing, "trailing bytes after PartitionedEliasFano"},
      {"block_len one too long", LE{one_block_bases}.block(block_plus_byte).b, "trailing bytes after EliasFano"},
      {"bad block magic", LE{one_block_bases}.block(bad_block_magic).b, "bad magic for EliasFano"},
      {"n 1, no blocks", header(1, 0).b, "PEF n (1) does not match sum of block lengths (0)"},
      {"n 2, one block of 3", LE{}.str("QUARPEF1").u32(1001).u32(3).u64(2).u64(1).u32(10).block(first).b,
       "PEF n (2) does not match sum of block lengths (3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding_error(c.in), c.text) << c.name;
  // These prefixes all contain the full magic but not the full 32-byte header, so truncation must
  // be reported and not a bad magic.
  for (std::size_t len = 8; len < 32; ++len) EXPECT_EQ(encoding_error(Bytes(valid.begin(), valid.begin() + len)), eoi) << len;
  // The undamaged block behind the same header is accepted, which ties the failures above to the
  // damage made in each case.
  EXPECT_EQ(encoding_error(LE{one_block_bases}.block(first).b), "<ok>");
  EXPECT_EQ(encoding_error(valid), "<ok>");
}

// The reader checks only totals, so an index can land in a short block or
// past the last block: get reports an error and never reads outside.
TEST(PartitionedEliasFano, DecodedIrregularBlocks) {
  // Block lengths 1 and 5 add up to the declared 6, so the reader accepts them although the block
  // size of 3 would call for 3 and 3.
  const Bytes short_then_long = LE{}
                                    .str("QUARPEF1")
                                    .u32(0)
                                    .u32(3)
                                    .u64(6)
                                    .u64(2)
                                    .u32(100)
                                    .u32(200)
                                    .block(ef_bytes({0}, 1))
                                    .block(ef_bytes({0, 1, 2, 3, 4}, 5))
                                    .b;
  auto pef = PartitionedEliasFano::from_bytes(short_then_long).value();
  EXPECT_EQ(pef.get(0).value(), 100u);
  expect_error(pef.get(1).error(), Kind::IndexOutOfBounds, 1);  // offset within block 0
  expect_error(pef.get(2).error(), Kind::IndexOutOfBounds, 2);
  EXPECT_EQ(pef.get(3).value(), 200u);
  // Index 5 is offset 2 of block 1, giving 200 + 2. Lookup divides by the block size, so the last
  // two values of that block cannot be reached by index.
  EXPECT_EQ(pef.get(5).value(), 202u);
  expect_error(pef.get(6).error(), Kind::IndexOutOfBounds, 6);

  const Bytes one_long = LE{}.str("QUARPEF1").u32(0).u32(2).u64(5).u64(1).u32(7).block(ef_bytes({0, 1, 2, 3, 4}, 5)).b;
  auto missing = PartitionedEliasFano::from_bytes(one_long).value();
  EXPECT_EQ(missing.get(1).value(), 8u);
  // With block size 2 these indices fall in blocks 1 and 2, but there is only one base; they are
  // below n = 5, so the failure is an encoding error and not an index out of bounds.
  for (std::uint64_t i : {2u, 4u}) {
    auto e = missing.get(i);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), Kind::InvalidEncoding);
    EXPECT_EQ(e.error().text(), "missing block base");
  }
  // A block whose own parts disagree passes its error on unchanged.
  Bytes inner = ef_bytes({0, 1, 2}, 3);
  inner[16] = 4;  // n 4 with three set bits
  // The outer count is also 4, so it agrees with the length the inner block claims, and the
  // disagreement surfaces only when the missing fourth value is selected.
  const Bytes bad_inner = LE{}.str("QUARPEF1").u32(0).u32(4).u64(4).u64(1).u32(9).block(inner).b;
  auto p = PartitionedEliasFano::from_bytes(bad_inner).value();
  EXPECT_EQ(p.get(2).value(), 11u);
  expect_error(p.get(3).error(), Kind::SelectionNotFound, 3);
}

}  // namespace
