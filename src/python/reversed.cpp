// The iterator that __reversed__ returns for every class with __getitem__.
#include "python/classes.hpp"

namespace quarn::py {
namespace {

// __next__ advances the position, so it takes the iterator's exclusive borrow.
PyObject* next(PyObject* self) noexcept {
  ExclusiveBorrow guard(instance<ReversedIter>(self).borrow);
  if (!guard) return nullptr;
  ReversedIter& it = instance<ReversedIter>(self).value;
  if (it.remaining == 0) return nullptr;  // no exception set: StopIteration
  --it.remaining;
  return PySequence_GetItem(it.sequence.get(), it.remaining);
}

}  // namespace

template <>
PyTypeObject* type_object<ReversedIter>() noexcept {
  return class_once<ReversedIter>([] {
    return create_class<ReversedIter>("builtins.ReversedIter", "", nullptr,
                                      {{Py_tp_iter, slot_fn(&PyObject_SelfIter)}, {Py_tp_iternext, slot_fn(&next)}},
                                      Py_TPFLAGS_DISALLOW_INSTANTIATION);
  });
}

}  // namespace quarn::py
