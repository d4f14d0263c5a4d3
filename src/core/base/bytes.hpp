// Little-endian byte writer and bounds-checked reader shared by the byte
// formats, so that no format re-implements its own framing checks.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"

namespace quarn::bitvec {
class StoredIndexes;
}  // namespace quarn::bitvec

namespace quarn::bytes {

static_assert(std::endian::native == std::endian::little, "the byte formats are written on little-endian hosts");

class Writer {
 public:
  void reserve(std::size_t n) { buf_.reserve(n); }
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void magic(std::string_view m) { raw(m.data(), m.size()); }
  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void u64(std::uint64_t v) { raw(&v, sizeof v); }
  template <class T>
  void array(std::span<const T> values) {
    raw(values.data(), values.size_bytes());
  }
  std::size_t size() const noexcept { return buf_.size(); }
  std::vector<std::uint8_t> finish() && { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

// How a reader hands out the arrays it reads: copied into memory of their
// own, or viewed in place wherever the input is aligned for the element type
// (and copied elsewhere). Viewed input must outlive everything read from it.
//
// check: every reader checks the fixed-size fields of its encoding (magics,
// counts, lengths against the input) whatever this says; with check it also
// checks the contents in full, so that an accepted encoding answers exactly as
// the structure it was written from. Without it, contents are taken as they
// are: queries stay in bounds whatever they hold (every position derived from
// stored data is clamped where it is used) but may answer wrongly.
//
// indexes: what the readers would build in memory after reading (the select
// indexes of bit vectors), stored beside the encoding by an archive; each bit
// vector read takes the next one, in reading order (null: build them all).
struct Load {
  bool in_place = false;
  bool check = true;
  bitvec::StoredIndexes* indexes = nullptr;

  static const Load copy;
  static const Load view;
  friend bool operator==(const Load&, const Load&) = default;
};
inline constexpr Load Load::copy{false, true, nullptr};
inline constexpr Load Load::view{true, true, nullptr};

inline error::Error end_of_input() { return error::Error::invalid_encoding("unexpected end of input"); }

// A cursor over one encoding. Every take() checks the remaining length
// without overflow, so a corrupt count near 2^64 fails like a short input.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data, Load load = Load::copy) noexcept : data_(data), load_(load) {}

  std::size_t size() const noexcept { return data_.size(); }
  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }
  const Load& load() const noexcept { return load_; }
  // Back (or on) to position p <= size().
  void seek(std::size_t p) noexcept { pos_ = std::min(p, data_.size()); }
  // The first n bytes of the whole input (for magic tests before any take).
  bool starts_with(std::string_view prefix) const noexcept {
    return data_.size() >= prefix.size() && std::memcmp(data_.data(), prefix.data(), prefix.size()) == 0;
  }

  // Takes k bytes, or returns false and leaves the position unchanged.
  bool take(std::uint64_t k, std::span<const std::uint8_t>& out) noexcept {
    if (k > remaining()) return false;
    out = data_.subspan(pos_, static_cast<std::size_t>(k));
    pos_ += static_cast<std::size_t>(k);
    return true;
  }
  bool u32(std::uint32_t& v) noexcept { return scalar(v); }
  bool u64(std::uint64_t& v) noexcept { return scalar(v); }
  // Reads count little-endian values of T into out (appending).
  template <class T, class A>
  bool array(std::uint64_t count, std::vector<T, A>& out) {
    if (count > remaining() / sizeof(T)) return false;
    const std::size_t n = static_cast<std::size_t>(count);
    const std::size_t old = out.size();
    out.resize(old + n);
    if (n) std::memcpy(out.data() + old, data_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return true;
  }
  // Reads count values of T as an Array: a view where the load and the
  // input's alignment allow, a copy otherwise.
  template <class T, class A>
  bool array(std::uint64_t count, memory::Array<T, A>& out) {
    std::span<const T> in_place;
    if (viewable(count, in_place)) {
      out = memory::Array<T, A>::view(in_place);
      return true;
    }
    std::vector<T, A> copy;
    if (!array(count, copy)) return false;
    out = std::move(copy);
    return true;
  }
  // Takes count values of T in place when the load is a view and the input
  // is aligned for T; false (position unchanged) otherwise.
  template <class T>
  bool viewable(std::uint64_t count, std::span<const T>& out) noexcept {
    const std::uint8_t* at = data_.data() + pos_;
    if (!load_.in_place || reinterpret_cast<std::uintptr_t>(at) % alignof(T) != 0 ||
        count > remaining() / sizeof(T))
      return false;
    out = {reinterpret_cast<const T*>(at), static_cast<std::size_t>(count)};
    pos_ += static_cast<std::size_t>(count) * sizeof(T);
    return true;
  }

 private:
  template <class T>
  bool scalar(T& v) noexcept {
    if (sizeof(T) > remaining()) return false;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  Load load_;
};

}  // namespace quarn::bytes
