// Reading the contents of a new structure from one Python object: the typed
// NumPy array paths first, then the refusal of str, then any sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bitvec.hpp"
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
std::optional<std::vector<std::uint64_t>> read_positions(PyObject* obj);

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

// The bound the sequence classes pass to the core: 0 when empty, otherwise
// the last value plus one, capped at 4294967295.
std::uint32_t universe_of(const std::vector<std::uint32_t>& values) noexcept;

}  // namespace quarn::py
