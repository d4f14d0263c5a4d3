// The per-instance borrow flag. Calls on a structure take a shared borrow for
// their duration; only an iterator's __next__ takes the exclusive one.
//
// No object is ever borrowed both ways: structures only shared, iterators
// only exclusively. A shared borrow therefore never has an exclusive one to
// exclude, so it checks the flag with one atomic load instead of counting
// itself in and out: the two locked read-modify-writes of a count cost about
// 25 ns here, half of a whole query call, for a count nothing reads. An
// object that took both kinds would need the count back.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/py.hpp"

namespace quarn::py {

// count 0: idle; count < 0: one exclusive borrow.
struct BorrowFlag {
  static constexpr std::intptr_t kExclusive = -1;
  std::atomic<std::intptr_t> count{0};
};

class SharedBorrow {
 public:
  explicit SharedBorrow(const BorrowFlag& flag) noexcept
      : granted_(flag.count.load(std::memory_order_acquire) >= 0) {
    if (!granted_) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  // False when the borrow was refused (the RuntimeError is set).
  explicit operator bool() const noexcept { return granted_; }

 private:
  bool granted_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) noexcept : flag_(&flag) {
    std::intptr_t idle = 0;
    if (!flag.count.compare_exchange_strong(idle, BorrowFlag::kExclusive, std::memory_order_acquire)) {
      flag_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
  }
  ~ExclusiveBorrow() {
    if (flag_) flag_->count.store(0, std::memory_order_release);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace quarn::py
