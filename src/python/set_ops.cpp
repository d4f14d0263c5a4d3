// quarn.intersect and quarn.union over any mix of EliasFano and
// PartitionedEliasFano arguments of either width: uint32 answers when every
// argument holds 32-bit values, uint64 ones as soon as one holds 64-bit values.
#include "python/set_ops.hpp"

#include <optional>
#include <vector>

#include "core/set_ops.hpp"
#include "core/wide_set_ops.hpp"
#include "python/batch.hpp"
#include "python/classes.hpp"
#include "python/numpy_bridge.hpp"
#include "python/value_width.hpp"

namespace quarn::py {
namespace {

using Operation = error::Result<std::vector<std::uint32_t>> (*)(std::span<const set_ops::Sequence>);
using WideOperation = error::Result<std::vector<std::uint64_t>> (*)(std::span<const set_ops::AnySequence>);

// The core sequence inside argument k, or false with TypeError set. The
// structures are immutable, so the shared borrow only has to be granted.
bool sequence_of(const char* name, PyObject* arg, Py_ssize_t k, std::vector<set_ops::AnySequence>& out) {
  const auto take = [&](auto& inst) {
    if (!SharedBorrow(inst.borrow)) return false;
    inst.value.visit([&](const auto& s) { out.emplace_back(&s); });
    return true;
  };
  if (Py_TYPE(arg) == type_object<EliasFanoValue>()) return take(instance<EliasFanoValue>(arg));
  if (Py_TYPE(arg) == type_object<PartitionedValue>()) return take(instance<PartitionedValue>(arg));
  Ref qualname(PyType_GetQualName(Py_TYPE(arg)));
  if (qualname)
    PyErr_Format(PyExc_TypeError, "%s() argument %zd must be EliasFano or PartitionedEliasFano, not %U", name, k + 1,
                 qualname.get());
  return false;
}

// Runs op over the arguments. The interpreter lock is released for large
// inputs: the caller's argument array keeps every instance alive until the
// call returns, and the structures never change.
template <class Op, class Sequences>
PyObject* run(Op op, const Sequences& sequences, std::uint64_t total) {
  std::optional<decltype(op(sequences))> result;
  run_batch(total, [&] { result.emplace(op(sequences)); });
  if (!*result) return raise_core(PyExc_IndexError, result->error());
  return answers_array(std::move(*result).value());
}

PyObject* apply(const char* name, Operation op, WideOperation wide_op, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes at least 1 argument (0 given)", name);
    return nullptr;
  }
  std::vector<set_ops::AnySequence> sequences;
  sequences.reserve(static_cast<std::size_t>(nargs));
  std::uint64_t total = 0;
  for (Py_ssize_t k = 0; k < nargs; ++k) {
    if (!sequence_of(name, args[k], k, sequences)) return nullptr;
    total += std::visit([](const auto* s) { return s->len(); }, sequences.back());
  }
  // Only 32-bit sequences: their own operations, with uint32 answers.
  std::vector<set_ops::Sequence> narrow;
  for (const set_ops::AnySequence& s : sequences) {
    if (const auto* ef = std::get_if<const elias_fano::EliasFano*>(&s))
      narrow.emplace_back(*ef);
    else if (const auto* pef = std::get_if<const partitioned_elias_fano::PartitionedEliasFano*>(&s))
      narrow.emplace_back(*pef);
    else
      return run(wide_op, sequences, total);
  }
  return run(op, narrow, total);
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

PyMethodDef functions[] = {
    {"intersect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&intersect)), METH_FASTCALL,
     "intersect(*seqs)\n--\n\nThe distinct values present in every sequence (EliasFano or\n"
     "PartitionedEliasFano), as a sorted numpy uint32 array (uint64 when any\n"
     "sequence holds uint64 values). Starts from the\n"
     "shortest sequence; a much longer one is searched, never decoded."},
    {"union", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unite)), METH_FASTCALL,
     "union(*seqs)\n--\n\nThe distinct values present in any sequence (EliasFano or\n"
     "PartitionedEliasFano), as a sorted numpy uint32 array (uint64 when any\n"
     "sequence holds uint64 values)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* set_operation_functions() noexcept { return functions; }

}  // namespace quarn::py
