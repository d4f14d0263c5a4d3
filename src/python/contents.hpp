// Reading the contents of a new structure from one Python object: the typed
// NumPy array paths first, then the refusal of str, then any sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bits/bitvec.hpp"
#include "python/py.hpp"

namespace quarn::py {

// The most items a new structure takes, checked against an array's size or a
// sequence's len() before anything is reserved or copied, and again as the
// items of a sequence arrive (its len() may lie). OverflowError "{holder}
// holds at most {max_items} {unit}, got {n}" (", got more" mid-sequence).
struct ItemLimit {
  const char* holder;
  const char* unit;
  std::uint64_t max_items;
};
inline constexpr ItemLimit kNoItemLimit{"a sequence", "values", ~std::uint64_t{0}};
// An Elias-Fano sequence counts its values in 32 bits.
inline constexpr ItemLimit kSequenceLimit{"a sequence", "values", 0xFFFFFFFFu};

// Bits from a 1-D numpy.bool_ array or a sequence of bool / NumPy bool
// scalars, packed straight into a core vector.
std::optional<bitvec::BitVector> read_bits(PyObject* obj);

// A vector of length bits with the bits at positions set: any order,
// duplicates allowed; IndexError names the first position >= length.
std::optional<bitvec::BitVector> bits_from_positions(const std::vector<std::uint64_t>& positions, std::uint64_t length);

// The first length bits of a bytes-like object or 1-D uint8 array (any
// stride), bit i being bit i % 8 of byte i / 8 (numpy.packbits with
// bitorder="little"). Bytes past those the length needs are ignored.
std::optional<bitvec::BitVector> bits_from_packed(PyObject* data, std::uint64_t length);

// Unsigned 32-bit values from a 1-D numpy.uint32 array, a 1-D numpy.int64
// array (when accepted; range-tested) or a sequence of integers.
std::optional<std::vector<std::uint32_t>> extract_uint32_values(PyObject* obj, bool accept_int64_arrays,
                                                                const ItemLimit& limit = kNoItemLimit);

// The arguments of a batch query: a 1-D array of any integer dtype or any
// sequence of integers (same path rules as the contents above), as unsigned
// 64-bit values. OverflowError names the first negative value and its index.
std::optional<std::vector<std::uint64_t>> read_positions(PyObject* obj, const ItemLimit& limit = kNoItemLimit);
// The values of a 64-bit sequence: read_positions' rules, so any integer
// array or sequence of integers; OverflowError names the first value that is
// negative ("negative value {v} at index {k}") or past 2^64 - 1 ("value {v}
// at index {k} exceeds 2**64 - 1").
inline std::optional<std::vector<std::uint64_t>> extract_uint64_values(PyObject* obj, const ItemLimit& limit) {
  return read_positions(obj, limit);
}

// Search probes (searchsorted's v, contains_many's values): one integer, or
// a 1-D integer array or sequence of integers like read_positions. Every
// value is clamped to [-1, 2^32], since all below 0 and all above 2^32 - 1
// answer alike. A float or other non-integer raises the interpreter's
// TypeError, a str the refusal of text.
struct Probes {
  bool scalar = false;
  std::vector<std::int64_t> values;
};
inline constexpr std::int64_t kBelowAll = -1;
inline constexpr std::int64_t kAboveAll = std::int64_t{1} << 32;
std::optional<Probes> read_probes(PyObject* obj);

// Search probes for 64-bit sequences, read as read_probes reads them: each
// value saturated into 0 .. 2^64 - 1, with whether it lies below 0 (-1) or
// above 2^64 - 1 (+1), where every answer is alike.
struct WideProbes {
  bool scalar = false;
  std::vector<std::uint64_t> values;
  std::vector<std::int8_t> outside;
};
std::optional<WideProbes> read_wide_probes(PyObject* obj);

// The bound the sequence classes pass to the core: 0 when empty, otherwise
// the last value plus one, capped at 4294967295.
std::uint32_t universe_of(const std::vector<std::uint32_t>& values) noexcept;
// For 64-bit values: the last value plus one, capped at 2^64 - 1.
std::uint64_t universe_of(const std::vector<std::uint64_t>& values) noexcept;

}  // namespace quarn::py
