/*
 * Derives a Huffman-shaped wavelet tree from symbol counts alone, then attaches its bits, either
 * freshly gathered or decoded. Both paths start with shape(), which fixes nodes, codes and bit
 * layout and hands the node weights and vector lengths back in extra. Construction passes the
 * filled words to finish_bits(), while read() decodes the vectors and checks them against those
 * weights and lengths. Either path must set ones_before from the vectors before a rank query can
 * subtract it.
 */
#include "core/text/huffman_wavelet.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

namespace quarn::huffman_wavelet {

using bitvec::BitVector;
using error::Error;

HuffmanWavelet HuffmanWavelet::shape(std::span<const std::uint64_t> counts, Shape& extra) {
  HuffmanWavelet t;
  const std::size_t sigma = counts.size();
  // Depth 0 is the right code for a lone symbol: no node exists, so a descent takes no step.
  t.codes_.assign(sigma, Code{0, 0});
  t.len_ = std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
  if (sigma < 2) return t;

  // Merging: a reference is a leaf (symbol | kLeaf) or a merged node, whose
  // children and weight are kept in creation order.
  constexpr std::uint64_t kLeaf = std::uint64_t{1} << 32;
  std::vector<std::uint32_t> leaves(sigma);
  std::iota(leaves.begin(), leaves.end(), 0u);
  // Stability breaks ties by symbol, so equal counts give the same tree when writing and when
  // reading.
  std::stable_sort(leaves.begin(), leaves.end(), [&](std::uint32_t a, std::uint32_t b) { return counts[a] < counts[b]; });
  struct Merged {
    std::uint64_t child[2];
    std::uint64_t weight;
  };
  std::vector<Merged> merged;
  merged.reserve(sigma - 1);
  std::size_t next_leaf = 0, next_merged = 0;
  // Takes the lighter front of two queues. Merged weights never decrease, so no heap is needed.
  // Unused leaves and nodes number sigma - merged.size(), at least 2 on entering each merge, so
  // both takes find one.
  const auto take = [&](std::uint64_t& weight) -> std::uint64_t {
    if (next_leaf < sigma && (next_merged == merged.size() || counts[leaves[next_leaf]] <= merged[next_merged].weight)) {
      weight = counts[leaves[next_leaf]];
      return leaves[next_leaf++] | kLeaf;
    }
    weight = merged[next_merged].weight;
    return next_merged++;
  };
  while (merged.size() < sigma - 1) {
    std::uint64_t w0 = 0, w1 = 0;
    // The declarators run left to right, so the lighter one becomes child 0. Counts {1, 1, 2, 4}
    // merge symbols 0 and 1 (weight 2), then symbol 2 with that node (4), then symbol 3 with that
    // (8), giving depths 3, 3, 2, 1.
    const std::uint64_t c0 = take(w0), c1 = take(w1);
    merged.push_back({{c0, c1}, w0 + w1});
  }

  // Preorder numbering from the root (the last merged), codes on the way.
  t.nodes_.resize(sigma - 1);
  extra.weights.resize(sigma - 1);
  struct Visit {
    std::uint64_t merged;
    std::uint64_t path;
    std::uint32_t depth;
  };
  std::vector<Visit> stack{{sigma - 2, 0, 0}};
  std::uint32_t next_id = 0;
  std::vector<std::uint32_t> id_of(sigma - 1);
  while (!stack.empty()) {
    const Visit at = stack.back();
    stack.pop_back();
    const std::uint32_t id = next_id++;
    // Ids are given on popping, so a child's id is unknown while its parent is handled; id_of
    // keeps them for the pass below.
    id_of[at.merged] = id;
    extra.weights[id] = merged[at.merged].weight;
    Node& node = t.nodes_[id];
    node.leaves = 0;
    for (int b = 1; b >= 0; --b) {  // child 0 visited first
      const std::uint64_t child = merged[at.merged].child[b];
      // Depths past 64 (refused by the reader) keep the path unchanged.
      const std::uint64_t path = at.depth < 64 ? at.path | static_cast<std::uint64_t>(b) << at.depth : at.path;
      if (child & kLeaf) {
        node.leaves |= 1u << b;
        // The cast drops the kLeaf bit and leaves the symbol.
        node.child[b] = static_cast<std::uint32_t>(child);
        t.codes_[node.child[b]] = {path, at.depth + 1};
      } else {
        stack.push_back({child, path, at.depth + 1});
      }
    }
  }
  // Internal children by the preorder ids.
  for (std::size_t m = 0; m < merged.size(); ++m) {
    Node& node = t.nodes_[id_of[m]];
    for (int b = 0; b < 2; ++b)
      if (!(merged[m].child[b] & kLeaf)) node.child[b] = id_of[merged[m].child[b]];
  }

  // Layout: bases in preorder, 64-bit aligned.
  constexpr std::uint64_t kChunkLimit = bitvec::kMaxLen / 64 * 64;
  std::uint64_t used = 0;
  std::uint32_t chunk = 0;
  for (std::uint32_t v = 0; v < t.nodes_.size(); ++v) {
    // Rounds up to whole words, so that no two nodes share one: 70 positions take 128 bits.
    const std::uint64_t size = (extra.weights[v] + 63) / 64 * 64;
    // The test on used keeps an empty vector from being opened before the first node.
    if (used + size > kChunkLimit && used > 0) {
      extra.chunk_bits.push_back(used);
      used = 0;
      ++chunk;
    }
    t.nodes_[v].base = used;
    t.nodes_[v].chunk = chunk;
    t.nodes_[v].ones_before = 0;
    used += size;
  }
  extra.chunk_bits.push_back(used);
  return t;
}

void HuffmanWavelet::finish_bits(std::vector<Words>& words, const std::vector<std::uint64_t>& chunk_bits) {
  chunks_.reserve(words.size());
  for (std::size_t k = 0; k < words.size(); ++k) {
    chunks_.emplace_back(words[k], chunk_bits[k]);
    // Swapping with an empty vector gives the buffer back at once, where clear() would keep its
    // capacity.
    Words().swap(words[k]);
  }
  // Needs the finished vectors, since rank1 counts from the start of the whole vector.
  for (Node& node : nodes_) node.ones_before = chunks_[node.chunk].rank1(node.base);
}

std::size_t HuffmanWavelet::encoded_size() const noexcept {
  std::size_t total = 0;
  // The 8 bytes are the length that write() puts before each vector.
  for (const BitVector& chunk : chunks_) total += 8 + chunk.encoded_size();
  return total;
}

void HuffmanWavelet::write(bytes::Writer& out) const {
  for (const BitVector& chunk : chunks_) {
    out.u64(chunk.encoded_size());
    chunk.write(out);
  }
}

error::Result<HuffmanWavelet> HuffmanWavelet::read(bytes::Reader& in, std::span<const std::uint64_t> counts,
                                                   bytes::Load load) {
  Shape extra;
  HuffmanWavelet t = shape(counts, extra);
  // A path holds 64 branches, and descents shift it by the depth, so a deeper code could not be
  // followed.
  for (const Code& code : t.codes_)
    if (code.depth > 64) return Error::invalid_encoding("FMIndex symbol counts give a code longer than 64 bits");
  if (t.nodes_.empty()) return t;
  for (std::size_t k = 0; k < extra.chunk_bits.size(); ++k) {
    std::uint64_t size = 0;
    std::span<const std::uint8_t> encoding;
    if (!in.u64(size) || !in.take(size, encoding)) return bytes::end_of_input();
    auto decoded = BitVector::from_bytes(encoding, load);
    if (!decoded) return std::move(decoded).error();
    // Equal lengths keep base + weight of each node within its vector for the rank calls below.
    if (decoded.value().len() != extra.chunk_bits[k])
      return Error::invalid_encoding("FMIndex wavelet bits hold " + std::to_string(decoded.value().len()) +
                                     " bits, expected " + std::to_string(extra.chunk_bits[k]));
    t.chunks_.push_back(std::move(decoded).value());
  }
  for (std::uint32_t v = 0; v < t.nodes_.size(); ++v) {
    Node& node = t.nodes_[v];
    const BitVector& bits = t.chunks_[node.chunk];
    node.ones_before = bits.rank1(node.base);
    const std::uint64_t ones = bits.rank1(node.base + extra.weights[v]) - node.ones_before;
    // Child 1's positions come from counts for a leaf and from weights for a node. With counts {1,
    // 1, 2, 4} the root needs 4 ones among its 8 bits; the zeros then match child 0, as the two
    // weights sum to the node's.
    const std::uint64_t right = node.leaves & 2 ? counts[node.child[1]] : extra.weights[node.child[1]];
    if (ones != right)
      return Error::invalid_encoding("FMIndex wavelet node " + std::to_string(v) + " has " + std::to_string(ones) +
                                     " 1 bits, expected " + std::to_string(right));
  }
  return t;
}

std::size_t HuffmanWavelet::size_in_bytes() const noexcept {
  std::size_t total = sizeof(*this) + nodes_.capacity() * sizeof(Node) + codes_.capacity() * sizeof(Code) +
                      chunks_.capacity() * sizeof(BitVector);
  // The capacity term above already includes the BitVector objects, so their own size is taken off
  // here.
  for (const BitVector& chunk : chunks_) total += chunk.size_in_bytes() - sizeof(BitVector);
  return total;
}

}  // namespace quarn::huffman_wavelet
