// Binding call arguments to parameters, and converting them. Every argument
// error text of the module is produced here.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <span>

#include "python/py.hpp"

namespace quarn::py {

// Every parameter is positional-or-keyword; optional ones are trailing.
struct Param {
  const char* name;
  bool required = true;
};

inline constexpr std::size_t kMaxParams = 4;

// A method's parameter list and the name its errors show.
class Signature {
 public:
  // display: "PartitionedEliasFano.get()", the class, the method and "()".
  constexpr Signature(const char* shown_as, std::initializer_list<Param> list) : display(shown_as), count_(list.size()) {
    std::size_t j = 0;
    for (const Param& p : list) params_[j++] = p;
  }
  constexpr std::span<const Param> params() const { return {params_.data(), count_}; }

  const char* display;

 private:
  std::array<Param, kMaxParams> params_{};
  std::size_t count_;
};

// Fills out[0 .. params().size()) with borrowed references (nullptr for an
// omitted optional parameter), or sets TypeError and returns false.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept;
// The same for tp_new's (tuple, dict) convention.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept;

// "'{qualname}' object is not an instance of '{expected}'" as TypeError;
// returns false. Where a whole argument is refused (contents, bytes), None is
// named as itself: "'None' is not an instance of '{expected}'".
bool raise_not_instance(PyObject* obj, const char* expected, bool name_none = true) noexcept;

// One Python integer to an unsigned 32-bit value: PyLong_AsLong, then a range
// test with "out of range integral type conversion attempted". Unwrapped.
bool extract_uint32(PyObject* obj, std::uint32_t& out) noexcept;

// A byte-string argument: any object with the buffer protocol whose memory is
// C-contiguous (bytes, bytearray, memoryview, a NumPy array, mmap, array),
// read in place as its raw bytes whatever its item type. The export is held
// until this is destroyed, so the memory stays put for the whole call: an
// exporter cannot free or move it meanwhile (a bytearray refuses to resize,
// an mmap to close). Default-constructible empty, so it can wait in a tuple
// of converted arguments; neither copied nor moved, since the export is tied
// to this one Py_buffer.
class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() {
    if (view_.obj) PyBuffer_Release(&view_);
  }

  std::span<const std::uint8_t> bytes() const noexcept {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }
  // Whether its items are single bytes (format "B", "b" or "c"), as in
  // bytes, bytearray or a uint8 array, rather than wider items read raw.
  bool of_bytes() const noexcept;

 private:
  friend bool convert(PyObject* obj, const char* name, ByteBuffer& out) noexcept;
  Py_buffer view_{};  // view_.obj is null while nothing is held
};

// Converters of declared parameters: on failure the exception is set, a
// TypeError already wrapped as "argument '{name}': ...", and false returned.
namespace detail {
// The unsigned 64-bit conversion of anything but an exact int (through __index__).
bool convert_index(PyObject* obj, const char* name, std::uint64_t& out) noexcept;
// Wraps the TypeError set as "argument '{name}': ..."; returns false.
bool argument_failed(const char* name) noexcept;
}  // namespace detail
// Unsigned 64-bit. An exact int, the usual query argument, converts here
// without a further call into this module.
inline bool convert(PyObject* obj, const char* name, std::uint64_t& out) noexcept {
  if (!PyLong_CheckExact(obj)) return detail::convert_index(obj, name, out);
  out = PyLong_AsUnsignedLongLong(obj);
  return out != static_cast<std::uint64_t>(-1) || !PyErr_Occurred() || detail::argument_failed(name);
}
bool convert(PyObject* obj, const char* name, std::int64_t& out) noexcept;   // signed 64-bit
bool convert(PyObject* obj, const char* name, std::uint32_t& out) noexcept;  // extract_uint32
// A ByteBuffer; an object without the buffer protocol keeps the TypeError
// text of a bytes parameter, "'{qualname}' object is not an instance of
// 'bytes'"; a buffer that is not C-contiguous raises BufferError.
bool convert(PyObject* obj, const char* name, ByteBuffer& out) noexcept;
inline bool convert(PyObject* obj, const char*, PyObject*& out) noexcept {  // taken as it is (contents)
  out = obj;
  return true;
}
template <class T>
bool convert(PyObject* obj, const char* name, std::optional<T>& out) noexcept {  // omitted -> nullopt
  if (!obj) return true;
  T value;
  if (!convert(obj, name, value)) return false;
  out = value;
  return true;
}

}  // namespace quarn::py
