// Membership tests for non-decreasing probes (the sorted candidates of an
// intersection searched in a much longer sequence), each resuming where the
// last one ended.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

#include "core/base/broadword.hpp"
#include "core/sequences/ef_decode.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/sequences/elias_fano_lists.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"

namespace quarn::forward_search {

// Membership in one consistent EliasFano. The probe's bucket is found by
// counting unset bits forward from the last probe's over a few words (one
// select0 when it lies further), then tested whole: its first four low parts
// compared at once, without a branch per value. Probes a few words apart
// cost about half of next_geq and a comparison; far apart, about the same
// (the select0 and its cache misses dominate).
class EliasFanoMembership {
 public:
  // Requires ef.consistent().
  explicit EliasFanoMembership(const elias_fano::EliasFano& ef) noexcept : ef_(ef) {}
  // Whether ef holds v; v must not be below the last probe.
  bool contains(std::uint32_t v) noexcept { return bmi2_ ? contains_bmi2(v) : contains_portable(v); }

 private:
  // The same search with PDEP or broadword code for the select in a word.
  template <std::uint64_t (*Select)(std::uint64_t, std::uint64_t) noexcept>
  bool find(std::uint32_t v) noexcept;
  bool contains_bmi2(std::uint32_t v) noexcept;
  bool contains_portable(std::uint32_t v) noexcept;

  const elias_fano::EliasFano& ef_;
  // PDEP only where it is fast (microcoded on Zen 1 and Zen 2).
  const bool bmi2_ = broadword::has_fast_pdep();
  std::uint64_t bucket_start_ = 0;  // the position in upper where bucket zeros_ starts
  std::uint64_t zeros_ = 0;         // the last probe's bucket: unset bits before bucket_start_
};

// Membership in a partitioned sequence: the block is found by
// galloping forward from the last one, so probes a few blocks apart cost a
// few base comparisons instead of a binary search over all bases (measured
// twice as fast per probe on posting lists a few hundred values apart).
class PartitionedSearch {
 public:
  // Requires pef.consistent().
  explicit PartitionedSearch(const partitioned_elias_fano::PartitionedEliasFano& pef) noexcept : pef_(pef) {}
  // Whether pef holds v; v must not be below the last probe. The block
  // before the first base >= v is asked with its own successor search.
  bool contains(std::uint32_t v) noexcept;

 private:
  // The first block whose base is >= v (bases().size() when none).
  std::uint64_t first_block_from(std::uint32_t v) noexcept;

  const partitioned_elias_fano::PartitionedEliasFano& pef_;
  std::uint64_t block_ = 0;  // the search resumes here: every block before it has a base below the last probe
};

// Membership in one list of an EliasFanoLists (32- or 64-bit values), for
// probes that do not decrease. Each probe's bucket is found from the last
// one's: the unset bits of the list's section of upper are counted forward
// word by word for up to kScanWords words, and only a bucket further on
// costs one select0 over the whole stream; the bucket's low parts are then read in
// order. A full lower_bound per probe (two selects, and their cache misses)
// made a short list against a list 16 or more times longer cost more than a
// roaring intersection.
template <class V>
class ListMembership {
 public:
  ListMembership(const elias_fano_lists::BasicEliasFanoLists<V>& lists,
                 const elias_fano_lists::ListView& view) noexcept
      : lists_(lists), view_(view), bucket_start_(view.upper_start) {}
  // Whether the list holds value; value must not be below the last probe.
  bool contains(V value) noexcept {
    if (value < lists_.base()) return false;  // below every value (64-bit lists only)
    const std::uint64_t v = value - lists_.base(), h = v >> view_.l;
    // Every high part is below the section's length: a larger one (a probe
    // past the list) has no bucket, and later probes none either.
    if (h >= view_.upper_end - view_.upper_start) return false;
    if (h > zeros_ && !find_bucket(h)) return false;
    const std::uint64_t p = bucket_start_;
    if (p >= view_.upper_end) return false;
    // The bucket's values: the run of set bits from p, inside the section
    // (the next list's section may start with set bits).
    const bitvec::BitVector& upper = lists_.upper_bits();
    const std::uint64_t w = p / 64, o = p % 64;
    std::uint64_t bits = upper.data_word(w) >> o;
    if (o != 0 && w + 1 < upper.num_data_words()) bits |= upper.data_word(w + 1) << (64 - o);
    const auto run = static_cast<std::uint64_t>(std::countr_one(bits));
    // The bucket's first value is the section's value i. Bounded by the
    // list's values too: where upper's words or its select index changed
    // after they were checked (a rewritten mapping, or one read without
    // checks), p - upper_start - h may be any number, and the low parts read
    // below must stay within the list's own.
    const std::uint64_t i = p - view_.upper_start - h;
    if (i >= view_.n) return false;
    const std::uint64_t size = std::min({run, view_.upper_end - p, view_.n - i});
    if (size == 0) return false;
    if (view_.l == 0) return true;
    if (run == 64 && size == 64) return lists_.contains(view_, value);  // a bucket of 64 or more (rare)
    // Low parts rise within a bucket: the first one not below v's decides.
    const std::uint64_t low = v & ((std::uint64_t{1} << view_.l) - 1);
    const std::span<const std::uint64_t> lower = lists_.lower_words();
    for (std::uint64_t k = 0; k < size; ++k) {
      const std::uint64_t x = ef_decode::low_part<kWide>(lower, view_.lower_start + (i + k) * view_.l, view_.l);
      if (x >= low) return x == low;
    }
    return false;
  }

 private:
  // Moves to bucket h (> zeros_): false when the section holds no such
  // bucket (every value lies below the probe).
  bool find_bucket(std::uint64_t h) noexcept {
    const bitvec::BitVector& upper = lists_.upper_bits();
    if (bucket_start_ >= view_.upper_end) return false;  // no bucket after the last one
    // Bucket h starts just past the section's unset bit of rank h - 1.
    std::uint64_t need = h - zeros_, w = bucket_start_ / 64;
    // About half of upper's bits are unset: a bucket that far lies past the
    // words a scan would count.
    if (need <= kScanZeros) {
      for (std::uint64_t x = ~upper.data_word(w) & (~std::uint64_t{0} << (bucket_start_ % 64)), scanned = 0;
           scanned < kScanWords; ++scanned) {
        const auto count = static_cast<std::uint64_t>(std::popcount(x));
        if (count >= need) {
          bucket_start_ = 64 * w + select_in_word(x, need - 1) + 1;
          zeros_ = h;
          return bucket_start_ < view_.upper_end;
        }
        need -= count;
        if (++w >= upper.num_data_words() || 64 * w >= view_.upper_end) return false;
        x = ~upper.data_word(w);
      }
    }
    // The bits before the section hold upper_start - first unset bits.
    const auto zero = upper.select0(view_.upper_start - view_.first + h - 1);
    if (!zero) return false;
    // In the section unless the ranks changed after they were checked.
    bucket_start_ = std::max(*zero + 1, view_.upper_start);
    zeros_ = h;
    return bucket_start_ < view_.upper_end;
  }
  static std::uint64_t select_in_word(std::uint64_t x, std::uint64_t r) noexcept {
    return broadword::has_fast_pdep() ? broadword::select_in_word_pdep(x, r)
                                      : broadword::select_in_word_broadword(x, r);
  }
  static constexpr bool kWide = elias_fano_lists::BasicEliasFanoLists<V>::kRelative;
  // Words of the section counted forward for a bucket before one select0
  // (a popcount a word against a select0's directory reads and cache
  // misses; 16 measured faster than 4 or 8 on probes a few words apart),
  // and the unset bits to a bucket beyond which it goes straight to select0.
  static constexpr std::uint64_t kScanWords = 16;
  static constexpr std::uint64_t kScanZeros = 512;

  const elias_fano_lists::BasicEliasFanoLists<V>& lists_;
  const elias_fano_lists::ListView view_;
  std::uint64_t bucket_start_;  // the position in upper where bucket zeros_ starts
  std::uint64_t zeros_ = 0;     // the last probe's bucket
};

}  // namespace quarn::forward_search
