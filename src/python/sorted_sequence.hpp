// The members that EliasFano and PartitionedEliasFano share as sorted
// sequences: searchsorted, membership (single and batch), range decoding.
//
// A core sequence S offers len, get, consistent, next_geq, lower_bound and
// decode_range. The fast paths run only on consistent sequences; any other
// (a decoded one whose parts disagree) is answered from the values get reads,
// so it gives the same answers and errors as element access.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/memory.hpp"
#include "python/args.hpp"
#include "python/batch.hpp"
#include "python/classes.hpp"
#include "python/contents.hpp"
#include "python/numpy_bridge.hpp"
#include "python/numpy_protocols.hpp"

namespace quarn::py {

inline constexpr const char* kSearchsortedDoc =
    "searchsorted($self, v, side='left')\n--\n\n"
    "Indices where v would be inserted to keep the order, as numpy.searchsorted\n"
    "on to_numpy(): an int for an integer v, an int64 array for an array or\n"
    "sequence. side='left' gives the first index i with value >= v, 'right'\n"
    "the first with value > v.";
inline constexpr const char* kContainsManyDoc =
    "contains_many($self, values)\n--\n\n"
    "For each of values, whether the sequence holds it, as a numpy bool array\n"
    "(numpy.isin(values, to_numpy())); a bool for an integer. Values outside\n"
    "0..4294967295 are False.";
inline constexpr const char* kGetRangeDoc =
    "get_range($self, start, stop)\n--\n\n"
    "The values at indices start to stop - 1 as a numpy uint32 array, decoded\n"
    "sequentially; start and stop follow Python's slice rules.";

// searchsorted's side: "left" (false) or "right" (true), with NumPy's texts.
struct Side {
  bool right = false;
};
inline bool convert(PyObject* obj, const char* name, Side& out) noexcept {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "search side must be str, not %s", Py_TYPE(obj)->tp_name);
    wrap_argument_error(name);
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(obj, "left") == 0 || PyUnicode_CompareWithASCIIString(obj, "right") == 0) {
    out.right = PyUnicode_CompareWithASCIIString(obj, "right") == 0;
    return true;
  }
  PyErr_Format(PyExc_ValueError, "search side must be 'left' or 'right' (got %R)", obj);
  return false;
}
inline bool convert(PyObject* obj, const char*, Probes& out) {
  auto probes = read_probes(obj);
  if (!probes) return false;
  out = std::move(*probes);
  return true;
}

// A slice bound: any integer, clamped to Py_ssize_t as slices do.
struct SliceBound {
  Py_ssize_t value = 0;
};
inline bool convert(PyObject* obj, const char* name, SliceBound& out) noexcept {
  if (!PyIndex_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", Py_TYPE(obj)->tp_name);
    wrap_argument_error(name);
    return false;
  }
  out.value = PyNumber_AsSsize_t(obj, nullptr);
  if (out.value == -1 && PyErr_Occurred()) {
    wrap_argument_error(name);
    return false;
  }
  return true;
}

// All values in order: decoded when consistent, otherwise read with get (the
// first error is returned).
template <class S>
error::Result<std::vector<std::uint32_t>> values_of(const S& s) {
  if (s.consistent()) {
    auto out = memory::fresh_vector<std::uint32_t>(s.len());
    s.decode_range(0, s.len(), out.data());
    return out;
  }
  std::vector<std::uint32_t> out;
  out.reserve(std::min<std::uint64_t>(s.len(), 1 << 20));
  for (std::uint64_t i = 0; i < s.len(); ++i) {
    auto x = s.get(i);
    if (!x) return std::move(x).error();
    out.push_back(x.value());
  }
  return out;
}

// The index of a probe in [kBelowAll, kAboveAll] among values that search
// answers: lower_bound(v) for a value v.
template <class Search>
std::uint64_t position_of(std::int64_t probe, bool right, std::uint64_t n, Search&& lower_bound) {
  if (probe < 0) return 0;
  if (right) ++probe;  // the first value > v is the first value >= v + 1
  if (probe > 0xFFFFFFFF) return n;
  return lower_bound(static_cast<std::uint32_t>(probe));
}

template <class S>
PyObject* searchsorted_method(const S& s, const Probes& v, const std::optional<Side>& side) {
  const bool right = side && side->right;
  std::vector<std::int64_t> out(v.values.size());
  const auto fill = [&](auto&& lower_bound) {
    run_batch(out.size(), [&] {
      for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = static_cast<std::int64_t>(position_of(v.values[k], right, s.len(), lower_bound));
    });
  };
  if (s.consistent()) {
    fill([&](std::uint32_t x) { return s.lower_bound(x); });
  } else {
    auto values = values_of(s);
    if (!values) return raise_core(PyExc_IndexError, values.error());
    const std::vector<std::uint32_t>& a = values.value();
    fill([&](std::uint32_t x) { return static_cast<std::uint64_t>(std::lower_bound(a.begin(), a.end(), x) - a.begin()); });
  }
  if (v.scalar) return py_int(static_cast<std::uint64_t>(out[0]));
  return answers_array(std::move(out));
}

// Membership of one value on a consistent sequence: is the first value >= it equal to it?
template <class S>
bool holds(const S& s, std::uint32_t value) noexcept {
  const auto found = s.next_geq(value);
  return found.index < s.len() && found.value == value;
}

// contains_many(values): a bool array, or a bool for an integer.
template <class S>
PyObject* contains_many_method(const S& s, const Probes& values) {
  std::vector<std::uint8_t> out(values.values.size());
  const auto fill = [&](auto&& has) {
    run_batch(out.size(), [&] {
      for (std::size_t k = 0; k < out.size(); ++k) {
        const std::int64_t v = values.values[k];
        out[k] = v >= 0 && v <= 0xFFFFFFFF && has(static_cast<std::uint32_t>(v));
      }
    });
  };
  if (s.consistent()) {
    fill([&](std::uint32_t x) { return holds(s, x); });
  } else {
    auto read = values_of(s);
    if (!read) return raise_core(PyExc_IndexError, read.error());
    std::vector<std::uint32_t>& a = read.value();
    std::sort(a.begin(), a.end());
    fill([&](std::uint32_t x) { return std::binary_search(a.begin(), a.end(), x); });
  }
  if (values.scalar) return py_bool(out[0] != 0);
  return answers_array(std::move(out));
}

// s[start:stop:step]: as NumPy slices to_numpy(), decoded sequentially where
// the sequence is consistent; otherwise the values get reads (its first
// error raised), collected as they come, since a decoded length may lie.
template <class S>
PyObject* slice_method(const S& s, const SliceRange& r) {
  // A get on a large sequence costs about what decoding 16 values in sequence does.
  constexpr std::uint64_t kSpanStep = 16;
  if (s.consistent())
    return slice_array<std::uint32_t>(
        r,
        [&](std::uint64_t begin, std::uint64_t n, std::uint32_t* dst) {
          // One item alone (long steps): get costs less than starting a decoder.
          if (n == 1)
            if (const auto x = s.get(begin)) return void(*dst = x.value());
          s.decode_range(begin, begin + n, dst);
        },
        kSpanStep);
  std::vector<std::uint32_t> out;
  out.reserve(std::min<std::uint64_t>(r.count, 1 << 20));
  for (std::uint64_t k = 0; k < r.count; ++k) {
    auto x = s.get(r.start + k * static_cast<std::uint64_t>(r.step));  // wraps back for a negative step
    if (!x) return raise_core(PyExc_IndexError, x.error());
    out.push_back(x.value());
  }
  return numpy::result_uint32(std::move(out));
}

// get_range(start, stop): the slice s[start:stop].
template <class S>
PyObject* get_range_method(const S& s, const SliceBound& start, const SliceBound& stop) {
  Py_ssize_t first = start.value, last = stop.value;
  const auto len = static_cast<Py_ssize_t>(std::min<std::uint64_t>(s.len(), PY_SSIZE_T_MAX));
  const Py_ssize_t count = PySlice_AdjustIndices(len, &first, &last, 1);
  return slice_method(s, {static_cast<std::uint64_t>(first), 1, static_cast<std::uint64_t>(count)});
}

}  // namespace quarn::py
