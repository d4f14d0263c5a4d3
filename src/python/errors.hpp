// Turning failures into Python exceptions: core errors, internal faults and
// C++ exceptions, each mapped in exactly one place.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <string>

#include "core/base/error.hpp"
#include "python/py.hpp"

namespace quarn::py {

// The class of internal faults ("quarn.InternalError"). It derives directly
// from BaseException so that `except Exception:` cannot swallow a broken
// invariant. Created on first use and kept for the process.
PyObject* internal_error_type() noexcept;

// Each raise_* sets the Python error and returns nullptr, so a caller can
// write `return raise_internal("...");`.
std::nullptr_t raise_internal(const std::string& what) noexcept;
// The text is taken whole, by its length, never as a C string.
std::nullptr_t raise_text(PyObject* exception_class, const std::string& text) noexcept;
// A core Error becomes a new exception of the given class whose single
// argument is the error's message.
std::nullptr_t raise_core(PyObject* exception_class, const error::Error& e) noexcept;

// The "argument '{name}': {message}" rule: an exception of exactly TypeError
// pending from the conversion of a declared parameter is replaced by a new
// TypeError naming the parameter, keeping the original's __cause__. Any
// other pending exception is left as it is.
void wrap_argument_error(const char* name) noexcept;

// The pending exception, normalised, taken out of the error indicator (or an
// empty Ref), and its inverse.
Ref take_exception() noexcept;
void restore_exception(Ref exception) noexcept;

// No C++ exception may cross into the interpreter: runs f and maps
// std::bad_alloc to MemoryError and anything else to the internal error.
// `failed` is the slot's error value (nullptr, -1).
template <class R, class F>
R barrier(R failed, F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal(std::string("unexpected C++ exception: ") + e.what());
  } catch (...) {
    raise_internal("unexpected C++ exception");
  }
  return failed;
}

// Runs f with the interpreter lock released, for core work that may take
// long and touches no Python object. A C++ exception from f is rethrown once
// the lock is held again, for barrier.
template <class F>
void without_lock(F&& f) {
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS try {
    f();
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarn::py
