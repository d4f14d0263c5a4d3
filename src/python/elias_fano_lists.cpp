// quarn.EliasFanoLists: many sorted uint32 or uint64 lists (CSR form) in one structure.
#include "core/sequences/elias_fano_lists.hpp"

#include <string>

#include "python/batch.hpp"
#include "python/broadcast.hpp"
#include "python/classes.hpp"
#include "python/contents.hpp"
#include "python/numpy_bridge.hpp"
#include "python/sorted_sequence.hpp"
#include "python/value_width.hpp"

namespace quarn::py {

template <>
PyTypeObject* type_object<ListsValue>() noexcept;

namespace {

using elias_fano_lists::BasicEliasFanoLists;
using elias_fano_lists::ListView;

constexpr Signature kNew{"EliasFanoLists.__new__()", {{"values"}, {"offsets"}, {"dtype", false}}};
constexpr Signature kFromLists{"EliasFanoLists.from_lists()", {{"lists"}, {"dtype", false}}};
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

template <class V>
bool check_sorted(const std::vector<V>& values, const std::vector<std::uint64_t>& offsets) {
  const auto bad = BasicEliasFanoLists<V>::first_unsorted(values, offsets);
  if (!bad) return true;
  const auto [t, i] = *bad;
  PyErr_Format(PyExc_ValueError, "list %llu must be sorted: found %llu before %llu at index %llu",
               static_cast<unsigned long long>(t), static_cast<unsigned long long>(values[offsets[t] + i - 1]),
               static_cast<unsigned long long>(values[offsets[t] + i]), static_cast<unsigned long long>(i));
  return false;
}

// The values of one list or of all, read for the width asked for.
template <class V>
std::optional<std::vector<V>> values_of_width(PyObject* obj) {
  if constexpr (sizeof(V) == 8)
    return extract_uint64_values(obj, kNoItemLimit);
  else
    return extract_uint32_values(obj, /*accept_int64_arrays=*/true);
}

template <class V>
std::optional<ListsValue> build(PyObject* values_object, PyObject* offsets_object) {
  auto values = values_of_width<V>(values_object);
  if (!values) return std::nullopt;
  auto offsets = read_positions(offsets_object);
  if (!offsets || !check_offsets(*offsets, values->size()) || !check_sorted(*values, *offsets)) return std::nullopt;
  return ListsValue(BasicEliasFanoLists<V>(*values, *offsets));
}

std::optional<ListsValue> create(PyObject* values_object, PyObject* offsets_object, ValueDtype dtype) {
  return dtype.wide ? build<std::uint64_t>(values_object, offsets_object)
                    : build<std::uint32_t>(values_object, offsets_object);
}

// from_lists(lists): any iterable of arrays or sequences, each read like the
// values of EliasFano.
template <class V>
PyObject* from_lists_of_width(PyObject* lists) {
  Ref iterator(PyObject_GetIter(lists));
  if (!iterator) return nullptr;
  std::vector<V> values;
  std::vector<std::uint64_t> offsets{0};
  while (Ref item{PyIter_Next(iterator.get())}) {
    auto list = values_of_width<V>(item.get());
    if (!list) return nullptr;
    values.insert(values.end(), list->begin(), list->end());
    offsets.push_back(values.size());
  }
  if (PyErr_Occurred() || !check_sorted(values, offsets)) return nullptr;
  PyTypeObject* type = type_object<ListsValue>();
  return type ? make_instance(type, ListsValue(BasicEliasFanoLists<V>(values, offsets))) : nullptr;
}

PyObject* from_lists(PyObject* lists, ValueDtype dtype) {
  return dtype.wide ? from_lists_of_width<std::uint64_t>(lists) : from_lists_of_width<std::uint32_t>(lists);
}

// A list index of a method: t >= m is the IndexError of the core.
bool known_list(const ListsValue& lists, std::uint64_t t) {
  if (t < lists.len()) return true;
  raise_core(PyExc_IndexError, error::Error::index_out_of_bounds(t));
  return false;
}

bool known_lists(const ListsValue& lists, std::span<const std::uint64_t> ids) {
  for (std::uint64_t t : ids)
    if (!known_list(lists, t)) return false;
  return true;
}

PyObject* get(const ListsValue& value, std::uint64_t t, std::uint64_t i) {
  return value.visit([&](const auto& lists) { return py_result(lists.get(t, i), PyExc_IndexError); });
}

PyObject* item(const ListsValue& value, std::uint64_t t) {
  return value.visit([&](const auto& lists) {
    using V = typename std::remove_cvref_t<decltype(lists)>::value_type;
    const ListView list = lists.view(t);
    std::vector<V> out(list.n);
    lists.decode(list, out.data());
    return answers_array(std::move(out));
  });
}

PyObject* length(const ListsValue& value, std::uint64_t t) {
  if (!known_list(value, t)) return nullptr;
  return value.visit([&](const auto& lists) { return py_int(lists.length(t)); });
}

// lengths(): every list's; lengths(ids): those of the lists named (None
// names them all).
PyObject* lengths(const ListsValue& value, const std::optional<PyObject*>& arg) {
  if (!arg || *arg == Py_None)
    return value.visit([](const auto& lists) { return numpy::result_int64(lists.lengths()); });
  Positions ids;
  if (!convert(*arg, "ids", ids) || !known_lists(value, ids.values)) return nullptr;
  return value.visit(
      [&](const auto& lists) { return batch<std::int64_t>(ids, [&](std::uint64_t t) { return lists.length(t); }); });
}

// The lists of a batch, each query's found once: runs of queries on one
// list (the common case, a scalar id) reuse its view.
template <class Lists>
class ListsOfQueries {
 public:
  explicit ListsOfQueries(const Lists& lists) noexcept : lists_(lists) {}
  const ListView& operator()(std::uint64_t t) noexcept {
    if (t != t_) view_ = lists_.view(t_ = t);
    return view_;
  }

 private:
  const Lists& lists_;
  std::uint64_t t_ = ~std::uint64_t{0};  // no list yet: ids are < m < 2^64 - 1
  ListView view_{};
};

// get_many(ts, indices): get(ts[k], indices[k]) for every k, as an array of
// the dtype; the first failing query raises get's IndexError.
PyObject* get_many(const ListsValue& value, const ListIds& ts, Positions& indices) {
  if (!broadcast(ts, indices) || !known_lists(value, ts.values)) return nullptr;
  return value.visit([&](const auto& lists) -> PyObject* {
    using V = typename std::remove_cvref_t<decltype(lists)>::value_type;
    std::vector<V> out(indices.values.size());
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
    if (failed < out.size())
      return raise_core(PyExc_IndexError, error::Error::index_out_of_bounds(indices.values[failed]));
    return answers_array(std::move(out));
  });
}

// f(lists, probes) with the probes of a list-wise query read for the width
// of the lists and broadcast against the list ids.
template <class F>
PyObject* with_list_probes(const ListsValue& value, const ListIds& t, const ProbeArg& arg, F&& f) {
  return value.visit([&](const auto& lists) {
    return with_probes(lists, arg, [&](const auto& seq, auto& probes) -> PyObject* {
      if (!broadcast(t, probes) || !known_lists(value, t.values)) return nullptr;
      return f(seq, probes);
    });
  });
}

// searchsorted(t, v, side): as numpy.searchsorted over list t, with the
// sorted sequences' argument forms (an int for an integer v, an int64 array
// otherwise; values outside the dtype's range answer 0 or the list's
// length). t may be an array of list ids too, broadcast against v.
PyObject* searchsorted(const ListsValue& value, const ListIds& t, const ProbeArg& probes,
                       const std::optional<Side>& side) {
  const bool right = side && side->right;
  return with_list_probes(value, t, probes, [&](const auto& lists, const auto& v) {
    using V = typename std::remove_cvref_t<decltype(lists)>::value_type;
    std::vector<std::int64_t> out(v.values.size());
    run_batch(out.size(), [&] {
      ListsOfQueries list_of(lists);
      for (std::size_t k = 0; k < out.size(); ++k) {
        const ListView& list = list_of(t[k]);
        V x = 0;
        const int where = probe_at(v, k, x);
        // The first value > x is the first value >= x + 1.
        const bool past = where > 0 || (right && x == static_cast<V>(~V{0}));
        out[k] = static_cast<std::int64_t>(where < 0 ? 0
                                           : past    ? list.n
                                                     : lists.lower_bound(list, static_cast<V>(x + right)));
      }
    });
    if (t.scalar && v.scalar) return py_int(static_cast<std::uint64_t>(out[0]));
    return answers_array(std::move(out));
  });
}

// contains_many(ts, values): contains(ts[k], values[k]) for every k, as a
// bool array (a bool for two scalars); values outside the dtype's range are False.
PyObject* contains_many(const ListsValue& value, const ListIds& ts, const ProbeArg& probes) {
  return with_list_probes(value, ts, probes, [&](const auto& lists, const auto& values) {
    using V = typename std::remove_cvref_t<decltype(lists)>::value_type;
    std::vector<std::uint8_t> out(values.values.size());
    run_batch(out.size(), [&] {
      ListsOfQueries list_of(lists);
      for (std::size_t k = 0; k < out.size(); ++k) {
        V x = 0;
        out[k] = probe_at(values, k, x) == 0 && lists.contains(list_of(ts[k]), x);
      }
    });
    if (ts.scalar && values.scalar) return py_bool(out[0] != 0);
    return answers_array(std::move(out));
  });
}

// contains(t, v): v converted for the width (as `v`, with its range errors).
PyObject* contains(const ListsValue& value, std::uint64_t t, const ProbeArg& v) {
  if (!known_list(value, t)) return nullptr;
  return value.visit([&](const auto& lists) -> PyObject* {
    typename std::remove_cvref_t<decltype(lists)>::value_type x;
    if (!convert(v.obj, "v", x)) return nullptr;
    return py_bool(lists.contains(lists.view(t), x));
  });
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

// intersect(ids) or union(ids): the lists' values as an array of their dtype.
template <bool kIntersect>
PyObject* combine(const ListsValue& value, const SetIds& ids) {
  if (!known_lists(value, ids.values)) return nullptr;
  return value.visit([&](const auto& lists) {
    decltype(lists.unite(ids.values)) out;
    run_batch(ids.values.size() * 1024,
              [&] { out = kIntersect ? lists.intersect(ids.values) : lists.unite(ids.values); });
    return answers_array(std::move(out));
  });
}

template <bool kIntersect>
PyObject* count(const ListsValue& value, const SetIds& ids) {
  if (!known_lists(value, ids.values)) return nullptr;
  std::uint64_t n = 0;
  value.visit([&](const auto& lists) {
    run_batch(ids.values.size() * 1024,
              [&] { n = kIntersect ? lists.intersect_count(ids.values) : lists.unite_count(ids.values); });
  });
  return py_int(n);
}

// intersect_count_many(us, vs): intersect_count([us[k], vs[k]]) for every k,
// as an int64 array (an int for two ids); us and vs broadcast like NumPy.
// One call for many pairs (common neighbours of many node pairs) spares
// each pair the interpreter's call, which costs about as much as its count.
PyObject* intersect_count_many(const ListsValue& value, const ListIds& us, ListIds& vs) {
  if (!broadcast(us, vs) || !known_lists(value, us.values) || !known_lists(value, vs.values)) return nullptr;
  std::vector<std::int64_t> out(vs.values.size());
  value.visit([&](const auto& lists) {
    run_batch(out.size(), [&] {
      for (std::size_t k = 0; k < out.size(); ++k) {
        const std::uint64_t pair[2] = {us[k], vs.values[k]};
        out[k] = static_cast<std::int64_t>(lists.intersect_count(pair));
      }
    });
  });
  if (us.scalar && vs.scalar) return py_int(static_cast<std::uint64_t>(out[0]));
  return answers_array(std::move(out));
}

constexpr const char* kDoc =
    "EliasFanoLists(values, offsets, dtype=None)\n--\n\n"
    "Many sorted lists of non-negative integers (posting lists, adjacency\n"
    "lists) in one Elias-Fano coded structure, given in CSR form: list t is\n"
    "values[offsets[t]:offsets[t + 1]]. dtype is uint32 (None) or uint64.\n\n"
    "    lists = EliasFanoLists([3, 9, 4, 5, 7], [0, 2, 2, 5])\n"
    "    lists[2]            # array([4, 5, 7], dtype=uint32)\n"
    "    lists.get(0, 1)     # 9\n"
    "    lists.intersect([0, 2])";

}  // namespace

template <>
PyTypeObject* type_object<ListsValue>() noexcept {
  return class_once<ListsValue>([] {
    static PyMethodDef methods[] = {
        method<kGet, get>("get", "get($self, t, i)\n--\n\nReturn value i of list t. O(1) time."),
        method<kGetMany, get_many>(
            "get_many",
            "get_many($self, ts, indices)\n--\n\n"
            "get(ts[k], indices[k]) for every k, as a numpy array of the dtype; ts is one\n"
            "list id for all or one per index (broadcast like NumPy)."),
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
            "integers); ts and values broadcast like NumPy. Values outside the range of\n"
            "the dtype are False."),
        method<kIntersect, combine<true>>("intersect",
                                      "intersect($self, ids)\n--\n\n"
                                      "The values present in every list of ids, sorted and distinct, as a numpy\n"
                                      "array of the dtype (empty for no ids)."),
        method<kUnion, combine<false>>("union",
                              "union($self, ids)\n--\n\n"
                              "The values present in any list of ids, sorted and distinct, as a numpy\n"
                              "array of the dtype."),
        method<kIntersectCount, count<true>>(
            "intersect_count",
            "intersect_count($self, ids)\n--\n\nlen(intersect(ids)), without building the array."),
        method<kUnionCount, count<false>>(
            "union_count", "union_count($self, ids)\n--\n\nlen(union(ids)), without building the array."),
        method<kIntersectCountMany, intersect_count_many>(
            "intersect_count_many",
            "intersect_count_many($self, us, vs)\n--\n\n"
            "intersect_count([us[k], vs[k]]) for every k (the common neighbours of many\n"
            "node pairs), as a numpy int64 array (an int for two ids); us and vs are list\n"
            "ids, one for all or one per pair, broadcast like NumPy."),
        method<to_bytes_method<ListsValue>>("to_bytes", kToBytesDoc),
        class_method<kFromBytes, from_bytes_method<ListsValue>>("from_bytes", kFromBytesDoc),
        class_method<kFromLists, from_lists>("from_lists",
                                             "from_lists($cls, lists, dtype=None)\n--\n\n"
                                             "Build from an iterable of sorted arrays or sequences, one per list."),
        method<len_method<ListsValue>>("len", "len($self)\n--\n\nThe number of lists, as len(lists)."),
        method<sizeof_method<ListsValue>>("__sizeof__", kSizeofDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef properties[] = {
        property<dtype_getter<ListsValue>>("dtype", kDtypeDoc),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return create_class<ListsValue>("builtins.EliasFanoLists", kDoc, methods,
                                    {{Py_tp_new, slot_fn(constructor<kNew, create>())},
                                     {Py_tp_getset, properties},
                                     {Py_mp_length, slot_fn(&length_slot<ListsValue>)},
                                     {Py_mp_subscript, slot_fn(&subscript_slot<ListsValue, item, true>)},
                                     {Py_tp_repr, slot_fn(&unary_slot<ListsValue, repr_len<ListsValue>>)}});
  });
}

}  // namespace quarn::py
