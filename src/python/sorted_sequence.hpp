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

#include "core/base/error.hpp"
#include "core/base/memory.hpp"
#include "python/args.hpp"
#include "python/batch.hpp"
#include "python/classes.hpp"
#include "python/contents.hpp"
#include "python/numpy_bridge.hpp"
#include "python/numpy_protocols.hpp"
#include "python/value_width.hpp"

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
    "the range of the dtype are False.";
inline constexpr const char* kGetManyDoc =
    "get_many($self, indices)\n--\n\nget(i) for every i in indices, as a numpy array of the dtype.\n\n"
    "Raises IndexError for the first index that get refuses.";
inline constexpr const char* kGetRangeDoc =
    "get_range($self, start, stop)\n--\n\n"
    "The values at indices start to stop - 1 as a numpy array of the dtype,\n"
    "decoded sequentially; start and stop follow Python's slice rules.";
inline constexpr const char* kDtypeDoc = "The dtype of the values: numpy.uint32 or numpy.uint64.";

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
template <class S, class V = typename S::value_type>
error::Result<std::vector<V>> values_of(const S& s) {
  if (s.consistent()) {
    auto out = memory::fresh_vector<V>(s.len());
    s.decode_range(0, s.len(), out.data());
    return out;
  }
  std::vector<V> out;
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

// Probe k against the values of a sequence: -1 below all of them, +1 above
// all, 0 inside the value type (then value is set).
inline int probe_at(const Probes& p, std::size_t k, std::uint32_t& value) noexcept {
  const std::int64_t v = p.values[k];
  if (v < 0) return -1;
  if (v > 0xFFFFFFFF) return 1;
  value = static_cast<std::uint32_t>(v);
  return 0;
}
inline int probe_at(const WideProbes& p, std::size_t k, std::uint64_t& value) noexcept {
  value = p.values[k];
  return p.outside[k];
}

// The probes argument of a class of either width: read once the width is known.
struct ProbeArg {
  PyObject* obj = nullptr;
};
inline bool convert(PyObject* obj, const char*, ProbeArg& out) noexcept {
  out.obj = obj;
  return true;
}
// f(s, probes) with the probes read for s's value type.
template <class S, class F>
PyObject* with_probes(const S& s, const ProbeArg& arg, F&& f) {
  if constexpr (sizeof(typename S::value_type) == 8) {
    auto probes = read_wide_probes(arg.obj);
    return probes ? f(s, *probes) : nullptr;
  } else {
    auto probes = read_probes(arg.obj);
    return probes ? f(s, *probes) : nullptr;
  }
}

template <class S, class P>
PyObject* searchsorted_method(const S& s, const P& v, const std::optional<Side>& side) {
  using V = typename S::value_type;
  const bool right = side && side->right;
  std::vector<std::int64_t> out(v.values.size());
  const auto fill = [&](auto&& lower_bound) {
    run_batch(out.size(), [&] {
      for (std::size_t k = 0; k < out.size(); ++k) {
        V x = 0;
        const int where = probe_at(v, k, x);
        // The first value > x is the first value >= x + 1.
        const bool past = where > 0 || (right && x == static_cast<V>(~V{0}));
        out[k] = static_cast<std::int64_t>(where < 0 ? 0 : past ? s.len() : lower_bound(static_cast<V>(x + right)));
      }
    });
  };
  if (s.consistent()) {
    fill([&](V x) { return s.lower_bound(x); });
  } else {
    auto values = values_of(s);
    if (!values) return raise_core(PyExc_IndexError, values.error());
    const std::vector<V>& a = values.value();
    fill([&](V x) { return static_cast<std::uint64_t>(std::lower_bound(a.begin(), a.end(), x) - a.begin()); });
  }
  if (v.scalar) return py_int(static_cast<std::uint64_t>(out[0]));
  return answers_array(std::move(out));
}

// Membership of one value on a consistent sequence: is the first value >= it equal to it?
template <class S>
bool holds(const S& s, typename S::value_type value) noexcept {
  const auto found = s.next_geq(value);
  return found.index < s.len() && found.value == value;
}

// contains_many(values): a bool array, or a bool for an integer.
template <class S, class P>
PyObject* contains_many_method(const S& s, const P& values) {
  using V = typename S::value_type;
  std::vector<std::uint8_t> out(values.values.size());
  const auto fill = [&](auto&& has) {
    run_batch(out.size(), [&] {
      for (std::size_t k = 0; k < out.size(); ++k) {
        V x = 0;
        out[k] = probe_at(values, k, x) == 0 && has(x);
      }
    });
  };
  if (s.consistent()) {
    fill([&](V x) { return holds(s, x); });
  } else {
    auto read = values_of(s);
    if (!read) return raise_core(PyExc_IndexError, read.error());
    std::vector<V>& a = read.value();
    std::sort(a.begin(), a.end());
    fill([&](V x) { return std::binary_search(a.begin(), a.end(), x); });
  }
  if (values.scalar) return py_bool(out[0] != 0);
  return answers_array(std::move(out));
}

// s[start:stop:step]: as NumPy slices to_numpy(), decoded sequentially where
// the sequence is consistent; otherwise the values get reads (its first
// error raised), collected as they come, since a decoded length may lie.
template <class S>
PyObject* slice_method(const S& s, const SliceRange& r) {
  using V = typename S::value_type;
  // A get on a large sequence costs about what decoding 16 values in sequence does.
  constexpr std::uint64_t kSpanStep = 16;
  if (s.consistent())
    return slice_array<V>(
        r,
        [&](std::uint64_t begin, std::uint64_t n, V* dst) {
          // One item alone (long steps): get costs less than starting a decoder.
          if (n == 1)
            if (const auto x = s.get(begin)) return void(*dst = x.value());
          s.decode_range(begin, begin + n, dst);
        },
        kSpanStep);
  std::vector<V> out;
  out.reserve(std::min<std::uint64_t>(r.count, 1 << 20));  // get fails early where a decoded length lies
  for (std::uint64_t k = 0; k < r.count; ++k) {
    auto x = s.get(r.start + k * static_cast<std::uint64_t>(r.step));  // wraps back for a negative step
    if (!x) return raise_core(PyExc_IndexError, x.error());
    out.push_back(x.value());
  }
  return answers_array(std::move(out));
}

// get_range(start, stop): the slice s[start:stop].
template <class S>
PyObject* get_range_method(const S& s, const SliceBound& start, const SliceBound& stop) {
  Py_ssize_t first = start.value, last = stop.value;
  const auto len = static_cast<Py_ssize_t>(std::min<std::uint64_t>(s.len(), PY_SSIZE_T_MAX));
  const Py_ssize_t count = PySlice_AdjustIndices(len, &first, &last, 1);
  return slice_method(s, {static_cast<std::uint64_t>(first), 1, static_cast<std::uint64_t>(count)});
}

// ---- the members of a class of either width -------------------------------

// Each runs its one-width form on the value the instance holds.
template <class E>
PyObject* searchsorted_either(const E& value, const ProbeArg& v, const std::optional<Side>& side) {
  return value.visit([&](const auto& s) {
    return with_probes(s, v,
                       [&](const auto& seq, const auto& probes) { return searchsorted_method(seq, probes, side); });
  });
}
template <class E>
PyObject* contains_many_either(const E& value, const ProbeArg& values) {
  return value.visit([&](const auto& s) {
    return with_probes(s, values,
                       [](const auto& seq, const auto& probes) { return contains_many_method(seq, probes); });
  });
}
template <class E>
PyObject* get_range_either(const E& value, const SliceBound& start, const SliceBound& stop) {
  return value.visit([&](const auto& s) { return get_range_method(s, start, stop); });
}
template <class E>
PyObject* slice_either(const E& value, const SliceRange& r) {
  return value.visit([&](const auto& s) { return slice_method(s, r); });
}
template <class E>
PyObject* get_either(const E& value, std::uint64_t i) {
  return value.visit([&](const auto& s) { return py_result(s.get(i), PyExc_IndexError); });
}
template <class E>
PyObject* get_many_either(const E& value, const Positions& indices) {
  return value.visit([&](const auto& s) {
    using V = typename std::remove_cvref_t<decltype(s)>::value_type;
    return batch_or_raise<V>(indices, PyExc_IndexError, [&](std::uint64_t i) { return s.get(i); });
  });
}
template <class E>
PyObject* dtype_getter(const E& value) {
  return numpy::uint_dtype(value.wide());
}
// to_numpy: every value, in a buffer the array takes over.
inline PyObject* wrap_values(std::vector<std::uint32_t>&& v) { return numpy::wrap_uint32(std::move(v)); }
inline PyObject* wrap_values(std::vector<std::uint64_t>&& v) { return numpy::wrap_uint64(std::move(v)); }
// Membership of one converted value in a sequence of either width: the
// value is converted for the width (as `value`, with that width's range errors).
template <class E, class F>
PyObject* with_value(const E& value, PyObject* obj, F&& f) {
  return value.visit([&](const auto& s) -> PyObject* {
    typename std::remove_cvref_t<decltype(s)>::value_type v;
    if (!convert(obj, "value", v)) return nullptr;
    return f(s, v);
  });
}

// The class object of a sorted sequence of either width: its methods, the
// dtype property and the slots both such classes have.
template <class E, newfunc New, int (*Contains)(PyObject*, PyObject*) noexcept>
PyTypeObject* sequence_class(const char* name, const char* doc, PyMethodDef* methods) {
  static PyGetSetDef properties[] = {
      property<dtype_getter<E>>("dtype", kDtypeDoc),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  return create_class<E>(name, doc, methods,
                         {{Py_tp_new, slot_fn(New)},
                          {Py_tp_getset, properties},
                          {Py_mp_length, slot_fn(&length_slot<E>)},
                          {Py_sq_contains, slot_fn(Contains)},
                          {Py_mp_subscript, slot_fn(&sliceable_subscript_slot<E, get_either<E>, slice_either<E>>)},
                          {Py_tp_repr, slot_fn(&unary_slot<E, repr_len<E>>)}});
}

}  // namespace quarn::py
