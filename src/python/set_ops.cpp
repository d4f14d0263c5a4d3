// quarn.intersect, quarn.union and their counts over any mix of EliasFano and
// PartitionedEliasFano of either width and (EliasFanoLists, list id)
// arguments: uint32 answers when every argument holds 32-bit values, uint64
// ones as soon as one holds 64-bit values.
#include "python/set_ops.hpp"

#include <optional>
#include <type_traits>
#include <vector>

#include "core/sequences/set_ops.hpp"
#include "core/sequences/wide_set_ops.hpp"
#include "python/batch.hpp"
#include "python/classes.hpp"
#include "python/numpy_bridge.hpp"
#include "python/value_width.hpp"

namespace quarn::py {
namespace {

// The arguments as core sequences: every one as a 32-bit sequence while all
// are, and every sequence of either width in any_ for the 64-bit
// operations. A list named by (lists, t) is viewed in place; views_ holds
// those views, reserved for every argument up front so that the sequences'
// pointers into it stay put.
class Arguments {
 public:
  explicit Arguments(std::size_t n) {
    narrow_.reserve(n);
    any_.reserve(n);
    views_.reserve(n);
    wide_views_.reserve(n);
  }
  // Adds argument k, or sets TypeError (IndexError for a list id past the
  // lists). The structures are immutable, so the shared borrow only has to
  // be granted.
  bool add(const char* name, PyObject* arg, Py_ssize_t k);
  // Whether some argument holds 64-bit values; then any() holds them all.
  bool wide() const noexcept { return wide_; }
  std::span<const set_ops::Sequence> narrow() const noexcept { return narrow_; }
  std::span<const set_ops::AnySequence> any() const noexcept { return any_; }
  std::uint64_t total() const noexcept { return total_; }

 private:
  template <class Inst>
  bool take(Inst& inst) {
    if (!SharedBorrow(inst.borrow)) return false;
    inst.value.visit([&](const auto& s) {
      any_.emplace_back(&s);
      total_ += s.len();
      if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(s)>::value_type, std::uint32_t>)
        narrow_.emplace_back(&s);
      else
        wide_ = true;
    });
    return true;
  }
  bool take_list(PyObject* pair);

  std::vector<set_ops::Sequence> narrow_;
  std::vector<set_ops::AnySequence> any_;
  std::vector<elias_fano_lists::List> views_;
  std::vector<elias_fano_lists::List64> wide_views_;
  std::uint64_t total_ = 0;
  bool wide_ = false;
};

// A pair (lists, t): list t of an EliasFanoLists.
bool Arguments::take_list(PyObject* pair) {
  auto& inst = instance<ListsValue>(PyTuple_GET_ITEM(pair, 0));
  // The borrow first: it reads a mapped structure's value at its first use
  // and refuses an instance that has none, before the value is looked at.
  if (!SharedBorrow(inst.borrow)) return false;
  std::uint64_t t = 0;
  if (!convert(PyTuple_GET_ITEM(pair, 1), "t", t)) return false;
  if (t >= inst.value.len()) {
    raise_core(PyExc_IndexError, error::Error::index_out_of_bounds(t));
    return false;
  }
  if (!SharedBorrow(inst.borrow)) return false;
  inst.value.visit([&](const auto& lists) {
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(lists)>::value_type, std::uint32_t>) {
      views_.push_back({&lists, lists.view(t)});
      narrow_.emplace_back(&views_.back());
      any_.emplace_back(&views_.back());
      total_ += views_.back().view.n;
    } else {
      wide_views_.push_back({&lists, lists.view(t)});
      any_.emplace_back(&wide_views_.back());
      total_ += wide_views_.back().view.n;
      wide_ = true;
    }
  });
  return true;
}

bool Arguments::add(const char* name, PyObject* arg, Py_ssize_t k) {
  bool taken;
  if (Py_TYPE(arg) == type_object<EliasFanoValue>())
    taken = take(instance<EliasFanoValue>(arg));
  else if (Py_TYPE(arg) == type_object<PartitionedValue>())
    taken = take(instance<PartitionedValue>(arg));
  else if (PyTuple_Check(arg) && PyTuple_GET_SIZE(arg) == 2 &&
           Py_TYPE(PyTuple_GET_ITEM(arg, 0)) == type_object<ListsValue>())
    taken = take_list(arg);
  else {
    Ref qualname(PyType_GetQualName(Py_TYPE(arg)));
    if (qualname)
      PyErr_Format(PyExc_TypeError,
                   "%s() argument %zd must be EliasFano, PartitionedEliasFano or (EliasFanoLists, list id), not %U",
                   name, k + 1, qualname.get());
    return false;
  }
  return taken;
}

// Runs op (or wide_op, where some argument holds 64-bit values) over the
// arguments. The interpreter lock is released for large inputs: the
// caller's argument array keeps every instance alive until the call
// returns, and the structures never change. A count answers an int, the
// others an array.
template <class Answer, class WideOperation>
PyObject* apply(const char* name, error::Result<Answer> (*op)(std::span<const set_ops::Sequence>),
                WideOperation wide_op, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes at least 1 argument (0 given)", name);
    return nullptr;
  }
  Arguments arguments(static_cast<std::size_t>(nargs));
  for (Py_ssize_t k = 0; k < nargs; ++k)
    if (!arguments.add(name, args[k], k)) return nullptr;
  const auto run = [&](auto operation, auto sequences) -> PyObject* {
    std::optional<decltype(operation(sequences))> result;
    run_batch(arguments.total(), [&] { result.emplace(operation(sequences)); });
    if (!*result) return raise_core(PyExc_IndexError, result->error());
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(result->value())>, std::uint64_t>)
      return py_int(result->value());
    else
      return answers_array(std::move(*result).value());
  };
  if (!arguments.wide()) return run(op, arguments.narrow());
  return run(wide_op, arguments.any());
}

PyObject* intersect(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return barrier<PyObject*>(nullptr, [&] {
    return apply("intersect", &set_ops::intersect, &set_ops::intersect_wide, args, nargs);
  });
}

PyObject* unite(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return barrier<PyObject*>(nullptr,
                            [&] { return apply("union", &set_ops::unite, &set_ops::unite_wide, args, nargs); });
}

PyObject* intersect_count(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return barrier<PyObject*>(nullptr, [&] {
    return apply("intersect_count", &set_ops::intersect_count, &set_ops::intersect_count_wide, args, nargs);
  });
}

PyObject* unite_count(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return barrier<PyObject*>(nullptr, [&] {
    return apply("union_count", &set_ops::unite_count, &set_ops::unite_count_wide, args, nargs);
  });
}

PyMethodDef functions[] = {
    {"intersect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&intersect)), METH_FASTCALL,
     "intersect(*seqs)\n--\n\nThe distinct values present in every sequence (EliasFano,\n"
     "PartitionedEliasFano, or a pair (lists, t) for list t of an EliasFanoLists),\n"
     "as a sorted numpy uint32 array (uint64 when any sequence holds uint64\n"
     "values). Starts from the shortest sequence; a much longer one is\n"
     "searched, never decoded."},
    {"union", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unite)), METH_FASTCALL,
     "union(*seqs)\n--\n\nThe distinct values present in any sequence (EliasFano,\n"
     "PartitionedEliasFano, or a pair (lists, t)), as a sorted numpy uint32 array\n"
     "(uint64 when any sequence holds uint64 values)."},
    {"intersect_count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&intersect_count)), METH_FASTCALL,
     "intersect_count(*seqs)\n--\n\nlen(intersect(*seqs)), without building the array."},
    {"union_count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unite_count)), METH_FASTCALL,
     "union_count(*seqs)\n--\n\nlen(union(*seqs)), without building the array."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* set_operation_functions() noexcept { return functions; }

}  // namespace quarn::py
