#include "core/text/suffix_array.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quarn::suffix_array {
namespace {

// Suffix i is S-type when it is smaller than suffix i + 1, L-type otherwise;
// the last symbol's suffix is L-type (larger than the end). An LMS position
// is an S-type position whose left neighbour is L-type.
class Types {
 public:
  template <class Char>
  Types(const Char* t, std::uint64_t n) : words_((n + 63) / 64), n_(n) {
    bool next_s = false;  // the last suffix: L
    for (std::uint64_t i = n - 1; i-- > 0;) {
      next_s = t[i] < t[i + 1] || (t[i] == t[i + 1] && next_s);
      if (next_s) words_[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  bool s(std::uint64_t i) const noexcept { return words_[i / 64] >> (i % 64) & 1; }
  bool lms(std::uint64_t i) const noexcept { return i > 0 && i < n_ && s(i) && !s(i - 1); }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t n_;
};

template <class Char, class Index>
class Sorter {
 public:
  static constexpr Index kEmpty = ~Index{0};

  Sorter(const Char* t, Index* sa, Index n, Index k) : t_(t), sa_(sa), n_(n), types_(t, n), bucket_(k) {}

  void run() {
    // 1. Sort the LMS substrings: LMS positions at their buckets' ends, then
    //    one induced sort.
    std::fill(sa_, sa_ + n_, kEmpty);
    bucket_ends();
    for (Index i = 1; i < n_; ++i)
      if (types_.lms(i)) sa_[--bucket_[t_[i]]] = i;
    induce();

    // 2. Name them in sorted order (equal substrings, equal names) and
    //    gather the names in text order: the reduced text, at the array's end.
    Index m = 0;
    for (Index i = 0; i < n_; ++i)
      if (types_.lms(sa_[i])) sa_[m++] = sa_[i];
    std::fill(sa_ + m, sa_ + n_, kEmpty);
    Index names = 0, previous = kEmpty;
    for (Index i = 0; i < m; ++i) {
      const Index p = sa_[i];
      if (previous == kEmpty || !equal_lms_substrings(previous, p)) ++names;
      previous = p;
      sa_[m + p / 2] = names - 1;  // LMS positions are at least 2 apart
    }
    for (Index i = n_, j = n_; i-- > m;)
      if (sa_[i] != kEmpty) sa_[--j] = sa_[i];

    // 3. Sort the LMS suffixes: by the reduced text's suffix array, found
    //    recursively unless every name is unique. It fits in sa[0, m), below
    //    the reduced text in sa[n - m, n) (m <= n / 2).
    Index* reduced = sa_ + (n_ - m);
    if (names < m) {
      Sorter<Index, Index>(reduced, sa_, m, names).run();
    } else {
      for (Index i = 0; i < m; ++i) sa_[reduced[i]] = i;
    }
    for (Index i = 1, j = 0; i < n_; ++i)
      if (types_.lms(i)) reduced[j++] = i;
    for (Index i = 0; i < m; ++i) sa_[i] = reduced[sa_[i]];

    // 4. The sorted LMS suffixes at their buckets' ends (the largest last;
    //    each moves right or stays), then the final induced sort.
    std::fill(sa_ + m, sa_ + n_, kEmpty);
    bucket_ends();
    for (Index i = m; i-- > 0;) {
      const Index p = sa_[i];
      sa_[i] = kEmpty;
      sa_[--bucket_[t_[p]]] = p;
    }
    induce();
  }

 private:
  void count() {
    std::fill(bucket_.begin(), bucket_.end(), Index{0});
    for (Index i = 0; i < n_; ++i) ++bucket_[t_[i]];
  }
  void bucket_starts() {
    count();
    Index sum = 0;
    for (Index& b : bucket_) sum += std::exchange(b, sum);
  }
  void bucket_ends() {
    count();
    Index sum = 0;
    for (Index& b : bucket_) b = sum += b;
  }

  // L-type suffixes from left to right (the end's suffix first: it induces
  // n - 1), then S-type ones from right to left, each from its successor.
  void induce() {
    bucket_starts();
    sa_[bucket_[t_[n_ - 1]]++] = n_ - 1;
    for (Index i = 0; i < n_; ++i) {
      const Index j = sa_[i];
      if (j != kEmpty && j > 0 && !types_.s(j - 1)) sa_[bucket_[t_[j - 1]]++] = j - 1;
    }
    bucket_ends();
    for (Index i = n_; i-- > 0;) {
      const Index j = sa_[i];
      if (j != kEmpty && j > 0 && types_.s(j - 1)) sa_[--bucket_[t_[j - 1]]] = j - 1;
    }
  }

  // Same symbols and types up to and including the next LMS position; one
  // that reaches the end is unique.
  bool equal_lms_substrings(Index a, Index b) const noexcept {
    for (Index d = 0;; ++d) {
      if (a + d == n_ || b + d == n_) return false;
      if (t_[a + d] != t_[b + d] || types_.s(a + d) != types_.s(b + d)) return false;
      if (d > 0 && types_.lms(a + d)) return types_.lms(b + d);
      if (d > 0 && types_.lms(b + d)) return false;
    }
  }

  const Char* t_;
  Index* sa_;
  Index n_;
  Types types_;
  std::vector<Index> bucket_;
};

template <class Char, class Index>
void sort(const Char* text, std::size_t n, std::uint64_t sigma, Index* sa) {
  if (n == 0) return;
  if (n == 1) {
    sa[0] = 0;
    return;
  }
  Sorter<Char, Index>(text, sa, static_cast<Index>(n), static_cast<Index>(sigma)).run();
}

}  // namespace

void build(std::span<const std::uint8_t> text, std::span<std::uint32_t> sa) {
  sort(text.data(), text.size(), 256, sa.data());
}
void build(std::span<const std::uint8_t> text, std::span<std::uint64_t> sa) {
  sort(text.data(), text.size(), 256, sa.data());
}
void build(std::span<const std::uint32_t> text, std::uint32_t sigma, std::span<std::uint32_t> sa) {
  sort(text.data(), text.size(), sigma, sa.data());
}
void build(std::span<const std::uint32_t> text, std::uint32_t sigma, std::span<std::uint64_t> sa) {
  sort(text.data(), text.size(), sigma, sa.data());
}

}  // namespace quarn::suffix_array
