// quarn.EliasFano: a sorted uint32 or uint64 sequence in Elias-Fano form.
#include "core/sequences/elias_fano.hpp"

#include "python/classes.hpp"
#include "python/batch.hpp"
#include "python/contents.hpp"
#include "python/numpy_bridge.hpp"
#include "python/sorted_sequence.hpp"
#include "python/value_width.hpp"

namespace quarn::py {
namespace {

using elias_fano::EliasFano;
using Value = EliasFanoValue;

constexpr Signature kNew{"EliasFano.__new__()", {{"values"}, {"dtype", false}}};
constexpr Signature kGet{"EliasFano.get()", {{"i"}}};
constexpr Signature kContains{"EliasFano.contains()", {{"value"}}};
constexpr Signature kFromBytes{"EliasFano.from_bytes()", {{"data"}}};

// The values of the width asked for, checked for order.
template <class V>
std::optional<Value> build(PyObject* values_object) {
  // The width is fixed at compile time, so each instantiation calls one extractor. Both are held
  // to kSequenceLimit, and the 32-bit one is told to take int64 arrays too. An empty optional
  // means that the extractor refused the input.
  std::optional<std::vector<V>> values;
  if constexpr (sizeof(V) == 8)
    values = extract_uint64_values(values_object, kSequenceLimit);
  else
    values = extract_uint32_values(values_object, /*accept_int64_arrays=*/true, kSequenceLimit);
  if (!values) return std::nullopt;
  // An index below size() names the first value smaller than the one before it; no descent gives
  // size(), so an empty input passes. For [10, 30, 20] i is 2, and the message reports 30 before
  // 20 at index 2.
  if (const std::size_t i = elias_fano::first_descent<V>(*values); i < values->size()) {
    PyErr_Format(PyExc_ValueError, "values must be sorted: found %llu before %llu at index %zu",
                 static_cast<unsigned long long>((*values)[i - 1]), static_cast<unsigned long long>((*values)[i]), i);
    return std::nullopt;
  }
  // Reached only with ordered values, so universe_of and the encoder never see a descent.
  return Value(elias_fano::BasicEliasFano<V>(*values, universe_of(*values)));
}

// dtype picks the width once, here; later methods recover it by visiting the Value.
std::optional<Value> create(PyObject* values_object, ValueDtype dtype) {
  return dtype.wide ? build<std::uint64_t>(values_object) : build<std::uint32_t>(values_object);
}

constexpr Signature kGetMany{"EliasFano.get_many()", {{"indices"}}};

// Membership: the successor search where the sequence is consistent;
// otherwise the front-to-back scan (same answers there) in stretches, checking
// for signals between them, as it holds the lock: 1 or 0, or -1 with an
// exception set.
template <class S>
int membership(const S& ef, typename S::value_type value) {
  if (ef.consistent()) return holds(ef, value) ? 1 : 0;
  // The loop has no end condition of its own: it stops on a decided scan, an error or a signal.
  // With a stretch of S steps, successive calls start at 0, S, 2S and so on, so no position is
  // skipped or scanned twice.
  for (std::uint64_t begin = 0;; begin += kStepsPerSignalCheck) {
    const auto r = ef.contains_from(value, begin, kStepsPerSignalCheck);
    if (!r) {
      raise_core(PyExc_IndexError, r.error());
      return -1;
    }
    // Any decided outcome ends the search; the comparison turns Present into 1 and the other into
    // 0.
    if (r.value() != S::Scan::Undecided) return r.value() == S::Scan::Present;
    // A Python signal handler may raise here, as Ctrl-C does with KeyboardInterrupt; that
    // exception stays set and the scan is abandoned.
    if (PyErr_CheckSignals() < 0) return -1;
  }
}

// The operand is converted to the sequence's own width before the search. A negative result
// becomes nullptr, which keeps the exception membership has set.
PyObject* contains(const Value& value, PyObject* operand) {
  return with_value(value, operand, [](const auto& ef, auto v) -> PyObject* {
    const int found = membership(ef, v);
    return found < 0 ? nullptr : py_bool(found);
  });
}

// `value in ef`: the same scan, the operand converted under the name `value`.
int contains_slot(PyObject* self, PyObject* operand) noexcept {
  return barrier(-1, [&] {
    // The borrow must succeed before the value is touched: on a deferred instance it is what runs
    // the reader, and until then no value has been constructed.
    SharedBorrow guard(instance<Value>(self).borrow);
    if (!guard) return -1;
    // Ref releases the bool that contains returns. Comparing its address with Py_True is enough
    // because Python's bools are singletons; null becomes -1, the slot's error result.
    Ref found(contains(instance<Value>(self).value, operand));
    return found ? static_cast<int>(found.get() == Py_True) : -1;
  });
}

// Decodes the whole sequence at once, so memory grows with its length; the decoded buffer is then
// moved, not copied, into wrap_values.
PyObject* to_numpy(const Value& value) {
  return value.visit([](const auto& ef) -> PyObject* {
    auto values = ef.decode();
    if (!values) return raise_core(PyExc_IndexError, values.error());
    return wrap_values(std::move(values).value());
  });
}

constexpr Signature kArray{"EliasFano.__array__()", {{"dtype", false}, {"copy", false}}};
constexpr Signature kSearchsorted{"EliasFano.searchsorted()", {{"v"}, {"side", false}}};
constexpr Signature kContainsMany{"EliasFano.contains_many()", {{"values"}}};
constexpr Signature kGetRange{"EliasFano.get_range()", {{"start"}, {"stop"}}};

// CPython takes the text before the "--" line as the class's signature, so that line and the blank
// one after it must keep their form.
constexpr const char* kDoc =
    "EliasFano(values, dtype=None)\n--\n\nElias-Fano encoding for sorted sequences of non-negative integers.\n\n"
    "Space: 2n + n*ceil(log2(u/n)) + o(n) bits, where u is the universe size.\n\n"
    "Construct from a sorted list or numpy array:\n\n"
    "    ef = EliasFano([10, 20, 30, 100, 1000])\n"
    "    ef[0]        # 10\n"
    "    100 in ef    # True";

}  // namespace

template <>
PyTypeObject* type_object<Value>() noexcept {
  return class_once<Value>([] {
    // Static because the type's method descriptors keep pointing into this table after the lambda
    // returns. The all-null entry marks its end.
    static PyMethodDef methods[] = {
        method<kGet, get_either<Value>>("get", "get($self, i)\n--\n\nReturn the value at index i. O(1) time."),
        method<kContains, contains>("contains",
                                    "contains($self, value)\n--\n\nReturn True if the value is present (linear scan)."),
        method<to_numpy>("to_numpy", "to_numpy($self)\n--\n\nExport all values as a numpy uint32 array."),
        method<to_bytes_method<Value>>("to_bytes", kToBytesDoc),
        class_method<kFromBytes, from_bytes_method<Value>>("from_bytes", kFromBytesDoc),
        method<len_method<Value>>("len", kLenDoc),
        method<kGetMany, get_many_either<Value>>("get_many", kGetManyDoc),
        method<sizeof_method<Value>>("__sizeof__", kSizeofDoc),
        method<kSearchsorted, searchsorted_either<Value>>("searchsorted", kSearchsortedDoc),
        method<kGetRange, get_range_either<Value>>("get_range", kGetRangeDoc),
        method<kContainsMany, contains_many_either<Value>>("contains_many", kContainsManyDoc),
        method<kArray, array_method<Value, to_numpy>>("__array__", kArrayDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    // contains_slot serves the `in` operator, so it and the contains() method share one search.
    return sequence_class<Value, constructor<kNew, create>(), &contains_slot>("builtins.EliasFano", kDoc, methods);
  });
}

}  // namespace quarn::py
