// quarn.PartitionedEliasFano: a uint32 sequence cut into Elias-Fano blocks.
#include "core/partitioned_elias_fano.hpp"

#include "python/classes.hpp"
#include "python/batch.hpp"
#include "python/contents.hpp"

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
        {nullptr, nullptr, 0, nullptr},
    };
    return create_class<PartitionedEliasFano>(
        "builtins.PartitionedEliasFano", kDoc, methods,
        {{Py_tp_new, slot_fn(constructor<kNew, create>())},
         {Py_mp_length, slot_fn(&length_slot<PartitionedEliasFano>)},
         {Py_mp_subscript, slot_fn(&subscript_slot<PartitionedEliasFano, get>)},
         {Py_tp_repr, slot_fn(&unary_slot<PartitionedEliasFano, repr_len<PartitionedEliasFano>>)}});
  });
}

}  // namespace quarn::py
