// The per-instance borrow flag. Calls on a structure take a shared borrow for
// their duration; only an iterator's __next__ takes the exclusive one.
//
// No object is ever borrowed both ways: structures only shared, iterators
// only exclusively. A shared borrow therefore never has an exclusive one to
// exclude, so it checks the flag with one atomic load instead of counting
// itself in and out: the two locked read-modify-writes of a count cost about
// 25 ns here, half of a whole query call, for a count nothing reads. An
// object that took both kinds would need the count back.
//
// The same load refuses instances whose value was never built. The classes
// are mutable types, so Python code can replace __new__ and get an instance
// straight from object.__new__: memory zero-filled by tp_alloc, no value
// constructed. The all-zero flag means exactly that state, so every call
// refuses it at no extra cost and dealloc knows not to destroy the value.
//
// A value may also be read at its first use (a structure of a mapped archive:
// loading then costs nothing per byte). Its flag starts deferred, which the
// fast test refuses too; the refusal path reads the value once (deferred.hpp)
// and grants the borrow, or raises the reading's error, at every use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "python/py.hpp"

namespace quarn::py {

struct BorrowFlag {
  static constexpr std::intptr_t kUnbuilt = 0;  // the value was never constructed
  static constexpr std::intptr_t kIdle = 1;
  static constexpr std::intptr_t kExclusive = -1;
  static constexpr std::intptr_t kDeferred = -2;  // the value is read at the first borrow
  // Mutable: a shared borrow of a deferred value completes the instance.
  mutable std::atomic<std::intptr_t> count{kUnbuilt};

  void mark_built() noexcept { count.store(kIdle, std::memory_order_release); }
  // The instance was made by this module (its members other than the value
  // are constructed), whether or not its value has been read yet.
  bool made() const noexcept { return count.load(std::memory_order_acquire) != kUnbuilt; }
  bool holds_value() const noexcept {
    const std::intptr_t state = count.load(std::memory_order_acquire);
    return state == kIdle || state == kExclusive;
  }
};

struct Deferred;

// The start of every instance: the object header, the flag, and what reads a
// deferred value (null otherwise). The value follows (classes.hpp); a refused
// borrow finds its object from the flag.
struct InstanceHead {
  PyObject_HEAD
  BorrowFlag borrow;
  Deferred* deferred;  // owned; null unless the value was deferred
};

namespace detail {
inline InstanceHead& head_of(const BorrowFlag& flag) noexcept {
  return *reinterpret_cast<InstanceHead*>(const_cast<char*>(reinterpret_cast<const char*>(&flag)) -
                                          offsetof(InstanceHead, borrow));
}
// Reads a deferred value (deferred.cpp): true when the borrow may go ahead,
// false with the reading's error set.
bool read_deferred(InstanceHead& head) noexcept;
void delete_deferred(Deferred* deferred) noexcept;
// Sets the exception for a borrow refused in state (kUnbuilt, or held by
// another borrow); kept out of line, off the hot path.
[[gnu::cold, gnu::noinline]] inline void refuse_borrow(const BorrowFlag& flag, std::intptr_t state,
                                                       const char* held_text) noexcept {
  if (state != BorrowFlag::kUnbuilt) {
    PyErr_SetString(PyExc_RuntimeError, held_text);
    return;
  }
  PyObject* name = PyType_GetName(Py_TYPE(reinterpret_cast<PyObject*>(&head_of(flag))));
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "%U object is not initialized", name);
  Py_DECREF(name);
}
// The shared borrow's slow path: a deferred value is read, anything else refused.
[[gnu::cold, gnu::noinline]] inline bool settle_shared(const BorrowFlag& flag, std::intptr_t state) noexcept {
  if (state == BorrowFlag::kDeferred) return read_deferred(head_of(flag));
  refuse_borrow(flag, state, "Already mutably borrowed");
  return false;
}
}  // namespace detail

class SharedBorrow {
 public:
  // flag must be the borrow member of an InstanceHead.
  explicit SharedBorrow(const BorrowFlag& flag) noexcept {
    const std::intptr_t state = flag.count.load(std::memory_order_acquire);
    granted_ = state > 0 || detail::settle_shared(flag, state);
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  // False when the borrow was refused (the exception is set).
  explicit operator bool() const noexcept { return granted_; }

 private:
  bool granted_;
};

class ExclusiveBorrow {
 public:
  // flag must be the borrow member of an InstanceHead.
  explicit ExclusiveBorrow(BorrowFlag& flag) noexcept : flag_(&flag) {
    std::intptr_t state = BorrowFlag::kIdle;
    if (!flag.count.compare_exchange_strong(state, BorrowFlag::kExclusive, std::memory_order_acquire)) {
      flag_ = nullptr;
      detail::refuse_borrow(flag, state, "Already borrowed");
    }
  }
  ~ExclusiveBorrow() {
    if (flag_) flag_->count.store(BorrowFlag::kIdle, std::memory_order_release);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace quarn::py
