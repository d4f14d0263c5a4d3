/*
 * Binds the arguments of a Python call to a Signature's parameters and converts single arguments
 * to C++ values. Both bind overloads fill an array of borrowed references in parameter order; they
 * differ only in where keywords come from and share the rest through bind_common. The converters
 * then take one slot at a time. Failures are reported by returning false with a Python exception
 * set, so callers must stop at the first false.
 */
#include "python/args.hpp"
#include "python/errors.hpp"

#include <cstring>
#include <string>

namespace quarn::py {
namespace {

const char* were(Py_ssize_t n) { return n == 1 ? "was" : "were"; }

// With one required and two optional parameters, four arguments give "takes from 1 to 3 positional
// arguments but 4 were given". The constant false lets bind_common return the call directly.
bool too_many_positional(const Signature& sig, Py_ssize_t nargs) {
  std::size_t required = 0;
  for (const Param& p : sig.params()) required += p.required;
  const auto total = sig.params().size();
  if (required == total) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", sig.display, total, nargs,
                 were(nargs));
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given", sig.display,
                 required, total, nargs, were(nargs));
  }
  return false;
}

// Places one keyword argument; false with TypeError set when it has no
// parameter or names one already filled.
bool place_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
  for (std::size_t j = 0; j < sig.params().size(); ++j) {
    if (PyUnicode_CompareWithASCIIString(name, sig.params()[j].name) != 0) continue;
    // A non-null slot was filled by position or by an earlier keyword, so this test relies on
    // bind_common clearing the unfilled slots first.
    if (out[j]) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display, sig.params()[j].name);
      return false;
    }
    out[j] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display, name);
  return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
bool report_missing(const Signature& sig, PyObject* const* out) {
  std::string names;
  std::size_t missing = 0, listed = 0;
  // Counted before any name is listed, because the separators and the plural depend on the total.
  for (std::size_t j = 0; j < sig.params().size(); ++j) missing += sig.params()[j].required && !out[j];
  if (missing == 0) return true;
  for (std::size_t j = 0; j < sig.params().size(); ++j) {
    if (!sig.params()[j].required || out[j]) continue;
    ++listed;
    // With three missing, the second name is preceded by ", " and the third by ", and "; with two,
    // the second gets " and ".
    if (listed > 1) names += missing == 2 ? " and " : (listed == missing ? ", and " : ", ");
    names += '\'';
    names += sig.params()[j].name;
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display, missing,
               missing == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

// The order matters: positional values go in first, then each_keyword fills gaps, and only then
// can a required slot that is still null be called missing.
template <class EachKeyword>
bool bind_common(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject** out,
                 EachKeyword&& each_keyword) {
  if (nargs > static_cast<Py_ssize_t>(sig.params().size())) return too_many_positional(sig, nargs);
  for (std::size_t j = 0; j < sig.params().size(); ++j) out[j] = j < static_cast<std::size_t>(nargs) ? args[j] : nullptr;
  return each_keyword() && report_missing(sig, out);
}

}  // namespace

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept {
  // Vectorcall may set a flag in the top bit of the count, which must be masked off before the
  // count is compared or used as an index.
  nargs = PyVectorcall_NARGS(nargs);
  // The common call: every parameter passed by position, no keywords.
  if (!kwnames && nargs == static_cast<Py_ssize_t>(sig.params().size())) {
    for (Py_ssize_t j = 0; j < nargs; ++j) out[j] = args[j];
    return true;
  }
  // Keyword values follow the positional ones in args: for f(1, b=2), nargs is 1, kwnames is
  // ('b',) and args[1] holds 2.
  return bind_common(sig, args, nargs, out, [&] {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k)
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    return true;
  });
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
  return bind_common(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out, [&] {
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (kwargs && PyDict_Next(kwargs, &pos, &name, &value))
      if (!place_keyword(sig, name, value, out)) return false;
    return true;
  });
}

bool raise_not_instance(PyObject* obj, const char* expected, bool name_none) noexcept {
  if (obj == Py_None && name_none) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return false;
  }
  Ref qualname(PyType_GetQualName(Py_TYPE(obj)));
  if (qualname) PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(), expected);
  return false;
}

bool extract_uint32(PyObject* obj, std::uint32_t& out) noexcept {
  const long value = PyLong_AsLong(obj);
  // -1 is also a valid result, so only a pending exception means failure; a real -1 goes on to the
  // range test and raises OverflowError.
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < 0 || value > 0xFFFFFFFFL) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool detail::argument_failed(const char* name) noexcept {
  wrap_argument_error(name);
  return false;
}

bool detail::convert_index(PyObject* obj, const char* name, std::uint64_t& out) noexcept {
  if (PyLong_Check(obj)) {
    out = PyLong_AsUnsignedLongLong(obj);
  } else {
    Ref index(PyNumber_Index(obj));
    if (!index) {
      wrap_argument_error(name);
      return false;
    }
    out = PyLong_AsUnsignedLongLong(index.get());
  }
  // 2**64 - 1 equals the error marker and is accepted when no exception is pending; negative or
  // larger integers leave OverflowError set.
  if (out == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
    wrap_argument_error(name);
    return false;
  }
  return true;
}

bool convert(PyObject* obj, const char* name, std::int64_t& out) noexcept {
  // PyLong_AsLong returns a long, so a narrower long would reject valid 64-bit values.
  static_assert(sizeof(long) == sizeof(std::int64_t), "LP64 platforms only");
  out = PyLong_AsLong(obj);
  if (out == -1 && PyErr_Occurred()) {
    wrap_argument_error(name);
    return false;
  }
  return true;
}

bool convert(PyObject* obj, const char* name, std::uint32_t& out) noexcept {
  if (extract_uint32(obj, out)) return true;
  wrap_argument_error(name);
  return false;
}

bool ByteBuffer::of_bytes() const noexcept {
  // In the buffer protocol a null format means unsigned bytes.
  const char* f = view_.format;
  return view_.itemsize == 1 && (!f || !std::strcmp(f, "B") || !std::strcmp(f, "b") || !std::strcmp(f, "c"));
}

// Expects out to hold no export yet, since the request overwrites view_ and an earlier export
// would never be released.
bool convert(PyObject* obj, const char* name, ByteBuffer& out) noexcept {
  if (!PyObject_CheckBuffer(obj)) {
    raise_not_instance(obj, "bytes");
    wrap_argument_error(name);
    return false;
  }
  // Asks for the full description (strides, suboffsets) so that every
  // exporter answers, then refuses what is not one C-contiguous block itself;
  // an exporter's own refusal (a released memoryview) passes unchanged.
  if (PyObject_GetBuffer(obj, &out.view_, PyBUF_FULL_RO) != 0) return false;
  if (!PyBuffer_IsContiguous(&out.view_, 'C')) {
    PyErr_Format(PyExc_BufferError, "argument '%s': buffer is not C-contiguous", name);
    return false;  // the destructor releases the export
  }
  return true;
}

}  // namespace quarn::py
