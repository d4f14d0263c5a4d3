// Allocation of large word arrays.
//
// A first touch of a fresh 4 KiB page costs more than building rank and
// select over the bits it holds, so the size of a structure's first-touch bill
// is set by its page size. Buffers of 2 MiB or more are therefore mapped
// directly, aligned to 2 MiB and marked MADV_HUGEPAGE, which lets the kernel
// back them with transparent huge pages (where those run in "madvise" mode);
// smaller buffers come from the ordinary heap. Builds with AddressSanitizer
// use the heap throughout so that every buffer keeps its red zones.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace quarn::memory {

inline constexpr std::size_t kHugePage = std::size_t{1} << 21;
inline constexpr std::align_val_t kLine{64};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapLarge = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMapLarge = false;
#else
inline constexpr bool kMapLarge = true;
#endif
#else
inline constexpr bool kMapLarge = true;
#endif

// Maps bytes (a multiple of kHugePage) at a 2 MiB boundary: over-maps by one
// huge page and returns the unaligned head and the tail to the kernel.
inline void* map_huge(std::size_t bytes) {
  const std::size_t span = bytes + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (base + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  if (start > base) ::munmap(raw, start - base);
  const std::uintptr_t tail = start + bytes;
  if (base + span > tail) ::munmap(reinterpret_cast<void*>(tail), base + span - tail);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);  // advisory: a refusal only costs speed
#endif
  return reinterpret_cast<void*>(start);
}

// Advises huge pages for the 2 MiB-aligned interior of a buffer that has not
// been touched yet, such as a vector's fresh capacity, so that its first
// touch faults in 2 MiB pages instead of 4 KiB ones. Advisory: a refusal (or
// a buffer too small to hold an aligned huge page) only costs speed.
inline void advise_huge(void* p, std::size_t bytes) noexcept {
  if (!kMapLarge || bytes < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = (begin + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  const std::uintptr_t end = (begin + bytes) & ~std::uintptr_t{kHugePage - 1};
#ifdef MADV_HUGEPAGE
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)start;
  (void)end;
#endif
}

// n value-initialised elements in a vector whose first touch (the zero fill)
// goes to huge pages where the buffer is large: on fresh 4 KiB pages the
// faults alone cost more than filling an output array.
template <class T>
std::vector<T> fresh_vector(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

// Stateless allocator: heap below 2 MiB, huge-page mappings from 2 MiB up.
// Heap buffers are aligned to a cache line, so that a 10-word run of the bit
// vector always spans exactly two lines. Every instance is interchangeable
// with every other.
template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit by design

  T* allocate(std::size_t n) {
    if (n > (SIZE_MAX / 2) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (kMapLarge && bytes >= kHugePage) return static_cast<T*>(map_huge(rounded(bytes)));
    return static_cast<T*>(::operator new(bytes, kLine));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (kMapLarge && bytes >= kHugePage)
      ::munmap(p, rounded(bytes));
    else
      ::operator delete(p, kLine);
  }

  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) noexcept { return true; }

 private:
  static std::size_t rounded(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
};

}  // namespace quarn::memory
