// Set operations over sorted sequences: the distinct values common to all
// (intersect) or present in any (unite), as a sorted array.
//
// A sequence is an EliasFano, a PartitionedEliasFano or one list of an
// EliasFanoLists, in any mix; one named twice counts once. Consistent ones are searched and decoded in
// place; any other is first read with get, sorted and deduplicated (its first
// get error is returned as is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/sequences/elias_fano.hpp"
#include "core/sequences/elias_fano_lists.hpp"
#include "core/base/error.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"

namespace quarn::set_ops {

using Sequence = std::variant<const elias_fano::EliasFano*, const partitioned_elias_fano::PartitionedEliasFano*,
                              const elias_fano_lists::List*>;

// Starts from the shortest sequence and filters its distinct values through
// the others in order of length: a much longer one is searched with next_geq
// (galloping, so it is never decoded), a comparable one decoded in runs and
// tested against a bitmap of dense candidates or merged with sparse ones.
// Where the shortest and the next are long, comparable and dense over the
// span all share, those and every other comparable one are first marked in
// bitmaps over that span (Elias-Fano ones straight from their encoding) and
// ANDed.
error::Result<std::vector<std::uint32_t>> intersect(std::span<const Sequence> sequences);

// Dense inputs (on average at most 16 apart over their span, per round of
// pairwise merging the bitmap saves) are marked in a bitmap (Elias-Fano ones
// straight from their encoding) and read out in order; others are decoded
// and merged pairwise.
error::Result<std::vector<std::uint32_t>> unite(std::span<const Sequence> sequences);

// The number of values intersect and unite would give, without the array:
// a union in a bitmap counts its set bits, a merged one counts its last
// merge; an intersection counts its last filter's survivors.
error::Result<std::uint64_t> intersect_count(std::span<const Sequence> sequences);
error::Result<std::uint64_t> unite_count(std::span<const Sequence> sequences);

// The values of a bitmap's set bits in order (bit d % 64 of word d / 64
// stands for lo + d, mod 2^32) into out, which must have room for 16 values
// past the last; returns their number. The forms a union or intersection
// reads its bitmap out with, exposed for the tests that compare them: the
// AVX2 one requires broadword::has_avx2(), the AVX-512 one has_avx512().
std::size_t set_values_portable(std::span<const std::uint64_t> words, std::uint32_t lo, std::uint32_t* out) noexcept;
std::size_t set_values_avx2(std::span<const std::uint64_t> words, std::uint32_t lo, std::uint32_t* out) noexcept;
std::size_t set_values_avx512(std::span<const std::uint64_t> words, std::uint32_t lo, std::uint32_t* out) noexcept;

}  // namespace quarn::set_ops
