// Wavelet tree shaped by the Huffman code of its symbols' counts: a symbol of
// count k sits about log2(n / k) levels deep, so the tree holds about
// n (H0 + 1) bits and the common symbols' queries take the fewest steps.
//
// Shape: fixed by the counts alone (every count >= 1), so the byte format
// stores the counts and the bits, never the tree. Leaves sorted by (count,
// symbol); the two lightest of the leaves and merged nodes are merged
// repeatedly, a leaf before a node of equal weight, the first taken becoming
// child 0. Internal nodes are numbered in preorder from the root (node 0), so
// every child comes after its parent. With one symbol the root is a leaf and
// no node exists.
//
// Bits: node v holds one bit per position of its subtree's symbols (1 = child
// 1), in sequence order, from bit `base` of bit vector `chunk`; bases are
// multiples of 64 and the bits between nodes are 0. Nodes are laid out in
// preorder, a new bit vector starting where one would exceed
// bitvec::kMaxLen (one vector below about 2^41 bits).
//
// A position moves down like in any wavelet tree: to rank1 within the node
// after a 1, to rank0 after a 0. Every reader-accepted tree has, for every
// node, as many 1 bits as its child 1 has positions, so every walk stays
// within its nodes whatever the bits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/bits/bitvec.hpp"
#include "core/base/bytes.hpp"
#include "core/base/error.hpp"

namespace quarn::huffman_wavelet {

class HuffmanWavelet {
 public:
  HuffmanWavelet() = default;

  // Builds over the sequence at(0), ..., at(n - 1), n = the sum of counts,
  // in which symbol c occurs counts[c] >= 1 times. Throws only
  // std::bad_alloc.
  template <class At>
  static HuffmanWavelet build(std::span<const std::uint64_t> counts, At&& at);

  std::uint64_t len() const noexcept { return len_; }
  std::uint32_t sigma() const noexcept { return static_cast<std::uint32_t>(codes_.size()); }

  // Occurrences of symbol c (< sigma) among the first a and the first b
  // positions (a, b <= len), in one descent.
  void rank_pair(std::uint32_t c, std::uint64_t& a, std::uint64_t& b) const noexcept;
  // The symbol at i < len and its occurrences before i.
  struct SymbolRank {
    std::uint32_t symbol;
    std::uint64_t rank;
  };
  SymbolRank access_rank(std::uint64_t i) const noexcept;
  template <class Index>
  void lf_into(std::span<const std::uint64_t> starts, std::span<const std::uint64_t> counts, Index* out) const;

  // The bit vectors, each behind its byte length; the counts are the
  // caller's to write.
  void write(bytes::Writer& out) const;
  std::size_t encoded_size() const noexcept;
  // Offset of the first bit vector's words within write()'s bytes.
  std::size_t words_offset() const noexcept { return 8 + bitvec::BitVector().words_offset(); }
  // Reads what write() wrote for a tree of these counts (each >= 1, summing
  // to at most bitvec::kMaxLen).
  static error::Result<HuffmanWavelet> read(bytes::Reader& in, std::span<const std::uint64_t> counts, bytes::Load load);

  std::size_t size_in_bytes() const noexcept;

 private:
  struct Node {
    std::uint64_t base;         // its first bit in its bit vector
    std::uint64_t ones_before;  // 1 bits in that vector before base
    std::uint32_t chunk;        // its bit vector
    std::uint32_t leaves;       // bit b set: child b is a leaf (child[b] its symbol)
    std::uint32_t child[2];     // internal node or symbol
  };
  struct Code {
    std::uint64_t path;  // bit d: the branch taken at depth d
    std::uint32_t depth;
  };
  // The shape of counts: nodes_ with base and chunk, codes_, len_, and each
  // node's positions (weights) and the bit vectors' lengths.
  struct Shape;
  static HuffmanWavelet shape(std::span<const std::uint64_t> counts, Shape& extra);
  using Words = std::vector<std::uint64_t>;
  void finish_bits(std::vector<Words>& words, const std::vector<std::uint64_t>& chunk_bits);

  template <class Index>
  void merge_up(std::uint32_t v, std::span<const std::uint64_t> starts, const std::vector<std::uint64_t>& weight,
                Index* out) const;
  template <bool Leaf0, bool Leaf1, class Index>
  static void merge_bits(const bitvec::BitVector& bits, std::uint64_t word, std::uint64_t size, const Index* from0,
                         const Index* from1, Index base0, Index base1, Index* out) noexcept;

  std::vector<Node> nodes_;
  std::vector<Code> codes_;
  std::vector<bitvec::BitVector> chunks_;
  std::uint64_t len_ = 0;
};

struct HuffmanWavelet::Shape {
  std::vector<std::uint64_t> weights;     // positions of each node
  std::vector<std::uint64_t> chunk_bits;  // length of each bit vector
};

template <class At>
HuffmanWavelet HuffmanWavelet::build(std::span<const std::uint64_t> counts, At&& at) {
  Shape extra;
  HuffmanWavelet t = shape(counts, extra);
  std::vector<Words> words(extra.chunk_bits.size());
  for (std::size_t k = 0; k < words.size(); ++k) words[k].assign(extra.chunk_bits[k] / 64, 0);
  // Each node gathers its bits in a word of its own and stores it when full.
  struct Cursor {
    std::uint64_t* out;
    std::uint64_t bits;
    std::uint32_t filled;
  };
  std::vector<Cursor> cursors(t.nodes_.size());
  for (std::size_t v = 0; v < cursors.size(); ++v)
    cursors[v] = {words[t.nodes_[v].chunk].data() + t.nodes_[v].base / 64, 0, 0};
  if (!t.nodes_.empty()) {
    for (std::uint64_t j = 0; j < t.len_; ++j) {
      const Code code = t.codes_[at(j)];
      std::uint32_t v = 0;
      for (std::uint32_t d = 0; d < code.depth; ++d) {
        const std::uint64_t b = code.path >> d & 1;
        Cursor& c = cursors[v];
        c.bits |= b << c.filled;
        if (++c.filled == 64) {
          *c.out++ = c.bits;
          c.bits = 0;
          c.filled = 0;
        }
        v = t.nodes_[v].child[b];
      }
    }
  }
  for (Cursor& c : cursors)
    if (c.filled) *c.out = c.bits;
  t.finish_bits(words, extra.chunk_bits);
  return t;
}

inline void HuffmanWavelet::rank_pair(std::uint32_t c, std::uint64_t& a, std::uint64_t& b) const noexcept {
  const Code code = codes_[c];
  std::uint32_t v = 0;
  for (std::uint32_t d = 0; d < code.depth; ++d) {
    const Node& node = nodes_[v];
    const bitvec::BitVector& bits = chunks_[node.chunk];
    const std::uint64_t oa = bits.rank1(node.base + a) - node.ones_before;
    const std::uint64_t ob = bits.rank1(node.base + b) - node.ones_before;
    const std::uint64_t branch = code.path >> d & 1;
    a = branch ? oa : a - oa;
    b = branch ? ob : b - ob;
    v = node.child[branch];
  }
}

inline HuffmanWavelet::SymbolRank HuffmanWavelet::access_rank(std::uint64_t i) const noexcept {
  if (nodes_.empty()) return {0, i};
  std::uint32_t v = 0;
  for (;;) {
    const Node& node = nodes_[v];
    const bitvec::BitVector& bits = chunks_[node.chunk];
    const std::uint64_t p = node.base + i;
    const bool branch = bits.get(p);
    const std::uint64_t ones = bits.rank1(p) - node.ones_before;
    i = branch ? ones : i - ones;
    if (node.leaves >> branch & 1) return {node.child[branch], i};
    v = node.child[branch];
  }
}

template <class Index>
void HuffmanWavelet::lf_into(std::span<const std::uint64_t> starts, std::span<const std::uint64_t> counts,
                             Index* out) const {
  if (nodes_.empty()) {
    for (std::uint64_t i = 0; i < len_; ++i) out[i] = static_cast<Index>(starts[0] + i);
    return;
  }
  std::vector<std::uint64_t> weight(nodes_.size(), 0);  // positions of each node
  for (std::uint32_t c = 0; c < codes_.size(); ++c) {
    std::uint32_t v = 0;
    for (std::uint32_t d = 0; d < codes_[c].depth; ++d) {
      weight[v] += counts[c];
      v = nodes_[v].child[codes_[c].path >> d & 1];
    }
  }
  merge_up(0, starts, weight, out);
}

// Node v's values into out: each internal child's into a buffer of its own
// (one value past its end, read but never used by the branch-free merge), a
// leaf's counted up from its start.
template <class Index>
void HuffmanWavelet::merge_up(std::uint32_t v, std::span<const std::uint64_t> starts,
                              const std::vector<std::uint64_t>& weight, Index* out) const {
  const Node& node = nodes_[v];
  std::vector<Index> from[2];
  Index base[2] = {0, 0};
  for (std::uint32_t b = 0; b < 2; ++b) {
    if (node.leaves >> b & 1) {
      base[b] = static_cast<Index>(starts[node.child[b]]);
    } else {
      from[b].resize(weight[node.child[b]] + 1);
      merge_up(node.child[b], starts, weight, from[b].data());
    }
  }
  const bitvec::BitVector& bits = chunks_[node.chunk];
  const std::uint64_t word = node.base / 64, size = weight[v];
  const Index* f0 = from[0].data();
  const Index* f1 = from[1].data();
  switch (node.leaves & 3) {
    case 0: merge_bits<false, false>(bits, word, size, f0, f1, base[0], base[1], out); break;
    case 1: merge_bits<true, false>(bits, word, size, f0, f1, base[0], base[1], out); break;
    case 2: merge_bits<false, true>(bits, word, size, f0, f1, base[0], base[1], out); break;
    default: merge_bits<true, true>(bits, word, size, f0, f1, base[0], base[1], out); break;
  }
}

template <bool Leaf0, bool Leaf1, class Index>
void HuffmanWavelet::merge_bits(const bitvec::BitVector& bits, std::uint64_t word, std::uint64_t size,
                                const Index* from0, const Index* from1, Index base0, Index base1,
                                Index* out) noexcept {
  std::uint64_t i0 = 0, i1 = 0;
  for (std::uint64_t j = 0; j < size; j += 64) {
    const std::uint64_t w = bits.data_word(word + j / 64);
    const std::uint64_t m = std::min<std::uint64_t>(64, size - j);
    for (std::uint64_t k = 0; k < m; ++k) {
      const std::uint64_t b = w >> k & 1;
      const Index v0 = Leaf0 ? static_cast<Index>(base0 + i0) : from0[i0];
      const Index v1 = Leaf1 ? static_cast<Index>(base1 + i1) : from1[i1];
      out[j + k] = b ? v1 : v0;
      i1 += b;
      i0 += 1 - b;
    }
  }
}

}  // namespace quarn::huffman_wavelet
