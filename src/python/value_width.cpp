/*
 * Turns a dtype argument into a width flag: absent or None means narrow, a width of 8 means wide,
 * and 0 raises a TypeError naming the dtype.
 */
#include "python/value_width.hpp"

#include "python/numpy_bridge.hpp"

namespace quarn::py {

bool convert(PyObject* obj, const char*, ValueDtype& out) {
  out.wide = false;
  if (obj == nullptr || obj == Py_None) return true;
  Ref text;
  const int width = numpy::unsigned_width(obj, text);
  if (width < 0) return false;
  if (width == 0) {
    PyErr_Format(PyExc_TypeError, "dtype must be uint32 or uint64, not %U", text.get());
    return false;
  }
  out.wide = width == 8;
  return true;
}

}  // namespace quarn::py
