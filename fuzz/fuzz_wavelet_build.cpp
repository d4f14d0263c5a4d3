// The wavelet tree from arbitrary symbols and alphabet sizes, small and huge
// (0, 1, 2^32 - 1), symbols at or above sigma included. access, rank and
// select are checked against a naive model for in-range and out-of-range
// arguments alike; the batches against the single calls, with one symbol for
// all and one per query; range_count, quantile and range_next_value against
// a scan of the stored symbols.
#include <algorithm>
#include <map>

#include "common.hpp"
#include "core/wavelet/wavelet.hpp"

using namespace quarn;

namespace {

// The documented answers: a symbol >= sigma is stored as sigma - 1, and a
// query symbol no stored symbol can equal has rank 0 and no select; past
// the end access is 0 and rank keeps the excess only for symbol 0.
struct Model {
  std::vector<std::uint32_t> stored;
  std::uint32_t sigma;

  std::uint32_t leaf(std::uint32_t s) const { return std::min(s, sigma - 1); }
  std::uint32_t access(std::uint64_t i) const { return sigma >= 2 && i < stored.size() ? stored[i] : 0; }
  std::uint64_t rank(std::uint32_t s, std::uint64_t i, const std::vector<std::uint64_t>& pos) const {
    if (s >= std::max(sigma, 1u)) return 0;
    if (sigma < 2) return i;
    const std::uint64_t n = stored.size();
    const auto upto = static_cast<std::uint64_t>(std::lower_bound(pos.begin(), pos.end(), std::min(i, n)) - pos.begin());
    return upto + (leaf(s) == 0 && i > n ? i - n : 0);
  }
  std::optional<std::uint64_t> select(std::uint32_t s, std::uint64_t k, const std::vector<std::uint64_t>& pos) const {
    if (sigma < 2) return s == 0 && k < stored.size() ? std::optional<std::uint64_t>(k) : std::nullopt;
    if (s >= sigma || k >= pos.size()) return std::nullopt;
    return pos[k];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(data, size);
  const std::uint8_t flags = in.u8();
  std::uint32_t sigma = in.u32();
  switch (flags % 4) {
    case 0: sigma %= 5; break;      // 0 .. 4: leaves, one split, uneven splits
    case 1: sigma %= 300; break;
    case 2: sigma = 0xFFFFFFFFu - (sigma % 3); break;  // the deepest trees
    default: break;                 // any
  }
  std::vector<std::uint32_t> values;
  const bool wide = flags & 4;
  while (in.remaining() >= (wide ? 4u : 1u)) values.push_back(wide ? in.u32() : in.u8());
  const std::uint64_t n = values.size();

  const wavelet::WaveletTree wt(values, sigma);
  Model m{values, sigma};
  if (sigma >= 2)
    for (auto& v : m.stored) v = m.leaf(v);
  FUZZ_CHECK(wt.len() == n && wt.sigma() == sigma);

  const auto args = fuzz::spread(n, std::min<std::uint64_t>(n, 100));
  for (std::uint64_t i : args) FUZZ_CHECK(wt.access(i) == m.access(i));

  // Symbols: those present, their neighbours, the alphabet's ends and beyond.
  std::vector<std::uint32_t> symbols = {0, 1, sigma - 1, sigma, sigma + 1, 0xFFFFFFFFu, sigma / 2};
  for (std::uint64_t k = 0; k < n && symbols.size() < 19; k += 1 + n / 4) {
    symbols.push_back(values[k]);
    symbols.push_back(values[k] + 1);
    symbols.push_back(values[k] - 1);
  }
  std::map<std::uint32_t, std::vector<std::uint64_t>> where;  // stored symbol -> positions
  if (sigma >= 2)
    for (std::uint64_t i = 0; i < n; ++i) where[m.stored[i]].push_back(i);
  static const std::vector<std::uint64_t> kNone;
  // Each query walks every level (32 for the largest alphabets), so a few
  // arguments per symbol: the ends, the middle and far past the end. The
  // occurrences below reach the interior of every level's row.
  const std::vector<std::uint64_t> few = {0, 1, n / 2, n - std::min<std::uint64_t>(n, 1), n, n + 1, n + 64,
                                          std::uint64_t{1} << 32, fuzz::kMax64};
  for (std::uint32_t s : symbols) {
    const auto found = sigma >= 2 ? where.find(m.leaf(s)) : where.end();
    const auto& pos = found == where.end() ? kNone : found->second;
    for (std::uint64_t i : few) FUZZ_CHECK(wt.rank(s, i) == m.rank(s, i, pos));
    for (std::uint64_t k : few) FUZZ_CHECK(wt.select(s, k) == m.select(s, k, pos));
    // Around occurrences (a sample of them when there are many).
    for (std::uint64_t k = 0; k < pos.size(); k += 1 + pos.size() / 8) {
      FUZZ_CHECK(wt.rank(s, pos[k]) == m.rank(s, pos[k], pos));
      FUZZ_CHECK(wt.rank(s, pos[k] + 1) == m.rank(s, pos[k] + 1, pos));
      if (s < sigma) FUZZ_CHECK(wt.select(s, k) == pos[k]);
    }
    // The last occurrence and the first selection past it.
    for (std::uint64_t k : {pos.size() - std::min<std::size_t>(pos.size(), 1), pos.size()})
      FUZZ_CHECK(wt.select(s, k) == m.select(s, k, pos));
  }

  // Batches: every symbol against every argument of `few`, per query and
  // broadcast.
  std::vector<std::uint32_t> qs;
  std::vector<std::uint64_t> qi;
  for (std::uint32_t s : symbols)
    for (std::uint64_t i : few) {
      qs.push_back(s);
      qi.push_back(i);
    }
  std::vector<std::uint64_t> ranks(qi.size());
  std::vector<std::int64_t> found(qi.size());
  wt.rank_many(qs, qi, ranks);
  wt.select_many(qs, qi, found);
  for (std::size_t j = 0; j < qi.size(); ++j) {
    FUZZ_CHECK(ranks[j] == wt.rank(qs[j], qi[j]));
    const auto p = wt.select(qs[j], qi[j]);
    FUZZ_CHECK(found[j] == (p ? static_cast<std::int64_t>(*p) : -1));
  }
  wt.rank_many(std::span(symbols).first(1), qi, ranks);
  for (std::size_t j = 0; j < qi.size(); ++j) FUZZ_CHECK(ranks[j] == wt.rank(symbols[0], qi[j]));
  wt.select_many(std::span(symbols).first(1), qi, found);
  for (std::size_t j = 0; j < qi.size(); ++j) {
    const auto p = wt.select(symbols[0], qi[j]);
    FUZZ_CHECK(found[j] == (p ? static_cast<std::int64_t>(*p) : -1));
  }
  std::vector<std::uint32_t> read(args.size());
  wt.access_many(args, read);
  for (std::size_t j = 0; j < args.size(); ++j) FUZZ_CHECK(read[j] == m.access(args[j]));

  // Range queries on the stored symbols (all 0 when sigma <= 1).
  std::vector<std::uint32_t> stored = m.stored;
  if (sigma < 2) std::fill(stored.begin(), stored.end(), 0u);
  const std::uint64_t ends[] = {0, 1, n / 3, n / 2, n - std::min<std::uint64_t>(n, 1), n, n + 5};
  for (std::uint64_t a : ends)
    for (std::uint64_t b : ends) {
      std::vector<std::uint32_t> seg;
      for (std::uint64_t i = a; i < std::min(b, n); ++i) seg.push_back(stored[i]);
      std::sort(seg.begin(), seg.end());
      for (std::uint64_t lo : {std::uint64_t{0}, std::uint64_t{symbols[7 % symbols.size()]}, std::uint64_t{sigma / 2}})
        for (std::uint32_t s : symbols) {
          const std::uint64_t hi = s + std::uint64_t{1};
          const auto count = static_cast<std::uint64_t>(
              std::count_if(seg.begin(), seg.end(), [&](std::uint32_t x) { return x >= lo && x < hi; }));
          FUZZ_CHECK(wt.range_count(a, b, lo, hi) == count);
        }
      for (std::uint64_t k : {std::uint64_t{0}, seg.size() / 2, seg.size() - std::min<std::size_t>(seg.size(), 1), seg.size()})
        FUZZ_CHECK(wt.quantile(a, b, k) == (k < seg.size() ? std::optional<std::uint32_t>(seg[k]) : std::nullopt));
      for (std::uint32_t s : symbols) {
        const auto it = std::lower_bound(seg.begin(), seg.end(), s);
        FUZZ_CHECK(wt.range_next_value(a, b, s) == (it == seg.end() ? std::nullopt : std::optional<std::uint32_t>(*it)));
      }
    }
  return 0;
}
