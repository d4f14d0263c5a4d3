// A whole file mapped read-only and shared. Every process that maps the same
// file shares its pages (the page cache's), so N readers cost about one copy
// of memory. Structures read from the mapping with bytes::Load::view point
// into it; they hold it through a shared_ptr, so it is unmapped when the last
// of them goes.
//
// Like any mapped file, it must not be truncated or rewritten while mapped:
// reading a page cut off by truncation raises SIGBUS, and rewritten pages show
// through. Structures are checked once, when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/base/error.hpp"

namespace quarn::memory {

class MappedFile {
 public:
  // Maps the file open as fd (which stays the caller's to close): its size at
  // this moment, read-only. An empty file maps to no bytes.
  static error::Result<std::shared_ptr<const MappedFile>> map(int fd);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const noexcept { return {base_, size_}; }

  // How the pages of a range of a mapping will be read next: a few scattered
  // fields (random: a page not in the page cache is read alone, not with the
  // megabytes around it that a fault reads otherwise), every byte at once
  // (whole: the range's pages are mapped in one call, not a fault per few
  // pages), or as usual. Advisory: a refusal only costs speed.
  enum class Access : std::uint8_t { normal, random, whole };
  static void advise(std::span<const std::uint8_t> range, Access access) noexcept;

 private:
  MappedFile(const std::uint8_t* base, std::size_t size) noexcept : base_(base), size_(size) {}

  const std::uint8_t* base_;  // page-aligned; null when size_ is 0
  std::size_t size_;
};

}  // namespace quarn::memory
