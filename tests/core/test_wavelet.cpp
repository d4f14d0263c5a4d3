// WaveletTree against a literal wavelet tree: every node of the balanced
// shape exists, unreached ones with empty bit vectors, and the queries follow
// the plain descent/ascent rules with naive bit vectors. The tree under test
// skips unreached subtrees, so agreement here is what shows that the shortcut
// answers exactly as the full tree would.
#include "core/wavelet/wavelet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using quarn::wavelet::WaveletTree;
using Opt = std::optional<std::uint64_t>;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The literal tree. A node keeps the symbols that reached it so that its
// children can be built on first visit: for small sigma the constructor
// expands every node up front (sigma - 1 internal nodes whatever the data);
// for huge sigma only the nodes a query walks through are built, each exactly
// as the full build would have made it.
class Literal {
 public:
  Literal(std::vector<std::uint32_t> values, std::uint32_t sigma, bool expand_all)
      : root_(std::make_unique<Node>(0, sigma, std::move(values))), sigma_(sigma) {
    if (expand_all) internal_ = expand(*root_);
  }
  std::uint64_t internal_nodes() const { return internal_; }

  std::uint32_t access(std::uint64_t i) const {
    const Node* node = root_.get();
    while (!node->leaf()) {
      if (node->get(i)) {
        i = node->rank1(i);
        node = &node->child(1);
      } else {
        i = i - node->rank1(i);
        node = &node->child(0);
      }
    }
    return node->symbol();
  }

  // Mended where the plain descent contradicts itself: a symbol no stored
  // symbol can equal (>= sigma; not 0 when sigma <= 1) counts 0 and is never
  // found, and select never answers past the end.
  bool in_alphabet(std::uint32_t symbol) const { return symbol < std::max(sigma_, 1u); }

  std::uint64_t rank(std::uint32_t symbol, std::uint64_t i) const {
    if (!in_alphabet(symbol)) return 0;
    const Node* node = root_.get();
    if (node->leaf()) return i;
    std::uint32_t lo = 0;
    std::uint32_t hi = sigma_;
    for (;;) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const std::uint64_t r = node->rank1(i);
      if (symbol < mid) {
        i = i - r;
        hi = mid;
        node = &node->child(0);
      } else {
        i = r;
        lo = mid;
        node = &node->child(1);
      }
      if (node->leaf()) return i;
    }
  }

  Opt select(std::uint32_t symbol, std::uint64_t k) const {
    if (!in_alphabet(symbol) || k >= root_->len()) return std::nullopt;
    return select_recursive(*root_, 0, sigma_, symbol, k);
  }

 private:
  struct Node {
    Node(std::uint32_t l, std::uint32_t h, std::vector<std::uint32_t> v) : lo(l), hi(h), vals(std::move(v)) {
      if (leaf()) return;
      const std::uint32_t mid = lo + (hi - lo) / 2;
      ones.push_back(0);
      for (std::size_t j = 0; j < vals.size(); ++j) {
        const bool bit = vals[j] >= mid;
        (bit ? pos1 : pos0).push_back(j);
        ones.push_back(ones.back() + bit);
      }
    }
    bool leaf() const { return std::uint64_t{lo} + 1 >= hi; }
    std::uint32_t symbol() const { return lo; }
    std::uint64_t len() const { return vals.size(); }
    bool get(std::uint64_t i) const { return i < len() && ones[i + 1] != ones[i]; }
    std::uint64_t rank1(std::uint64_t i) const { return ones[std::min(i, len())]; }
    Opt select1(std::uint64_t k) const { return k < pos1.size() ? Opt(pos1[k]) : std::nullopt; }
    Opt select0(std::uint64_t k) const { return k < pos0.size() ? Opt(pos0[k]) : std::nullopt; }

    const Node& child(int side) const {
      if (!kids[side]) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        std::vector<std::uint32_t> part;
        for (std::uint32_t v : vals)
          if ((v >= mid) == (side == 1)) part.push_back(v);
        kids[side] = side == 0 ? std::make_unique<Node>(lo, mid, std::move(part))
                               : std::make_unique<Node>(mid, hi, std::move(part));
      }
      return *kids[side];
    }

    std::uint32_t lo, hi;
    std::vector<std::uint32_t> vals;  // symbols that reached the node, input order
    std::vector<std::uint64_t> ones;  // ones[j]: set bits among the first j
    std::vector<std::uint64_t> pos1, pos0;
    mutable std::unique_ptr<Node> kids[2];
  };

  static std::uint64_t expand(const Node& node) {
    if (node.leaf()) return 0;
    return 1 + expand(node.child(0)) + expand(node.child(1));
  }

  static Opt select_recursive(const Node& node, std::uint32_t lo, std::uint32_t hi, std::uint32_t symbol,
                              std::uint64_t k) {
    if (node.leaf()) return node.symbol() == symbol ? Opt(k) : std::nullopt;
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (symbol < mid) {
      const Opt p = select_recursive(node.child(0), lo, mid, symbol, k);
      return p ? node.select0(*p) : std::nullopt;
    }
    const Opt p = select_recursive(node.child(1), mid, hi, symbol, k);
    return p ? node.select1(*p) : std::nullopt;
  }

  std::unique_ptr<Node> root_;
  std::uint32_t sigma_;
  std::uint64_t internal_ = 0;
};

constexpr std::uint32_t kExpandLimit = 4096;

// Positions worth asking about for a sequence of n: the block edges of the
// bit vectors, a spread through the middle, the end and far past it.
std::vector<std::uint64_t> positions(std::uint64_t n) {
  std::vector<std::uint64_t> out = {0, 1, 2, 63, 64, 65, 511, 512, 513, n / 2, n + 1, n + 2, n + 1000,
                                    std::uint64_t{1} << 40, kU64Max - 1, kU64Max};
  if (n > 0) out.push_back(n - 1);
  out.push_back(n);
  for (std::uint64_t i = 0; i < n; i += 1 + n / 40) out.push_back(i);
  return out;
}

// Symbols worth asking about: every one when sigma is small, else the stored
// ones and their neighbours; always sigma - 1, sigma and beyond.
std::vector<std::uint32_t> symbols(const std::vector<std::uint32_t>& values, std::uint32_t sigma) {
  std::vector<std::uint32_t> out = {0, 1, 2, kU32Max - 1, kU32Max};
  if (sigma <= 300) {
    for (std::uint32_t s = 0; s < sigma + 3; ++s) out.push_back(s);
  } else {
    for (std::uint32_t v : values) {
      out.push_back(v);
      out.push_back(v + 1);
      if (v > 0) out.push_back(v - 1);
    }
    for (std::uint32_t d = 0; d < 3; ++d) out.push_back(sigma - 1 + d);
    out.push_back(sigma / 2);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void expect_same(const std::vector<std::uint32_t>& values, std::uint32_t sigma) {
  SCOPED_TRACE("sigma " + std::to_string(sigma) + ", n " + std::to_string(values.size()));
  const WaveletTree wt(values, sigma);
  const Literal ref(values, sigma, sigma <= kExpandLimit);
  if (sigma <= kExpandLimit) {
    ASSERT_EQ(ref.internal_nodes(), sigma < 2 ? 0 : sigma - 1);
  }
  ASSERT_EQ(wt.len(), values.size());
  ASSERT_EQ(wt.sigma(), sigma);

  const std::vector<std::uint64_t> pos = positions(values.size());
  for (std::uint64_t i = 0; i < values.size() + 3; ++i) ASSERT_EQ(wt.access(i), ref.access(i)) << "access " << i;
  for (std::uint64_t i : pos) ASSERT_EQ(wt.access(i), ref.access(i)) << "access " << i;

  for (std::uint32_t s : symbols(values, sigma)) {
    for (std::uint64_t i : pos) ASSERT_EQ(wt.rank(s, i), ref.rank(s, i)) << "rank " << s << ", " << i;
    const std::uint64_t count = std::min<std::uint64_t>(ref.rank(s, values.size()), values.size());
    for (std::uint64_t k = 0; k < count + 3; ++k) ASSERT_EQ(wt.select(s, k), ref.select(s, k)) << "select " << s << ", " << k;
    for (std::uint64_t k : {std::uint64_t{1} << 40, kU64Max}) ASSERT_EQ(wt.select(s, k), ref.select(s, k)) << "select " << s << ", " << k;
  }
}

TEST(WaveletTree, MatchesLiteralTreeOnRandomSequences) {
  const std::uint32_t sigmas[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 255, 256, 257, 1000, 1024, 4095,
                                  65537, 1u << 31, kU32Max - 1, kU32Max};
  const std::size_t lengths[] = {0, 1, 2, 63, 64, 65, 511, 512, 513, 1100};
  std::mt19937_64 rng(20240611);
  for (std::uint32_t sigma : sigmas) {
    for (std::size_t n : lengths) {
      // Dense: every symbol of the alphabet may occur, plus a few past it.
      // Sparse: a handful of distinct symbols, which leaves most subtrees
      // unreached at every depth.
      const std::uint64_t span = std::uint64_t{sigma} + 3;
      std::vector<std::uint32_t> palette;
      for (int d = 0; d < 5; ++d) palette.push_back(static_cast<std::uint32_t>(rng() % span));
      palette.push_back(kU32Max);
      std::vector<std::uint32_t> dense(n), sparse(n);
      for (std::size_t j = 0; j < n; ++j) {
        dense[j] = static_cast<std::uint32_t>(rng() % span);
        sparse[j] = palette[rng() % palette.size()];
      }
      if (sigma <= kExpandLimit) expect_same(dense, sigma);
      expect_same(sparse, sigma);
      if (HasFatalFailure()) return;
    }
  }
}

// Facts worked out by hand from the plain descent rules.
TEST(WaveletTree, SmallExamples) {
  const WaveletTree wt(std::vector<std::uint32_t>{3, 1, 2, 0, 3, 0, 1, 2}, 4);
  EXPECT_EQ(wt.access(0), 3u);
  EXPECT_EQ(wt.access(7), 2u);
  EXPECT_EQ(wt.access(8), 0u);
  EXPECT_EQ(wt.rank(3, 8), 2u);
  EXPECT_EQ(wt.rank(0, 4), 1u);
  EXPECT_EQ(wt.select(3, 0), Opt(0));
  EXPECT_EQ(wt.select(3, 1), Opt(4));
  EXPECT_EQ(wt.select(3, 2), std::nullopt);
  EXPECT_EQ(wt.rank(7, 5), 0u);  // 7 is no stored symbol, not the last one
  EXPECT_EQ(wt.select(7, 0), std::nullopt);

  const WaveletTree above(std::vector<std::uint32_t>{9, 1}, 4);  // 9 is stored as 3
  EXPECT_EQ(above.access(0), 3u);
  EXPECT_EQ(above.rank(3, 2), 1u);
  EXPECT_EQ(above.select(3, 0), Opt(0));

  const WaveletTree two(std::vector<std::uint32_t>{1, 1, 0}, 2);
  EXPECT_EQ(two.rank(0, 10), 8u);  // one 0, plus the 7 positions past the end
  EXPECT_EQ(two.rank(1, 10), 2u);

  for (std::uint32_t sigma : {0u, 1u}) {
    const WaveletTree leaf(std::vector<std::uint32_t>{5, 7}, sigma);
    EXPECT_EQ(leaf.len(), 2u);
    EXPECT_EQ(leaf.access(1), 0u);
    EXPECT_EQ(leaf.rank(0, 12345), 12345u);
    EXPECT_EQ(leaf.rank(9, 12345), 0u);
    EXPECT_EQ(leaf.select(0, 1), Opt(1));
    EXPECT_EQ(leaf.select(0, 2), std::nullopt);
    EXPECT_EQ(leaf.select(0, kU64Max), std::nullopt);
    EXPECT_EQ(leaf.select(1, 0), std::nullopt);
    EXPECT_EQ(leaf.size_in_bytes(), sizeof(WaveletTree));
  }

  const WaveletTree empty(std::vector<std::uint32_t>{}, 4);
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.rank(2, 0), 0u);
  EXPECT_EQ(empty.rank(0, 9), 9u);
  EXPECT_EQ(empty.rank(1, 9), 0u);
  EXPECT_EQ(empty.select(0, 0), std::nullopt);
  EXPECT_EQ(empty.access(3), 0u);
}

// The largest alphabet: the plain tree would need 2^32 - 2 internal nodes;
// only the few on the paths of 5 and 7 may exist.
TEST(WaveletTree, HugeAlphabetStaysSmall) {
  const WaveletTree wt(std::vector<std::uint32_t>{5, 7}, kU32Max);
  EXPECT_EQ(wt.access(0), 5u);
  EXPECT_EQ(wt.access(1), 7u);
  EXPECT_EQ(wt.access(2), 0u);
  EXPECT_EQ(wt.access(kU64Max), 0u);
  EXPECT_EQ(wt.rank(5, 2), 1u);
  EXPECT_EQ(wt.rank(7, 1), 0u);
  EXPECT_EQ(wt.rank(6, 2), 0u);
  EXPECT_EQ(wt.rank(0, 5), 3u);  // no 0 stored; 5 - len survives the all-left path
  EXPECT_EQ(wt.rank(1, 5), 0u);  // 1 leaves the leftmost path at the last split
  EXPECT_EQ(wt.rank(5, 100), 1u);
  EXPECT_EQ(wt.rank(kU32Max - 1, 100), 0u);
  EXPECT_EQ(wt.rank(kU32Max, 100), 0u);
  EXPECT_EQ(wt.select(7, 0), Opt(1));
  EXPECT_EQ(wt.select(5, 0), Opt(0));
  EXPECT_EQ(wt.select(5, 1), std::nullopt);
  EXPECT_EQ(wt.select(0, 0), std::nullopt);
  EXPECT_EQ(wt.select(kU32Max - 1, 0), std::nullopt);
  // Two root-to-leaf paths of at most 32 nodes, each a tiny bit vector.
  EXPECT_LT(wt.size_in_bytes(), 64u * 1024);

  const WaveletTree top(std::vector<std::uint32_t>{kU32Max, 0}, kU32Max);  // kU32Max stored as sigma - 1
  EXPECT_EQ(top.access(0), kU32Max - 1);
  EXPECT_EQ(top.access(1), 0u);
  EXPECT_EQ(top.rank(kU32Max - 1, 2), 1u);
  EXPECT_EQ(top.rank(kU32Max, 2), 0u);
  EXPECT_EQ(top.rank(0, 7), 6u);
  EXPECT_EQ(top.select(kU32Max - 1, 0), Opt(0));
  EXPECT_EQ(top.select(kU32Max, 0), std::nullopt);
}

// Memory follows the distinct symbols, not sigma: many copies of a few
// symbols under the largest alphabet cost about what the bits themselves do.
TEST(WaveletTree, MemoryFollowsTheData) {
  std::vector<std::uint32_t> values(100000);
  std::mt19937 rng(7);
  const std::uint32_t palette[] = {3, 1000, 77777, 123456789, 4000000000u};
  for (auto& v : values) v = palette[rng() % 5];
  const WaveletTree wt(values, kU32Max);
  // At most 5 paths of 32 nodes; the bit payload is under 32 levels x n bits
  // (with rank directory), so 1 MiB bounds it with room to spare, while a
  // tree over the whole alphabet would need gigabytes.
  EXPECT_LT(wt.size_in_bytes(), std::size_t{1} << 20);
  for (std::size_t j = 0; j < values.size(); j += 997) ASSERT_EQ(wt.access(j), values[j]);
}

}  // namespace
