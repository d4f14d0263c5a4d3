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
//
// Range queries use the same moves on an interval of positions: the
// positions [a, b) of a node in row d go to [rank0(a), rank0(b)) in the
// left child and to zeros(d) + [rank1(a), rank1(b)) in the right one, so
// counting the symbols of a node in a range needs no node boundaries.
//
// Batches walk groups of queries level by level: every query of a group
// reads the same row, and each prefetches its next row's run as soon as it
// knows it, so the cache misses of a group overlap instead of queueing. A
// dense or large access batch goes further: sorted by position once, it
// stays sorted from row to row and reads each row front to back, requesting
// the lines of queries further on while it reads one; so does a dense select
// batch, walking up from the leaves. The densest access batches decode every
// symbol instead: one merge pass per row, from the last up (see decode).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bits/bitvec.hpp"
#include "core/base/bytes.hpp"
#include "core/base/error.hpp"

namespace quarn::wavelet {

inline constexpr char kMagic[] = "QUARWT01";

class WaveletTree {
 public:
  // Copies what it keeps; values >= sigma are accepted. Throws only
  // std::bad_alloc.
  WaveletTree(std::span<const std::uint32_t> values, std::uint32_t sigma);

  std::uint64_t len() const noexcept { return len_; }
  std::uint32_t sigma() const noexcept { return sigma_; }

  // The symbol at i; 0 (the leftmost leaf) for every i >= len.
  std::uint32_t access(std::uint64_t i) const noexcept;
  // Whether a stored symbol can equal symbol: symbol < sigma, or symbol 0
  // when sigma <= 1 (every symbol is stored as 0 then). rank, select and
  // their batches answer 0 and none for any other symbol.
  bool in_alphabet(std::uint32_t symbol) const noexcept { return symbol < std::max(sigma_, 1u); }
  // Occurrences of symbol in [0, i). For i > len the positions past the end
  // count as symbol 0: rank(0, i) = rank(0, len) + (i - len), every other
  // symbol its total.
  std::uint64_t rank(std::uint32_t symbol, std::uint64_t i) const noexcept;
  // Position of the k-th (from 0) occurrence of symbol, or none (always
  // below len).
  std::optional<std::uint64_t> select(std::uint32_t symbol, std::uint64_t k) const noexcept;

  // Batches: out[j] is the single call's answer for the j-th query. symbols
  // holds one symbol for every query or one per query (its size is 1 or that
  // of the second argument); out has the size of the second argument.
  // select_many writes -1 where select gives none (positions are below 2^63).
  void access_many(std::span<const std::uint64_t> positions, std::span<std::uint32_t> out) const noexcept;
  void rank_many(std::span<const std::uint32_t> symbols, std::span<const std::uint64_t> positions,
                 std::span<std::uint64_t> out) const noexcept;
  void select_many(std::span<const std::uint32_t> symbols, std::span<const std::uint64_t> ks,
                   std::span<std::int64_t> out) const noexcept;

  // Range queries over the stored symbols (every symbol >= sigma stored as
  // sigma - 1, and 0 for sigma <= 1) of positions [start, stop), stop
  // clamped to len.
  // Positions whose symbol lies in [lo, hi) (bounds of any size: no stored
  // symbol reaches 2^32 - 1).
  std::uint64_t range_count(std::uint64_t start, std::uint64_t stop, std::uint64_t lo, std::uint64_t hi) const noexcept;
  // The k-th smallest symbol (from 0), or none when k >= the range's size.
  std::optional<std::uint32_t> quantile(std::uint64_t start, std::uint64_t stop, std::uint64_t k) const noexcept;
  // The smallest symbol >= value, or none.
  std::optional<std::uint32_t> range_next_value(std::uint64_t start, std::uint64_t stop,
                                                std::uint64_t value) const noexcept;

  // The distinct stored symbols of positions [start, stop) (stop clamped to
  // len) in increasing order, with how often each occurs: a walk of the
  // nodes whose interval is nonempty, left before right, two ranks each.
  // top_k keeps the k most frequent, most frequent first and ties by the
  // smaller symbol: the walk goes best first, the longest interval next, and
  // stops at the k-th leaf. Both may throw std::bad_alloc.
  struct SymbolCounts {
    std::vector<std::uint32_t> symbols;
    std::vector<std::int64_t> counts;
  };
  SymbolCounts range_symbols(std::uint64_t start, std::uint64_t stop) const;
  SymbolCounts top_k(std::uint64_t start, std::uint64_t stop, std::uint64_t k) const;

  // access(i) for every i < len, in order, into out (len elements): the rows
  // are read front to back, from the last up (see wavelet.cpp). May throw
  // std::bad_alloc (a scratch array of len symbols).
  void decode(std::span<std::uint32_t> out) const;

  // "QUARWT01": len, sigma, then the rows' bit vector encodings (one per
  // chunk, a number fixed by len and sigma) each behind its byte length.
  std::vector<std::uint8_t> to_bytes() const;
  void write(bytes::Writer& out) const;
  std::size_t encoded_size() const noexcept;
  // Where in the encoding its main word array starts: an archive places the
  // encoding so that this offset lands on a cache line, for mapped reading.
  std::size_t words_offset() const noexcept { return chunks_.empty() ? 0 : 28 + chunks_[0].words_offset(); }  // the first row
  // Reads exactly one encoding. The rows' bit vector reader refuses a
  // directory that disagrees with the bits, so every rank the queries read is
  // the true one; any bit content then gives answers within range.
  static error::Result<WaveletTree> from_bytes(std::span<const std::uint8_t> data,
                                               bytes::Load load = bytes::Load::copy);

  std::size_t size_in_bytes() const noexcept;

 private:
  static constexpr int kMaxDepth = 32;  // ceil(log2(2^32 - 1))
  struct Rows;
  struct Row {
    std::uint64_t zeros;        // 0 bits in the row
    std::uint64_t ones_before;  // 1 bits in its bit vector before the row
    std::uint64_t base;         // the row's first bit in its bit vector
    std::uint32_t chunk;        // index of its bit vector in chunks_
  };
  // Row d ready for reading: ones(j) = 1s among the row's first j bits.
  struct Level;
  Level level(std::size_t d) const noexcept;

  WaveletTree() = default;
  // The ways of access_many: for the densest batches every symbol decoded
  // and gathered, sorted sweeps through the rows for dense batches (both
  // may throw std::bad_alloc), with a query in one word where
  // packs_access_queries() (see wavelet.cpp), interleaved groups otherwise.
  void access_decoded(std::span<const std::uint64_t> positions, std::span<std::uint32_t> out) const;
  void access_sweep(std::span<const std::uint64_t> positions, std::span<std::uint32_t> out) const;
  bool packs_access_queries() const noexcept;
  void access_sweep_packed(std::span<const std::uint64_t> positions, std::span<std::uint32_t> out) const;
  void access_groups(std::span<const std::uint64_t> positions, std::span<std::uint32_t> out) const noexcept;
  // rank_many with one symbol for all queries (sigma >= 2), and its sweep for
  // dense batches (may throw std::bad_alloc) given the symbol's path.
  void rank_one_symbol(std::uint32_t symbol, std::span<const std::uint64_t> positions,
                       std::span<std::uint64_t> out) const noexcept;
  void rank_sweep(const bool* right, std::size_t depth, std::uint64_t s, std::uint32_t symbol,
                  std::span<const std::uint64_t> positions, std::span<std::uint64_t> out) const;
  // select_many: where each query's walk up starts (see wavelet.cpp), and
  // the walk, by a sweep for dense batches (may throw std::bad_alloc) or in
  // groups.
  struct Leaf {
    std::uint64_t start = 0;  // the leaf's first position in the row below it
    std::uint64_t count = 0;  // its symbols; 0 for a symbol >= sigma
    std::uint32_t depth = 0;  // that row's depth: rows above the leaf
  };
  Leaf leaf(std::uint32_t symbol) const noexcept;  // sigma >= 2, len > 0
  std::vector<Leaf> all_leaves() const;            // sigma >= 2, len > 0
  struct OneLeaf;
  struct LeafTable;
  struct LeafDescent;
  template <class Leaves>
  void select_up(const Leaves& leaves, std::size_t m, std::span<std::int64_t> out) const noexcept;
  template <class Leaves>
  void select_sweep(const Leaves& leaves, std::size_t m, std::span<std::int64_t> out) const;
  template <class Leaves>
  void select_groups(const Leaves& leaves, std::size_t m, std::span<std::int64_t> out) const noexcept;
  // Replaces each path (depth bits, row 0's the highest) by the symbol of
  // the leaf it leads to; bits below a leaf do not move it. May throw
  // std::bad_alloc.
  void paths_to_symbols(std::span<std::uint32_t> paths) const;
  static std::uint32_t depth_of(std::uint32_t sigma) noexcept;
  static std::uint32_t rows_per_chunk(std::uint64_t n, std::uint32_t depth) noexcept;
  // Symbols < v among the positions [a, b) of the node [lo, hi) at depth d
  // (lo <= v <= hi), added to count; two such questions answered at once.
  struct Below {
    std::uint32_t lo, hi, v;
    std::uint64_t a, b, count;
  };
  void count_below(std::size_t d, Below (&q)[2]) const noexcept;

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
