// Reader of the bit vector byte format. Every accepted input must re-encode
// to itself and answer every query without leaving its arrays; an input that
// is exactly what the constructor makes must also answer correctly.
#include <cstring>

#include "common.hpp"

using namespace quarn;
using quarn::fuzz::NaiveBits;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = bitvec::BitVector::from_bytes({data, size});
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind() == error::Kind::InvalidEncoding);
    FUZZ_CHECK(decoded.error().message().rfind("invalid encoding: ", 0) == 0);
    return 0;
  }
  const bitvec::BitVector& bv = decoded.value();

  const auto out = bv.to_bytes();
  FUZZ_CHECK(out.size() == size && std::memcmp(out.data(), data, size) == 0);
  FUZZ_CHECK(bv.encoded_size() == size);
  const bitvec::BitVector copy = bv;  // what an iterator holds
  FUZZ_CHECK(copy.to_bytes() == out);

  // Whatever the stored counts say, queries stay inside the arrays and keep
  // their documented shape.
  const std::uint64_t n = bv.len();
  const std::uint64_t ones = bv.count_ones();
  FUZZ_CHECK(bv.rank1(0) == 0);
  FUZZ_CHECK(bv.rank1(n) == ones);
  for (std::uint64_t i : fuzz::spread(n)) {
    const bool bit = bv.get(i);
    FUZZ_CHECK(bit == (i < n && (bv.data_word(i / 64) >> (i % 64) & 1)));
    const std::uint64_t r = bv.rank1(i);
    // Past the end rank counts up to len (rank1(0) is 0 by definition, even
    // where a decoded empty vector stores another count).
    if (i >= n && i > 0) FUZZ_CHECK(r == bv.rank1(std::max<std::uint64_t>(n, 1)));
    if (i >= n && n > 0) FUZZ_CHECK(r == ones);
    FUZZ_CHECK(bv.rank0(i) == i - r);
    const auto s1 = bv.select1(i);
    FUZZ_CHECK(!s1 || (i < ones && *s1 < n));
    const auto s0 = bv.select0(i);
    FUZZ_CHECK(!s0 || *s0 < n);
  }
  if (n <= (std::uint64_t{1} << 20)) {
    std::vector<std::uint8_t> bools(n + 1, 0xAA);
    bv.unpack_bools(bools.data());
    for (std::uint64_t i = 0; i < n; i += 1 + n / 4096) FUZZ_CHECK(bools[i] == bv.get(i));
    FUZZ_CHECK(bools[n] == 0xAA);
  }

  // An encoding identical to what the constructor builds from the same bits
  // is consistent, so every answer must be exact.
  std::vector<std::uint64_t> words((n + 63) / 64);
  for (std::uint64_t k = 0; k < words.size(); ++k) words[k] = bv.data_word(k);
  if (n % 64 != 0) words.back() &= (std::uint64_t{1} << (n % 64)) - 1;
  if (bitvec::BitVector(words, n).to_bytes() == out) fuzz::check_against(bv, fuzz::naive_of(bv));
  return 0;
}
