// Set operations where some sequence holds 64-bit values: the distinct values
// common to all (intersect) or present in any (unite), as a sorted array of
// 64-bit values. A 32-bit sequence takes part with its values widened. A
// sequence is an EliasFano, a PartitionedEliasFano or one list of an
// EliasFanoLists, of either width.
//
// Consistent sequences are searched and decoded in place; any other is first
// read with get, sorted and deduplicated (its first get error is returned as
// is), as set_ops does for 32-bit ones.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/sequences/elias_fano.hpp"
#include "core/sequences/elias_fano_lists.hpp"
#include "core/base/error.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"

namespace quarn::set_ops {

using AnySequence =
    std::variant<const elias_fano::EliasFano*, const elias_fano::EliasFano64*,
                 const partitioned_elias_fano::PartitionedEliasFano*,
                 const partitioned_elias_fano::PartitionedEliasFano64*, const elias_fano_lists::List*,
                 const elias_fano_lists::List64*>;

// From the shortest sequence, its distinct values filtered through the others
// in order of length: a much longer consistent one is searched with
// next_geq from the last answer on, never decoded; others are decoded and
// merged.
error::Result<std::vector<std::uint64_t>> intersect_wide(std::span<const AnySequence> sequences);

// Every sequence decoded (distinct values); dense ones (on average at most
// kDenseSpan apart over the span all share) set in one bitmap and read out,
// others merged in a balanced tree of pairwise merges (log2 k passes over
// the values of k sequences).
error::Result<std::vector<std::uint64_t>> unite_wide(std::span<const AnySequence> sequences);

// The number of values intersect_wide and unite_wide would give.
error::Result<std::uint64_t> intersect_count_wide(std::span<const AnySequence> sequences);
error::Result<std::uint64_t> unite_count_wide(std::span<const AnySequence> sequences);

}  // namespace quarn::set_ops
