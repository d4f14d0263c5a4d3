// Balanced wavelet tree over the alphabet [0, sigma) with access, rank and
// select in one bit vector operation per level.
//
// Shape: the node of range [lo, hi) with hi - lo >= 2 is internal and splits
// at mid = lo + (hi - lo) / 2 (left [lo, mid) is the smaller half when the
// size is odd); a range of one value or none is the leaf of symbol lo. Ranges
// are never stored: every query recomputes them while descending. A symbol
// v >= sigma takes the right branch at every node, so it is stored as, and
// reads back as, sigma - 1.
//
// Storage: only internal nodes that some symbol reaches are materialised, in a
// flat array in preorder (the root, when present, is nodes_[0]). A child is
//   - a leaf when its range holds fewer than two values (its index is unused);
//   - kEmpty when its range is internal but no symbol reaches it;
//   - otherwise the index of its node.
// An unreached subtree answers every query exactly as a full subtree whose
// bit vectors are all empty would: get is false and rank1 is 0 throughout, so
//   access  goes left at every level and ends at the leaf lo;
//   rank    keeps i while it goes left and drops it to 0 at its first right
//           step, so it yields i when the symbol ends in the leaf lo (a symbol
//           reaching [lo, hi) is >= lo, so: symbol <= lo) and 0 otherwise;
//   select  meets at least one empty bit vector on the way up: none.
// Memory therefore grows with (distinct symbols x depth), never with sigma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bitvec.hpp"

namespace quarn::wavelet {

class WaveletTree {
 public:
  // Copies what it keeps; values >= sigma are accepted. Throws only
  // std::bad_alloc.
  WaveletTree(std::span<const std::uint32_t> values, std::uint32_t sigma);

  std::uint64_t len() const noexcept { return len_; }
  std::uint32_t sigma() const noexcept { return sigma_; }

  // The symbol at i; 0 (the leftmost leaf) for every i >= len.
  std::uint32_t access(std::uint64_t i) const noexcept;
  // Occurrences of symbol in [0, i). A symbol >= sigma counts as sigma - 1;
  // with sigma <= 1 every symbol gives i. For i > len the excess i - len
  // survives the left steps and is dropped at the first right step.
  std::uint64_t rank(std::uint32_t symbol, std::uint64_t i) const noexcept;
  // Position of the k-th (from 0) occurrence of symbol, or none. With
  // sigma <= 1, select(0, k) = k for every k.
  std::optional<std::uint64_t> select(std::uint32_t symbol, std::uint64_t k) const noexcept;

  std::size_t size_in_bytes() const noexcept;

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // node count <= sigma - 1 < kEmpty
  static constexpr int kMaxDepth = 32;                  // ceil(log2(2^32 - 1))

  struct Node {
    bitvec::BitVector bits;    // one bit per symbol reaching the node, input order; 1 = right
    std::uint32_t child[2];    // left, right: node index, kEmpty, or unused for a leaf
  };
  struct Builder;

  std::uint32_t root() const noexcept { return nodes_.empty() ? kEmpty : 0; }

  std::vector<Node> nodes_;
  std::uint64_t len_ = 0;
  std::uint32_t sigma_ = 0;
};

}  // namespace quarn::wavelet
