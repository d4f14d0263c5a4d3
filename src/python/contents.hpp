// Reading the contents of a new structure from one Python object: the typed
// NumPy array paths first, then the refusal of str, then any sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bitvec.hpp"
#include "python/py.hpp"

namespace quarn::py {

// Bits from a 1-D numpy.bool_ array or a sequence of bool / NumPy bool
// scalars, packed straight into a core vector.
std::optional<bitvec::BitVector> read_bits(PyObject* obj);

// Unsigned 32-bit values from a 1-D numpy.uint32 array, a 1-D numpy.int64
// array (when accepted; range-tested) or a sequence of integers.
std::optional<std::vector<std::uint32_t>> extract_uint32_values(PyObject* obj, bool accept_int64_arrays);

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

// An Elias-Fano sequence counts its values in 32 bits; false with
// OverflowError set for a longer input.
bool check_sequence_length(std::size_t n) noexcept;

}  // namespace quarn::py
