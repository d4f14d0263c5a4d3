// A design measurement for WaveletTree.access_many: how fast could a batch
// be with levels of one cache line per position, and with fewer levels?
//
// Builds, on 10^7 random symbols at a given depth, a wavelet matrix whose
// levels hold b bits of each symbol (b = 1, 2, 3: 2-, 4- and 8-way levels),
// every level stored as 64-byte lines that carry their own counts, so that
// a position costs one line per level:
//   b = 1: one word of 1s before the line, then 448 bits;
//   b = 2, 3: the counts of every digit since the line's superblock (16 bits
//   each; a superblock is 256 lines, its absolute counts in a small table
//   that stays in cache), then b bit planes of 192 (b = 2) or 128 (b = 3)
//   digits: the lines of digit c among a line's first k are the popcount of
//   the planes' agreement with c below k.
// Row d + 1 is row d stably sorted by digit, as in the binary wavelet
// matrix; a position moves to C[c] + rank_c(i). Then it times batches of m
// random positions, decoded in groups of 32 queries (each prefetching its
// line in the next level, as WaveletTree's groups do) and row by row over the
// whole batch (each query requesting the line of the one 24 places further
// on), against a gather from the symbols in the narrowest unsigned type.
// Every answer is checked against the gather.
//
//   g++ -O2 -std=c++20 -march=x86-64-v2 bench/wavelet_levels.cpp -o wavelet_levels
//   ./wavelet_levels [depths, default 8,12,17,24] [symbols, default 10^7]
//
// Memory per symbol: b = 1: 8/7 bits per level; b = 2: 2 x 4/3 bits; b = 3:
// 3 x 4/3 bits (the binary rows of WaveletTree take 1.25 bits a level).
//
// Measured on an "AMD EPYC" (Zen 2, 2 vCPUs shared, load average 8 to 10),
// thread CPU time, ns per position, 10^7 symbols; WaveletTree.access_many
// from bench/wavelet_batches.py --cpu-time on the same machine an hour
// apart, against NumPy's gather (which costs 7-15 ns where this file's C++
// gather costs 6-9):
//
//   depth                          8        12        17        24
//   access_many, m = 10^3         98       149       219       332
//   b = 3 groups / rows, 10^3  62 / 51   85 / 71  132 / 111  175 / 150
//   access_many, m = 10^6         48        65        89       117
//   b = 3 rows, 10^6              38        51        77       100
//   b = 1 groups, 10^3           164       250       416       554
//
// So 8-way levels take sparse batches from 21x NumPy's gather at 24 levels
// to about 11x (150 / 14), and to 5.5-7.5x at 8 to 17 levels. The b = 1
// row, one line per binary level, is slower than WaveletTree's rows of two
// lines: its step counts every word of a line under a mask, and the steps
// weigh as much as the lines (WaveletTree's own access_many costs 62 ns at
// depth 8 on 10^5 symbols, all in cache, against 98 on 10^7). A cheaper
// step (a count per word, as BitVector keeps) is what the 8-way layout
// needs next.
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr u64 kLinesPerSuper = 256;

// Large arrays on transparent huge pages, as WaveletTree's rows and NumPy's
// large arrays are: else every random line also pays a page walk.
template <class T>
struct Huge {
  using value_type = T;
  Huge() = default;
  template <class U>
  Huge(const Huge<U>&) {}
  T* allocate(std::size_t k) {
    const std::size_t bytes = (k * sizeof(T) + (std::size_t{1} << 21) - 1) >> 21 << 21;
    void* p = std::aligned_alloc(std::size_t{1} << 21, bytes);
    if (!p) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <class U>
  bool operator==(const Huge<U>&) const { return true; }
};
template <class T>
using Array = std::vector<T, Huge<T>>;
constexpr std::size_t kGroup = 32;
constexpr std::size_t kAhead = 24;

u64 low(unsigned k) { return k >= 64 ? ~u64{0} : (u64{1} << k) - 1; }

struct Level {
  Array<u64> lines;  // 8 words a line
  std::vector<u32> super;  // per superblock: the count of each digit before it
  u32 before[8] = {};      // C[c]: digits < c in the row
};

struct Matrix {
  unsigned b = 1, levels = 0, per_line = 448, words = 7;  // digits per line, words per plane
  u64 n = 0;
  std::vector<Level> level;

  Matrix(const std::vector<u32>& symbols, unsigned depth, unsigned bits) : b(bits), n(symbols.size()) {
    levels = (depth + b - 1) / b;
    per_line = b == 1 ? 448 : b == 2 ? 192 : 128;
    words = per_line / 64;
    const unsigned digits = 1u << b;
    std::vector<u32> order(symbols), next(n);
    level.resize(levels);
    for (unsigned d = 0; d < levels; ++d) {
      Level& L = level[d];
      const unsigned shift = (levels - 1 - d) * b;  // top digit first
      const u64 nlines = n / per_line + 1;
      L.lines.assign(nlines * 8, 0);
      L.super.assign((nlines / kLinesPerSuper + 1) * digits, 0);
      u64 count[8] = {};
      for (u64 line = 0; line < nlines; ++line) {
        u64* w = L.lines.data() + line * 8;
        if (line % kLinesPerSuper == 0)
          for (unsigned c = 0; c < digits; ++c) L.super[line / kLinesPerSuper * digits + c] = static_cast<u32>(count[c]);
        if (b == 1) {
          w[0] = count[1];
        } else {
          const u64 sb = line / kLinesPerSuper * digits;
          for (unsigned c = 0; c < digits; ++c) {
            const u64 rel = count[c] - L.super[sb + c];
            w[c / 4] |= rel << (16 * (c % 4));
          }
        }
        u64* planes = w + (b == 1 ? 1 : 2);
        for (u64 k = 0; k < per_line; ++k) {
          const u64 i = line * per_line + k;
          if (i >= n) break;
          const u32 digit = order[i] >> shift & (digits - 1);
          for (unsigned p = 0; p < b; ++p) planes[p * words + k / 64] |= u64{digit >> p & 1} << (k % 64);
          ++count[digit];
        }
      }
      u64 at[8];
      u64 sum = 0;
      for (unsigned c = 0; c < digits; ++c) {
        L.before[c] = static_cast<u32>(sum);
        at[c] = sum;
        sum += count[c];
      }
      for (u64 i = 0; i < n; ++i) next[at[order[i] >> shift & (digits - 1)]++] = order[i];
      order.swap(next);
    }
  }

  // The digit at i and the position it moves to in the next row.
  // Digits per line as a constant, so that finding a line is a multiply and
  // not a division.
  template <unsigned B>
  static constexpr u64 kPerLine = B == 1 ? 448 : B == 2 ? 192 : 128;

  template <unsigned b>
  [[gnu::always_inline]] static inline u64 step(const Level& L, u64 i, u32& symbol) {
    constexpr u64 per_line = kPerLine<b>, words = per_line / 64;
    const u64 line = i / per_line, k = i % per_line;
    const u64* w = L.lines.data() + line * 8;
    // Every word of the line is counted, under a mask (all, the bits below
    // k, or none): a loop whose length varied with k would mispredict.
    const u64 word = k / 64, below = low(k % 64);
    const auto mask = [&](u64 t) { return (u64{0} - u64{t < word}) | ((u64{0} - u64{t == word}) & below); };
    if constexpr (b == 1) {
      const u64* plane = w + 1;
      u64 ones = w[0];
      for (u64 t = 0; t < words; ++t) ones += static_cast<u64>(std::popcount(plane[t] & mask(t)));
      const u64 bit = plane[word] >> (k % 64) & 1;
      symbol = symbol << 1 | static_cast<u32>(bit);
      return bit ? L.before[1] + ones : i - ones;
    } else {
      const u64* planes = w + 2;
      u32 digit = 0;
      for (unsigned p = 0; p < b; ++p) digit |= static_cast<u32>(planes[p * words + word] >> (k % 64) & 1) << p;
      u64 rank = 0;
      for (u64 t = 0; t < words; ++t) {
        u64 agree = mask(t);
        for (unsigned p = 0; p < b; ++p) agree &= planes[p * words + t] ^ (u64{(digit >> p & 1)} - 1);
        rank += static_cast<u64>(std::popcount(agree));
      }
      constexpr unsigned digits = 1u << b;
      rank += w[digit / 4] >> (16 * (digit % 4)) & 0xFFFF;
      rank += L.super[line / kLinesPerSuper * digits + digit];
      symbol = symbol << b | digit;
      return L.before[digit] + rank;
    }
  }
  template <unsigned b>
  static void prefetch(const Level& L, u64 i) { __builtin_prefetch(L.lines.data() + i / kPerLine<b> * 8); }

  void groups(const u64* pos, std::size_t m, u32* out) const {
    b == 1 ? groups_of<1>(pos, m, out) : b == 2 ? groups_of<2>(pos, m, out) : groups_of<3>(pos, m, out);
  }
  void rows(const u64* pos, std::size_t m, u32* out, std::vector<u64>& at) const {
    b == 1 ? rows_of<1>(pos, m, out, at) : b == 2 ? rows_of<2>(pos, m, out, at) : rows_of<3>(pos, m, out, at);
  }
  template <unsigned b>
  void groups_of(const u64* pos, std::size_t m, u32* out) const {
    for (std::size_t g = 0; g < m; g += kGroup) {
      const std::size_t c = std::min(kGroup, m - g);
      u64 at[kGroup];
      u32 sym[kGroup];
      for (std::size_t q = 0; q < c; ++q) {
        at[q] = pos[g + q];
        sym[q] = 0;
        prefetch<b>(level[0], at[q]);
      }
      for (unsigned d = 0; d < levels; ++d) {
        const Level& L = level[d];
        const Level& N = level[std::min(d + 1, levels - 1)];
        for (std::size_t q = 0; q < c; ++q) {
          at[q] = step<b>(L, at[q], sym[q]);
          prefetch<b>(N, at[q]);
        }
      }
      std::copy_n(sym, c, out + g);
    }
  }
  template <unsigned b>
  void rows_of(const u64* pos, std::size_t m, u32* out, std::vector<u64>& at) const {
    at.assign(pos, pos + m);
    std::fill_n(out, m, 0u);
    for (unsigned d = 0; d < levels; ++d) {
      const Level& L = level[d];
      for (std::size_t q = 0; q < std::min(kAhead, m); ++q) prefetch<b>(L, at[q]);
      for (std::size_t q = 0; q < m; ++q) {
        if (q + kAhead < m) prefetch<b>(L, at[q + kAhead]);
        at[q] = step<b>(L, at[q], out[q]);
      }
    }
  }
  double bytes() const {
    double total = 0;
    for (const Level& L : level) total += static_cast<double>(L.lines.size() * 8 + L.super.size() * 4);
    return total;
  }
};

// Thread CPU time, best of five: on a machine shared with other work the
// wall clock also counts the time this thread waits for a core.
double thread_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

template <class F>
double best_ns(F&& f, u64 per) {
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    const double t0 = thread_ns();
    f();
    best = std::min(best, (thread_ns() - t0) / static_cast<double>(per));
  }
  return best;
}

template <class T>
double gather_ns(const std::vector<u32>& symbols, const std::vector<std::vector<u64>>& batches, u64 total) {
  Array<T> narrow(symbols.begin(), symbols.end());
  std::vector<T> out(batches[0].size());
  volatile T sink = 0;
  return best_ns([&] {
    for (const auto& p : batches) {
      for (std::size_t j = 0; j < p.size(); ++j) out[j] = narrow[p[j]];
      sink = sink + out[0];
    }
  }, total);
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> depths{8, 12, 17, 24};
  if (argc > 1) {
    depths.clear();
    for (char* s = std::strtok(argv[1], ","); s; s = std::strtok(nullptr, ",")) depths.push_back(static_cast<unsigned>(std::atoi(s)));
  }
  // A small n (say 10^5: every level in L2) shows what the steps cost
  // without waiting for memory.
  const u64 n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000'000, total = 1'000'000;
  std::printf("CPU: %s\n%llu symbols, %llu random positions per size in batches of m; ns per position and x gather\n",
              cpu_model().c_str(), static_cast<unsigned long long>(n), static_cast<unsigned long long>(total));
  std::mt19937_64 rng(2);
  for (unsigned depth : depths) {
    const u32 sigma = depth == 1 ? 2 : 3u << (depth - 2);
    std::vector<u32> symbols(n);
    for (auto& s : symbols) s = static_cast<u32>(rng() % sigma);
    std::vector<Matrix> matrices;
    for (unsigned b : {1u, 2u, 3u}) matrices.emplace_back(symbols, depth, b);
    for (u64 m : {u64{1000}, u64{10'000}, u64{100'000}, u64{1'000'000}}) {
      std::vector<std::vector<u64>> batches(total / m, std::vector<u64>(m));
      for (auto& p : batches)
        for (auto& i : p) i = rng() % n;
      const double gather = sigma <= 256     ? gather_ns<std::uint8_t>(symbols, batches, total)
                            : sigma <= 65536 ? gather_ns<std::uint16_t>(symbols, batches, total)
                                             : gather_ns<u32>(symbols, batches, total);
      std::printf("depth %2u m %7llu gather %5.1f", depth, static_cast<unsigned long long>(m), gather);
      for (const Matrix& wm : matrices) {
        const unsigned b = wm.b;
        std::vector<u32> out(m);
        std::vector<u64> at;
        for (const auto& p : batches) {  // every answer against the gather
          wm.groups(p.data(), m, out.data());
          for (std::size_t j = 0; j < m; ++j)
            if (out[j] != symbols[p[j]]) return std::printf("\nwrong answer b=%u\n", b), 1;
          wm.rows(p.data(), m, out.data(), at);
          for (std::size_t j = 0; j < m; ++j)
            if (out[j] != symbols[p[j]]) return std::printf("\nwrong answer (rows) b=%u\n", b), 1;
        }
        const double g = best_ns([&] { for (const auto& p : batches) wm.groups(p.data(), m, out.data()); }, total);
        const double r = best_ns([&] { for (const auto& p : batches) wm.rows(p.data(), m, out.data(), at); }, total);
        std::printf(" | b=%u (%u levels, %.2f bits/sym) groups %5.1f x%5.2f rows %5.1f x%5.2f", b, wm.levels,
                    wm.bytes() * 8 / static_cast<double>(n), g, g / gather, r, r / gather);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}
