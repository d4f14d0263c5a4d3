// The per-instance borrow flag. Calls on a structure take a shared borrow for
// their duration; only an iterator's __next__ takes the exclusive one.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/py.hpp"

namespace quarn::py {

// count > 0: that many shared borrows; count < 0: one exclusive borrow
// (shared attempts may transiently add to the negative value and back out).
struct BorrowFlag {
  static constexpr std::intptr_t kExclusive = INTPTR_MIN / 2;
  std::atomic<std::intptr_t> count{0};
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) noexcept : flag_(&flag) {
    if (flag.count.fetch_add(1, std::memory_order_acquire) < 0) {
      flag.count.fetch_sub(1, std::memory_order_release);
      flag_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    }
  }
  ~SharedBorrow() {
    if (flag_) flag_->count.fetch_sub(1, std::memory_order_release);
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  // False when the borrow was refused (the RuntimeError is set).
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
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
    if (flag_) flag_->count.fetch_sub(BorrowFlag::kExclusive, std::memory_order_release);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace quarn::py
