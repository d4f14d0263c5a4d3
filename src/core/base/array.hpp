// The read-only arrays of the structures: either owned, or a view of memory
// that someone else keeps alive (a mapped file).
//
// A structure read from a mapped file points the arrays it can into the
// mapping instead of copying them (bytes::Load::view); the holder of the
// structure keeps the mapping alive for as long as the structure lives (the
// binding ties the two to one Python object). A copy of an Array always owns
// its elements, so copying a structure never ties the copy to a mapping.
//
// Readers reach the elements through items_, which points at owned_'s buffer
// or at the viewed memory: one load, as for a vector.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace quarn::memory {

template <class T, class Alloc = std::allocator<T>>
class Array {
 public:
  using Owned = std::vector<T, Alloc>;

  Array() noexcept = default;
  Array(Owned owned) noexcept : owned_(std::move(owned)), items_(owned_) {}  // NOLINT: a vector is an Array
  // Views items, which must outlive this array and every array it is moved into.
  static Array view(std::span<const T> items) noexcept {
    Array a;
    a.items_ = items;
    return a;
  }

  Array(const Array& other) : owned_(other.items_.begin(), other.items_.end()), items_(owned_) {}
  Array& operator=(const Array& other) {
    if (this != &other) *this = Array(other);
    return *this;
  }
  // A moved vector keeps its buffer (the allocators are stateless), so items_
  // stays valid whether it points at owned_ or elsewhere.
  Array(Array&& other) noexcept : owned_(std::move(other.owned_)), items_(std::exchange(other.items_, {})) {}
  Array& operator=(Array&& other) noexcept {
    owned_ = std::move(other.owned_);
    items_ = std::exchange(other.items_, {});
    return *this;
  }
  ~Array() = default;

  const T* data() const noexcept { return items_.data(); }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  operator std::span<const T>() const noexcept { return items_; }  // NOLINT: read like the vector it replaces

  // True when the elements live in memory this array does not own.
  bool is_view() const noexcept { return !items_.empty() && items_.data() != owned_.data(); }
  // Bytes of the elements this array owns (none for a view).
  std::size_t owned_bytes() const noexcept { return owned_.size() * sizeof(T); }

 private:
  Owned owned_;
  std::span<const T> items_;  // owned_'s elements, or the viewed ones
};

}  // namespace quarn::memory
