#include "core/wavelet.hpp"

#include <algorithm>

namespace quarn::wavelet {

namespace {

// One descent step: to the right child i becomes the ones before it and lo
// becomes mid, to the left i becomes the zeros before it and hi becomes mid.
// Written with masks because the direction follows the data and is no better
// than a coin flip for a branch predictor.
inline void step(bool right, std::uint64_t ones, std::uint32_t mid, std::uint64_t& i, std::uint32_t& lo,
                 std::uint32_t& hi) noexcept {
  const std::uint64_t m64 = 0 - std::uint64_t{right};
  const std::uint32_t m32 = static_cast<std::uint32_t>(m64);
  i = ((i - ones) & ~m64) | (ones & m64);
  lo = (lo & ~m32) | (mid & m32);
  hi = (hi & m32) | (mid & ~m32);
}

}  // namespace

// Builds depth-first, left before right, so nodes_ ends up in preorder. The
// symbols of a node occupy one slice of a single working copy; each node
// partitions its slice stably in place (left symbols compacted to the front,
// right ones parked in `right` and copied back behind them), so the children
// get adjacent slices and no per-node array is ever allocated.
struct WaveletTree::Builder {
  std::vector<Node>& nodes;
  std::vector<std::uint32_t> right;  // parking space for the right half, n entries
  std::vector<std::uint64_t> words;  // the node's bits before packing, ceil(n / 64) words

  // The node of range [lo, hi), hi - lo >= 2, over the symbols in vals.
  std::uint32_t build(std::span<std::uint32_t> vals, std::uint32_t lo, std::uint32_t hi) {
    if (vals.empty()) return kEmpty;
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::size_t m = vals.size();
    const std::size_t nwords = (m + 63) / 64;
    std::fill_n(words.begin(), nwords, std::uint64_t{0});
    std::size_t nl = 0;
    std::size_t nr = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint32_t v = vals[j];
      const std::uint64_t b = v >= mid;
      words[j / 64] |= b << (j % 64);
      vals[nl] = v;  // nl <= j: overwrites only symbols already read
      right[nr] = v;
      nl += 1 - b;
      nr += b;
    }
    std::copy_n(right.begin(), nr, vals.begin() + static_cast<std::ptrdiff_t>(nl));

    const auto self = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(Node{bitvec::BitVector(std::span<const std::uint64_t>(words.data(), nwords), m), {kEmpty, kEmpty}});
    // Children of one value are leaves and keep kEmpty; the index is re-read
    // after each call because the recursion may reallocate nodes.
    if (mid - lo >= 2) {
      const std::uint32_t left = build(vals.first(nl), lo, mid);
      nodes[self].child[0] = left;
    }
    if (hi - mid >= 2) {
      const std::uint32_t r = build(vals.subspan(nl), mid, hi);
      nodes[self].child[1] = r;
    }
    return self;
  }
};

WaveletTree::WaveletTree(std::span<const std::uint32_t> values, std::uint32_t sigma)
    : len_(values.size()), sigma_(sigma) {
  // sigma <= 1: the root is a leaf. No symbols: the whole tree is unreached.
  if (sigma < 2 || values.empty()) return;
  std::vector<std::uint32_t> work(values.begin(), values.end());
  Builder builder{nodes_, std::vector<std::uint32_t>(work.size()), std::vector<std::uint64_t>((work.size() + 63) / 64)};
  builder.build(work, 0, sigma);
  nodes_.shrink_to_fit();
}

std::uint32_t WaveletTree::access(std::uint64_t i) const noexcept {
  std::uint32_t lo = 0;
  std::uint32_t hi = sigma_;
  std::uint32_t node = root();
  // Stops at a leaf (fewer than two values) or at an unreached subtree, whose
  // empty bit vectors would send i left down to the leaf lo.
  while (hi - lo >= 2 && node != kEmpty) {
    const Node& n = nodes_[node];
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const bool right = n.bits.get(i);
    step(right, n.bits.rank1(i), mid, i, lo, hi);
    node = n.child[right];
  }
  return lo;
}

std::uint64_t WaveletTree::rank(std::uint32_t symbol, std::uint64_t i) const noexcept {
  if (sigma_ < 2) return i;
  std::uint32_t lo = 0;
  std::uint32_t hi = sigma_;
  std::uint32_t node = root();
  for (;;) {
    // Unreached subtree: rank1 is 0 below, so i survives only an all-left
    // path, i.e. when the symbol (>= lo, having reached here) ends in leaf lo.
    if (node == kEmpty) return symbol <= lo ? i : 0;
    const Node& n = nodes_[node];
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const bool right = symbol >= mid;
    step(right, n.bits.rank1(i), mid, i, lo, hi);  // i - ones is not clamped: the excess past the end survives
    node = n.child[right];
    if (hi - lo < 2) return i;
  }
}

std::optional<std::uint64_t> WaveletTree::select(std::uint32_t symbol, std::uint64_t k) const noexcept {
  if (sigma_ < 2) return symbol == 0 ? std::optional<std::uint64_t>(k) : std::nullopt;
  // The rightmost leaf holds sigma - 1, never a larger symbol.
  if (symbol >= sigma_) return std::nullopt;
  const Node* path[kMaxDepth];
  bool went_right[kMaxDepth];
  int depth = 0;
  std::uint32_t lo = 0;
  std::uint32_t hi = sigma_;
  std::uint32_t node = root();
  // lo <= symbol < hi throughout, so the leaf reached is the symbol's own.
  while (hi - lo >= 2) {
    if (node == kEmpty) return std::nullopt;  // some empty bit vector lies on the way up
    const Node& n = nodes_[node];
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const bool right = symbol >= mid;
    path[depth] = &n;
    went_right[depth] = right;
    ++depth;
    (right ? lo : hi) = mid;
    node = n.child[right];
  }
  std::optional<std::uint64_t> p = k;
  while (depth > 0 && p) {
    --depth;
    p = went_right[depth] ? path[depth]->bits.select1(*p) : path[depth]->bits.select0(*p);
  }
  return p;
}

std::size_t WaveletTree::size_in_bytes() const noexcept {
  std::size_t total = sizeof(*this) + nodes_.capacity() * sizeof(Node);
  for (const Node& n : nodes_) {
    total += n.bits.storage().size_bytes() + n.bits.select1_samples().size_bytes() +
             n.bits.select0_samples().size_bytes();
  }
  return total;
}

}  // namespace quarn::wavelet
