// Marking the values of an Elias-Fano sequence in a bitmap, 64 bits of upper
// at a time instead of one value at a time.
//
// Bucket h of upper (the run of set bits ended by its h-th unset bit) holds
// the values with high part h; their low parts (l bits) pick which of the
// bucket's 2^l bitmap bits they set. For each low part c, the set bits of
// the values whose low part is c are picked out of the upper word (PDEP),
// and adding them to the word carries a 1 into the unset bit ending each
// bucket that holds such a value: PEXT over the unset bits then gives one bit
// per bucket, and PDEP spreads those to every 2^l-th bitmap bit from c. So a
// word costs about 2^l times a handful of instructions for the 20 to 40
// values it holds, where decoding each value and setting its bit costs some
// twenty: worth it for small l, which dense sequences (the ones worth a
// bitmap) have.
#pragma once

#include <cstdint>
#include <span>

#include "core/sequences/elias_fano.hpp"

namespace quarn::value_bitmap {

// The largest l that mark takes: each low part is one pass over the word, so
// the cost doubles with every further bit.
inline constexpr std::uint32_t kMaxLowBits = 3;

// True when mark can take ef: a consistent sequence with l <= kMaxLowBits, on
// a CPU with fast BMI2 (elsewhere decoding and setting each bit is faster).
bool markable(const elias_fano::EliasFano& ef) noexcept;

// Sets (ORs) bit v_i + add - lo of words for every i in [start, stop), where
// v_i is ef's value i; every such bit must lie inside words, and v_i + add
// must not exceed 2^32 - 1 (add is a partitioned sequence's block base).
// Requires markable(ef) and start <= stop <= ef.len(). Where ef's words
// changed after they were checked (a rewritten mapping), wrong bits may be
// set, but only inside words, and the scan ends at upper's last word.
void mark(const elias_fano::EliasFano& ef, std::uint64_t start, std::uint64_t stop, std::uint32_t add,
          std::uint32_t lo, std::span<std::uint64_t> words) noexcept;

}  // namespace quarn::value_bitmap
