// quarn.PartitionedEliasFano: a uint32 or uint64 sequence cut into
// Elias-Fano blocks.
#include "core/sequences/partitioned_elias_fano.hpp"

#include "python/classes.hpp"
#include "python/batch.hpp"
#include "python/contents.hpp"
#include "python/numpy_bridge.hpp"
#include "python/sorted_sequence.hpp"
#include "python/value_width.hpp"

namespace quarn::py {
namespace {

using Value = PartitionedValue;

constexpr Signature kNew{"PartitionedEliasFano.__new__()", {{"values"}, {"block_size", false}, {"dtype", false}}};
constexpr Signature kGet{"PartitionedEliasFano.get()", {{"i"}}};
constexpr Signature kFromBytes{"PartitionedEliasFano.from_bytes()", {{"data"}}};

// block_size and dtype are converted by the binder, before the values are
// read. The order of the values is not checked: unsorted input builds a
// sequence whose answers are unspecified but deterministic and memory-safe.
std::optional<Value> create(PyObject* values_object, std::optional<std::uint64_t> block_size, ValueDtype dtype) {
  if (dtype.wide) {
    auto values = extract_uint64_values(values_object, kSequenceLimit);
    if (!values) return std::nullopt;
    return Value(
        partitioned_elias_fano::PartitionedEliasFano64(*values, universe_of(*values), block_size.value_or(128)));
  }
  auto values = extract_uint32_values(values_object, /*accept_int64_arrays=*/true, kSequenceLimit);
  if (!values) return std::nullopt;
  return Value(partitioned_elias_fano::PartitionedEliasFano(*values, universe_of(*values), block_size.value_or(128)));
}

constexpr Signature kGetMany{"PartitionedEliasFano.get_many()", {{"indices"}}};
constexpr Signature kContains{"PartitionedEliasFano.contains()", {{"value"}}};
constexpr Signature kSearchsorted{"PartitionedEliasFano.searchsorted()", {{"v"}, {"side", false}}};
constexpr Signature kContainsMany{"PartitionedEliasFano.contains_many()", {{"values"}}};
constexpr Signature kGetRange{"PartitionedEliasFano.get_range()", {{"start"}, {"stop"}}};
constexpr Signature kArray{"PartitionedEliasFano.__array__()", {{"dtype", false}, {"copy", false}}};

// Membership of a converted value: the successor search where the sequence
// is consistent, otherwise every value read with get (errors raised), with a
// check for signals every few thousand, as the scan holds the lock.
PyObject* contains(const Value& value, PyObject* operand) {
  return with_value(value, operand, [](const auto& pef, auto v) -> PyObject* {
    if (pef.consistent()) return py_bool(holds(pef, v));
    for (std::uint64_t i = 0; i < pef.len(); ++i) {
      if (interrupted_at(i + 1)) return nullptr;
      auto x = pef.get(i);
      if (!x) return raise_core(PyExc_IndexError, x.error());
      if (x.value() == v) return py_bool(true);
    }
    return py_bool(false);
  });
}

// An exact int (or bool) in the range of the value type, on a consistent
// sequence: 1 or 0 from the successor search; -1 where that does not apply.
template <class S>
int quick_membership(const S& pef, PyObject* operand) {
  using V = typename S::value_type;
  if (!pef.consistent() || !(PyLong_CheckExact(operand) || PyBool_Check(operand))) return -1;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(operand, &overflow);
  if (overflow < 0 || (overflow == 0 && v < 0)) return 0;
  if (overflow == 0) return static_cast<std::uint64_t>(v) <= ~V{0} && holds(pef, static_cast<V>(v)) ? 1 : 0;
  if constexpr (sizeof(V) == 4) {
    return 0;  // every stored value is a u32
  } else {
    const unsigned long long wide = PyLong_AsUnsignedLongLong(operand);
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();  // past 2^64 - 1
      return 0;
    }
    return holds(pef, static_cast<V>(wide)) ? 1 : 0;
  }
}

// `x in pef` compares x with the values by Python equality, as the sequence
// protocol over __getitem__ did before this slot existed: an exact int (or
// bool) on a consistent sequence takes the successor search; anything else
// (other types, int subclasses with their own __eq__, inconsistent decoded
// sequences) the interpreter's scan, which stops at the first IndexError.
int contains_slot(PyObject* self, PyObject* operand) noexcept {
  return barrier(-1, [&] {
    SharedBorrow guard(instance<Value>(self).borrow);
    if (!guard) return -1;
    const Value& value = instance<Value>(self).value;
    const int quick = value.visit([&](const auto& pef) { return quick_membership(pef, operand); });
    if (quick >= 0) return quick;
    Ref iterator(PyObject_GetIter(self));
    if (!iterator) return -1;
    while (Ref item{PyIter_Next(iterator.get())}) {
      const int equal = PyObject_RichCompareBool(item.get(), operand, Py_EQ);
      if (equal != 0) return equal;
    }
    return PyErr_Occurred() ? -1 : 0;
  });
}

PyObject* to_numpy(const Value& value) {
  return value.visit([](const auto& pef) -> PyObject* {
    auto values = values_of(pef);
    if (!values) return raise_core(PyExc_IndexError, values.error());
    return wrap_values(std::move(values).value());
  });
}

constexpr const char* kDoc =
    "PartitionedEliasFano(values, block_size=128, dtype=None)\n--\n\n"
    "Partitioned Elias-Fano encoding for clustered monotone sequences.\n\n"
    "Splits the sequence into blocks and encodes each with its own local\n"
    "universe, improving compression for clustered data.\n\n"
    "Construct from a sorted list or numpy array:\n\n"
    "    pef = PartitionedEliasFano([10, 20, 30, 31, 32, 100, 1000], block_size=3)\n"
    "    pef[0]  # 10\n"
    "    len(pef) # 7";

}  // namespace

template <>
PyTypeObject* type_object<Value>() noexcept {
  return class_once<Value>([] {
    static PyMethodDef methods[] = {
        method<kGet, get_either<Value>>("get", "get($self, i)\n--\n\nReturn the value at index i. O(1) time."),
        method<to_bytes_method<Value>>("to_bytes", kToBytesDoc),
        class_method<kFromBytes, from_bytes_method<Value>>("from_bytes", kFromBytesDoc),
        method<len_method<Value>>("len", kLenDoc),
        method<kGetMany, get_many_either<Value>>("get_many", kGetManyDoc),
        method<sizeof_method<Value>>("__sizeof__", kSizeofDoc),
        method<kContains, contains>("contains", "contains($self, value)\n--\n\nReturn True if the value is present."),
        method<to_numpy>("to_numpy", "to_numpy($self)\n--\n\nExport all values as a numpy uint32 array."),
        method<kSearchsorted, searchsorted_either<Value>>("searchsorted", kSearchsortedDoc),
        method<kGetRange, get_range_either<Value>>("get_range", kGetRangeDoc),
        method<kContainsMany, contains_many_either<Value>>("contains_many", kContainsManyDoc),
        method<kArray, array_method<Value, to_numpy>>("__array__", kArrayDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    return sequence_class<Value, constructor<kNew, create>(), &contains_slot>("builtins.PartitionedEliasFano", kDoc,
                                                                              methods);
  });
}

}  // namespace quarn::py
