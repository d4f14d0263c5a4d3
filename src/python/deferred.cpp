#include "python/deferred.hpp"

namespace quarn::py::detail {

bool read_deferred(InstanceHead& head) noexcept {
  return barrier<bool>(false, [&] {
    Deferred& deferred = *head.deferred;
    without_lock([&] {
      std::call_once(deferred.once, [&] {
        deferred.failure = deferred.read(head, deferred.stored, deferred.check);
        if (!deferred.failure) head.borrow.mark_built();
      });
    });
    if (head.borrow.count.load(std::memory_order_acquire) > 0) return true;
    if (deferred.failure) raise_core(PyExc_ValueError, reading_error(deferred.what, *deferred.failure));
    else PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  });
}

void delete_deferred(Deferred* deferred) noexcept { delete deferred; }

}  // namespace quarn::py::detail
