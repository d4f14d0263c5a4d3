// Values read at their first use: the structures of an archive loaded with a
// mapping. Loading makes each instance with its encoding and a reader, so it
// costs nothing per byte; the first borrow of the instance runs the reader
// once (the whole of from_bytes' checks, arrays kept in place) with the
// interpreter lock released, and every later borrow takes the fast path. A
// reading that fails leaves the instance deferred and raises its error at
// every use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "python/classes.hpp"

namespace quarn::py {

struct Deferred {
  std::once_flag once;
  std::span<const std::uint8_t> encoding;  // in memory the instance's backing keeps
  std::string what;                        // names the encoding in errors ("archive entry 'x'")
  // Constructs the value in place, or returns why it could not.
  std::optional<error::Error> (*read)(InstanceHead&, std::span<const std::uint8_t>);
  std::optional<error::Error> failure;  // set once, when reading failed
};

// The error of reading the encoding named what.
inline error::Error reading_error(const std::string& what, const error::Error& e) {
  return error::Error::invalid_encoding(what + ": " + e.text());
}

template <class T>
std::optional<error::Error> read_in_place(InstanceHead& head, std::span<const std::uint8_t> encoding) {
  error::Result<T> read = T::from_bytes(encoding, bytes::Load::view);
  if (!read) return std::move(read).error();
  new (&static_cast<Instance<T>&>(head).value) T(std::move(read).value());
  return std::nullopt;
}

// A new instance of type whose value is read from encoding at its first use;
// backing keeps the encoding's memory alive.
template <class T>
PyObject* make_deferred(PyTypeObject* type, std::span<const std::uint8_t> encoding, std::string what,
                        std::shared_ptr<const void> backing) {
  auto deferred = std::make_unique<Deferred>();
  deferred->encoding = encoding;
  deferred->what = std::move(what);
  deferred->read = &read_in_place<T>;
  PyObject* self = allocate_instance<T>(type, std::move(backing));
  if (!self) return nullptr;
  instance<T>(self).deferred = deferred.release();
  instance<T>(self).borrow.count.store(BorrowFlag::kDeferred, std::memory_order_release);
  return self;
}

}  // namespace quarn::py
