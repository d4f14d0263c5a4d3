#include "python/deferred.hpp"

#include "core/storage/mapped_file.hpp"

namespace quarn::py::detail {

bool read_deferred(InstanceHead& head) noexcept {
  return barrier<bool>(false, [&] {
    Deferred& deferred = *head.deferred;
    without_lock([&] {
      std::call_once(deferred.once, [&] {
        // Unchecked, a read takes a few fields of the mapping: each is read
        // from a file not in the page cache alone, so that the first answer
        // waits for a few pages, not for megabytes of read-around each.
        // Checked, it reads every byte: the pages are mapped in one call.
        using Access = memory::MappedFile::Access;
        const auto advise = [&](Access access) {
          memory::MappedFile::advise(deferred.stored.encoding, access);
          memory::MappedFile::advise(deferred.stored.indexes, access);
        };
        advise(deferred.check ? Access::whole : Access::random);
        deferred.failure = deferred.read(head, deferred.stored, deferred.check);
        if (!deferred.check) advise(Access::normal);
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
