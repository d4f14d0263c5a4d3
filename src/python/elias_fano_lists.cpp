// quarn.EliasFanoLists: many sorted uint32 lists (CSR form) in one structure.
#include "core/elias_fano_lists.hpp"

#include <string>

#include "python/batch.hpp"
#include "python/classes.hpp"
#include "python/contents.hpp"
#include "python/numpy_bridge.hpp"
#include "python/sorted_sequence.hpp"

namespace quarn::py {

template <>
PyTypeObject* type_object<elias_fano_lists::EliasFanoLists>() noexcept;

namespace {

using elias_fano_lists::EliasFanoLists;
using elias_fano_lists::ListView;

constexpr Signature kNew{"EliasFanoLists.__new__()", {{"values"}, {"offsets"}}};
constexpr Signature kFromLists{"EliasFanoLists.from_lists()", {{"lists"}}};
constexpr Signature kGet{"EliasFanoLists.get()", {{"t"}, {"i"}}};
constexpr Signature kSearchsorted{"EliasFanoLists.searchsorted()", {{"t"}, {"v"}, {"side", false}}};
constexpr Signature kContains{"EliasFanoLists.contains()", {{"t"}, {"v"}}};
constexpr Signature kIntersect{"EliasFanoLists.intersect()", {{"ids"}}};
constexpr Signature kUnion{"EliasFanoLists.union()", {{"ids"}}};
constexpr Signature kFromBytes{"EliasFanoLists.from_bytes()", {{"data"}}};

// The checks of the CSR form, in the order a reader meets them.
bool check_offsets(const std::vector<std::uint64_t>& offsets, std::size_t n) {
  if (offsets.empty()) {
    PyErr_SetString(PyExc_ValueError, "offsets must hold at least one entry (0)");
    return false;
  }
  if (offsets[0] != 0) {
    PyErr_Format(PyExc_ValueError, "offsets must start at 0, not %llu", static_cast<unsigned long long>(offsets[0]));
    return false;
  }
  for (std::size_t k = 1; k < offsets.size(); ++k) {
    if (offsets[k] < offsets[k - 1]) {
      PyErr_Format(PyExc_ValueError, "offsets must not decrease: found %llu before %llu at index %zu",
                   static_cast<unsigned long long>(offsets[k - 1]), static_cast<unsigned long long>(offsets[k]), k);
      return false;
    }
  }
  if (offsets.back() != n) {
    PyErr_Format(PyExc_ValueError, "offsets must end at len(values) = %zu, not %llu", n,
                 static_cast<unsigned long long>(offsets.back()));
    return false;
  }
  return true;
}

bool check_sorted(const std::vector<std::uint32_t>& values, const std::vector<std::uint64_t>& offsets) {
  const auto bad = EliasFanoLists::first_unsorted(values, offsets);
  if (!bad) return true;
  const auto [t, i] = *bad;
  PyErr_Format(PyExc_ValueError, "list %llu must be sorted: found %u before %u at index %llu",
               static_cast<unsigned long long>(t), values[offsets[t] + i - 1], values[offsets[t] + i],
               static_cast<unsigned long long>(i));
  return false;
}

std::optional<EliasFanoLists> create(PyObject* values_object, PyObject* offsets_object) {
  auto values = extract_uint32_values(values_object, /*accept_int64_arrays=*/true);
  if (!values) return std::nullopt;
  auto offsets = read_positions(offsets_object);
  if (!offsets || !check_offsets(*offsets, values->size()) || !check_sorted(*values, *offsets)) return std::nullopt;
  return EliasFanoLists(*values, *offsets);
}

// from_lists(lists): any iterable of arrays or sequences, each read like the
// values of EliasFano.
PyObject* from_lists(PyObject* lists) {
  Ref iterator(PyObject_GetIter(lists));
  if (!iterator) return nullptr;
  std::vector<std::uint32_t> values;
  std::vector<std::uint64_t> offsets{0};
  while (Ref item{PyIter_Next(iterator.get())}) {
    auto list = extract_uint32_values(item.get(), /*accept_int64_arrays=*/true);
    if (!list) return nullptr;
    values.insert(values.end(), list->begin(), list->end());
    offsets.push_back(values.size());
  }
  if (PyErr_Occurred() || !check_sorted(values, offsets)) return nullptr;
  PyTypeObject* type = type_object<EliasFanoLists>();
  return type ? make_instance(type, EliasFanoLists(values, offsets)) : nullptr;
}

// A list index of a method: t >= m is the IndexError of the core.
bool known_list(const EliasFanoLists& lists, std::uint64_t t) {
  if (t < lists.len()) return true;
  raise_core(PyExc_IndexError, error::Error::index_out_of_bounds(t));
  return false;
}

PyObject* get(const EliasFanoLists& lists, std::uint64_t t, std::uint64_t i) {
  return py_result(lists.get(t, i), PyExc_IndexError);
}

PyObject* item(const EliasFanoLists& lists, std::uint64_t t) {
  const ListView list = lists.view(t);
  std::vector<std::uint32_t> out(list.n);
  lists.decode(list, out.data());
  return numpy::result_uint32(std::move(out));
}

PyObject* lengths(const EliasFanoLists& lists) { return numpy::result_int64(lists.lengths()); }

// searchsorted(t, v, side): as numpy.searchsorted over list t, with the
// sorted sequences' argument forms (an int for an integer v, an int64 array
// otherwise; values outside 0..4294967295 answer 0 or the list's length).
PyObject* searchsorted(const EliasFanoLists& lists, std::uint64_t t, const Probes& v, const std::optional<Side>& side) {
  if (!known_list(lists, t)) return nullptr;
  const ListView list = lists.view(t);
  const bool right = side && side->right;
  std::vector<std::int64_t> out(v.values.size());
  run_batch(out.size(), [&] {
    for (std::size_t k = 0; k < out.size(); ++k)
      out[k] = static_cast<std::int64_t>(
          position_of(v.values[k], right, list.n, [&](std::uint32_t x) { return lists.lower_bound(list, x); }));
  });
  if (v.scalar) return py_int(static_cast<std::uint64_t>(out[0]));
  return answers_array(std::move(out));
}

PyObject* contains(const EliasFanoLists& lists, std::uint64_t t, std::uint32_t v) {
  if (!known_list(lists, t)) return nullptr;
  return py_bool(lists.contains(lists.view(t), v));
}

bool known_lists(const EliasFanoLists& lists, const Positions& ids) {
  for (std::uint64_t t : ids.values)
    if (!known_list(lists, t)) return false;
  return true;
}

PyObject* intersect(const EliasFanoLists& lists, const Positions& ids) {
  if (!known_lists(lists, ids)) return nullptr;
  std::vector<std::uint32_t> out;
  run_batch(ids.values.size() * 1024, [&] { out = lists.intersect(ids.values); });
  return numpy::result_uint32(std::move(out));
}

PyObject* unite(const EliasFanoLists& lists, const Positions& ids) {
  if (!known_lists(lists, ids)) return nullptr;
  std::vector<std::uint32_t> out;
  run_batch(ids.values.size() * 1024, [&] { out = lists.unite(ids.values); });
  return numpy::result_uint32(std::move(out));
}

constexpr const char* kDoc =
    "EliasFanoLists(values, offsets)\n--\n\n"
    "Many sorted lists of non-negative integers (posting lists, adjacency\n"
    "lists) in one Elias-Fano coded structure, given in CSR form: list t is\n"
    "values[offsets[t]:offsets[t + 1]].\n\n"
    "    lists = EliasFanoLists([3, 9, 4, 5, 7], [0, 2, 2, 5])\n"
    "    lists[2]            # array([4, 5, 7], dtype=uint32)\n"
    "    lists.get(0, 1)     # 9\n"
    "    lists.intersect([0, 2])";

}  // namespace

template <>
PyTypeObject* type_object<EliasFanoLists>() noexcept {
  return class_once<EliasFanoLists>([] {
    static PyMethodDef methods[] = {
        method<kGet, get>("get", "get($self, t, i)\n--\n\nReturn value i of list t. O(1) time."),
        method<lengths>("lengths", "lengths($self)\n--\n\nThe length of every list, as a numpy int64 array."),
        method<kSearchsorted, searchsorted>(
            "searchsorted",
            "searchsorted($self, t, v, side='left')\n--\n\n"
            "Where v would be inserted into list t to keep it sorted, as numpy.searchsorted:\n"
            "the first index whose value is >= v (side='left') or > v (side='right').\n"
            "v may be an integer (an int is returned) or an array (an int64 array)."),
        method<kContains, contains>("contains", "contains($self, t, v)\n--\n\nReturn True if list t holds v."),
        method<kIntersect, intersect>("intersect",
                                      "intersect($self, ids)\n--\n\n"
                                      "The values present in every list of ids, sorted and distinct, as a numpy\n"
                                      "uint32 array (empty for no ids)."),
        method<kUnion, unite>("union",
                              "union($self, ids)\n--\n\n"
                              "The values present in any list of ids, sorted and distinct, as a numpy uint32 array."),
        method<to_bytes_method<EliasFanoLists>>("to_bytes", kToBytesDoc),
        class_method<kFromBytes, from_bytes_method<EliasFanoLists>>("from_bytes", kFromBytesDoc),
        class_method<kFromLists, from_lists>("from_lists",
                                             "from_lists($cls, lists)\n--\n\n"
                                             "Build from an iterable of sorted arrays or sequences, one per list."),
        method<len_method<EliasFanoLists>>("len", "len($self)\n--\n\nThe number of lists, as len(lists)."),
        method<sizeof_method<EliasFanoLists>>("__sizeof__", kSizeofDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    return create_class<EliasFanoLists>("builtins.EliasFanoLists", kDoc, methods,
                                        {{Py_tp_new, slot_fn(constructor<kNew, create>())},
                                         {Py_mp_length, slot_fn(&length_slot<EliasFanoLists>)},
                                         {Py_mp_subscript, slot_fn(&subscript_slot<EliasFanoLists, item, true>)},
                                         {Py_tp_repr, slot_fn(&unary_slot<EliasFanoLists, repr_len<EliasFanoLists>>)}});
  });
}

}  // namespace quarn::py
