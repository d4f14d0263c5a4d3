/*
 * Turns C++ failures into pending Python exceptions, and moves a pending exception out of the
 * interpreter's error state and back. The raising functions return nullptr, so a caller can return
 * their result directly as its own failure. Taking an exception clears it and passes ownership to
 * a Ref, which restoring consumes; rewording an argument error relies on that pair. The only state
 * kept between calls is the cached InternalError class.
 */
#include "python/errors.hpp"

#include <atomic>

namespace quarn::py {

PyObject* internal_error_type() noexcept {
  static std::atomic<PyObject*> cached{nullptr};
  if (PyObject* type = cached.load(std::memory_order_acquire)) return type;
  PyObject* type = PyErr_NewExceptionWithDoc(
      "quarn.InternalError",
      "A broken invariant inside quarn. Derives from BaseException, so `except Exception` does not catch it.",
      PyExc_BaseException, nullptr);
  if (!type) return nullptr;
  PyObject* expected = nullptr;
  // A failed exchange writes the winner's class into expected, which is why expected can be
  // returned.
  if (!cached.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
    Py_DECREF(type);  // another thread won the race; everyone shares its class
    return expected;
  }
  return type;  // kept for the life of the process
}

std::nullptr_t raise_internal(const std::string& what) noexcept {
  if (PyObject* type = internal_error_type()) raise_text(type, what);
  return nullptr;
}

std::nullptr_t raise_text(PyObject* exception_class, const std::string& text) noexcept {
  // Every byte of the text, NULs included (a name may hold one); a byte that
  // is not UTF-8 is shown as \xNN rather than failing the error itself.
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  if (message) PyErr_SetObject(exception_class, message.get());
  return nullptr;
}

std::nullptr_t raise_core(PyObject* exception_class, const error::Error& e) noexcept {
  try {
    return raise_text(exception_class, e.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  return nullptr;
}

Ref take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return Ref();
  // Before normalization value may be null or bare constructor arguments; afterwards it is an
  // instance, so it alone can stand for the exception.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref(value);
#endif
}

void restore_exception(Ref exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  if (!value) return;
  // PyErr_Restore steals all three references, hence the new one taken for the type.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

void wrap_argument_error(const char* name) noexcept {
  Ref caught = take_exception();
  // The match is exact: subclasses of TypeError go back unchanged, like every other exception.
  if (!caught || Py_TYPE(caught.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    restore_exception(std::move(caught));
    return;
  }
  Ref text(PyObject_Str(caught.get()));
  // If a step of the rewording fails, that step's own exception stays pending and the caught one
  // is dropped.
  if (!text) return;
  Ref message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  Ref replacement(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return;
  PyException_SetCause(replacement.get(), PyException_GetCause(caught.get()));  // steals the new reference
  restore_exception(std::move(replacement));
}

}  // namespace quarn::py
