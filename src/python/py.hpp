// The one place that includes Python.h, and the owning object reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

namespace quarn::py {

// Loops that may run long with the interpreter lock held (scans, iteration,
// reading a long sequence) call this at every step: every
// kStepsPerSignalCheck steps it runs pending signal handlers, so that Ctrl-C
// stops the loop within a fraction of a second. True, with the handler's
// exception (KeyboardInterrupt) set, when one raised.
inline constexpr std::uint64_t kStepsPerSignalCheck = 4096;
inline bool interrupted_at(std::uint64_t step) noexcept {
  return step % kStepsPerSignalCheck == 0 && PyErr_CheckSignals() < 0;
}

// Owns one strong reference; move-only, so every reference has exactly one
// owner and every early return releases what it holds.
class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  static Ref borrowed(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace quarn::py
