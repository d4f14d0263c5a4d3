// What makes a structure feel like a NumPy array: __array__ (np.asarray,
// np.array) and slices in [], both answered with new NumPy arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/memory.hpp"
#include "python/batch.hpp"
#include "python/classes.hpp"

namespace quarn::py {

// ---- __array__ -----------------------------------------------------------

inline constexpr const char* kArrayDoc =
    "__array__($self, dtype=None, copy=None)\n--\n\n"
    "The contents as a new numpy array (what np.asarray and np.array call),\n"
    "cast to dtype when one is given. copy=False raises ValueError: the\n"
    "contents are stored encoded, so there is no array to share.";

// __array__(dtype=None, copy=None), as NumPy 2 calls it (NumPy 1 passes at
// most dtype): ToNumpy's new array, cast to dtype when one is given.
template <class T, PyObject* (*ToNumpy)(const T&)>
PyObject* array_method(const T& value, PyObject* dtype, PyObject* copy) {
  if (copy && copy != Py_None) {
    const int wanted = PyObject_IsTrue(copy);
    if (wanted < 0) return nullptr;
    if (!wanted) {
      PyErr_SetString(PyExc_ValueError,
                      "Unable to avoid copy while creating an array as requested: the contents are stored encoded.");
      return nullptr;
    }
  }
  Ref array(ToNumpy(value));
  if (!array || !dtype || dtype == Py_None) return array.release();
  // The array is new and ours: a cast to its own dtype need not copy it.
  Ref astype(PyObject_GetAttrString(array.get(), "astype"));
  Ref args(astype ? PyTuple_Pack(1, dtype) : nullptr);
  Ref kwargs(args ? Py_BuildValue("{s:O}", "copy", Py_False) : nullptr);
  return kwargs ? PyObject_Call(astype.get(), args.get(), kwargs.get()) : nullptr;
}

// ---- slices --------------------------------------------------------------

// A slice resolved against a length by NumPy's (and Python's) rules: count
// items at start, start + step, ...
struct SliceRange {
  std::uint64_t start = 0;
  std::int64_t step = 1;
  std::uint64_t count = 0;
};

// Resolves key (a slice object); ValueError "slice step cannot be zero", or
// TypeError for bounds that are not integers.
inline bool resolve_slice(PyObject* key, std::uint64_t len, SliceRange& out) noexcept {
  Py_ssize_t start, stop, step;
  if (PySlice_Unpack(key, &start, &stop, &step) < 0) return false;
  // A decoded length is unchecked and may exceed Py_ssize_t; indices past that cannot be named.
  const auto n = static_cast<Py_ssize_t>(std::min<std::uint64_t>(len, PY_SSIZE_T_MAX));
  const Py_ssize_t count = PySlice_AdjustIndices(n, &start, &stop, step);
  out = {static_cast<std::uint64_t>(start), step, static_cast<std::uint64_t>(count)};
  return true;
}

// mp_subscript with slices: an integer key as subscript_slot answers it
// (Item at the index), a slice by Slice at the resolved range.
template <class T, PyObject* (*Item)(const T&, std::uint64_t), PyObject* (*Slice)(const T&, const SliceRange&)>
PyObject* sliceable_subscript_slot(PyObject* self, PyObject* key) noexcept {
  if (!PySlice_Check(key)) return subscript_slot<T, Item>(self, key);
  return barrier<PyObject*>(nullptr, [&]() -> PyObject* {
    SharedBorrow guard(instance<T>(self).borrow);
    if (!guard) return nullptr;
    const T& value = instance<T>(self).value;
    SliceRange range;
    return resolve_slice(key, value.len(), range) ? Slice(value, range) : nullptr;
  });
}

// Writes the items of range r to out (r.count of them) from a sequential
// decoder: read(begin, n, dst) writes items begin .. begin + n - 1 to dst.
// Steps up to span_step decode the whole stretch they span and pick their
// items; longer steps read each item alone. The bound is the decoder's cost
// of one item alone over its cost of one item in sequence.
template <class Out, class Read>
void read_slice(const SliceRange& r, Out* out, Read&& read, std::uint64_t span_step) {
  if (r.step == 1) return read(r.start, r.count, out);
  if (r.count == 0) return;
  const std::uint64_t stride = r.step > 0 ? static_cast<std::uint64_t>(r.step) : 0 - static_cast<std::uint64_t>(r.step);
  // The items in increasing index order are lo + j * stride; item j goes to
  // out[j], or out[count - 1 - j] for a negative step.
  const std::uint64_t lo = r.step > 0 ? r.start : r.start - (r.count - 1) * stride;
  const auto place = [&](std::uint64_t j) { return r.step > 0 ? out + j : out + (r.count - 1 - j); };
  if (stride > span_step) {
    for (std::uint64_t j = 0; j < r.count; ++j) read(lo + j * stride, 1, place(j));
    return;
  }
  constexpr std::uint64_t kPiece = 4096;  // items per decoded stretch
  std::vector<Out> span((kPiece - 1) * stride + 1);
  for (std::uint64_t j0 = 0; j0 < r.count; j0 += kPiece) {
    const std::uint64_t m = std::min(kPiece, r.count - j0);
    read(lo + j0 * stride, (m - 1) * stride + 1, span.data());
    for (std::uint64_t t = 0; t < m; ++t) *place(j0 + t) = span[t * stride];
  }
}

// The items of r in a new NumPy array of Out's dtype (uint8: bool).
template <class Out, class Read>
PyObject* slice_array(const SliceRange& r, Read&& read, std::uint64_t span_step) {
  auto out = memory::fresh_vector<Out>(r.count);
  run_batch(r.count, [&] { read_slice(r, out.data(), read, span_step); });
  return answers_array(std::move(out));
}

}  // namespace quarn::py
