// quarn.EliasFano: a sorted uint32 sequence in Elias-Fano form.
#include "core/elias_fano.hpp"

#include "python/classes.hpp"
#include "python/batch.hpp"
#include "python/contents.hpp"
#include "python/numpy_bridge.hpp"
#include "python/sorted_sequence.hpp"

namespace quarn::py {
namespace {

using elias_fano::EliasFano;

constexpr Signature kNew{"EliasFano.__new__()", {{"values"}}};
constexpr Signature kGet{"EliasFano.get()", {{"i"}}};
constexpr Signature kContains{"EliasFano.contains()", {{"value"}}};
constexpr Signature kFromBytes{"EliasFano.from_bytes()", {{"data"}}};

std::optional<EliasFano> create(PyObject* values_object) {
  auto values = extract_uint32_values(values_object, /*accept_int64_arrays=*/true, kSequenceLimit);
  if (!values) return std::nullopt;
  if (const std::size_t i = elias_fano::first_descent(*values); i < values->size()) {
    PyErr_Format(PyExc_ValueError, "values must be sorted: found %u before %u at index %zu", (*values)[i - 1],
                 (*values)[i], i);
    return std::nullopt;
  }
  return EliasFano(*values, universe_of(*values));
}

PyObject* get(const EliasFano& ef, std::uint64_t i) { return py_result(ef.get(i), PyExc_IndexError); }

constexpr Signature kGetMany{"EliasFano.get_many()", {{"indices"}}};

PyObject* get_many(const EliasFano& ef, const Positions& indices) {
  return batch_or_raise<std::uint32_t>(indices, PyExc_IndexError, [&](std::uint64_t i) { return ef.get(i); });
}

PyObject* item(const EliasFano& ef, std::uint64_t i) { return get(ef, i); }

// Membership: the successor search where the sequence is consistent;
// otherwise the front-to-back scan (same answers there) in stretches, checking
// for signals between them, as it holds the lock: 1 or 0, or -1 with an
// exception set.
int membership(const EliasFano& ef, std::uint32_t value) {
  if (ef.consistent()) return holds(ef, value) ? 1 : 0;
  for (std::uint64_t begin = 0;; begin += kStepsPerSignalCheck) {
    const error::Result<EliasFano::Scan> r = ef.contains_from(value, begin, kStepsPerSignalCheck);
    if (!r) {
      raise_core(PyExc_IndexError, r.error());
      return -1;
    }
    if (r.value() != EliasFano::Scan::Undecided) return r.value() == EliasFano::Scan::Present;
    if (PyErr_CheckSignals() < 0) return -1;
  }
}

PyObject* contains(const EliasFano& ef, std::uint32_t value) {
  const int found = membership(ef, value);
  return found < 0 ? nullptr : py_bool(found);
}

// `value in ef`: the same scan, the operand converted under the name `value`.
int contains_slot(PyObject* self, PyObject* operand) noexcept {
  return barrier(-1, [&] {
    SharedBorrow guard(instance<EliasFano>(self).borrow);
    std::uint32_t value;
    if (!guard || !convert(operand, "value", value)) return -1;
    return membership(instance<EliasFano>(self).value, value);
  });
}

PyObject* to_numpy(const EliasFano& ef) {
  error::Result<std::vector<std::uint32_t>> values = ef.decode();
  if (!values) return raise_core(PyExc_IndexError, values.error());
  return numpy::wrap_uint32(std::move(values).value());
}

constexpr Signature kArray{"EliasFano.__array__()", {{"dtype", false}, {"copy", false}}};
constexpr Signature kSearchsorted{"EliasFano.searchsorted()", {{"v"}, {"side", false}}};
constexpr Signature kContainsMany{"EliasFano.contains_many()", {{"values"}}};
constexpr Signature kGetRange{"EliasFano.get_range()", {{"start"}, {"stop"}}};

constexpr const char* kDoc =
    "EliasFano(values)\n--\n\nElias-Fano encoding for sorted sequences of non-negative integers.\n\n"
    "Space: 2n + n*ceil(log2(u/n)) + o(n) bits, where u is the universe size.\n\n"
    "Construct from a sorted list or numpy array:\n\n"
    "    ef = EliasFano([10, 20, 30, 100, 1000])\n"
    "    ef[0]        # 10\n"
    "    100 in ef    # True";

}  // namespace

template <>
PyTypeObject* type_object<EliasFano>() noexcept {
  return class_once<EliasFano>([] {
    static PyMethodDef methods[] = {
        method<kGet, get>("get", "get($self, i)\n--\n\nReturn the value at index i. O(1) time."),
        method<kContains, contains>("contains",
                                    "contains($self, value)\n--\n\nReturn True if the value is present (linear scan)."),
        method<to_numpy>("to_numpy", "to_numpy($self)\n--\n\nExport all values as a numpy uint32 array."),
        method<to_bytes_method<EliasFano>>("to_bytes", kToBytesDoc),
        class_method<kFromBytes, from_bytes_method<EliasFano>>("from_bytes", kFromBytesDoc),
        method<len_method<EliasFano>>("len", kLenDoc),
        method<kGetMany, get_many>("get_many",
                                   "get_many($self, indices)\n--\n\nget(i) for every i in indices, as a numpy uint32 "
                                   "array.\n\nRaises IndexError for the first index that get refuses."),
        method<sizeof_method<EliasFano>>("__sizeof__", kSizeofDoc),
        method<kSearchsorted, searchsorted_method<EliasFano>>("searchsorted", kSearchsortedDoc),
        method<kGetRange, get_range_method<EliasFano>>("get_range", kGetRangeDoc),
        method<kContainsMany, contains_many_method<EliasFano>>("contains_many", kContainsManyDoc),
        method<kArray, array_method<EliasFano, to_numpy>>("__array__", kArrayDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    return create_class<EliasFano>("builtins.EliasFano", kDoc, methods,
                                   {{Py_tp_new, slot_fn(constructor<kNew, create>())},
                                    {Py_mp_length, slot_fn(&length_slot<EliasFano>)},
                                    {Py_sq_contains, slot_fn(&contains_slot)},
                                    {Py_mp_subscript,
                                     slot_fn(&sliceable_subscript_slot<EliasFano, item, slice_method<EliasFano>>)},
                                    {Py_tp_repr, slot_fn(&unary_slot<EliasFano, repr_len<EliasFano>>)}});
  });
}

}  // namespace quarn::py
