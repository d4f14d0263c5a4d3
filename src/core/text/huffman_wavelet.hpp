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
#include <bit>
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
  // out[i] = starts[c] + the occurrences of c before i, c the symbol at i,
  // for every i < len (the LF mapping, when this is a BWT and starts[c] the
  // rows before c's). A block of positions at a time, from the leaves up: a
  // node's values are its children's merged by its bits, one branch-free
  // step per bit and level, where reading the symbols one by one down the
  // tree mispredicts a branch at nearly every level. Scratch: one block's
  // values per level, in cache. Throws only std::bad_alloc.
  template <class Index>
  void lf_into(std::span<const std::uint64_t> starts, Index* out) const;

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
  struct Merge;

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

// The next positions of each node (cursor: how many of its bits are used),
// the next value of each leaf, and a buffer per level for the children's
// values of the node on the path at that level (child 1's after child 0's,
// each one value past its end, read but never used by the merge).
template <class Index>
struct HuffmanWavelet::Merge {
  static constexpr std::uint64_t kBlock = 1 << 13;
  const HuffmanWavelet& tree;
  std::vector<std::uint64_t> cursor;
  std::vector<Index> next;
  std::vector<std::vector<Index>> level;

  // node v's next size values into out.
  void run(std::uint32_t v, std::uint32_t depth, std::uint64_t size, Index* out) {
    const Node& node = tree.nodes_[v];
    const bitvec::BitVector& bits = tree.chunks_[node.chunk];
    const std::uint64_t first = node.base + cursor[v];
    std::uint64_t ones = 0;
    for_words(bits, first, size, [&](std::uint64_t w, std::uint64_t, std::uint64_t) {
      ones += static_cast<std::uint64_t>(std::popcount(w));
    });
    if (level.size() <= depth) level.resize(depth + 1);
    if (level[depth].empty()) level[depth].resize(kBlock + 2);
    Index* buffer = level[depth].data();
    const std::uint64_t part[2] = {size - ones, ones};
    Index* from[2] = {buffer, buffer + part[0] + 1};
    Index base[2] = {0, 0};
    for (std::uint32_t b = 0; b < 2; ++b) {
      const std::uint32_t child = node.child[b];
      if (node.leaves >> b & 1) {
        base[b] = next[child];
        next[child] = static_cast<Index>(next[child] + part[b]);
      } else if (part[b] != 0) {
        run(child, depth + 1, part[b], from[b]);
      }
    }
    cursor[v] += size;
    switch (node.leaves & 3) {
      case 0: merge<false, false>(bits, first, size, from, base, out); break;
      case 1: merge<true, false>(bits, first, size, from, base, out); break;
      case 2: merge<false, true>(bits, first, size, from, base, out); break;
      default: merge<true, true>(bits, first, size, from, base, out); break;
    }
  }
  // visit(bits, count, offset) for the size bits from bit first, a data
  // word's share at a time (bits lowest first, the rest zero).
  template <class Visit>
  static void for_words(const bitvec::BitVector& bits, std::uint64_t first, std::uint64_t size, Visit&& visit) {
    for (std::uint64_t done = 0; done < size;) {
      const std::uint64_t p = first + done, shift = p % 64, count = std::min(64 - shift, size - done);
      const std::uint64_t w = bits.data_word(p / 64) >> shift;
      visit(count == 64 ? w : w & ((std::uint64_t{1} << count) - 1), count, done);
      done += count;
    }
  }
  template <bool Leaf0, bool Leaf1>
  static void merge(const bitvec::BitVector& bits, std::uint64_t first, std::uint64_t size, Index* const* from,
                    const Index* base, Index* out) {
    std::uint64_t i0 = 0, i1 = 0;
    const Index* f0 = from[0];
    const Index* f1 = from[1];
    for_words(bits, first, size, [&](std::uint64_t w, std::uint64_t count, std::uint64_t at) {
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t b = w >> k & 1;
        const Index v0 = Leaf0 ? static_cast<Index>(base[0] + i0) : f0[i0];
        const Index v1 = Leaf1 ? static_cast<Index>(base[1] + i1) : f1[i1];
        out[at + k] = b ? v1 : v0;
        i1 += b;
        i0 += 1 - b;
      }
    });
  }
};

template <class Index>
void HuffmanWavelet::lf_into(std::span<const std::uint64_t> starts, Index* out) const {
  if (nodes_.empty()) {
    for (std::uint64_t i = 0; i < len_; ++i) out[i] = static_cast<Index>(starts[0] + i);
    return;
  }
  Merge<Index> merge{*this, std::vector<std::uint64_t>(nodes_.size(), 0), {}, {}};
  merge.next.resize(codes_.size());
  for (std::size_t c = 0; c < codes_.size(); ++c) merge.next[c] = static_cast<Index>(starts[c]);
  for (std::uint64_t i = 0; i < len_; i += Merge<Index>::kBlock)
    merge.run(0, 0, std::min(Merge<Index>::kBlock, len_ - i), out + i);
}

}  // namespace quarn::huffman_wavelet
