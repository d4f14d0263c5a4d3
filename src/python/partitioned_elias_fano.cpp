// quarn.PartitionedEliasFano: a uint32 sequence cut into Elias-Fano blocks.
#include "core/partitioned_elias_fano.hpp"

#include "python/classes.hpp"
#include "python/batch.hpp"
#include "python/contents.hpp"
#include "python/numpy_bridge.hpp"
#include "python/sorted_sequence.hpp"

namespace quarn::py {
namespace {

using partitioned_elias_fano::PartitionedEliasFano;

constexpr Signature kNew{"PartitionedEliasFano.__new__()", {{"values"}, {"block_size", false}}};
constexpr Signature kGet{"PartitionedEliasFano.get()", {{"i"}}};
constexpr Signature kFromBytes{"PartitionedEliasFano.from_bytes()", {{"data"}}};

// block_size is converted by the binder, before the values are read. The
// order of the values is not checked: unsorted input builds a sequence whose
// answers are unspecified but deterministic and memory-safe.
std::optional<PartitionedEliasFano> create(PyObject* values_object, std::optional<std::uint64_t> block_size) {
  auto values = extract_uint32_values(values_object, /*accept_int64_arrays=*/true, kSequenceLimit);
  if (!values) return std::nullopt;
  return PartitionedEliasFano(*values, universe_of(*values), block_size.value_or(128));
}

PyObject* get(const PartitionedEliasFano& pef, std::uint64_t i) { return py_result(pef.get(i), PyExc_IndexError); }

constexpr Signature kGetMany{"PartitionedEliasFano.get_many()", {{"indices"}}};

PyObject* get_many(const PartitionedEliasFano& pef, const Positions& indices) {
  return batch_or_raise<std::uint32_t>(indices, PyExc_IndexError, [&](std::uint64_t i) { return pef.get(i); });
}

constexpr Signature kContains{"PartitionedEliasFano.contains()", {{"value"}}};
constexpr Signature kSearchsorted{"PartitionedEliasFano.searchsorted()", {{"v"}, {"side", false}}};
constexpr Signature kContainsMany{"PartitionedEliasFano.contains_many()", {{"values"}}};
constexpr Signature kGetRange{"PartitionedEliasFano.get_range()", {{"start"}, {"stop"}}};
constexpr Signature kArray{"PartitionedEliasFano.__array__()", {{"dtype", false}, {"copy", false}}};

// Membership of a converted value: the successor search where the sequence
// is consistent, otherwise every value read with get (errors raised), with a
// check for signals every few thousand, as the scan holds the lock.
PyObject* contains(const PartitionedEliasFano& pef, std::uint32_t value) {
  if (pef.consistent()) return py_bool(holds(pef, value));
  for (std::uint64_t i = 0; i < pef.len(); ++i) {
    if (interrupted_at(i + 1)) return nullptr;
    auto x = pef.get(i);
    if (!x) return raise_core(PyExc_IndexError, x.error());
    if (x.value() == value) return py_bool(true);
  }
  return py_bool(false);
}

// `x in pef` compares x with the values by Python equality, as the sequence
// protocol over __getitem__ did before this slot existed: an exact int (or
// bool) on a consistent sequence takes the successor search; anything else
// (other types, int subclasses with their own __eq__, inconsistent decoded
// sequences) the interpreter's scan, which stops at the first IndexError.
int contains_slot(PyObject* self, PyObject* operand) noexcept {
  return barrier(-1, [&] {
    SharedBorrow guard(instance<PartitionedEliasFano>(self).borrow);
    if (!guard) return -1;
    const PartitionedEliasFano& pef = instance<PartitionedEliasFano>(self).value;
    if (pef.consistent() && (PyLong_CheckExact(operand) || PyBool_Check(operand))) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(operand, &overflow);
      if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) return 0;  // every stored value is a u32
      return holds(pef, static_cast<std::uint32_t>(v)) ? 1 : 0;
    }
    Ref iterator(PyObject_GetIter(self));
    if (!iterator) return -1;
    while (Ref item{PyIter_Next(iterator.get())}) {
      const int equal = PyObject_RichCompareBool(item.get(), operand, Py_EQ);
      if (equal != 0) return equal;
    }
    return PyErr_Occurred() ? -1 : 0;
  });
}

PyObject* to_numpy(const PartitionedEliasFano& pef) {
  auto values = values_of(pef);
  if (!values) return raise_core(PyExc_IndexError, values.error());
  return numpy::wrap_uint32(std::move(values).value());
}

constexpr const char* kDoc =
    "PartitionedEliasFano(values, block_size=128)\n--\n\n"
    "Partitioned Elias-Fano encoding for clustered monotone sequences.\n\n"
    "Splits the sequence into blocks and encodes each with its own local\n"
    "universe, improving compression for clustered data.\n\n"
    "Construct from a sorted list or numpy array:\n\n"
    "    pef = PartitionedEliasFano([10, 20, 30, 31, 32, 100, 1000], block_size=3)\n"
    "    pef[0]  # 10\n"
    "    len(pef) # 7";

}  // namespace

template <>
PyTypeObject* type_object<PartitionedEliasFano>() noexcept {
  return class_once<PartitionedEliasFano>([] {
    static PyMethodDef methods[] = {
        method<kGet, get>("get", "get($self, i)\n--\n\nReturn the value at index i. O(1) time."),
        method<to_bytes_method<PartitionedEliasFano>>("to_bytes", kToBytesDoc),
        class_method<kFromBytes, from_bytes_method<PartitionedEliasFano>>("from_bytes", kFromBytesDoc),
        method<len_method<PartitionedEliasFano>>("len", kLenDoc),
        method<kGetMany, get_many>("get_many",
                                   "get_many($self, indices)\n--\n\nget(i) for every i in indices, as a numpy uint32 "
                                   "array.\n\nRaises IndexError for the first index that get refuses."),
        method<sizeof_method<PartitionedEliasFano>>("__sizeof__", kSizeofDoc),
        method<kContains, contains>("contains", "contains($self, value)\n--\n\nReturn True if the value is present."),
        method<to_numpy>("to_numpy", "to_numpy($self)\n--\n\nExport all values as a numpy uint32 array."),
        method<kSearchsorted, searchsorted_method<PartitionedEliasFano>>("searchsorted", kSearchsortedDoc),
        method<kGetRange, get_range_method<PartitionedEliasFano>>("get_range", kGetRangeDoc),
        method<kContainsMany, contains_many_method<PartitionedEliasFano>>("contains_many", kContainsManyDoc),
        method<kArray, array_method<PartitionedEliasFano, to_numpy>>("__array__", kArrayDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    return create_class<PartitionedEliasFano>(
        "builtins.PartitionedEliasFano", kDoc, methods,
        {{Py_tp_new, slot_fn(constructor<kNew, create>())},
         {Py_mp_length, slot_fn(&length_slot<PartitionedEliasFano>)},
         {Py_sq_contains, slot_fn(&contains_slot)},
         {Py_mp_subscript,
          slot_fn(&sliceable_subscript_slot<PartitionedEliasFano, get, slice_method<PartitionedEliasFano>>)},
         {Py_tp_repr, slot_fn(&unary_slot<PartitionedEliasFano, repr_len<PartitionedEliasFano>>)}});
  });
}

}  // namespace quarn::py
