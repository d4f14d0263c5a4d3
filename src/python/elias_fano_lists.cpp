// quarn.EliasFanoLists: many sorted uint32 lists (CSR form) in one structure.
#include "core/elias_fano_lists.hpp"

#include <string>

#include "python/batch.hpp"
#include "python/broadcast.hpp"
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
constexpr Signature kGetMany{"EliasFanoLists.get_many()", {{"ts"}, {"indices"}}};
constexpr Signature kLength{"EliasFanoLists.length()", {{"t"}}};
constexpr Signature kLengths{"EliasFanoLists.lengths()", {{"ids", false}}};
constexpr Signature kSearchsorted{"EliasFanoLists.searchsorted()", {{"t"}, {"v"}, {"side", false}}};
constexpr Signature kContains{"EliasFanoLists.contains()", {{"t"}, {"v"}}};
constexpr Signature kContainsMany{"EliasFanoLists.contains_many()", {{"ts"}, {"values"}}};
constexpr Signature kIntersect{"EliasFanoLists.intersect()", {{"ids"}}};
constexpr Signature kUnion{"EliasFanoLists.union()", {{"ids"}}};
constexpr Signature kIntersectCount{"EliasFanoLists.intersect_count()", {{"ids"}}};
constexpr Signature kUnionCount{"EliasFanoLists.union_count()", {{"ids"}}};
constexpr Signature kIntersectCountMany{"EliasFanoLists.intersect_count_many()", {{"us"}, {"vs"}}};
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

bool known_lists(const EliasFanoLists& lists, std::span<const std::uint64_t> ids) {
  for (std::uint64_t t : ids)
    if (!known_list(lists, t)) return false;
  return true;
}

PyObject* length(const EliasFanoLists& lists, std::uint64_t t) {
  if (!known_list(lists, t)) return nullptr;
  return py_int(lists.length(t));
}

// lengths(): every list's; lengths(ids): those of the lists named (None
// names them all).
PyObject* lengths(const EliasFanoLists& lists, const std::optional<PyObject*>& arg) {
  if (!arg || *arg == Py_None) return numpy::result_int64(lists.lengths());
  Positions ids;
  if (!convert(*arg, "ids", ids) || !known_lists(lists, ids.values)) return nullptr;
  return batch<std::int64_t>(ids, [&](std::uint64_t t) { return lists.length(t); });
}

// The lists of a batch, each query's found once: runs of queries on one
// list (the common case, a scalar id) reuse its view.
class ListsOfQueries {
 public:
  explicit ListsOfQueries(const EliasFanoLists& lists) noexcept : lists_(lists) {}
  const ListView& operator()(std::uint64_t t) noexcept {
    if (t != t_) view_ = lists_.view(t_ = t);
    return view_;
  }

 private:
  const EliasFanoLists& lists_;
  std::uint64_t t_ = ~std::uint64_t{0};  // no list yet: ids are < m < 2^64 - 1
  ListView view_{};
};

// get_many(ts, indices): get(ts[k], indices[k]) for every k, as a uint32
// array; the first failing query raises get's IndexError.
PyObject* get_many(const EliasFanoLists& lists, const ListIds& ts, Positions& indices) {
  if (!broadcast(ts, indices) || !known_lists(lists, ts.values)) return nullptr;
  std::vector<std::uint32_t> out(indices.values.size());
  std::size_t failed = out.size();
  run_batch(out.size(), [&] {
    ListsOfQueries list_of(lists);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const ListView& list = list_of(ts[k]);
      if (indices.values[k] >= list.n) {
        failed = k;
        return;
      }
      out[k] = lists.value(list, indices.values[k]);
    }
  });
  if (failed < out.size()) return raise_core(PyExc_IndexError, error::Error::index_out_of_bounds(indices.values[failed]));
  return numpy::result_uint32(std::move(out));
}

// searchsorted(t, v, side): as numpy.searchsorted over list t, with the
// sorted sequences' argument forms (an int for an integer v, an int64 array
// otherwise; values outside 0..4294967295 answer 0 or the list's length).
// t may be an array of list ids too, broadcast against v.
PyObject* searchsorted(const EliasFanoLists& lists, const ListIds& t, Probes& v, const std::optional<Side>& side) {
  if (!broadcast(t, v) || !known_lists(lists, t.values)) return nullptr;
  const bool right = side && side->right;
  std::vector<std::int64_t> out(v.values.size());
  run_batch(out.size(), [&] {
    ListsOfQueries list_of(lists);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const ListView& list = list_of(t[k]);
      out[k] = static_cast<std::int64_t>(
          position_of(v.values[k], right, list.n, [&](std::uint32_t x) { return lists.lower_bound(list, x); }));
    }
  });
  if (t.scalar && v.scalar) return py_int(static_cast<std::uint64_t>(out[0]));
  return answers_array(std::move(out));
}

// contains_many(ts, values): contains(ts[k], values[k]) for every k, as a
// bool array (a bool for two scalars); values outside 0..4294967295 are False.
PyObject* contains_many(const EliasFanoLists& lists, const ListIds& ts, Probes& values) {
  if (!broadcast(ts, values) || !known_lists(lists, ts.values)) return nullptr;
  std::vector<std::uint8_t> out(values.values.size());
  run_batch(out.size(), [&] {
    ListsOfQueries list_of(lists);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::int64_t v = values.values[k];
      out[k] = v >= 0 && v <= 0xFFFFFFFF && lists.contains(list_of(ts[k]), static_cast<std::uint32_t>(v));
    }
  });
  if (ts.scalar && values.scalar) return py_bool(out[0] != 0);
  return answers_array(std::move(out));
}

PyObject* contains(const EliasFanoLists& lists, std::uint64_t t, std::uint32_t v) {
  if (!known_list(lists, t)) return nullptr;
  return py_bool(lists.contains(lists.view(t), v));
}

// The ids of a set operation. A short list or tuple of exact ints (two
// nodes, a few terms: the common query, whose whole work costs about as much
// as an allocation) is read in place, with no call per item; anything else,
// or an int that is negative or too large, is read like positions, which
// also words its error.
struct SetIds {
  static constexpr Py_ssize_t kInPlace = 8;
  std::uint64_t in_place[kInPlace];
  std::vector<std::uint64_t> read;
  std::span<const std::uint64_t> values;
};

bool convert(PyObject* obj, const char*, SetIds& out) {
  const bool list = PyList_CheckExact(obj);
  if ((list || PyTuple_CheckExact(obj)) && Py_SIZE(obj) <= SetIds::kInPlace) {
    Py_ssize_t k = 0;
    for (; k < Py_SIZE(obj); ++k) {
      PyObject* item = list ? PyList_GET_ITEM(obj, k) : PyTuple_GET_ITEM(obj, k);
      if (!PyLong_CheckExact(item)) break;
      const unsigned long long v = PyLong_AsUnsignedLongLong(item);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        break;
      }
      out.in_place[k] = v;
    }
    if (k == Py_SIZE(obj)) {
      out.values = {out.in_place, static_cast<std::size_t>(k)};
      return true;
    }
  }
  auto values = read_positions(obj);
  if (!values) return false;
  out.read = std::move(*values);
  out.values = out.read;
  return true;
}

PyObject* intersect(const EliasFanoLists& lists, const SetIds& ids) {
  if (!known_lists(lists, ids.values)) return nullptr;
  std::vector<std::uint32_t> out;
  run_batch(ids.values.size() * 1024, [&] { out = lists.intersect(ids.values); });
  return numpy::result_uint32(std::move(out));
}

PyObject* unite(const EliasFanoLists& lists, const SetIds& ids) {
  if (!known_lists(lists, ids.values)) return nullptr;
  std::vector<std::uint32_t> out;
  run_batch(ids.values.size() * 1024, [&] { out = lists.unite(ids.values); });
  return numpy::result_uint32(std::move(out));
}

template <std::uint64_t (EliasFanoLists::*Count)(std::span<const std::uint64_t>) const>
PyObject* count(const EliasFanoLists& lists, const SetIds& ids) {
  if (!known_lists(lists, ids.values)) return nullptr;
  std::uint64_t n = 0;
  run_batch(ids.values.size() * 1024, [&] { n = (lists.*Count)(ids.values); });
  return py_int(n);
}

// intersect_count_many(us, vs): intersect_count([us[k], vs[k]]) for every k,
// as an int64 array (an int for two ids); us and vs broadcast like NumPy.
// One call for many pairs (common neighbours of many node pairs) spares
// each pair the interpreter's call, which costs about as much as its count.
PyObject* intersect_count_many(const EliasFanoLists& lists, const ListIds& us, ListIds& vs) {
  if (!broadcast(us, vs) || !known_lists(lists, us.values) || !known_lists(lists, vs.values)) return nullptr;
  std::vector<std::int64_t> out(vs.values.size());
  run_batch(out.size(), [&] {
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::uint64_t pair[2] = {us[k], vs.values[k]};
      out[k] = static_cast<std::int64_t>(lists.intersect_count(pair));
    }
  });
  if (us.scalar && vs.scalar) return py_int(static_cast<std::uint64_t>(out[0]));
  return answers_array(std::move(out));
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
        method<kGetMany, get_many>(
            "get_many",
            "get_many($self, ts, indices)\n--\n\n"
            "get(ts[k], indices[k]) for every k, as a numpy uint32 array; ts is one list id\n"
            "for all or one per index (broadcast like NumPy)."),
        method<kLength, length>("length", "length($self, t)\n--\n\nThe length of list t, in O(1) time."),
        method<kLengths, lengths>("lengths",
                                  "lengths($self, ids=None)\n--\n\n"
                                  "The length of every list (of the lists in ids, when given), as a numpy\n"
                                  "int64 array."),
        method<kSearchsorted, searchsorted>(
            "searchsorted",
            "searchsorted($self, t, v, side='left')\n--\n\n"
            "Where v would be inserted into list t to keep it sorted, as numpy.searchsorted:\n"
            "the first index whose value is >= v (side='left') or > v (side='right').\n"
            "v may be an integer (an int is returned) or an array (an int64 array); t may\n"
            "be an array of list ids too, broadcast against v like NumPy."),
        method<kContains, contains>("contains", "contains($self, t, v)\n--\n\nReturn True if list t holds v."),
        method<kContainsMany, contains_many>(
            "contains_many",
            "contains_many($self, ts, values)\n--\n\n"
            "contains(ts[k], values[k]) for every k, as a numpy bool array (a bool for two\n"
            "integers); ts and values broadcast like NumPy. Values outside 0..4294967295\n"
            "are False."),
        method<kIntersect, intersect>("intersect",
                                      "intersect($self, ids)\n--\n\n"
                                      "The values present in every list of ids, sorted and distinct, as a numpy\n"
                                      "uint32 array (empty for no ids)."),
        method<kUnion, unite>("union",
                              "union($self, ids)\n--\n\n"
                              "The values present in any list of ids, sorted and distinct, as a numpy uint32 array."),
        method<kIntersectCount, count<&EliasFanoLists::intersect_count>>(
            "intersect_count",
            "intersect_count($self, ids)\n--\n\nlen(intersect(ids)), without building the array."),
        method<kUnionCount, count<&EliasFanoLists::unite_count>>(
            "union_count", "union_count($self, ids)\n--\n\nlen(union(ids)), without building the array."),
        method<kIntersectCountMany, intersect_count_many>(
            "intersect_count_many",
            "intersect_count_many($self, us, vs)\n--\n\n"
            "intersect_count([us[k], vs[k]]) for every k (the common neighbours of many\n"
            "node pairs), as a numpy int64 array (an int for two ids); us and vs are list\n"
            "ids, one for all or one per pair, broadcast like NumPy."),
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
