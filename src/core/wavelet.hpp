// Balanced wavelet tree over the alphabet [0, sigma) with access, rank and
// select in time proportional to its depth.
//
// Shape: the node of range [lo, hi) with hi - lo >= 2 is internal and splits
// at mid = lo + (hi - lo) / 2 (left [lo, mid) is the smaller half when the
// size is odd); a range of one value or none is the leaf of symbol lo. Ranges
// are never stored: every query recomputes them while descending. A symbol
// v >= sigma takes the right branch at every node, so it is stored as, and
// reads back as, sigma - 1.
//
// Storage, a wavelet matrix of the tree's node bits: row d holds one bit for
// every symbol, the bit of its node at depth d (1 = right), n bits per row,
// ceil(log2 sigma) rows. Row 0 is in input order; row d + 1 is row d
// stably partitioned by its bits, all 0s first. The symbols of a node stay
// contiguous in every row, so a position moves down with one rank:
// to zeros(d) + rank1(i) after a 1, to rank0(i) after a 0. A symbol whose
// leaf lies above the last row keeps a 0 bit below it that no query reads.
// The rows lie end to end in one BitVector (a few when depth x n exceeds
// what one can hold), large enough to sit on huge pages. Memory grows with
// n x depth, never with sigma; the split rule of the tree is unchanged, only
// where each node's bits are kept.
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
  // survives the left steps and is dropped at the first right step, so it
  // stays only for symbol 0, whose path is all left.
  std::uint64_t rank(std::uint32_t symbol, std::uint64_t i) const noexcept;
  // Position of the k-th (from 0) occurrence of symbol, or none. With
  // sigma <= 1, select(0, k) = k for every k.
  std::optional<std::uint64_t> select(std::uint32_t symbol, std::uint64_t k) const noexcept;

  std::size_t size_in_bytes() const noexcept;

 private:
  static constexpr int kMaxDepth = 32;  // ceil(log2(2^32 - 1))
  struct Rows;
  struct Row {
    std::uint64_t zeros;        // 0 bits in the row
    std::uint64_t ones_before;  // 1 bits in its bit vector before the row
  };

  // The rows, rows_per_chunk_ of them per bit vector: row d is bits
  // [(d % rows_per_chunk_) n, ... + n) of chunks_[d / rows_per_chunk_]
  // (1 = right). Empty when sigma <= 1 or n = 0.
  std::vector<bitvec::BitVector> chunks_;
  std::vector<Row> rows_;  // one per row
  std::uint32_t rows_per_chunk_ = 0;
  std::uint64_t len_ = 0;
  std::uint32_t sigma_ = 0;
};

}  // namespace quarn::wavelet
