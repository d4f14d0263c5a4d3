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
  std::atomic<std::intptr_t> count{kUnbuilt};

  void mark_built() noexcept { count.store(kIdle, std::memory_order_release); }
  bool built() const noexcept { return count.load(std::memory_order_acquire) != kUnbuilt; }
};

// The start of every instance: the object header, then the flag. The value
// follows (classes.hpp); a refused borrow finds its object from the flag.
struct InstanceHead {
  PyObject_HEAD
  BorrowFlag borrow;
};

namespace detail {
// Sets the exception for a borrow refused in state (kUnbuilt, or held by
// another borrow); kept out of line, off the hot path.
[[gnu::cold, gnu::noinline]] inline void refuse_borrow(const BorrowFlag& flag, std::intptr_t state,
                                                       const char* held_text) noexcept {
  if (state != BorrowFlag::kUnbuilt) {
    PyErr_SetString(PyExc_RuntimeError, held_text);
    return;
  }
  const auto* head = reinterpret_cast<const InstanceHead*>(reinterpret_cast<const char*>(&flag) -
                                                           offsetof(InstanceHead, borrow));
  PyObject* name = PyType_GetName(Py_TYPE(reinterpret_cast<const PyObject*>(head)));
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "%U object is not initialized", name);
  Py_DECREF(name);
}
}  // namespace detail

class SharedBorrow {
 public:
  // flag must be the borrow member of an InstanceHead.
  explicit SharedBorrow(const BorrowFlag& flag) noexcept {
    const std::intptr_t state = flag.count.load(std::memory_order_acquire);
    granted_ = state > 0;
    if (!granted_) detail::refuse_borrow(flag, state, "Already mutably borrowed");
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
