// Membership tests for non-decreasing probes (the sorted candidates of an
// intersection searched in a much longer sequence), each resuming where the
// last one ended.
#pragma once

#include <cstdint>

#include "core/broadword.hpp"
#include "core/elias_fano.hpp"
#include "core/partitioned_elias_fano.hpp"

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
  // before the first base >= v is asked as EliasFanoMembership does.
  bool contains(std::uint32_t v) noexcept;

 private:
  // The first block whose base is >= v (bases().size() when none).
  std::uint64_t first_block_from(std::uint32_t v) noexcept;

  const partitioned_elias_fano::PartitionedEliasFano& pef_;
  std::uint64_t block_ = 0;  // the search resumes here: every block before it has a base below the last probe
};

}  // namespace quarn::forward_search
