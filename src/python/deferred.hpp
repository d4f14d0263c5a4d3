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

#include "core/bits/bitvec.hpp"
#include "core/base/bytes.hpp"
#include "core/base/error.hpp"
#include "python/classes.hpp"

namespace quarn::py {

// What an archive stores of one structure: its encoding and the indexes its
// reader would otherwise build (empty when none are stored).
struct StoredEntry {
  std::span<const std::uint8_t> encoding;
  std::span<const std::uint8_t> indexes;
};

struct Deferred {
  std::once_flag once;
  StoredEntry stored;     // in memory the instance's backing keeps
  bool check;        // read with every check (bytes::Load::check)
  std::string what;  // names the encoding in errors ("archive entry 'x'")
  // Constructs the value in place, or returns why it could not.
  std::optional<error::Error> (*read)(InstanceHead&, const StoredEntry&, bool check);
  std::optional<error::Error> failure;  // set once, when reading failed
};

// The error of reading the encoding named what.
inline error::Error reading_error(const std::string& what, const error::Error& e) {
  return error::Error::invalid_encoding(what + ": " + e.text());
}

// Reads a stored structure, its arrays and stored indexes in place where
// in_place and the memory's alignment allow.
template <class T>
error::Result<T> read_stored(const StoredEntry& stored, bool in_place, bool check) {
  bitvec::StoredIndexes indexes(stored.indexes, in_place ? bytes::Load::view : bytes::Load::copy);
  return T::from_bytes(stored.encoding, bytes::Load{in_place, check, stored.indexes.empty() ? nullptr : &indexes});
}

template <class T>
std::optional<error::Error> read_in_place(InstanceHead& head, const StoredEntry& stored, bool check) {
  error::Result<T> read = read_stored<T>(stored, true, check);
  if (!read) return std::move(read).error();
  new (&static_cast<Instance<T>&>(head).value) T(std::move(read).value());
  return std::nullopt;
}

// A new instance of type whose value is read from stored at its first use;
// backing keeps the stored memory alive.
template <class T>
PyObject* make_deferred(PyTypeObject* type, StoredEntry stored, bool check, std::string what,
                        std::shared_ptr<const void> backing) {
  auto deferred = std::make_unique<Deferred>();
  deferred->stored = stored;
  deferred->check = check;
  deferred->what = std::move(what);
  deferred->read = &read_in_place<T>;
  PyObject* self = allocate_instance<T>(type, std::move(backing));
  if (!self) return nullptr;
  instance<T>(self).deferred = deferred.release();
  instance<T>(self).borrow.count.store(BorrowFlag::kDeferred, std::memory_order_release);
  return self;
}

}  // namespace quarn::py
