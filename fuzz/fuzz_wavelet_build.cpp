// The wavelet tree from arbitrary symbols and alphabet sizes, small and huge
// (0, 1, 2^32 - 1), symbols at or above sigma included. access, rank and
// select are checked against a naive model for in-range and out-of-range
// arguments alike.
#include <algorithm>
#include <map>

#include "common.hpp"
#include "core/wavelet.hpp"

using namespace quarn;

namespace {

// The documented answers: a symbol >= sigma is stored as sigma - 1; past the
// end access is 0 and rank keeps the excess only for the all-left leaf 0.
struct Model {
  std::vector<std::uint32_t> stored;
  std::uint32_t sigma;

  std::uint32_t leaf(std::uint32_t s) const { return std::min(s, sigma - 1); }
  std::uint32_t access(std::uint64_t i) const { return sigma >= 2 && i < stored.size() ? stored[i] : 0; }
  std::uint64_t rank(std::uint32_t s, std::uint64_t i, const std::vector<std::uint64_t>& pos) const {
    if (sigma < 2) return i;
    const std::uint64_t n = stored.size();
    const auto upto = static_cast<std::uint64_t>(std::lower_bound(pos.begin(), pos.end(), std::min(i, n)) - pos.begin());
    return upto + (leaf(s) == 0 && i > n ? i - n : 0);
  }
  std::optional<std::uint64_t> select(std::uint32_t s, std::uint64_t k, const std::vector<std::uint64_t>& pos) const {
    if (sigma < 2) return s == 0 ? std::optional<std::uint64_t>(k) : std::nullopt;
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
  return 0;
}
