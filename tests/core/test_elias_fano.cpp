// EliasFano: layout of lower/upper, get against the input, sequential decode
// against get, the byte format written by hand, and every reader error.
#include "byte_builder.hpp"
#include "core/sequences/elias_fano.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using quarn::elias_fano::EliasFano;
using quarn::elias_fano::EliasFano64;
using quarn::error::Error;
using quarn::error::Kind;
using u32s = std::vector<std::uint32_t>;
using quarn::testing::Bytes;
using quarn::testing::LE;
using quarn::testing::put_u64;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

// Bit vector encoding of a vector of at most 512 bits, from its data words.
Bytes bitvec_bytes(const std::vector<std::uint64_t>& words, std::uint64_t len) {
  LE e;
  e.str("QUARBV01").u64(len);
  if (len == 0) {
    e.u64(10);
    for (int i = 0; i < 10; ++i) e.u64(0);
    return e.u64(1).u32(0).u64(1).u32(0).b;
  }
  std::uint64_t rel = 0, ones = 0;
  for (std::size_t j = 0; j < 8; ++j) {
    if (j > 0) rel |= ones << (9 * (j - 1));
    ones += static_cast<std::uint64_t>(std::popcount(j < words.size() ? words[j] : 0));
  }
  e.u64(20).u64(0).u64(rel);
  for (std::size_t j = 0; j < 8; ++j) e.u64(j < words.size() ? words[j] : 0);
  e.u64(ones);
  for (int i = 0; i < 9; ++i) e.u64(0);
  return e.u64(1).u32(0).u64(1).u32(0).b;
}

// Naive oracles: width rule, bit-by-bit low stream and high bits.
std::uint32_t oracle_l(std::uint64_t n, std::uint32_t u) {
  if (n == 0 || u < n) return 0;
  std::uint32_t q = u / static_cast<std::uint32_t>(n), l = 0;
  while (q >>= 1) ++l;
  return l;
}
std::vector<std::uint64_t> oracle_lower(const u32s& v, std::uint32_t l) {
  std::vector<std::uint64_t> w((v.size() * l + 63) / 64, 0);
  for (std::size_t i = 0; i < v.size(); ++i)
    for (std::uint32_t t = 0; t < l; ++t)
      if ((v[i] >> t) & 1) w[(i * l + t) / 64] |= std::uint64_t{1} << ((i * l + t) % 64);
  return w;
}
std::vector<std::uint64_t> set_bits(const quarn::bitvec::BitVector& bv) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < bv.len(); ++i)
    if (bv.get(i)) out.push_back(i);
  return out;
}

void expect_error(const Error& e, Kind kind, std::uint64_t number) {
  EXPECT_EQ(e.kind(), kind);
  EXPECT_EQ(e.number(), number);
}
std::string encoding_error(const Bytes& b) {
  auto r = EliasFano::from_bytes(b);
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), Kind::InvalidEncoding);
  return r.error().text();
}

// Checks everything observable of a built sequence against values (already
// clamped by the caller where needed).
void check_sequence(const EliasFano& ef, const u32s& values, std::uint32_t universe) {
  const std::uint32_t l = oracle_l(values.size(), universe);
  ASSERT_EQ(ef.len(), values.size());
  ASSERT_EQ(ef.l(), l);
  ASSERT_EQ(ef.universe(), universe);
  const auto lower = ef.lower();
  ASSERT_EQ(std::vector<std::uint64_t>(lower.begin(), lower.end()), oracle_lower(values, l));
  std::vector<std::uint64_t> high;
  for (std::size_t i = 0; i < values.size(); ++i) high.push_back(i + (values[i] >> l));
  ASSERT_EQ(ef.upper().len(), values.empty() ? 0 : values.size() + (universe >> l) + 1);
  ASSERT_EQ(set_bits(ef.upper()), high);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto x = ef.get(i);
    ASSERT_TRUE(x) << i;
    ASSERT_EQ(x.value(), values[i]) << i;
  }
  expect_error(ef.get(values.size()).error(), Kind::IndexOutOfBounds, values.size());
  auto d = ef.decode();
  ASSERT_TRUE(d);
  ASSERT_EQ(d.value(), values);
  const Bytes bytes = ef.to_bytes();
  ASSERT_EQ(bytes.size(), ef.encoded_size());
  auto back = EliasFano::from_bytes(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back.value().to_bytes(), bytes);
}

TEST(EliasFano, WorkedExample) {
  const u32s v{10, 20, 30, 100, 1000};
  EliasFano ef(v, 1001);
  EXPECT_EQ(ef.l(), 7u);
  ASSERT_EQ(ef.lower().size(), 1u);
  EXPECT_EQ(ef.lower()[0], 0x68C878A0Aull);
  EXPECT_EQ(ef.upper().len(), 13u);
  EXPECT_EQ(ef.upper().data_word(0), 0x80Full);
  EXPECT_EQ(ef.get(4).value(), 1000u);
  check_sequence(ef, v, 1001);
}

TEST(EliasFano, Empty) {
  for (const EliasFano& ef : {EliasFano(), EliasFano(u32s{}, 0), EliasFano(u32s{}, 77)}) {
    EXPECT_EQ(ef.len(), 0u);
    EXPECT_EQ(ef.l(), 0u);
    EXPECT_TRUE(ef.lower().empty());
    EXPECT_EQ(ef.upper().len(), 0u);
    expect_error(ef.get(0).error(), Kind::IndexOutOfBounds, 0);
    expect_error(ef.get(~0ull).error(), Kind::IndexOutOfBounds, ~0ull);
    EXPECT_TRUE(ef.decode().value().empty());
    EXPECT_FALSE(ef.contains(0).value());
  }
  EXPECT_EQ(EliasFano(u32s{}, 77).universe(), 77u);
}

TEST(EliasFano, EdgeShapes) {
  struct Case {
    u32s values;
    std::uint32_t universe, l;
    std::vector<std::uint64_t> lower;
    std::uint64_t upper_len;
    std::vector<std::uint64_t> ones;
  };
  const Case cases[] = {
      {{0}, 1, 0, {}, 3, {0}},
      {{5, 5, 5}, 6, 1, {0x7}, 7, {2, 3, 4}},
      {{0, 0, 0}, 1, 0, {}, 5, {0, 1, 2}},
      {{4294967294u}, kMax32, 31, {(1ull << 31) - 2}, 3, {1}},
      {{kMax32}, kMax32, 31, {(1ull << 31) - 1}, 3, {1}},
      {{0, kMax32}, kMax32, 30, {((1ull << 30) - 1) << 30}, 6, {0, 4}},
  };
  for (const auto& c : cases) {
    EliasFano ef(c.values, c.universe);
    EXPECT_EQ(ef.l(), c.l);
    EXPECT_EQ(std::vector<std::uint64_t>(ef.lower().begin(), ef.lower().end()), c.lower);
    EXPECT_EQ(ef.upper().len(), c.upper_len);
    EXPECT_EQ(set_bits(ef.upper()), c.ones);
    check_sequence(ef, c.values, c.universe);
  }
  // Width rule examples.
  EXPECT_EQ(EliasFano(u32s{1, 2, 5}, 6).l(), 1u);
  EXPECT_EQ(EliasFano(u32s{0, 0, 1}, 1).l(), 0u);
}

TEST(EliasFano, LowPartsStraddlingWords) {
  u32s v;
  for (std::uint32_t x = 0; x < 3000; x += 100) v.push_back(x);
  EliasFano ef(v, 2901);
  ASSERT_EQ(ef.l(), 6u);
  ASSERT_EQ(ef.lower().size(), 3u);
  EXPECT_EQ(ef.get(10).value(), 1000u);  // stream bits 60..65
  EXPECT_EQ(ef.get(21).value(), 2100u);  // stream bits 126..131
  check_sequence(ef, v, 2901);
}

TEST(EliasFano, RandomSortedAgainstInput) {
  std::mt19937_64 rng(20240611);
  const std::uint64_t sizes[] = {1, 2, 3, 63, 64, 65, 100, 511, 512, 513, 1000, 1024, 1500, 4097};
  const std::uint32_t spans[] = {1, 2, 10, 1000, 100000, 1u << 24, kMax32};
  for (std::uint64_t n : sizes) {
    for (std::uint32_t span : spans) {
      u32s v(n);
      std::uniform_int_distribution<std::uint32_t> dist(0, span);
      for (auto& x : v) x = dist(rng);
      if (n > 2) v[n / 2] = v[n / 2 - 1];  // at least one duplicate
      std::sort(v.begin(), v.end());
      const std::uint32_t tight = v.back() == kMax32 ? kMax32 : v.back() + 1;
      for (std::uint32_t u : {tight, std::max(tight, span), kMax32}) {
        SCOPED_TRACE("n=" + std::to_string(n) + " span=" + std::to_string(span) + " u=" + std::to_string(u));
        EliasFano ef(v, u);
        check_sequence(ef, v, u);
        for (int probe = 0; probe < 20; ++probe) {
          const std::uint32_t x = probe < 10 ? v[rng() % n] : dist(rng);
          EXPECT_EQ(ef.contains(x).value(), std::binary_search(v.begin(), v.end(), x));
        }
      }
    }
  }
}

TEST(EliasFano, Contains) {
  EliasFano ef(u32s{10, 20, 30, 100, 1000}, 1001);
  for (auto [x, want] : std::vector<std::pair<std::uint32_t, bool>>{
           {100, true}, {25, false}, {5000, false}, {10, true}, {0, false}, {1000, true}, {kMax32, false}})
    EXPECT_EQ(ef.contains(x).value(), want) << x;
}

// The scan in stretches: undecided until the stretch that reaches the answer
// or the last value, then the answer of the whole scan.
TEST(EliasFano, ContainsInStretches) {
  using Scan = EliasFano::Scan;
  EliasFano ef(u32s{10, 20, 30, 100, 1000}, 1001);
  EXPECT_EQ(ef.contains_from(100, 0, 3).value(), Scan::Undecided);
  EXPECT_EQ(ef.contains_from(100, 3, 3).value(), Scan::Present);
  EXPECT_EQ(ef.contains_from(25, 0, 2).value(), Scan::Undecided);
  EXPECT_EQ(ef.contains_from(25, 2, 1).value(), Scan::Absent);
  EXPECT_EQ(ef.contains_from(5000, 0, 4).value(), Scan::Undecided);
  EXPECT_EQ(ef.contains_from(5000, 4, 1).value(), Scan::Absent);       // the last value reached
  EXPECT_EQ(ef.contains_from(5000, 4, ~0ull).value(), Scan::Absent);   // count past the end
  EXPECT_EQ(ef.contains_from(5000, ~0ull, ~0ull).value(), Scan::Absent);  // begin past the end
  EXPECT_EQ(EliasFano().contains_from(1, 0, 1).value(), Scan::Absent);
}

// Input outside the contract is clamped into [previous, universe].
TEST(EliasFano, OutOfContractInputIsClamped) {
  const struct {
    u32s in;
    std::uint32_t universe;
    u32s stored;
  } cases[] = {
      {{5, 3, 10}, 6, {5, 5, 6}},
      {{100}, 10, {10}},
      {{0, 1000, 5}, 6, {0, 6, 6}},
      {{kMax32, 0}, 7, {7, 7}},
  };
  for (const auto& c : cases) {
    EliasFano ef(c.in, c.universe);
    check_sequence(ef, c.stored, c.universe);
  }
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    const std::size_t n = 1 + rng() % 700;
    const std::uint32_t u = static_cast<std::uint32_t>(rng() % 5000);
    u32s in(n), stored(n);
    for (auto& x : in) x = static_cast<std::uint32_t>(rng() % 6000);
    std::uint32_t prev = 0;
    for (std::size_t i = 0; i < n; ++i) stored[i] = prev = std::clamp(in[i], prev, u);
    EliasFano a(in, u), b(in, u);
    EXPECT_EQ(a.to_bytes(), b.to_bytes());
    check_sequence(a, stored, u);
  }
}

TEST(EliasFano, EncodingBytesWorkedExample) {
  const Bytes upper = bitvec_bytes({0x80F}, 13);
  ASSERT_EQ(upper.size(), 208u);
  const Bytes want = LE{}.str("QUAREF01").u32(1001).u32(7).u64(5).u64(1).u64(0x68C878A0A).u64(208).raw(upper).b;
  EliasFano ef(u32s{10, 20, 30, 100, 1000}, 1001);
  EXPECT_EQ(ef.to_bytes(), want);
  EXPECT_EQ(ef.encoded_size(), want.size());
}

TEST(EliasFano, EncodingBytesEmpty) {
  const Bytes upper = bitvec_bytes({}, 0);
  ASSERT_EQ(upper.size(), 128u);
  const Bytes want = LE{}.str("QUAREF01").u32(0).u32(0).u64(0).u64(0).u64(128).raw(upper).b;
  EXPECT_EQ(EliasFano().to_bytes(), want);
  EXPECT_EQ(EliasFano(u32s{}, 0).to_bytes(), want);
  auto back = EliasFano::from_bytes(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().len(), 0u);
  EXPECT_EQ(back.value().to_bytes(), want);
}

TEST(EliasFano, ReaderErrorsInOrder) {
  const Bytes valid = EliasFano(u32s{10, 20, 30, 100, 1000}, 1001).to_bytes();  // lower_len 1, upper at 48
  const std::string eoi = "unexpected end of input";
  const auto header = [](std::uint32_t l) { return LE{}.str("QUAREF01").u32(1001).u32(l); };
  Bytes long_bad_magic = valid;
  long_bad_magic[7] = '2';
  Bytes trailing = valid;
  trailing.push_back(0);
  Bytes into_bitvec = trailing;
  put_u64(into_bitvec, 40, 209);
  Bytes upper_plus_one = valid;
  put_u64(upper_plus_one, 40, 209);
  Bytes upper_huge = valid;
  put_u64(upper_huge, 40, ~0ull);
  Bytes bad_inner_magic = valid;
  bad_inner_magic[48] = 'X';
  const struct {
    const char* name;
    Bytes in;
    std::string text;
  } cases[] = {
      {"empty", {}, eoi},
      {"7 bytes", LE{}.str("QUAREF0").b, eoi},
      {"8 bytes not magic", LE{}.str("QUAREF02").b, "bad magic for EliasFano"},
      {"long, not magic", long_bad_magic, "bad magic for EliasFano"},
      {"exactly magic", LE{}.str("QUAREF01").b, eoi},
      {"12 bytes", LE{}.str("QUAREF01").u32(1).b, eoi},
      {"l=32 at 16 bytes", header(32).b, "EliasFano l=32 exceeds maximum (31) for u32 values"},
      {"l=max at 16 bytes", header(kMax32).b, "EliasFano l=4294967295 exceeds maximum (31) for u32 values"},
      {"l=31 at 16 bytes", header(31).b, eoi},
      {"no n", header(7).u32(5).b, eoi},
      {"no lower_len", header(7).u64(5).b, eoi},
      {"lower_len 5 at 40 bytes", header(7).u64(5).u64(5).u64(1).b, eoi},
      {"lower_len 6 at 40 bytes", header(7).u64(5).u64(6).u64(1).b,
       "EliasFano lower_len (6) too large for input (40 bytes)"},
      {"lower_len 2^61", header(7).u64(5).u64(1ull << 61).u64(1).b,
       "EliasFano lower_len (2305843009213693952) too large for input (40 bytes)"},
      {"lower_len max", header(7).u64(5).u64(~0ull).u64(1).b,
       "EliasFano lower_len (18446744073709551615) too large for input (40 bytes)"},
      {"no upper_len", header(7).u64(5).u64(0).b, eoi},
      {"upper_len huge", upper_huge, eoi},
      {"upper_len + 1", upper_plus_one, eoi},
      {"trailing byte", trailing, "trailing bytes after EliasFano"},
      {"trailing byte inside upper", into_bitvec, "trailing bytes after BitVector"},
      {"bad embedded magic", bad_inner_magic, "bad magic for BitVector"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding_error(c.in), c.text) << c.name;
  EXPECT_EQ(encoding_error(valid), "<ok>");
}

// Decoded sequences whose parts disagree: get reports errors instead of
// reading outside the arrays, and decode agrees with get(0..n-1).
// decode is skipped where get could succeed for an unbounded n (l = 0 and a
// corrupt directory), which would only exhaust memory.
void expect_decode_matches_get(const EliasFano& ef, std::uint64_t max_n = 1u << 16) {
  if (ef.len() > max_n && ef.l() == 0) return;
  auto d = ef.decode();
  for (std::uint64_t i = 0; i < std::min(ef.len(), max_n); ++i) {
    auto x = ef.get(i);
    if (!x) {
      ASSERT_FALSE(d) << i;
      EXPECT_EQ(d.error().message(), x.error().message());
      return;
    }
    if (d) {
      ASSERT_EQ(d.value()[i], x.value()) << i;
    }
  }
  if (ef.len() <= max_n) {
    ASSERT_TRUE(d);
    EXPECT_EQ(d.value().size(), ef.len());
  }
}

TEST(EliasFano, InconsistentDecodedSequences) {
  const Bytes valid = EliasFano(u32s{10, 20, 30, 100, 1000}, 1001).to_bytes();
  {  // n above the set bits of upper
    Bytes b = valid;
    put_u64(b, 16, 7);
    auto ef = EliasFano::from_bytes(b).value();
    EXPECT_EQ(ef.len(), 7u);
    EXPECT_EQ(ef.get(4).value(), 1000u);
    expect_error(ef.get(5).error(), Kind::SelectionNotFound, 5);
    expect_error(ef.get(7).error(), Kind::IndexOutOfBounds, 7);
    expect_decode_matches_get(ef);
    expect_error(ef.decode().error(), Kind::SelectionNotFound, 5);
    EXPECT_TRUE(ef.contains(1000).value());
    expect_error(ef.contains(2000).error(), Kind::SelectionNotFound, 5);
  }
  {  // lower empty while n * l = 35 bits
    const Bytes b = LE{}.str("QUAREF01").u32(1001).u32(7).u64(5).u64(0).u64(208).raw(bitvec_bytes({0x80F}, 13)).b;
    auto ef = EliasFano::from_bytes(b).value();
    auto x = ef.get(0);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().kind(), Kind::InvalidEncoding);
    EXPECT_EQ(x.error().text(), "EliasFano lower too short for index 0");
    expect_decode_matches_get(ef);
  }
  {  // lower of one word with l = 31: index 2 needs stream bits 62..92
    const Bytes b = LE{}.str("QUAREF01").u32(kMax32).u32(31).u64(5).u64(1).u64(~0ull).u64(208).raw(bitvec_bytes({0x1F}, 13)).b;
    auto ef = EliasFano::from_bytes(b).value();
    EXPECT_TRUE(ef.get(1));
    EXPECT_EQ(ef.get(2).error().text(), "EliasFano lower too short for index 2");
    expect_decode_matches_get(ef);
  }
  {  // an upper whose directory claims 2^62 ones is refused by the bit vector reader
    Bytes up = bitvec_bytes({0x1F}, 13);
    put_u64(up, 24, 1ull << 62);  // absolute count of block 0
    const Bytes b = LE{}.str("QUAREF01").u32(kMax32).u32(31).u64(~0ull).u64(1).u64(~0ull).u64(up.size()).raw(up).b;
    EXPECT_EQ(encoding_error(b), "bitvec count before block 0 does not match the bits");
  }
  {  // a huge n over a true upper of five ones: every call ends at the sixth value
    const Bytes b = LE{}.str("QUAREF01").u32(kMax32).u32(0).u64(~0ull).u64(0).u64(208).raw(bitvec_bytes({0x1F}, 13)).b;
    auto ef = EliasFano::from_bytes(b).value();
    EXPECT_EQ(ef.len(), ~0ull);
    for (std::uint64_t i : {5ull, 1ull << 40, (1ull << 62) - 1, ~0ull - 1}) EXPECT_FALSE(ef.get(i)) << i;
    expect_error(ef.decode().error(), Kind::SelectionNotFound, 5);
    expect_error(ef.contains(7).error(), Kind::SelectionNotFound, 5);
    EXPECT_TRUE(ef.contains(0).value());
  }
}

// Random byte corruption of valid encodings: whatever loads must answer
// decode exactly like the get loop (run under sanitizers for memory safety).
TEST(EliasFano, CorruptedEncodingsDecodeLikeGet) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = rng() % 1200;
    u32s v(n);
    for (auto& x : v) x = static_cast<std::uint32_t>(rng() % (1 + rng() % 100000));
    std::sort(v.begin(), v.end());
    Bytes b = EliasFano(v, n ? v.back() + 1 : 0).to_bytes();
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      const std::size_t at = 16 + rng() % (b.size() - 16);  // keep magic, universe and l
      b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    auto ef = EliasFano::from_bytes(b);
    if (!ef) continue;
    expect_decode_matches_get(ef.value(), 4096);
    for (std::uint32_t x : {0u, 1000u, kMax32}) (void)ef.value().contains(x);
  }
}

// The successor search trusts select0, so a decoded sequence takes it only
// when the select0 samples (which the bit vector reader does not derive) are
// the constructor's. The last 4 bytes of an encoding are upper's last select0
// sample.
TEST(EliasFano, ConsistentOnlyWithTheConstructorsSelect0Samples) {
  u32s v(3000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint32_t>(7 * i + i % 5);
  Bytes b = EliasFano(v, v.back() + 1).to_bytes();
  EXPECT_TRUE(EliasFano::from_bytes(b).value().consistent());
  b[b.size() - 4] ^= 1;
  auto ef = EliasFano::from_bytes(b);
  if (!ef) return;  // a reader that checks the samples refuses it instead
  EXPECT_FALSE(ef.value().consistent());
  expect_decode_matches_get(ef.value(), 4096);
}

// The reader decides the order of the values from each bucket's low parts
// (pairs of adjacent set bits of upper), not from the values. Oracle: the
// values get reads, non-decreasing, and for 64-bit ones the first equal to
// base. Low parts are
// damaged (seeded) only where that can break the order: a pair's second part
// set below its first, at the start, at word boundaries of upper (pairs that
// straddle two words), at the end of lower (where one load no longer holds
// both parts), or by random bit flips; every width from 1 to the largest.
template <class EF>
void check_order_decided_like_get(std::uint64_t seed) {
  using V = typename EF::value_type;
  constexpr std::size_t kLowerAt = sizeof(V) == 8 ? 48 : 32;  // the first low word in the encoding
  std::mt19937_64 rng(seed);
  for (std::uint32_t l = 1; l <= EF::kMaxL; l += 1 + static_cast<std::uint32_t>(rng() % 3)) {
    // At most 2^(bits - l - 1) values, so that their sum of gaps fits V.
    const std::uint32_t room = 8 * sizeof(V) - 1 - l;
    const std::size_t n = 2 + rng() % (room >= 10 ? 700 : std::size_t{1} << room);
    // Gaps about 2^l, some 0: buckets of one to a few values, and l as wanted.
    std::vector<V> v(n);
    V x = sizeof(V) == 8 ? static_cast<V>(rng() % 1000) : 0;
    for (auto& y : v) y = x = static_cast<V>(x + (rng() % 3 == 0 ? 0 : rng() % ((V{2} << (l - 1)) + 1)));
    const EF built(v, v.back());
    if (built.l() == 0) continue;
    const Bytes good = built.to_bytes();
    const std::uint32_t width = built.l();
    // Pairs (i, i + 1) in one bucket, by where value i's set bit lies.
    std::vector<std::uint64_t> pairs, straddling;
    const auto ones = set_bits(built.upper());
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (ones[i + 1] == ones[i] + 1) (ones[i] % 64 == 63 ? straddling : pairs).push_back(i);
    const auto low = [&](const Bytes& b, std::uint64_t i) {
      std::uint64_t part = 0;
      for (std::uint32_t t = 0; t < width; ++t) {
        const std::uint64_t bit = i * width + t;
        part |= std::uint64_t{b[kLowerAt + bit / 8] >> (bit % 8) & 1u} << t;
      }
      return part;
    };
    const auto set_low = [&](Bytes& b, std::uint64_t i, std::uint64_t part) {
      for (std::uint32_t t = 0; t < width; ++t) {
        const std::uint64_t bit = i * width + t;
        auto& byte = b[kLowerAt + bit / 8];
        byte = static_cast<std::uint8_t>((byte & ~(1u << (bit % 8))) | ((part >> t & 1u) << (bit % 8)));
      }
    };
    std::vector<Bytes> damaged;
    for (const auto* list : {&pairs, &straddling}) {
      if (list->empty()) continue;
      for (std::uint64_t i : {list->front(), list->back(), (*list)[rng() % list->size()]}) {
        Bytes b = good;
        const std::uint64_t first = low(b, i), second = low(b, i + 1);
        set_low(b, i + 1, first == 0 ? 0 : first - 1);  // a descent unless the first part is 0
        damaged.push_back(b);
        b = good;
        set_low(b, i, second), set_low(b, i + 1, first);  // swapped: a descent unless equal
        damaged.push_back(b);
      }
    }
    for (int f = 0; f < 6; ++f) {
      Bytes b = good;
      const std::uint64_t bit = rng() % (n * width);
      b[kLowerAt + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      damaged.push_back(b);
    }
    for (const Bytes& b : damaged) {
      auto read = EF::from_bytes(b);
      ASSERT_TRUE(read) << read.error().text();
      const EF& ef = read.value();
      bool ordered = true;
      V previous = ef.base();
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto y = ef.get(i);
        ASSERT_TRUE(y);
        ordered &= i == 0 ? !EF::kRelative || y.value() == ef.base() : y.value() >= previous;
        previous = y.value();
      }
      ASSERT_EQ(ef.consistent(), ordered) << "l " << width << " n " << n;
      const auto unchecked = EF::from_bytes(b, quarn::bytes::Load{false, false, nullptr});
      ASSERT_TRUE(unchecked);
    }
  }
}

TEST(EliasFano, OrderDecidedLikeGet) {
  for (std::uint64_t seed = 0; seed < 12; ++seed) check_order_decided_like_get<EliasFano>(seed);
}

TEST(EliasFano64, OrderDecidedLikeGet) {
  for (std::uint64_t seed = 0; seed < 12; ++seed) check_order_decided_like_get<EliasFano64>(seed);
}

// A 64-bit sequence whose base plus its last stored value wraps: each value
// as answered is base plus the stored one mod 2^64, so the wrap is a descent.
TEST(EliasFano64, BasePlusLastValueMustNotWrap) {
  const std::vector<std::uint64_t> v{1000, 1001, 5000, 9000};
  Bytes b = EliasFano64(v, v.back()).to_bytes();
  EXPECT_TRUE(EliasFano64::from_bytes(b).value().consistent());
  put_u64(b, 8, ~std::uint64_t{0} - 6000);  // base: the last value wraps, the others do not
  auto ef = EliasFano64::from_bytes(b).value();
  EXPECT_FALSE(ef.consistent());
  EXPECT_LT(ef.get(3).value(), ef.get(2).value());
  put_u64(b, 8, ~std::uint64_t{0} - 8000);  // base + 8000 is the largest value: no wrap
  EXPECT_TRUE(EliasFano64::from_bytes(b).value().consistent());
}

}  // namespace
