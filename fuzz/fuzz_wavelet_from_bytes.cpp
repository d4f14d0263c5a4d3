// Reader of the wavelet tree byte format. An accepted input decodes to rows
// of any bit content (only their lengths are checked), so the queries are
// checked for what holds of every bit matrix: positions stay in [0, len],
// symbols below sigma, the batches equal the single calls, every position
// lies in exactly one leaf (range counts add up), and quantile and
// range_next_value agree with range_count. It re-encodes to itself.
#include <cstring>

#include "common.hpp"
#include "core/wavelet/wavelet.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = wavelet::WaveletTree::from_bytes({data, size});
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind() == error::Kind::InvalidEncoding);
    return 0;
  }
  const wavelet::WaveletTree& wt = decoded.value();
  const auto out = wt.to_bytes();
  FUZZ_CHECK(out.size() == wt.encoded_size());
  FUZZ_CHECK(out.size() == size && std::memcmp(out.data(), data, size) == 0);

  const std::uint64_t n = wt.len();
  const std::uint32_t sigma = wt.sigma();
  const std::uint32_t top = sigma < 2 ? 0 : sigma - 1;  // the largest stored symbol
  const auto positions = fuzz::spread(n, 40);

  std::vector<std::uint32_t> symbols(positions.size());
  wt.access_many(positions, symbols);
  for (std::size_t j = 0; j < positions.size(); ++j) {
    FUZZ_CHECK(symbols[j] == wt.access(positions[j]));
    FUZZ_CHECK(symbols[j] <= top && (positions[j] < n || symbols[j] == 0));
  }
  // Per-query symbols: those read back, then the alphabet's ends.
  for (std::uint32_t s : {0u, 1u, top, sigma, 0xFFFFFFFFu}) symbols.push_back(s);
  std::vector<std::uint64_t> at(symbols.size());
  for (std::size_t j = 0; j < at.size(); ++j) at[j] = positions[j % positions.size()];
  std::vector<std::uint64_t> ranks(at.size());
  wt.rank_many(symbols, at, ranks);
  std::vector<std::int64_t> found(at.size());
  std::vector<std::uint64_t> ks(at.size());
  for (std::size_t j = 0; j < at.size(); ++j) {
    FUZZ_CHECK(ranks[j] == wt.rank(symbols[j], at[j]));
    if (sigma >= 2) FUZZ_CHECK(ranks[j] <= std::min(at[j], n) + (std::min(symbols[j], top) == 0 && at[j] > n ? at[j] - n : 0));
    ks[j] = ranks[j] / 2;
  }
  wt.select_many(symbols, ks, found);
  for (std::size_t j = 0; j < at.size(); ++j) {
    const auto p = wt.select(symbols[j], ks[j]);
    FUZZ_CHECK(found[j] == (p ? static_cast<std::int64_t>(*p) : -1));
    if (sigma >= 2 && p) FUZZ_CHECK(*p < n);
  }
  wt.select_many(std::span(symbols).first(1), ks, found);  // one symbol for all
  for (std::size_t j = 0; j < at.size(); ++j) {
    const auto p = wt.select(symbols[0], ks[j]);
    FUZZ_CHECK(found[j] == (p ? static_cast<std::int64_t>(*p) : -1));
  }

  // Ranges: counts split over a few symbol bounds add up to the range's size.
  for (std::uint64_t a : {std::uint64_t{0}, n / 3, n}) {
    for (std::uint64_t b : {n / 2, n, n + 7}) {
      const std::uint64_t size_ab = a < std::min(b, n) ? std::min(b, n) - a : 0;
      const std::uint64_t cut = (std::uint64_t{top} + 1) / 2;
      FUZZ_CHECK(wt.range_count(a, b, 0, fuzz::kMax64) == size_ab);
      FUZZ_CHECK(wt.range_count(a, b, 0, cut) + wt.range_count(a, b, cut, fuzz::kMax64) == size_ab);
      for (std::uint64_t k : {std::uint64_t{0}, size_ab / 2, size_ab - std::min<std::uint64_t>(size_ab, 1), size_ab}) {
        const auto q = wt.quantile(a, b, k);
        FUZZ_CHECK(q.has_value() == (k < size_ab));
        // The k-th smallest: k symbols lie below it, and it occurs.
        if (q) FUZZ_CHECK(*q <= top && wt.range_count(a, b, 0, *q) <= k && k < wt.range_count(a, b, 0, *q + std::uint64_t{1}));
      }
      for (std::uint64_t v : {std::uint64_t{0}, cut, std::uint64_t{top}, std::uint64_t{top} + 1}) {
        const auto next = wt.range_next_value(a, b, v);
        const std::uint64_t at_or_above = wt.range_count(a, b, v, fuzz::kMax64);
        FUZZ_CHECK(next.has_value() == (at_or_above > 0));
        if (next) FUZZ_CHECK(*next >= v && *next <= top && wt.range_count(a, b, v, *next) == 0 && wt.range_count(a, b, *next, *next + std::uint64_t{1}) > 0);
      }
    }
  }
  return 0;
}
