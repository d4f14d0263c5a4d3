#include "core/wavelet/wavelet.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <new>
#include <queue>
#include <string>

#include "core/base/broadword.hpp"
#include "core/base/memory.hpp"

namespace quarn::wavelet {

namespace {

using bitvec::BitVector;

// rank1(j) of a depth's bit vector, for any 0 <= j <= n, read straight from
// its runs. These vectors are built by BitVector's constructor or checked
// against their bits by its reader, so the count before block 0 is 0,
// bit 63 of every relative-count word is clear and the bits past n are 0:
// j = 0, j % 512 < 64 and j = n need no special case, unlike in
// BitVector::rank1.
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
// Brings the run of bit j (its counts and its data word) towards the cache.
[[gnu::always_inline]] inline void prefetch(const std::uint64_t* storage, std::uint64_t j) noexcept {
  const std::uint64_t* run = storage + bitvec::kRunWords * (j / bitvec::kBlockBits);
  __builtin_prefetch(run);
  __builtin_prefetch(run + 2 + j / 64 % bitvec::kBlockWords);
}

// Queries per group of a batch: enough misses in flight to cover the
// latency of memory, few enough that a group's state stays in registers and L1.
constexpr std::size_t kGroup = 32;
// A sweep requests the line of the query this many places further on
// while it reads one: its queries are independent within a row, so their
// misses overlap without the groups' wait at every row.
constexpr std::size_t kAhead = 32;
// With at least one query per this many bits of a row, a sweep reads the
// row's lines nearly in order and the hardware's prefetcher fetches them
// ahead: requesting them as well only costs instructions (measured on 10^7
// symbols at depth 24: 18% faster with the requests at 0.84 queries per
// 512-bit block, as fast at 1.28, 25-30% slower from 2 on; 28-31% less time
// without them at 5 to 50 queries per block, depths 12 to 24).
constexpr std::uint64_t kStreamBits = 384;
// A dense batch is swept through the rows in chunks of this many queries
// (their state, 16 bytes each, four times over, stays in L2), when a chunk
// holds at least one query per kSweepDensity symbols.
constexpr std::size_t kSweepQueries = std::size_t{1} << 16;
constexpr std::uint64_t kSweepDensity = 256;
// access_many decodes every symbol for at least one query per this many
// symbols (measured on 10^7 symbols at depths 8 to 24: decoding and
// gathering take as long as the packed sweep at one query per 5 to 7
// symbols, half as long at one per 2.5).
constexpr std::uint64_t kDecodeDensity = 5;
// access_many sweeps a batch of at least this many queries however sparse:
// a sweep keeps kAhead misses in flight throughout a row, where the groups
// wait for theirs at every row (measured on 10^7 symbols at depths 8, 17 and
// 24: 35-40% faster than the groups at 2^14 queries, as fast at 10^4, 20-30%
// slower at 2^13 and twice as slow at 4096 at depth 24).
constexpr std::size_t kSparseSweep = std::size_t{1} << 14;
// access_sweep_packed's chunks, when the index bits allow: its state is 8
// bytes per query, and a pass over a row (the cost at large alphabets) then
// serves 16 times more queries than one of kSweepQueries.
constexpr std::size_t kPackedQueries = std::size_t{1} << 20;
// select_many finds the leaves of all symbols at once for alphabets up to
// this size (a table of 24 bytes per symbol) when the batch is as large.
constexpr std::size_t kLeafTableMax = std::size_t{1} << 20;


// The sweeps keep a query's position (below kMaxLen < 2^48) and its index in
// its chunk (below 2^16) in one word.
constexpr std::uint64_t kAt = (std::uint64_t{1} << 48) - 1;
static_assert(kSweepQueries <= std::size_t{1} << 16 && bitvec::kMaxLen <= kAt);

// Orders the positions of one chunk by block for a sweep: a counting sort on
// position >> shift (shift makes at most 2^16 + 2 buckets for positions up to
// limit), giving place(slot, j) each query j with in[j] <= limit. Returns how
// many were placed.
struct BlockSort {
  explicit BlockSort(std::uint64_t limit)
      : shift(std::max(9, static_cast<int>(std::bit_width(limit)) - 16)), start((limit >> shift) + 2) {}
  template <class Place>
  std::size_t operator()(const std::uint64_t* in, std::size_t m, std::uint64_t limit, Place&& place) {
    std::fill(start.begin(), start.end(), 0u);
    for (std::size_t j = 0; j < m; ++j)
      if (in[j] <= limit) ++start[(in[j] >> shift) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    const std::size_t placed = start.back();
    for (std::size_t j = 0; j < m; ++j)
      if (in[j] <= limit) place(start[in[j] >> shift]++, j);
    return placed;
  }
  int shift;
  std::vector<std::uint32_t> start;
};

// One row of an access sweep: visit(x) for each query of the row's two runs,
// the first then the second, while the line of the query kAhead further on
// (at row position position(x) <= n) is requested, unless the row has at
// least one query per kStreamBits bits.
template <class Level, class Query, class Position, class Visit>
[[gnu::always_inline]] inline void sweep_row(const Level& row, const Query* first, std::size_t size0,
                                             const Query* second, std::size_t size1, Position position,
                                             Visit visit) noexcept {
  const std::size_t total = size0 + size1;
  const auto at = [&](std::size_t k) -> const Query& { return k < size0 ? first[k] : second[k - size0]; };
  if (total * kStreamBits >= row.n) {  // dense: the lines come in order, the hardware fetches them ahead
    for (std::size_t k = 0; k < size0; ++k) visit(first[k]);
    for (std::size_t k = 0; k < size1; ++k) visit(second[k]);
    return;
  }
  for (std::size_t k = 0; k < std::min(kAhead, total); ++k) row.prefetch(position(at(k)));
  for (std::size_t k = 0; k < total; ++k) {
    if (k + kAhead < total) row.prefetch(position(at(k + kAhead)));
    visit(at(k));
  }
}

// A select answer as select_many writes it: -1 for none.
std::int64_t position_or_none(std::optional<std::uint64_t> p) noexcept {
  return p ? static_cast<std::int64_t>(*p) : -1;
}

}  // namespace

// A position in a row comes from the counts of the rows above it, which a
// mapped file's in-place rewrite can change after they were checked (wrong
// answers, as with any memory map). Each is clamped to the row's n bits, so
// that it still reads inside the row's bit vector, whose runs cover every
// bit up to the last row's end: where a row is read (probe, ones), or, on
// the batches' paths, where the position is made (one comparison per step
// instead of one per read; probe_in, ones_in and prefetch then require
// j <= n).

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
  Probe probe(std::uint64_t j) const noexcept { return quarn::wavelet::probe(storage, base + std::min(j, n)); }
  const BitVector* chunk;
  const std::uint64_t* storage;
  std::uint64_t base = 0;
  std::uint64_t n;
  std::uint32_t per, left;
};

struct WaveletTree::Level {
  const std::uint64_t* storage;
  std::uint64_t base, zeros, ones_before, n;
  Probe probe(std::uint64_t j) const noexcept { return probe_in(std::min(j, n)); }
  Probe probe_in(std::uint64_t j) const noexcept { return quarn::wavelet::probe(storage, base + j); }
  std::uint64_t ones(std::uint64_t j) const noexcept { return ones_in(std::min(j, n)); }
  std::uint64_t ones_in(std::uint64_t j) const noexcept { return probe_in(j).ones - ones_before; }
  void prefetch(std::uint64_t j) const noexcept { quarn::wavelet::prefetch(storage, base + j); }
  // One row of a symbol's descent: the node's start s and a position x in
  // the node move to the child that holds symbol, and the node's symbols
  // [lo, hi) narrow to that child's half.
  void descend(std::uint32_t symbol, std::uint32_t& lo, std::uint32_t& hi, std::uint64_t& s,
               std::uint64_t& x) const noexcept {
    const std::uint64_t ones_s = ones_in(s), ones_x = ones_in(x);  // s, x <= n
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (symbol >= mid) {
      s = std::min(zeros + ones_s, n);
      x = std::min(zeros + ones_x, n);
      lo = mid;
    } else {
      s = std::min(s - ones_s, n);
      x = std::min(x - ones_x, n);
      hi = mid;
    }
  }
};

WaveletTree::Level WaveletTree::level(std::size_t d) const noexcept {
  const Row& r = rows_[d];
  return {chunks_[r.chunk].storage().data(), r.base, r.zeros, r.ones_before, len_};
}

std::uint32_t WaveletTree::depth_of(std::uint32_t sigma) noexcept {
  return sigma < 2 ? 0 : static_cast<std::uint32_t>(std::bit_width(sigma - 1));  // ceil(log2 sigma), 1..32
}
std::uint32_t WaveletTree::rows_per_chunk(std::uint64_t n, std::uint32_t depth) noexcept {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bitvec::kMaxLen / n, 1, depth));
}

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
  const std::uint32_t depth = depth_of(sigma);
  rows_per_chunk_ = rows_per_chunk(n, depth);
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
    rows_.push_back(Row{nz, ones_in_chunk, base, static_cast<std::uint32_t>(chunks_.size())});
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
    const Probe p = row.probe(i);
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
  if (!in_alphabet(symbol)) return 0;
  if (sigma_ < 2) return i;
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
    const std::uint64_t ones_s = row.probe(s).ones - info->ones_before;
    const std::uint64_t ones_i = row.probe(i).ones - info->ones_before;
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
  if (!in_alphabet(symbol) || k >= len_) return std::nullopt;
  if (sigma_ < 2) return k;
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
    const std::uint64_t ones_s = row.probe(s).ones - info->ones_before;
    const std::uint64_t ones_e = row.probe(e).ones - info->ones_before;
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

// ---- batches ---------------------------------------------------------------

void WaveletTree::access_many(std::span<const std::uint64_t> positions, std::span<std::uint32_t> out) const noexcept {
  const std::size_t m = positions.size();
  if (sigma_ < 2 || len_ == 0) {
    std::fill_n(out.begin(), m, 0u);
    return;
  }
  // At least one query per kDecodeDensity symbols: decoding every symbol
  // (sequential passes, about a sweep's cost for that many queries) and
  // gathering costs less than sorting and sweeping them. Dense enough that
  // a sweep reads each block of a row for several queries, or large enough
  // that its misses kept in flight pay for its setup: a sweep. Their
  // buffers are the only allocations of a batch; without them the groups
  // answer alike.
  if (m >= kSparseSweep || std::min(m, kSweepQueries) * kSweepDensity >= len_) {
    try {
      if (m * kDecodeDensity >= len_) return access_decoded(positions, out);
      if (packs_access_queries()) return access_sweep_packed(positions, out);
      return access_sweep(positions, out);
    } catch (const std::bad_alloc&) {
    }
  }
  access_groups(positions, out);
}

void WaveletTree::access_decoded(std::span<const std::uint64_t> positions, std::span<std::uint32_t> out) const {
  std::vector<std::uint32_t, memory::HugePageAllocator<std::uint32_t>> symbols(len_);
  decode(symbols);
  for (std::size_t j = 0; j < positions.size(); ++j) {
    const std::uint64_t i = positions[j];
    out[j] = i < len_ ? symbols[i] : 0;  // past the end: the leaf 0
  }
}

// Chunks of queries in order of position, each chunk one row at a time:
// each row is read front to back, a block for all the queries in it. The
// order survives the descent: the 0s of a row move to rank0 and the 1s to
// zeros + rank1, both non-decreasing, so the queries that go left, in
// order, then those that go right are in order for the next row. Only the
// first row needs sorting, and by block suffices: a query then sits at most
// a block from its sorted place, and the moves never widen that.
void WaveletTree::access_sweep(std::span<const std::uint64_t> positions, std::span<std::uint32_t> out) const {
  struct Query {
    std::uint64_t at_index;  // position and index in the chunk (kAt)
    std::uint32_t lo, hi;
  };
  BlockSort sort(len_ - 1);
  const std::size_t most = std::min(positions.size(), kSweepQueries);
  // A row's queries are two runs, those that came from the left and those
  // from the right, read one after the other; they fill the two runs of the
  // next row.
  const std::unique_ptr<Query[]> buffers(new Query[4 * most]);
  Query* run[2][2] = {{buffers.get(), buffers.get() + most}, {buffers.get() + 2 * most, buffers.get() + 3 * most}};
  for (std::size_t g = 0; g < positions.size(); g += kSweepQueries) {
    const std::size_t m = std::min(kSweepQueries, positions.size() - g);
    const std::uint64_t* in = positions.data() + g;
    std::uint32_t* answers = out.data() + g;
    for (std::size_t j = 0; j < m; ++j)
      if (in[j] >= len_) answers[j] = 0;  // past the end: the leaf 0
    std::size_t size[2] = {sort(in, m, len_ - 1, [&](std::size_t slot, std::size_t j) {
                             run[0][0][slot] = Query{in[j] | std::uint64_t{j} << 48, 0, sigma_};
                           }),
                           0};
    for (std::size_t d = 0, from = 0; size[0] + size[1] > 0; ++d, from ^= 1) {
      const Level row = level(d);
      Query* const to0 = run[from ^ 1][0];
      Query* const to1 = run[from ^ 1][1];
      std::size_t filled0 = 0, filled1 = 0;
      sweep_row(row, run[from][0], size[0], run[from][1], size[1], [&](const Query& x) { return x.at_index & kAt; },
                [&](Query x) {
                  const std::uint64_t at = x.at_index & kAt;
                  const Probe p = row.probe_in(at);
                  const std::uint64_t ones = p.ones - row.ones_before;
                  const std::uint32_t mid = x.lo + (x.hi - x.lo) / 2;
                  const std::uint64_t m64 = 0 - p.bit;
                  const auto m32 = static_cast<std::uint32_t>(m64);
                  const std::uint64_t next = std::min(((row.zeros + ones) & m64) | ((at - ones) & ~m64), row.n);
                  x.at_index = (x.at_index & ~kAt) | next;
                  x.lo = (mid & m32) | (x.lo & ~m32);
                  x.hi = (x.hi & m32) | (mid & ~m32);
                  // Written to both runs, kept in one: the side is a coin flip.
                  to0[filled0] = x;
                  to1[filled1] = x;
                  const std::uint64_t kept = x.hi - x.lo >= 2;  // 0 at a leaf
                  if (!kept) answers[x.at_index >> 48] = x.lo;
                  filled0 += kept & (p.bit ^ 1);
                  filled1 += kept & p.bit;
                });
      size[0] = filled0;
      size[1] = filled1;
    }
  }
}

// access_sweep where a query fits one word: its position (the low
// bit_width(len - 1) bits), its index in its chunk (at least 16 bits), and
// the bits it has read (the top depth bits, row 0 highest). Every query
// reads every row, also past its leaf where the alphabet is not a power of
// two: the bits below a leaf do not change which leaf it reached, and
// paths_to_symbols maps every path to the symbol of that leaf at the end.
// Half the state of access_sweep and no node bounds to update; chunks as
// large as the index allows (up to kPackedQueries), so that each pass over a
// row serves more queries.
bool WaveletTree::packs_access_queries() const noexcept {
  return std::bit_width(len_ - 1) + rows_.size() + 16 <= 64;
}

void WaveletTree::access_sweep_packed(std::span<const std::uint64_t> positions, std::span<std::uint32_t> out) const {
  const auto depth = static_cast<std::uint32_t>(rows_.size());
  const auto position_bits = static_cast<unsigned>(std::bit_width(len_ - 1));  // len >= 1
  const std::uint64_t position_mask = (std::uint64_t{1} << position_bits) - 1;
  const unsigned index_bits = 64 - position_bits - depth;
  const std::uint64_t index_mask = (std::uint64_t{1} << index_bits) - 1;
  const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(index_mask + 1, kPackedQueries));
  BlockSort sort(len_ - 1);
  const std::size_t most = std::min(positions.size(), chunk);
  const std::unique_ptr<std::uint64_t[]> buffers(new std::uint64_t[4 * most]);
  std::uint64_t* run[2][2] = {{buffers.get(), buffers.get() + most}, {buffers.get() + 2 * most, buffers.get() + 3 * most}};
  for (std::size_t g = 0; g < positions.size(); g += chunk) {
    const std::size_t m = std::min(chunk, positions.size() - g);
    const std::uint64_t* in = positions.data() + g;
    std::uint32_t* answers = out.data() + g;
    for (std::size_t j = 0; j < m; ++j)
      if (in[j] >= len_) answers[j] = 0;  // past the end: the leaf 0
    std::size_t size[2] = {sort(in, m, len_ - 1, [&](std::size_t slot, std::size_t j) {
                             run[0][0][slot] = in[j] | std::uint64_t{j} << position_bits;
                           }),
                           0};
    std::size_t from = 0;
    for (std::uint32_t d = 0; d < depth; ++d, from ^= 1) {
      const Level row = level(d);
      std::uint64_t* const to0 = run[from ^ 1][0];
      std::uint64_t* const to1 = run[from ^ 1][1];
      std::size_t filled0 = 0, filled1 = 0;  // locals: stores to the runs cannot change them
      sweep_row(row, run[from][0], size[0], run[from][1], size[1], [&](std::uint64_t x) { return x & position_mask; },
                [&](std::uint64_t x) {
                  const std::uint64_t at = x & position_mask;
                  const Probe p = row.probe_in(at);
                  const std::uint64_t ones = p.ones - row.ones_before;
                  // Below n, as every position of an access (position_bits hold no more).
                  const std::uint64_t next = std::min(p.bit ? row.zeros + ones : at - ones, row.n - 1);
                  const std::uint64_t y = (x & ~position_mask) | next | p.bit << (63 - d);
                  to0[filled0] = y;  // written to both runs, kept in one: the side is a coin flip
                  to1[filled1] = y;
                  filled0 += p.bit ^ 1;
                  filled1 += p.bit;
                });
      size[0] = filled0;
      size[1] = filled1;
    }
    for (int side = 0; side < 2; ++side)
      for (std::size_t q = 0; q < size[side]; ++q) {
        const std::uint64_t x = run[from][side][q];
        const auto path = static_cast<std::uint32_t>(x >> (64 - depth));
        answers[x >> position_bits & index_mask] = path;
      }
  }
  if (!std::has_single_bit(sigma_)) paths_to_symbols(out);  // past the end: path 0, the leaf 0
}

void WaveletTree::access_groups(std::span<const std::uint64_t> positions, std::span<std::uint32_t> out) const noexcept {
  const std::size_t m = positions.size();
  const std::size_t depth = rows_.size();
  for (std::size_t g = 0; g < m; g += kGroup) {
    const std::size_t c = std::min(kGroup, m - g);
    std::uint64_t at[kGroup];
    std::uint32_t lo[kGroup], hi[kGroup];
    const Level first = level(0);
    for (std::size_t q = 0; q < c; ++q) {
      const std::uint64_t i = positions[g + q];
      const bool inside = i < len_;  // past the end: the leaf 0 at once
      at[q] = inside ? i : 0;
      lo[q] = 0;
      hi[q] = inside ? sigma_ : 1;
      first.prefetch(at[q]);
    }
    for (std::size_t d = 0; d < depth; ++d) {
      const Level row = level(d);
      const Level next = level(std::min(d + 1, depth - 1));
      // Without a branch: the bit read is a coin flip (3-8% faster than
      // branching on it, in thread CPU time on 10^7 symbols at depths 8 to
      // 24). A query at its leaf (a node of one symbol: mid = lo) reads on
      // and keeps its answer: a 1 leaves lo as it is, a 0 narrows hi to lo.
      for (std::size_t q = 0; q < c; ++q) {
        const Probe p = row.probe_in(at[q]);
        const std::uint64_t ones = p.ones - row.ones_before;
        const std::uint32_t mid = lo[q] + (hi[q] - lo[q]) / 2;
        const std::uint64_t m64 = 0 - p.bit;
        const auto m32 = static_cast<std::uint32_t>(m64);
        at[q] = std::min(((row.zeros + ones) & m64) | ((at[q] - ones) & ~m64), row.n);
        lo[q] = (mid & m32) | (lo[q] & ~m32);
        hi[q] = (hi[q] & m32) | (mid & ~m32);
        next.prefetch(at[q]);
      }
    }
    std::copy_n(lo, c, out.begin() + static_cast<std::ptrdiff_t>(g));
  }
}

void WaveletTree::rank_many(std::span<const std::uint32_t> symbols, std::span<const std::uint64_t> positions,
                            std::span<std::uint64_t> out) const noexcept {
  const std::size_t m = positions.size();
  if (symbols.size() == 1) return rank_one_symbol(symbols[0], positions, out);
  if (sigma_ < 2) {
    for (std::size_t j = 0; j < m; ++j) out[j] = symbols[j] == 0 ? positions[j] : 0;
    return;
  }
  const std::size_t depth = rows_.size();
  for (std::size_t g = 0; g < m; g += kGroup) {
    const std::size_t c = std::min(kGroup, m - g);
    // Per query: the node's start s and the position i in the current row,
    // the symbol and its node [lo, hi), and what past-the-end survives.
    std::uint64_t s[kGroup], at[kGroup], excess[kGroup];
    std::uint32_t symbol[kGroup], lo[kGroup], hi[kGroup];
    for (std::size_t q = 0; q < c; ++q) {
      symbol[q] = symbols[g + q];
      const bool counted = symbol[q] < sigma_;  // a symbol no stored one equals counts 0
      const std::uint64_t i = counted ? positions[g + q] : 0;
      excess[q] = i > len_ && symbol[q] == 0 ? i - len_ : 0;
      at[q] = std::min(i, len_);
      s[q] = 0;
      lo[q] = 0;
      hi[q] = depth == 0 || !counted ? 1 : sigma_;  // no symbols, or not this one: nothing to walk
      if (hi[q] > 1) level(0).prefetch(at[q]);
    }
    for (std::size_t d = 0; d < depth; ++d) {  // no rows when there are no symbols
      const Level row = level(d);
      const Level next = level(std::min(d + 1, depth - 1));
      for (std::size_t q = 0; q < c; ++q) {
        if (hi[q] - lo[q] < 2) continue;
        row.descend(symbol[q], lo[q], hi[q], s[q], at[q]);
        next.prefetch(s[q]);
        next.prefetch(at[q]);
      }
    }
    for (std::size_t q = 0; q < c; ++q) out[g + q] = at[q] - s[q] + excess[q];
  }
}

// One symbol for all: its path, and where its node starts in each row, are
// the same for every query, so they are found once; each query then moves
// only its position, one rank per row.
void WaveletTree::rank_one_symbol(std::uint32_t symbol, std::span<const std::uint64_t> positions,
                                  std::span<std::uint64_t> out) const noexcept {
  const std::size_t m = positions.size();
  if (!in_alphabet(symbol)) {
    std::fill_n(out.begin(), m, 0u);
    return;
  }
  if (sigma_ < 2) {
    std::copy_n(positions.begin(), m, out.begin());
    return;
  }
  bool right[kMaxDepth] = {};
  std::size_t depth = 0;
  std::uint64_t s = 0;
  for (std::uint32_t lo = 0, hi = sigma_; hi - lo >= 2 && !chunks_.empty(); ++depth) {  // no rows: no symbols
    const Level row = level(depth);
    const std::uint64_t ones_s = row.ones(s);
    const std::uint32_t mid = lo + (hi - lo) / 2;
    right[depth] = symbol >= mid;
    s = right[depth] ? row.zeros + ones_s : s - ones_s;
    (right[depth] ? lo : hi) = mid;
  }
  if (depth > 0 && std::min(m, kSweepQueries) * kSweepDensity >= len_) {
    try {
      return rank_sweep(right, depth, s, symbol, positions, out);
    } catch (const std::bad_alloc&) {
    }
  }
  for (std::size_t g = 0; g < m; g += kGroup) {
    const std::size_t c = std::min(kGroup, m - g);
    std::uint64_t at[kGroup], excess[kGroup];
    for (std::size_t q = 0; q < c; ++q) {
      const std::uint64_t i = positions[g + q];
      excess[q] = i > len_ && symbol == 0 ? i - len_ : 0;
      at[q] = std::min(i, len_);
      if (depth > 0) level(0).prefetch(at[q]);
    }
    for (std::size_t d = 0; d < depth; ++d) {
      const Level row = level(d);
      const Level next = level(std::min(d + 1, depth - 1));
      for (std::size_t q = 0; q < c; ++q) {
        const std::uint64_t ones = row.ones_in(at[q]);
        at[q] = std::min(right[d] ? row.zeros + ones : at[q] - ones, row.n);
        next.prefetch(at[q]);
      }
    }
    for (std::size_t q = 0; q < c; ++q) out[g + q] = at[q] - s + excess[q];
  }
}

// Like access_sweep, but every query takes the same side in a row: the
// order by position holds from row to row without moving a query.
void WaveletTree::rank_sweep(const bool* right, std::size_t depth, std::uint64_t s, std::uint32_t symbol,
                             std::span<const std::uint64_t> positions, std::span<std::uint64_t> out) const {
  BlockSort sort(len_);
  const std::unique_ptr<std::uint64_t[]> queries(new std::uint64_t[std::min(positions.size(), kSweepQueries)]);
  for (std::size_t g = 0; g < positions.size(); g += kSweepQueries) {
    const std::size_t m = std::min(kSweepQueries, positions.size() - g);
    const std::uint64_t* in = positions.data() + g;
    std::vector<std::uint64_t> clamped(in, in + m);  // past the end counts as at the end
    for (auto& i : clamped) i = std::min(i, len_);
    sort(clamped.data(), m, len_, [&](std::size_t slot, std::size_t j) {
      queries[slot] = clamped[j] | std::uint64_t{j} << 48;
    });
    for (std::size_t d = 0; d < depth; ++d) {
      const Level row = level(d);
      for (std::size_t q = 0; q < m; ++q) {
        const std::uint64_t at = queries[q] & kAt, ones = row.ones_in(at);
        queries[q] = (queries[q] & ~kAt) | std::min(right[d] ? row.zeros + ones : at - ones, row.n);
      }
    }
    for (std::size_t q = 0; q < m; ++q) {
      const std::size_t j = queries[q] >> 48;
      const std::uint64_t excess = in[j] > len_ && symbol == 0 ? in[j] - len_ : 0;
      out[g + j] = (queries[q] & kAt) - s + excess;
    }
  }
}

// ---- select_many --------------------------------------------------------------
//
// In two halves: find where each query's answer sits in the row below its
// leaf (a Leaves object, three kinds below), then walk up to row 0 with one
// select per row (in groups, or in a sweep for dense batches). On the way
// up the side a query came from is its position itself: in the row below
// row d, the 0s of row d fill [0, zeros) and its 1s the rest.

// The start of a query's walk up: position p in the row below its leaf, and
// that row's depth `below` (the leaf's depth), or below = 0 for no answer.
// A Leaves object fills both for queries [g, g + c), c <= kGroup.

// One symbol for every query: its leaf is found once.
struct WaveletTree::OneLeaf {
  std::span<const std::uint64_t> ks;
  Leaf leaf;
  void operator()(std::size_t g, std::size_t c, std::uint64_t* p, std::uint32_t* below) const noexcept {
    for (std::size_t q = 0; q < c; ++q) {
      const std::uint64_t k = ks[g + q];
      const bool found = k < leaf.count;
      p[q] = leaf.start + (found ? k : 0);
      below[q] = found ? leaf.depth : 0;
    }
  }
};

// Per-query symbols, no more symbols in the alphabet than queries: the
// leaves of all symbols are found at once, level by level.
struct WaveletTree::LeafTable {
  std::span<const std::uint32_t> symbols;
  std::span<const std::uint64_t> ks;
  std::vector<Leaf> leaves;  // one per symbol of [0, sigma)
  void operator()(std::size_t g, std::size_t c, std::uint64_t* p, std::uint32_t* below) const noexcept {
    for (std::size_t q = 0; q < c; ++q) {
      const std::uint32_t symbol = symbols[g + q];
      const Leaf leaf = symbol < leaves.size() ? leaves[symbol] : Leaf{};
      const std::uint64_t k = ks[g + q];
      const bool found = k < leaf.count;
      p[q] = leaf.start + (found ? k : 0);
      below[q] = found ? leaf.depth : 0;
    }
  }
};

// Per-query symbols otherwise: each query descends, a group level by level
// as in rank_many, with the node's end e in place of a position.
struct WaveletTree::LeafDescent {
  const WaveletTree& t;
  std::span<const std::uint32_t> symbols;
  std::span<const std::uint64_t> ks;
  void operator()(std::size_t g, std::size_t c, std::uint64_t* p, std::uint32_t* below) const noexcept {
    std::uint64_t s[kGroup], e[kGroup];
    std::uint32_t symbol[kGroup], lo[kGroup], hi[kGroup];
    for (std::size_t q = 0; q < c; ++q) {
      symbol[q] = symbols[g + q];
      s[q] = 0;
      e[q] = t.len_;
      lo[q] = 0;
      hi[q] = symbol[q] < t.sigma_ ? t.sigma_ : 1;  // the rightmost leaf holds sigma - 1, never more
      below[q] = 0;
    }
    const std::size_t depth = t.rows_.size();
    for (std::size_t d = 0; d < depth; ++d) {
      const Level row = t.level(d);
      const Level next = t.level(std::min(d + 1, depth - 1));
      for (std::size_t q = 0; q < c; ++q) {
        if (hi[q] - lo[q] < 2) continue;
        row.descend(symbol[q], lo[q], hi[q], s[q], e[q]);
        below[q] = static_cast<std::uint32_t>(d + 1);
        next.prefetch(s[q]);
      }
    }
    for (std::size_t q = 0; q < c; ++q) {
      const std::uint64_t k = ks[g + q];
      const bool found = symbol[q] < t.sigma_ && k < e[q] - s[q];
      p[q] = s[q] + (found ? k : 0);
      below[q] = found ? below[q] : 0;
    }
  }
};

WaveletTree::Leaf WaveletTree::leaf(std::uint32_t symbol) const noexcept {
  if (symbol >= sigma_) return {};
  std::uint64_t s = 0, e = len_;
  std::uint32_t lo = 0, hi = sigma_, d = 0;
  for (; hi - lo >= 2; ++d) level(d).descend(symbol, lo, hi, s, e);
  return {s, e - s, d};
}

// Breadth first: the nodes of a level in the order of their rows, so that
// each row is read front to back, two probes per node, about 2 sigma nodes.
std::vector<WaveletTree::Leaf> WaveletTree::all_leaves() const {
  struct Node {
    std::uint32_t lo, hi;
    std::uint64_t s, e;
  };
  std::vector<Leaf> leaves(sigma_);
  std::vector<Node> nodes{{0, sigma_, 0, len_}}, next;
  for (std::uint32_t d = 0; !nodes.empty(); ++d) {
    const Level row = level(d);
    next.clear();
    for (const Node& x : nodes) {
      const std::uint64_t ones_s = row.ones(x.s), ones_e = row.ones(x.e);
      const std::uint32_t mid = x.lo + (x.hi - x.lo) / 2;
      for (const Node& child : {Node{x.lo, mid, x.s - ones_s, x.e - ones_e},
                                Node{mid, x.hi, row.zeros + ones_s, row.zeros + ones_e}}) {
        if (child.hi - child.lo < 2)
          leaves[child.lo] = {child.s, child.e - child.s, d + 1};
        else
          next.push_back(child);
      }
    }
    std::swap(nodes, next);
  }
  return leaves;
}

void WaveletTree::select_many(std::span<const std::uint32_t> symbols, std::span<const std::uint64_t> ks,
                              std::span<std::int64_t> out) const noexcept {
  const std::size_t m = ks.size();
  if (sigma_ < 2 || len_ == 0) {
    const std::size_t step = symbols.size() == 1 ? 0 : 1;
    for (std::size_t j = 0; j < m; ++j) out[j] = position_or_none(select(symbols[j * step], ks[j]));
    return;
  }
  if (symbols.size() == 1) return select_up(OneLeaf{ks, leaf(symbols[0])}, m, out);
  // The table costs about four probes per symbol, in order; a descent, two
  // random ones per query and level.
  if (sigma_ <= std::min<std::size_t>(m, kLeafTableMax)) {
    try {
      return select_up(LeafTable{symbols, ks, all_leaves()}, m, out);
    } catch (const std::bad_alloc&) {
    }
  }
  select_up(LeafDescent{*this, symbols, ks}, m, out);
}

template <class Leaves>
void WaveletTree::select_up(const Leaves& leaves, std::size_t m, std::span<std::int64_t> out) const noexcept {
  if (std::min(m, kSweepQueries) * kSweepDensity >= len_) {
    try {
      return select_sweep(leaves, m, out);
    } catch (const std::bad_alloc&) {
    }
  }
  select_groups(leaves, m, out);
}

// Groups walk up level by level: two prefetch passes (the run the select
// index names for each target, and the next one: the select reads both
// heads and then the answer's word in one of them), then the selects, whose
// misses have mostly been taken already. (A row short enough to have no
// index is in cache anyway.)
template <class Leaves>
void WaveletTree::select_groups(const Leaves& leaves, std::size_t m, std::span<std::int64_t> out) const noexcept {
  for (std::size_t g = 0; g < m; g += kGroup) {
    const std::size_t c = std::min(kGroup, m - g);
    std::uint64_t p[kGroup], target[kGroup];  // target: the rank of the bit sought in its chunk, among 1s or 0s
    std::uint32_t below[kGroup];
    leaves(g, c, p, below);
    const std::uint32_t deepest = *std::max_element(below, below + c);
    for (std::size_t d = deepest; d-- > 0;) {
      const Row& r = rows_[d];
      const BitVector& chunk = chunks_[r.chunk];
      const std::uint64_t* const storage = chunk.storage().data();
      const std::uint64_t words = chunk.storage().size();
      for (std::size_t q = 0; q < c; ++q) {
        if (below[q] <= d) continue;
        const bool one = p[q] >= r.zeros;
        target[q] = one ? r.ones_before + (p[q] - r.zeros) : (r.base - r.ones_before) + p[q];
        if (!chunk.has_select_index()) continue;
        const bitvec::SelectIndex& index = one ? chunk.ones_index() : chunk.zeros_index();
        const std::uint64_t j = target[q] >> index.log2_rate();
        if (j >= index.entries()) continue;  // never, while the counts above hold
        const std::uint64_t first = bitvec::kRunWords * index.block_of_entry(j);
        for (std::uint64_t t = 0; t < 2 * bitvec::kRunWords && first + t < words; t += 8)
          __builtin_prefetch(storage + first + t);
      }
      for (std::size_t q = 0; q < c; ++q) {
        if (below[q] <= d) continue;
        const auto at = p[q] >= r.zeros ? chunk.select1(target[q]) : chunk.select0(target[q]);
        p[q] = at.value_or(r.base) - r.base;  // always a value: the counts above guarantee the bit
      }
    }
    for (std::size_t q = 0; q < c; ++q) out[g + q] = below[q] ? static_cast<std::int64_t>(p[q]) : -1;
  }
}

namespace {

// Merges two lists, each in increasing order, into out (branch-free: which
// list gives the next item is a coin flip).
void merge(const std::uint64_t* a, std::size_t na, const std::uint64_t* b, std::size_t nb, std::uint64_t* out) noexcept {
  std::size_t i = 0, j = 0;
  while (i < na && j < nb) {
    const bool from_b = b[j] < a[i];
    *out++ = from_b ? b[j] : a[i];
    j += from_b;
    i += !from_b;
  }
  out = std::copy(a + i, a + na, out);
  std::copy(b + j, b + nb, out);
}

}  // namespace

// Chunks of queries in order of position, each chunk one row at a time from
// the deepest up, so that each row is read front to back: a query's rank
// among the 0s (or 1s) of a row grows with its position in the row below,
// so the queries that go to the 0s, in order, and those that go to the 1s,
// in order, are each in order of their positions in the row read; merged,
// they are in order for the next row up. Queries whose leaf lies a row
// higher join the walk there, merged in. Sorting by block suffices, as in
// access_sweep: then a query sits at most a block from its sorted place.
template <class Leaves>
void WaveletTree::select_sweep(const Leaves& leaves, std::size_t m, std::span<std::int64_t> out) const {
  // A query in a list: its position in the row below the one read, then
  // its index in the chunk (so that the order of keys is that of positions).
  constexpr unsigned kIndexBits = 16;
  constexpr std::uint64_t kIndex = (std::uint64_t{1} << kIndexBits) - 1;
  static_assert(kSweepQueries <= std::size_t{1} << kIndexBits && bitvec::kMaxLen < std::uint64_t{1} << (64 - kIndexBits));
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  const std::uint32_t depth = static_cast<std::uint32_t>(rows_.size());
  BlockSort sort(len_ - 1);
  const std::size_t most = std::min(m, kSweepQueries);
  const std::unique_ptr<std::uint64_t[]> buffers(new std::uint64_t[4 * most]);
  const std::unique_ptr<std::uint8_t[]> below_of(new std::uint8_t[most]);
  std::uint64_t* const start = buffers.get();  // by query: the position in the row below its leaf
  std::uint64_t* list = buffers.get() + most;  // the walk's queries, in order
  std::uint64_t* side[2] = {buffers.get() + 2 * most, buffers.get() + 3 * most};
  for (std::size_t g = 0; g < m; g += kSweepQueries) {
    const std::size_t c = std::min(kSweepQueries, m - g);
    std::int64_t* const answers = out.data() + g;
    std::uint64_t depths = 0;  // bit L: some query starts below row L - 1
    for (std::size_t h = 0; h < c; h += kGroup) {
      const std::size_t n = std::min(kGroup, c - h);
      std::uint32_t below[kGroup];
      leaves(g + h, n, start + h, below);
      for (std::size_t q = 0; q < n; ++q) {
        below_of[h + q] = static_cast<std::uint8_t>(below[q]);
        depths |= std::uint64_t{1} << below[q];
        answers[h + q] = below[q] ? 0 : -1;
      }
    }
    std::size_t size = 0;
    for (std::uint32_t d = depth; d-- > 0;) {
      if (depths >> (d + 1) & 1) {  // queries join: sorted into side[0], merged with the list into side[1]
        for (std::size_t j = 0; j < c; ++j) side[1][j] = below_of[j] == d + 1 ? start[j] : kNone;
        const std::size_t joined = sort(side[1], c, len_ - 1, [&](std::size_t slot, std::size_t j) {
          side[0][slot] = side[1][j] << kIndexBits | j;
        });
        merge(list, size, side[0], joined, side[1]);
        std::swap(list, side[1]);
        size += joined;
      }
      const Row& r = rows_[d];
      const BitVector& chunk = chunks_[r.chunk];
      std::size_t filled[2] = {0, 0};
      for (std::size_t q = 0; q < size; ++q) {
        const std::uint64_t key = list[q], p = key >> kIndexBits;
        const bool one = p >= r.zeros;  // in order: one side, then the other
        const auto at = one ? chunk.select1(r.ones_before + (p - r.zeros)) : chunk.select0((r.base - r.ones_before) + p);
        const std::uint64_t next = at.value_or(r.base) - r.base;  // always a value, as in select_groups
        if (d == 0)
          answers[key & kIndex] = static_cast<std::int64_t>(next);
        else
          side[one][filled[one]++] = next << kIndexBits | (key & kIndex);
      }
      if (d > 0) merge(side[0], filled[0], side[1], filled[1], list);
    }
  }
}

// ---- range queries -----------------------------------------------------------

void WaveletTree::count_below(std::size_t d, Below (&q)[2]) const noexcept {
  // Both descents in one loop: they are independent, so the reads of a row
  // for one overlap those for the other.
  for (;; ++d) {
    bool walking = false;
    for (Below& x : q) {
      if (x.v <= x.lo || x.v >= x.hi) continue;  // leaves end here: their range is [lo, lo + 1)
      walking = true;
      const Level row = level(d);
      const std::uint64_t ones_a = row.ones(x.a), ones_b = row.ones(x.b);
      const std::uint32_t mid = x.lo + (x.hi - x.lo) / 2;
      if (x.v < mid) {
        x.a -= ones_a;
        x.b -= ones_b;
        x.hi = mid;
      } else {  // the whole left child lies below v
        x.count += (x.b - x.a) - (ones_b - ones_a);
        x.a = row.zeros + ones_a;
        x.b = row.zeros + ones_b;
        x.lo = mid;
      }
    }
    if (!walking) break;
  }
  for (Below& x : q)
    if (x.v >= x.hi) x.count += x.b - x.a;
}

std::uint64_t WaveletTree::range_count(std::uint64_t start, std::uint64_t stop, std::uint64_t lo_bound,
                                       std::uint64_t hi_bound) const noexcept {
  stop = std::min(stop, len_);
  if (start >= stop || lo_bound >= hi_bound) return 0;
  if (sigma_ < 2) return lo_bound == 0 ? stop - start : 0;  // every stored symbol is 0
  // Stored symbols lie in [0, sigma).
  const auto hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(hi_bound, sigma_));
  if (lo_bound >= hi) return 0;
  const auto lo = static_cast<std::uint32_t>(lo_bound);
  // One descent while both bounds lie in the same child; at the node where
  // they part, the symbols >= lo of its left child and < hi of its right.
  std::uint64_t a = start, b = stop;
  std::uint32_t node_lo = 0, node_hi = sigma_;
  for (std::size_t d = 0;; ++d) {
    if (lo == node_lo && hi == node_hi) return b - a;  // leaves end here
    const Level row = level(d);
    const std::uint64_t ones_a = row.ones(a), ones_b = row.ones(b);
    const std::uint32_t mid = node_lo + (node_hi - node_lo) / 2;
    const std::uint64_t left_a = a - ones_a, left_b = b - ones_b;
    const std::uint64_t right_a = row.zeros + ones_a, right_b = row.zeros + ones_b;
    if (hi <= mid) {
      a = left_a;
      b = left_b;
      node_hi = mid;
    } else if (lo >= mid) {
      a = right_a;
      b = right_b;
      node_lo = mid;
    } else {
      Below q[2] = {{node_lo, mid, lo, left_a, left_b, 0}, {mid, node_hi, hi, right_a, right_b, 0}};
      count_below(d + 1, q);
      return (left_b - left_a) - q[0].count + q[1].count;
    }
  }
}

std::optional<std::uint32_t> WaveletTree::quantile(std::uint64_t start, std::uint64_t stop,
                                                   std::uint64_t k) const noexcept {
  stop = std::min(stop, len_);
  if (start >= stop || k >= stop - start) return std::nullopt;
  if (sigma_ < 2) return 0;
  std::uint64_t a = start, b = stop;
  std::uint32_t lo = 0, hi = sigma_;
  for (std::size_t d = 0; hi - lo >= 2; ++d) {
    const Level row = level(d);
    const std::uint64_t ones_a = row.ones(a), ones_b = row.ones(b);
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::uint64_t zeros = (b - a) - (ones_b - ones_a);  // symbols of the left child
    if (k < zeros) {
      a -= ones_a;
      b -= ones_b;
      hi = mid;
    } else {
      k -= zeros;
      a = row.zeros + ones_a;
      b = row.zeros + ones_b;
      lo = mid;
    }
  }
  return lo;
}

std::optional<std::uint32_t> WaveletTree::range_next_value(std::uint64_t start, std::uint64_t stop,
                                                           std::uint64_t bound) const noexcept {
  stop = std::min(stop, len_);
  if (start >= stop) return std::nullopt;
  if (sigma_ < 2) return bound == 0 ? std::optional<std::uint32_t>(0) : std::nullopt;
  if (bound >= sigma_) return std::nullopt;
  const auto value = static_cast<std::uint32_t>(bound);
  // Down the path of value. Each left step leaves a right sibling whose
  // symbols all exceed value; the deepest nonempty one holds the smallest.
  struct Node {
    std::size_t d;
    std::uint32_t lo, hi;
    std::uint64_t a, b;
  };
  std::optional<Node> sibling;
  Node at{0, 0, sigma_, start, stop};
  while (at.hi - at.lo >= 2 && at.a < at.b) {
    const Level row = level(at.d);
    const std::uint64_t ones_a = row.ones(at.a), ones_b = row.ones(at.b);
    const std::uint32_t mid = at.lo + (at.hi - at.lo) / 2;
    const Node right{at.d + 1, mid, at.hi, row.zeros + ones_a, row.zeros + ones_b};
    if (value >= mid) {
      at = right;
    } else {
      if (right.a < right.b) sibling = right;
      at = Node{at.d + 1, at.lo, mid, at.a - ones_a, at.b - ones_b};
    }
  }
  if (at.a < at.b) return at.lo;  // the leaf of value itself
  if (!sibling) return std::nullopt;
  // The smallest symbol of the sibling: left wherever the left child is nonempty.
  at = *sibling;
  while (at.hi - at.lo >= 2) {
    const Level row = level(at.d);
    const std::uint64_t ones_a = row.ones(at.a), ones_b = row.ones(at.b);
    const std::uint32_t mid = at.lo + (at.hi - at.lo) / 2;
    if (at.b - ones_b > at.a - ones_a)
      at = Node{at.d + 1, at.lo, mid, at.a - ones_a, at.b - ones_b};
    else
      at = Node{at.d + 1, mid, at.hi, row.zeros + ones_a, row.zeros + ones_b};
  }
  return at.lo;
}

// The distinct symbols of a range: depth first, left before right, so
// leaves come in increasing order; only nodes with a nonempty interval are
// visited, so the work grows with the answer, not with the range.
WaveletTree::SymbolCounts WaveletTree::range_symbols(std::uint64_t start, std::uint64_t stop) const {
  SymbolCounts found;
  stop = std::min(stop, len_);
  if (start >= stop) return found;
  if (sigma_ < 2) {  // every stored symbol is 0
    found.symbols.push_back(0);
    found.counts.push_back(static_cast<std::int64_t>(stop - start));
    return found;
  }
  struct Node {
    std::uint32_t d, lo, hi;
    std::uint64_t a, b;  // the node's positions [a, b) in row d
  };
  std::vector<Node> stack{{0, 0, sigma_, start, stop}};  // at most one right sibling per level waits
  while (!stack.empty()) {
    const Node x = stack.back();
    stack.pop_back();
    if (x.hi - x.lo < 2) {
      found.symbols.push_back(x.lo);
      found.counts.push_back(static_cast<std::int64_t>(x.b - x.a));
      continue;
    }
    const Level row = level(x.d);
    const std::uint64_t ones_a = row.ones(x.a), ones_b = row.ones(x.b);
    const std::uint32_t mid = x.lo + (x.hi - x.lo) / 2;
    if (ones_b > ones_a) stack.push_back({x.d + 1, mid, x.hi, row.zeros + ones_a, row.zeros + ones_b});
    if (x.b - x.a > ones_b - ones_a) stack.push_back({x.d + 1, x.lo, mid, x.a - ones_a, x.b - ones_b});
  }
  return found;
}

// Best first: the node with the longest interval next (ties: the smaller
// symbols, as nodes cover disjoint ranges of them). A leaf taken is at
// least as frequent as every symbol not yet taken, since each lies in a node
// waiting in the queue, whose interval holds all of its occurrences.
WaveletTree::SymbolCounts WaveletTree::top_k(std::uint64_t start, std::uint64_t stop, std::uint64_t k) const {
  SymbolCounts found;
  stop = std::min(stop, len_);
  if (start >= stop || k == 0) return found;
  if (sigma_ < 2) return range_symbols(start, stop);
  struct Node {
    std::uint64_t size, a;  // the node's positions [a, a + size) in row d
    std::uint32_t d, lo, hi;
  };
  const auto later = [](const Node& x, const Node& y) { return x.size < y.size || (x.size == y.size && x.lo > y.lo); };
  std::priority_queue<Node, std::vector<Node>, decltype(later)> queue(later);
  queue.push({stop - start, start, 0, 0, sigma_});
  while (!queue.empty() && found.symbols.size() < k) {
    const Node x = queue.top();
    queue.pop();
    if (x.hi - x.lo < 2) {
      found.symbols.push_back(x.lo);
      found.counts.push_back(static_cast<std::int64_t>(x.size));
      continue;
    }
    const Level row = level(x.d);
    const std::uint64_t ones_a = row.ones(x.a), ones_b = row.ones(x.a + x.size);
    const std::uint32_t mid = x.lo + (x.hi - x.lo) / 2;
    if (ones_b > ones_a) queue.push({ones_b - ones_a, row.zeros + ones_a, x.d + 1, mid, x.hi});
    if (x.size > ones_b - ones_a) queue.push({x.size - (ones_b - ones_a), x.a - ones_a, x.d + 1, x.lo, mid});
  }
  return found;
}

// ---- decoding ------------------------------------------------------------------
//
// From the last row up. In the order of row d, element j carries the bits it
// reads from row d down, row d's the highest. Row d sends its element j to
// zeros + rank1(j) in the row below after a 1 and to rank0(j) after a 0, so
// in order of j the 0s take the row below's [0, zeros) front to back and
// the 1s its [zeros, len): row d is a merge of those two runs steered by its
// own bits, one pass of sequential reads and writes. Row 0 is in input
// order, and its bits lead each symbol to its leaf.

namespace {

// 64 bits of a bit vector from bit p < len on. The storage holds a run past
// the last block, so the word after p's is always there.
inline std::uint64_t bits_from(const BitVector& bv, std::uint64_t p) noexcept {
  const std::uint64_t k = p / 64, shift = p % 64;
  const std::uint64_t low = bv.data_word(k) >> shift;
  return shift == 0 ? low : low | bv.data_word(k + 1) << (64 - shift);
}

// One row of the decoding: out[j] = below[the place of j in the row below]
// | bit where row bit j is set (below == nullptr for the last row), for j
// from `from` on, where the two runs of the row below have reached next0
// and next1.
template <bool kBelow>
void merge_row_from(const BitVector& chunk, std::uint64_t base, std::uint64_t n, std::uint64_t from,
                    std::uint64_t next0, std::uint64_t next1, std::uint32_t bit, const std::uint32_t* below,
                    std::uint32_t* out) noexcept {
  for (std::uint64_t j = from; j < n; j += 64) {
    std::uint64_t w = bits_from(chunk, base + j);
    const std::uint64_t end = std::min<std::uint64_t>(64, n - j);
    for (std::uint64_t t = 0; t < end; ++t, w >>= 1) {
      const std::uint64_t b = w & 1, mask = 0 - b;  // a coin flip: masks, no branch
      // Clamped: the 1s overrun the row below only where its bits changed
      // after the zeros were counted (a rewritten mapping).
      const std::uint32_t from_below = kBelow ? below[std::min((next1 & mask) | (next0 & ~mask), n - 1)] : 0;
      out[j + t] = from_below | (bit & static_cast<std::uint32_t>(mask));
      next0 += b ^ 1;
      next1 += b;
    }
  }
}

// The same eight symbols at a time with AVX2: the next eight of each run
// of the row below, each permuted so that its k-th lands on the lane of the
// k-th 0 (or 1) of the row's byte, then blended by the byte. kSpread[b][t]
// is the rank of lane t among the lanes of its bit in b. Runs while eight
// more of the 1s' run lie inside the row below; the scalar loop finishes.
constexpr auto kSpread = [] {
  std::array<std::array<std::uint32_t, 8>, 256> table{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned t = 0, ones = 0; t < 8; ++t) {
      const bool one = b >> t & 1;
      table[b][t] = one ? ones : t - ones;
      ones += one;
    }
  return table;
}();

template <bool kBelow>
__attribute__((target("avx2,popcnt"))) void merge_row_avx2(const BitVector& chunk, std::uint64_t base,
                                                            std::uint64_t n, std::uint64_t zeros, std::uint32_t bit,
                                                            const std::uint32_t* below, std::uint32_t* out) noexcept {
  const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i bit_vector = _mm256_set1_epi32(static_cast<int>(bit));
  std::uint64_t next0 = 0, next1 = zeros, j = 0;
  for (; j + 64 <= n && next1 + 64 <= n; j += 64) {  // next1 + 8 <= n for each step of this word
    const std::uint64_t w = bits_from(chunk, base + j);
    for (unsigned t = 0; t < 64; t += 8) {
      const auto byte = static_cast<unsigned>(w >> t & 0xFF);
      const __m256i ones = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(byte)), lane_bits),
                                              lane_bits);
      __m256i v = _mm256_and_si256(ones, bit_vector);
      if constexpr (kBelow) {
        const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSpread[byte].data()));
        const __m256i from0 = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + next0)), order);
        const __m256i from1 = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + next1)), order);
        v = _mm256_or_si256(v, _mm256_blendv_epi8(from0, from1, ones));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j + t), v);
      const auto count = static_cast<unsigned>(std::popcount(byte));
      next1 += count;
      next0 += 8 - count;
    }
  }
  merge_row_from<kBelow>(chunk, base, n, j, next0, next1, bit, below, out);
}

template <bool kBelow>
void merge_row(const BitVector& chunk, std::uint64_t base, std::uint64_t n, std::uint64_t zeros, std::uint32_t bit,
               const std::uint32_t* below, std::uint32_t* out) noexcept {
  if (broadword::has_avx2()) return merge_row_avx2<kBelow>(chunk, base, n, zeros, bit, below, out);
  merge_row_from<kBelow>(chunk, base, n, 0, 0, zeros, bit, below, out);
}

}  // namespace

namespace {

// The node [lo, lo + width) that the low `bits` bits of path lead to from
// the given one, highest bit first. A right step adds the left child's
// width, floor(width / 2); below a leaf the width is 0 or 1 and nothing moves.
struct Span {
  std::uint32_t lo, width;
};
inline Span follow(Span x, std::uint32_t path, std::uint32_t bits) noexcept {
  for (std::uint32_t d = bits; d-- > 0;) {
    const std::uint32_t right = 0u - (path >> d & 1), half = x.width / 2;
    x.lo += half & right;
    x.width = half + ((x.width & 1) & right);  // the right child has the odd one
  }
  return x;
}

// Eight paths at a time with AVX2, the same steps on every lane; the scalar
// loop does the last few.
__attribute__((target("avx2"))) void follow_from_table_avx2(const Span* node, std::uint32_t rest,
                                                            std::span<std::uint32_t> paths) noexcept {
  static_assert(sizeof(Span) == 8);
  const __m256i one = _mm256_set1_epi32(1);
  std::size_t j = 0;
  for (; j + 8 <= paths.size(); j += 8) {
    const __m256i path = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(paths.data() + j));
    const __m256i at = _mm256_srl_epi32(path, _mm_cvtsi32_si128(static_cast<int>(rest)));
    __m256i lo = _mm256_i32gather_epi32(reinterpret_cast<const int*>(&node->lo), at, 8);
    __m256i width = _mm256_i32gather_epi32(reinterpret_cast<const int*>(&node->width), at, 8);
    for (std::uint32_t d = rest; d-- > 0;) {
      const __m256i bit = _mm256_and_si256(_mm256_srl_epi32(path, _mm_cvtsi32_si128(static_cast<int>(d))), one);
      const __m256i right = _mm256_sub_epi32(_mm256_setzero_si256(), bit);
      const __m256i half = _mm256_srli_epi32(width, 1);
      lo = _mm256_add_epi32(lo, _mm256_and_si256(half, right));
      width = _mm256_add_epi32(half, _mm256_and_si256(_mm256_and_si256(width, bit), right));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(paths.data() + j), lo);
  }
  for (std::uint32_t& v : paths.subspan(j)) v = follow(node[v >> rest], v, rest).lo;
}

}  // namespace

void WaveletTree::paths_to_symbols(std::span<std::uint32_t> paths) const {
  // The node of every prefix of up to 12 bits from a table, the rest bit by bit.
  const auto depth = static_cast<std::uint32_t>(rows_.size());
  const std::uint32_t top = std::min(depth, 12u), rest = depth - top;
  std::vector<Span> node(std::size_t{1} << top);
  for (std::uint32_t p = 0; p < node.size(); ++p) node[p] = follow({0, sigma_}, p, top);
  if (broadword::has_avx2()) return follow_from_table_avx2(node.data(), rest, paths);
  for (std::uint32_t& v : paths) v = follow(node[v >> rest], v, rest).lo;
}

void WaveletTree::decode(std::span<std::uint32_t> out) const {
  const std::size_t depth = rows_.size();
  if (depth == 0) {  // sigma <= 1 or no symbols
    std::fill(out.begin(), out.end(), 0u);
    return;
  }
  std::vector<std::uint32_t, memory::HugePageAllocator<std::uint32_t>> scratch(depth > 1 ? len_ : 0);
  for (std::size_t d = depth; d-- > 0;) {
    // Rows alternate between out and scratch so that row 0 lands in out.
    std::uint32_t* const to = d % 2 == 0 ? out.data() : scratch.data();
    const std::uint32_t* const below = d % 2 == 0 ? scratch.data() : out.data();
    const Row& r = rows_[d];
    const auto bit = std::uint32_t{1} << (depth - 1 - d);
    if (d + 1 == depth)
      merge_row<false>(chunks_[r.chunk], r.base, len_, r.zeros, bit, nullptr, to);
    else
      merge_row<true>(chunks_[r.chunk], r.base, len_, r.zeros, bit, below, to);
  }
  if (!std::has_single_bit(sigma_)) paths_to_symbols(out);  // else every path is its symbol
}

// ---- byte format ---------------------------------------------------------------

std::size_t WaveletTree::encoded_size() const noexcept {
  std::size_t total = 8 + 8 + 4;
  for (const BitVector& chunk : chunks_) total += 8 + chunk.encoded_size();
  return total;
}

void WaveletTree::write(bytes::Writer& out) const {
  out.magic({kMagic, 8});
  out.u64(len_);
  out.u32(sigma_);
  for (const BitVector& chunk : chunks_) {
    out.u64(chunk.encoded_size());
    chunk.write(out);
  }
}

std::vector<std::uint8_t> WaveletTree::to_bytes() const {
  bytes::Writer out;
  out.reserve(encoded_size());
  write(out);
  return std::move(out).finish();
}

error::Result<WaveletTree> WaveletTree::from_bytes(std::span<const std::uint8_t> data, bytes::Load load) {
  using error::Error;
  bytes::Reader in(data);
  const std::size_t size = in.size();
  if (size < 8) return bytes::end_of_input();
  if (!in.starts_with({kMagic, 8})) return Error::invalid_encoding("bad magic for WaveletTree");
  std::span<const std::uint8_t> skipped;
  in.take(8, skipped);
  WaveletTree t;
  if (!in.u64(t.len_) || !in.u32(t.sigma_)) return bytes::end_of_input();
  const std::uint64_t n = t.len_;
  const std::uint32_t depth = t.len_ == 0 ? 0 : depth_of(t.sigma_);
  if (depth > 0) {
    // Every row holds n bits of some bit vector encoding in the input, and
    // no bit vector holds more than kMaxLen: this bounds the rows reserved.
    if (n > bitvec::kMaxLen || n / 8 > size)
      return Error::invalid_encoding("WaveletTree len (" + std::to_string(n) + ") too large for input (" +
                                     std::to_string(size) + " bytes)");
    t.rows_per_chunk_ = rows_per_chunk(n, depth);
    t.rows_.reserve(depth);
    for (std::uint32_t first = 0; first < depth; first += t.rows_per_chunk_) {
      const std::uint32_t rows = std::min(t.rows_per_chunk_, depth - first);
      std::uint64_t chunk_size = 0;
      std::span<const std::uint8_t> chunk_bytes;
      if (!in.u64(chunk_size) || !in.take(chunk_size, chunk_bytes)) return bytes::end_of_input();
      auto decoded = BitVector::from_bytes(chunk_bytes, load);
      if (!decoded) return std::move(decoded).error();
      // The bit vector reader has checked its directory and samples against
      // its bits, so the rows are what a build over those bits would hold.
      BitVector chunk = std::move(decoded).value();
      if (chunk.len() != rows * n)
        return Error::invalid_encoding("WaveletTree rows hold " + std::to_string(chunk.len()) + " bits, expected " +
                                       std::to_string(rows) + " x " + std::to_string(n));
      for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint64_t base = r * n, before = chunk.rank1(base);
        const std::uint64_t ones = chunk.rank1(base + n) - before;
        t.rows_.push_back(Row{n - ones, before, base, static_cast<std::uint32_t>(t.chunks_.size())});
      }
      t.chunks_.push_back(std::move(chunk));
    }
  }
  if (!in.at_end()) return Error::invalid_encoding("trailing bytes after WaveletTree");
  return t;
}

std::size_t WaveletTree::size_in_bytes() const noexcept {
  std::size_t total = sizeof(*this) + chunks_.capacity() * sizeof(BitVector) + rows_.capacity() * sizeof(Row);
  for (const BitVector& chunk : chunks_)
    total += chunk.size_in_bytes() - sizeof(BitVector);  // the object itself is counted in chunks_ above
  return total;
}

}  // namespace quarn::wavelet
