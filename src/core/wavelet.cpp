#include "core/wavelet.hpp"

#include <algorithm>
#include <bit>

namespace quarn::wavelet {

namespace {

using bitvec::BitVector;

// rank1(j) of a depth's bit vector, for any 0 <= j <= n, read straight from
// its runs. These vectors are always built by BitVector's constructor, never
// decoded, so the count before block 0 is 0, bit 63 of every relative-count
// word is clear and the bits past n are 0: j = 0, j % 512 < 64 and j = n need
// no special case, unlike in BitVector::rank1.
struct Probe {
  std::uint64_t ones;  // rank1(j)
  std::uint64_t bit;   // get(j): 0 or 1 (0 for j = n)
};
[[gnu::always_inline]] inline Probe probe(const std::uint64_t* storage, std::uint64_t j) noexcept {
  using namespace bitvec;
  const std::uint64_t* run = storage + kRunWords * (j / kBlockBits);
  const std::uint64_t w = j / 64 % kBlockWords;
  const std::uint64_t word = run[2 + w];
  const std::uint64_t ones = run[0] + (run[1] >> detail::kFieldShift[w] & 511) +
                             static_cast<std::uint64_t>(std::popcount(word & detail::kLowBits[j % 64]));
  return {ones, word >> (j % 64) & 1};
}
[[gnu::always_inline]] inline std::uint64_t ones_before(const std::uint64_t* storage, std::uint64_t j) noexcept {
  return probe(storage, j).ones;
}

}  // namespace

// Cursor over the rows from the root down: the storage of the current row's
// bit vector and the row's first bit in it.
struct WaveletTree::Rows {
  explicit Rows(const WaveletTree& t) noexcept
      : chunk(t.chunks_.data()), storage(chunk->storage().data()), n(t.len_), per(t.rows_per_chunk_), left(per) {}
  void next() noexcept {
    if (--left == 0) {
      ++chunk;
      storage = chunk->storage().data();  // read only while a row remains: the walk stops before
      base = 0;
      left = per;
    } else {
      base += n;
    }
  }
  const BitVector* chunk;
  const std::uint64_t* storage;
  std::uint64_t base = 0;
  std::uint64_t n;
  std::uint32_t per, left;
};

// Row by row: `order` holds the symbols in the order of the current row.
// Each symbol's bit is that of its node at this depth; the next row's order
// is the stable partition of the whole row by bit, 0s first. Nodes are found
// on the fly: the symbols of a node are contiguous in a row (a partition
// keeps each node's 0s together and its 1s together), so a new node starts
// where a symbol leaves the current range, and its range is found by
// descending from the root.
WaveletTree::WaveletTree(std::span<const std::uint32_t> values, std::uint32_t sigma)
    : len_(values.size()), sigma_(sigma) {
  // sigma <= 1: the root is a leaf. No symbols: every node is empty.
  if (sigma < 2 || values.empty()) return;
  const std::uint64_t n = values.size();
  const auto depth = static_cast<std::uint32_t>(std::bit_width(sigma - 1));  // ceil(log2 sigma), 1..32
  rows_per_chunk_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bitvec::kMaxLen / n, 1, depth));
  // Working arrays on huge pages where large: a first touch of fresh 4 KiB
  // pages would cost more than the whole partitioning pass.
  using Symbols = std::vector<std::uint32_t, memory::HugePageAllocator<std::uint32_t>>;
  Symbols order(values.begin(), values.end()), ones(n);
  for (auto& v : order) v = std::min(v, sigma - 1);
  chunks_.reserve((depth + rows_per_chunk_ - 1) / rows_per_chunk_);
  rows_.reserve(depth);
  bitvec::Words words;
  std::uint64_t ones_in_chunk = 0;

  for (std::uint32_t d = 0; d < depth; ++d) {
    const std::uint32_t row = d % rows_per_chunk_;
    if (row == 0) {
      words.assign((std::min(rows_per_chunk_, depth - d) * n + 63) / 64, 0);
      ones_in_chunk = 0;
    }
    const std::uint64_t base = row * n;
    // 0s are compacted in place at the front (nz never passes t, so only
    // symbols already read are overwritten), 1s parked, then copied behind.
    std::size_t nz = 0, no = 0;
    for (std::size_t j = 0; j < n;) {
      // The node of depth d on the path of order[j].
      const std::uint32_t v = order[j];
      std::uint32_t lo = 0, hi = sigma;
      for (std::uint32_t t = 0; t < d && hi - lo >= 2; ++t) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        (v < mid ? hi : lo) = mid;
      }
      const std::uint32_t width = hi - lo;
      if (width < 2) {  // a leaf above this depth: 0 bits that no query reads
        for (; j < n && order[j] - lo < width; ++j) order[nz++] = order[j];
        continue;
      }
      // The bits gather in a register and go to memory a word at a time.
      const std::uint32_t mid = lo + width / 2;
      std::uint64_t acc = 0;
      std::size_t t = j;
      for (; t < n; ++t) {
        const std::uint32_t x = order[t];
        if (x - lo >= width) break;  // unsigned: x < lo or x >= hi
        const std::uint64_t b = x >= mid;
        const std::uint64_t at = base + t;
        acc |= b << (at % 64);
        if (at % 64 == 63) {
          words[at / 64] |= acc;
          acc = 0;
        }
        order[nz] = x;
        ones[no] = x;
        nz += 1 - b;
        no += b;
      }
      if (acc != 0) words[(base + t - 1) / 64] |= acc;  // the last, partial word (t > j here)
      j = t;
    }
    std::copy_n(ones.begin(), no, order.begin() + static_cast<std::ptrdiff_t>(nz));
    rows_.push_back(Row{nz, ones_in_chunk});
    ones_in_chunk += no;
    if (row + 1 == rows_per_chunk_ || d + 1 == depth) chunks_.emplace_back(words, base + n);
  }
}

std::uint32_t WaveletTree::access(std::uint64_t i) const noexcept {
  // Past the end every bit reads 0 and i stays past the end of each left
  // child, down to the leaf 0.
  if (sigma_ < 2 || i >= len_) return 0;
  std::uint32_t lo = 0, hi = sigma_;
  const Row* info = rows_.data();
  for (Rows row(*this);; row.next(), ++info) {
    // One read per row: the bit at i and the 1s before it.
    const Probe p = probe(row.storage, row.base + i);
    const std::uint64_t ones = p.ones - info->ones_before;
    const std::uint32_t mid = lo + (hi - lo) / 2;
    // To the 1s: after all of the row's 0s, at the rank among its 1s; to the
    // 0s: at the rank among its 0s. Masks, as the direction is a coin flip.
    const std::uint64_t m64 = 0 - p.bit;
    const auto m32 = static_cast<std::uint32_t>(m64);
    i = ((info->zeros + ones) & m64) | ((i - ones) & ~m64);
    lo = (mid & m32) | (lo & ~m32);
    hi = (hi & m32) | (mid & ~m32);
    if (hi - lo < 2) return lo;
  }
}

std::uint64_t WaveletTree::rank(std::uint32_t symbol, std::uint64_t i) const noexcept {
  if (sigma_ < 2) return i;
  symbol = std::min(symbol, sigma_ - 1);
  // Positions past the end count as 0 bits: they survive only the all-left
  // path of symbol 0; rank1 clamps them away everywhere else.
  std::uint64_t excess = 0;
  if (i > len_) {
    excess = symbol == 0 ? i - len_ : 0;
    i = len_;
  }
  if (chunks_.empty()) return excess;  // no symbols
  // The symbol's node starts at s in each row; i moves along with it.
  std::uint64_t s = 0;
  std::uint32_t lo = 0, hi = sigma_;
  const Row* info = rows_.data();
  for (Rows row(*this);; row.next(), ++info) {
    const std::uint64_t ones_s = ones_before(row.storage, row.base + s) - info->ones_before;
    const std::uint64_t ones_i = ones_before(row.storage, row.base + i) - info->ones_before;
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::uint64_t m64 = 0 - std::uint64_t{symbol >= mid};
    const auto m32 = static_cast<std::uint32_t>(m64);
    s = ((info->zeros + ones_s) & m64) | ((s - ones_s) & ~m64);
    i = ((info->zeros + ones_i) & m64) | ((i - ones_i) & ~m64);
    lo = (mid & m32) | (lo & ~m32);
    hi = (hi & m32) | (mid & ~m32);
    if (hi - lo < 2) return i - s + excess;
  }
}

std::optional<std::uint64_t> WaveletTree::select(std::uint32_t symbol, std::uint64_t k) const noexcept {
  if (sigma_ < 2) return symbol == 0 ? std::optional<std::uint64_t>(k) : std::nullopt;
  // The rightmost leaf holds sigma - 1, never a larger symbol.
  if (symbol >= sigma_ || chunks_.empty()) return std::nullopt;
  // Down: the side taken in each row, and the symbol's interval [s, e).
  struct Visit {
    const BitVector* chunk;
    std::uint64_t base;
    bool right;
  };
  Visit path[kMaxDepth];
  int depth = 0;
  std::uint64_t s = 0, e = len_;
  std::uint32_t lo = 0, hi = sigma_;
  const Row* info = rows_.data();
  for (Rows row(*this);; row.next(), ++info) {
    const std::uint64_t ones_s = ones_before(row.storage, row.base + s) - info->ones_before;
    const std::uint64_t ones_e = ones_before(row.storage, row.base + e) - info->ones_before;
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const bool right = symbol >= mid;
    path[depth++] = {row.chunk, row.base, right};
    if (right) {
      s = info->zeros + ones_s;
      e = info->zeros + ones_e;
      lo = mid;
    } else {
      s -= ones_s;
      e -= ones_e;
      hi = mid;
    }
    if (hi - lo < 2) break;
  }
  // The leaf's interval holds every occurrence.
  if (k >= e - s) return std::nullopt;
  // Up: from a position in the row below to the bit it came from.
  std::uint64_t p = s + k;
  while (depth > 0) {
    --depth;
    const Visit& v = path[depth];
    const Row& r = rows_[static_cast<std::size_t>(depth)];
    const auto at = v.right ? v.chunk->select1(r.ones_before + (p - r.zeros))
                            : v.chunk->select0((v.base - r.ones_before) + p);
    if (!at) return std::nullopt;  // cannot happen: the counts above guarantee the bit
    p = *at - v.base;
  }
  return p;
}

std::size_t WaveletTree::size_in_bytes() const noexcept {
  std::size_t total = sizeof(*this) + chunks_.capacity() * sizeof(BitVector) + rows_.capacity() * sizeof(Row);
  for (const BitVector& chunk : chunks_)
    total += chunk.size_in_bytes() - sizeof(BitVector);  // the object itself is counted in chunks_ above
  return total;
}

}  // namespace quarn::wavelet
