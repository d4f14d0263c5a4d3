// Successor search over a partitioned sequence for non-decreasing probes (the
// sorted candidates of an intersection): the block is found by galloping
// forward from the last one, so probes a few blocks apart cost a few base
// comparisons instead of a binary search over all bases (measured twice as
// fast per probe on posting lists a few hundred values apart). An EliasFano
// gains nothing from the same idea: counting unset bits forward over a few
// words costs as much as its select0 (both are dominated by mispredicted
// branches), so it keeps next_geq.
#pragma once

#include <cstdint>

#include "core/elias_fano.hpp"
#include "core/partitioned_elias_fano.hpp"

namespace quarn::forward_search {

class PartitionedSearch {
 public:
  // Requires pef.consistent().
  explicit PartitionedSearch(const partitioned_elias_fano::PartitionedEliasFano& pef) noexcept : pef_(pef) {}
  // The same answer as pef.next_geq(v); v must not be below the last probe.
  elias_fano::Successor next_geq(std::uint32_t v) noexcept;

 private:
  const partitioned_elias_fano::PartitionedEliasFano& pef_;
  std::uint64_t block_ = 0;  // the search resumes here: every block before it has a base below the last probe
};

}  // namespace quarn::forward_search
