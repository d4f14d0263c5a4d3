/*
 * Maps a regular file read-only and passes on hints about how its pages will be read. The object
 * owns the mapping and unmaps it when destroyed. Failed system calls while mapping come back as
 * errors, while a refused hint is ignored.
 */
#include "core/storage/mapped_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quarn::memory {

error::Result<std::shared_ptr<const MappedFile>> MappedFile::map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error::Error::io(std::error_code(errno, std::system_category()));
  if (!S_ISREG(st.st_mode)) return error::Error::io(std::make_error_code(std::errc::no_such_device));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file gets a null base, which the destructor skips.
  if (size == 0) return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0));
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return error::Error::io(std::error_code(errno, std::system_category()));
  return std::shared_ptr<const MappedFile>(new MappedFile(static_cast<const std::uint8_t*>(base), size));
}

void MappedFile::advise(std::span<const std::uint8_t> range, Access access) noexcept {
  if (range.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start: with 4096-byte pages, 0x12345 becomes 0x12000. The end may
  // stay unaligned.
  const auto begin = reinterpret_cast<std::uintptr_t>(range.data()) / page * page;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(range.data()) + range.size();
  int advice = MADV_NORMAL;
  if (access == Access::random) advice = MADV_RANDOM;
  if (access == Access::whole) {
#ifdef MADV_POPULATE_READ
    advice = MADV_POPULATE_READ;
#else
    advice = MADV_WILLNEED;
#endif
  }
  ::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

MappedFile::~MappedFile() {
  if (base_) ::munmap(const_cast<std::uint8_t*>(base_), size_);
}

}  // namespace quarn::memory
