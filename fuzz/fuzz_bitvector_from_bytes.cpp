// Reader of the bit vector byte format. Every accepted input must re-encode
// to itself and be consistent: it answers every query exactly like a naive
// model of its bits, and is what the constructor builds from them.
#include <algorithm>
#include <cstring>

#include "common.hpp"

using namespace quarn;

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

  // The reader refuses parts that disagree with the data words, so every
  // accepted vector is consistent: counts within len, and every answer that
  // of a naive model of its first len bits.
  const std::uint64_t n = bv.len();
  FUZZ_CHECK(bv.count_ones() <= n);
  fuzz::check_against(bv, fuzz::naive_of(bv));
  for (std::uint64_t i : fuzz::spread(n)) FUZZ_CHECK(bv.rank1(i) <= std::min(i, n));

  // It is what the constructor builds from those bits, up to runs past what
  // len needs (all zero, counted and sampled as such).
  std::vector<std::uint64_t> words((n + 63) / 64);
  for (std::uint64_t k = 0; k < words.size(); ++k) words[k] = bv.data_word(k);
  const bitvec::BitVector built(words, n);
  const std::uint64_t extra_runs = (bv.storage().size() - built.storage().size()) / bitvec::kRunWords;
  FUZZ_CHECK(bv.storage().size() >= built.storage().size());
  if (extra_runs == 0) FUZZ_CHECK(built.to_bytes() == out);
  FUZZ_CHECK(std::equal(built.storage().begin(), built.storage().end() - bitvec::kRunWords, bv.storage().begin()));
  return 0;
}
