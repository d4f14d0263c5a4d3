// NumPy through its C API, bound lazily: nothing happens at import; the first
// call that needs NumPy loads the API table once for the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "python/py.hpp"

namespace quarn::py::numpy {

// The dtypes of the typed array paths, by NumPy type number.
enum class Dtype : int { Bool = 0, UInt32 = 6, Int64 = 7 };

// Loads the API table if needed; false with the internal error ("Failed to
// access NumPy array API capsule ...") set when NumPy cannot be loaded.
bool ensure_loaded() noexcept;

// A read-only view of a one-dimensional array's elements.
struct ArrayView {
  const char* data;
  std::ptrdiff_t stride;  // in bytes, may be negative or zero
  std::size_t size;
};

// The view when obj is an ndarray (or subclass) with one dimension and a
// dtype equivalent to `dtype`; nullopt otherwise. Requires ensure_loaded().
std::optional<ArrayView> as_1d(PyObject* obj, Dtype dtype) noexcept;

// Copies the view's elements in index order: one block copy when contiguous.
template <class T>
void copy_elements(const ArrayView& view, T* out) noexcept;

// Batch-query arguments: when obj is a 1-D array of any integer dtype, its
// elements as unsigned 64-bit values in index order (a private copy).
// OverflowError "negative value {v} at index {k}" for the first negative one.
enum class ReadResult { NotAnArray, Done, Failed };
ReadResult read_integer_array(PyObject* obj, std::vector<std::uint64_t>& out);
// Search probes: the same arrays, every element clamped to [low, high]
// (values outside a structure's range all answer alike), never an error
// for its value.
// 64-bit search probes: the same arrays, each element as its value and
// whether it lies below 0 (outside -1; value 0), never an error.
ReadResult read_integer_array_wide(PyObject* obj, std::vector<std::uint64_t>& values,
                                   std::vector<std::int8_t>& outside);
// numpy.dtype(obj) as the width of a sequence's values: 4 or 8 for an
// unsigned integer dtype of that size, 0 for any other (named in text, str of
// the dtype), -1 with the exception of numpy.dtype() set.
int unsigned_width(PyObject* obj, Ref& text);
// numpy.dtype("uint64") or numpy.dtype("uint32"), a new reference.
PyObject* uint_dtype(bool wide);
ReadResult read_integer_array_clamped(PyObject* obj, std::int64_t low, std::int64_t high,
                                      std::vector<std::int64_t>& out);

// New arrays that take over `buffer` without copying; the array's base is
// an owner object that frees the buffer with the last view (what to_numpy
// returns). nullptr with an exception set on failure. Bool arrays take
// bytes that are 0 or 1.
PyObject* wrap_uint32(std::vector<std::uint32_t>&& buffer);
PyObject* wrap_uint64(std::vector<std::uint64_t>&& buffer);
PyObject* wrap_bool(std::vector<std::uint8_t>&& buffer);

// The same for the results of queries, except that a small result is
// copied into an array NumPy allocates and owns: one object instead of the
// array, its owner and the buffer's holder, which cost more than the copy.
PyObject* result_uint32(std::vector<std::uint32_t>&& buffer);
PyObject* result_uint64(std::vector<std::uint64_t>&& buffer);
PyObject* result_int64(std::vector<std::int64_t>&& buffer);
PyObject* result_bool(std::vector<std::uint8_t>&& buffer);

}  // namespace quarn::py::numpy
