// quarn.intersect, quarn.union and their counts over any mix of EliasFano,
// PartitionedEliasFano and (EliasFanoLists, list id) arguments.
#include "python/set_ops.hpp"

#include <optional>
#include <type_traits>
#include <vector>

#include "core/set_ops.hpp"
#include "python/batch.hpp"
#include "python/classes.hpp"
#include "python/numpy_bridge.hpp"

namespace quarn::py {
namespace {

using elias_fano::EliasFano;
using elias_fano_lists::EliasFanoLists;
using partitioned_elias_fano::PartitionedEliasFano;

// The arguments as core sequences. A list named by (lists, t) is viewed in
// place; views_ holds those views, reserved for every argument up front so
// that the sequences' pointers into it stay put.
class Arguments {
 public:
  explicit Arguments(std::size_t n) {
    sequences_.reserve(n);
    views_.reserve(n);
  }
  // Adds argument k, or sets TypeError (IndexError for a list id past the
  // lists). The structures are immutable, so the shared borrow only has to
  // be granted.
  bool add(const char* name, PyObject* arg, Py_ssize_t k);
  std::span<const set_ops::Sequence> sequences() const noexcept { return sequences_; }
  std::uint64_t total() const noexcept { return total_; }

 private:
  template <class Inst, class Sequence>
  bool take(Inst& inst, Sequence sequence) {
    if (!SharedBorrow(inst.borrow)) return false;
    sequences_.emplace_back(sequence);
    total_ += sequence->len();
    return true;
  }
  bool take_list(PyObject* pair);

  std::vector<set_ops::Sequence> sequences_;
  std::vector<elias_fano_lists::List> views_;
  std::uint64_t total_ = 0;
};

// A pair (lists, t): list t of an EliasFanoLists.
bool Arguments::take_list(PyObject* pair) {
  auto& inst = instance<EliasFanoLists>(PyTuple_GET_ITEM(pair, 0));
  // The borrow first: it reads a mapped structure's value at its first use
  // and refuses an instance that has none, before the value is looked at.
  if (!SharedBorrow(inst.borrow)) return false;
  std::uint64_t t = 0;
  if (!convert(PyTuple_GET_ITEM(pair, 1), "t", t)) return false;
  if (t >= inst.value.len()) {
    raise_core(PyExc_IndexError, error::Error::index_out_of_bounds(t));
    return false;
  }
  views_.push_back({&inst.value, inst.value.view(t)});
  return take(inst, &views_.back());
}

bool Arguments::add(const char* name, PyObject* arg, Py_ssize_t k) {
  if (Py_TYPE(arg) == type_object<EliasFano>()) return take(instance<EliasFano>(arg), &instance<EliasFano>(arg).value);
  if (Py_TYPE(arg) == type_object<PartitionedEliasFano>())
    return take(instance<PartitionedEliasFano>(arg), &instance<PartitionedEliasFano>(arg).value);
  if (PyTuple_Check(arg) && PyTuple_GET_SIZE(arg) == 2 && Py_TYPE(PyTuple_GET_ITEM(arg, 0)) == type_object<EliasFanoLists>())
    return take_list(arg);
  Ref qualname(PyType_GetQualName(Py_TYPE(arg)));
  if (qualname)
    PyErr_Format(PyExc_TypeError,
                 "%s() argument %zd must be EliasFano, PartitionedEliasFano or (EliasFanoLists, list id), not %U",
                 name, k + 1, qualname.get());
  return false;
}

// Runs op over the arguments. The interpreter lock is released for large
// inputs: the caller's argument array keeps every instance alive until the
// call returns, and the structures never change.
template <class Answer>
PyObject* apply(const char* name, error::Result<Answer> (*op)(std::span<const set_ops::Sequence>),
                PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes at least 1 argument (0 given)", name);
    return nullptr;
  }
  Arguments arguments(static_cast<std::size_t>(nargs));
  for (Py_ssize_t k = 0; k < nargs; ++k)
    if (!arguments.add(name, args[k], k)) return nullptr;
  std::optional<error::Result<Answer>> result;
  run_batch(arguments.total(), [&] { result.emplace(op(arguments.sequences())); });
  if (!*result) return raise_core(PyExc_IndexError, result->error());
  if constexpr (std::is_same_v<Answer, std::uint64_t>)
    return py_int(result->value());
  else
    return numpy::result_uint32(std::move(*result).value());
}

PyObject* intersect(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return barrier<PyObject*>(nullptr, [&] { return apply("intersect", &set_ops::intersect, args, nargs); });
}

PyObject* unite(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return barrier<PyObject*>(nullptr, [&] { return apply("union", &set_ops::unite, args, nargs); });
}

PyObject* intersect_count(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return barrier<PyObject*>(nullptr, [&] { return apply("intersect_count", &set_ops::intersect_count, args, nargs); });
}

PyObject* unite_count(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return barrier<PyObject*>(nullptr, [&] { return apply("union_count", &set_ops::unite_count, args, nargs); });
}

PyMethodDef functions[] = {
    {"intersect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&intersect)), METH_FASTCALL,
     "intersect(*seqs)\n--\n\nThe distinct values present in every sequence (EliasFano,\n"
     "PartitionedEliasFano, or a pair (lists, t) for list t of an EliasFanoLists),\n"
     "as a sorted numpy uint32 array. Starts from the shortest sequence; a much\n"
     "longer one is searched, never decoded."},
    {"union", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unite)), METH_FASTCALL,
     "union(*seqs)\n--\n\nThe distinct values present in any sequence (EliasFano,\n"
     "PartitionedEliasFano, or a pair (lists, t)), as a sorted numpy uint32 array."},
    {"intersect_count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&intersect_count)), METH_FASTCALL,
     "intersect_count(*seqs)\n--\n\nlen(intersect(*seqs)), without building the array."},
    {"union_count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unite_count)), METH_FASTCALL,
     "union_count(*seqs)\n--\n\nlen(union(*seqs)), without building the array."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* set_operation_functions() noexcept { return functions; }

}  // namespace quarn::py
