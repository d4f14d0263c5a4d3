// Suffix array construction by induced sorting (SA-IS: Nong, Zhang and Chan,
// "Two Efficient Algorithms for Linear Time Suffix Array Construction",
// 2011), linear in the text's length.
//
// The text is followed by a virtual end symbol smaller than every other one
// and unique, so a suffix that is a prefix of another sorts first. The array
// lists the n nonempty suffixes only (the end's own suffix would sort before
// all of them).
//
// Positions are 32-bit for texts of at most kMaxNarrow symbols and 64-bit
// above: the all-ones value of the position type marks an empty slot while
// sorting, so it can never be a position. Work space besides the array: one
// bit per symbol for the suffix types and one position per alphabet symbol
// for the buckets, at every level of the recursion (whose text has at most
// half the symbols and lives inside the array).
#pragma once

#include <cstdint>
#include <span>

namespace quarn::suffix_array {

inline constexpr std::uint64_t kMaxNarrow = 0xFFFFFFFEull;

// sa.size() == text.size() (and <= kMaxNarrow for 32-bit positions); every
// symbol of a token text is below sigma. Throws only std::bad_alloc.
void build(std::span<const std::uint8_t> text, std::span<std::uint32_t> sa);
void build(std::span<const std::uint8_t> text, std::span<std::uint64_t> sa);
void build(std::span<const std::uint32_t> text, std::uint32_t sigma, std::span<std::uint32_t> sa);
void build(std::span<const std::uint32_t> text, std::uint32_t sigma, std::span<std::uint64_t> sa);

}  // namespace quarn::suffix_array
