// quarn.intersect and quarn.union over any mix of EliasFano and
// PartitionedEliasFano arguments.
#include "python/set_ops.hpp"

#include <optional>
#include <vector>

#include "core/set_ops.hpp"
#include "python/batch.hpp"
#include "python/classes.hpp"
#include "python/numpy_bridge.hpp"

namespace quarn::py {
namespace {

using elias_fano::EliasFano;
using partitioned_elias_fano::PartitionedEliasFano;
using Operation = error::Result<std::vector<std::uint32_t>> (*)(std::span<const set_ops::Sequence>);

// The core sequence inside argument k, or nullptr with TypeError set. The
// structures are immutable, so the shared borrow only has to be granted.
bool sequence_of(const char* name, PyObject* arg, Py_ssize_t k, std::vector<set_ops::Sequence>& out) {
  const auto take = [&](auto& inst) {
    if (!SharedBorrow(inst.borrow)) return false;
    out.emplace_back(&inst.value);
    return true;
  };
  if (Py_TYPE(arg) == type_object<EliasFano>()) return take(instance<EliasFano>(arg));
  if (Py_TYPE(arg) == type_object<PartitionedEliasFano>()) return take(instance<PartitionedEliasFano>(arg));
  Ref qualname(PyType_GetQualName(Py_TYPE(arg)));
  if (qualname)
    PyErr_Format(PyExc_TypeError, "%s() argument %zd must be EliasFano or PartitionedEliasFano, not %U", name, k + 1,
                 qualname.get());
  return false;
}

// Runs op over the arguments. The interpreter lock is released for large
// inputs: the caller's argument array keeps every instance alive until the
// call returns, and the structures never change.
PyObject* apply(const char* name, Operation op, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes at least 1 argument (0 given)", name);
    return nullptr;
  }
  std::vector<set_ops::Sequence> sequences;
  sequences.reserve(static_cast<std::size_t>(nargs));
  std::uint64_t total = 0;
  for (Py_ssize_t k = 0; k < nargs; ++k) {
    if (!sequence_of(name, args[k], k, sequences)) return nullptr;
    total += std::visit([](const auto* s) { return s->len(); }, sequences.back());
  }
  std::optional<error::Result<std::vector<std::uint32_t>>> result;
  run_batch(total, [&] { result.emplace(op(sequences)); });
  if (!*result) return raise_core(PyExc_IndexError, result->error());
  return numpy::result_uint32(std::move(*result).value());
}

PyObject* intersect(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return barrier<PyObject*>(nullptr, [&] { return apply("intersect", &set_ops::intersect, args, nargs); });
}

PyObject* unite(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return barrier<PyObject*>(nullptr, [&] { return apply("union", &set_ops::unite, args, nargs); });
}

PyMethodDef functions[] = {
    {"intersect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&intersect)), METH_FASTCALL,
     "intersect(*seqs)\n--\n\nThe distinct values present in every sequence (EliasFano or\n"
     "PartitionedEliasFano), as a sorted numpy uint32 array. Starts from the\n"
     "shortest sequence; a much longer one is searched, never decoded."},
    {"union", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unite)), METH_FASTCALL,
     "union(*seqs)\n--\n\nThe distinct values present in any sequence (EliasFano or\n"
     "PartitionedEliasFano), as a sorted numpy uint32 array."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* set_operation_functions() noexcept { return functions; }

}  // namespace quarn::py
