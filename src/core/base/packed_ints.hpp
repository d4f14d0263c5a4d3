// Unsigned integers of one fixed width (0..64 bits), packed back to back in
// 64-bit words: value i owns stream bits i*width .. i*width + width - 1
// (stream bit k = bit k % 64 of word k / 64); exactly
// ceil(size * width / 64) words, stream bits past the last value are 0.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/array.hpp"

namespace quarn::packed_ints {

// Bits that hold every value up to max (0 for max 0).
inline std::uint32_t width_of(std::uint64_t max) noexcept { return static_cast<std::uint32_t>(std::bit_width(max)); }
inline std::uint64_t words_for(std::uint64_t size, std::uint32_t width) noexcept { return (size * width + 63) / 64; }

class PackedInts {
 public:
  PackedInts() = default;
  // size zero values of width bits, to be set in place.
  PackedInts(std::uint64_t size, std::uint32_t width) : size_(size), width_(width) {
    build_.assign(words_for(size, width), 0);
  }
  // size values of width bits in words (owned, or a view of a mapped
  // encoding); words.size() == words_for(size, width).
  PackedInts(memory::Array<std::uint64_t> words, std::uint64_t size, std::uint32_t width) noexcept
      : words_(std::move(words)), size_(size), width_(width) {}

  // Before finish(): value must fit in width bits.
  void set(std::uint64_t i, std::uint64_t value) noexcept {
    if (width_ == 0) return;
    const std::uint64_t s = i * width_, w = s / 64, o = s % 64;
    build_[w] |= value << o;
    if (o + width_ > 64) build_[w + 1] |= value >> (64 - o);
  }
  void finish() { words_ = std::move(build_); }

  std::uint64_t operator[](std::uint64_t i) const noexcept {
    if (width_ == 0) return 0;
    const std::uint64_t s = i * width_, w = s / 64, o = s % 64;
    std::uint64_t x = words_[w] >> o;
    if (o + width_ > 64) x |= words_[w + 1] << (64 - o);
    return width_ == 64 ? x : x & ((std::uint64_t{1} << width_) - 1);
  }
  std::uint64_t size() const noexcept { return size_; }
  std::uint32_t width() const noexcept { return width_; }
  const memory::Array<std::uint64_t>& words() const noexcept { return words_; }
  std::size_t size_in_bytes() const noexcept { return words_.owned_bytes(); }

 private:
  std::vector<std::uint64_t> build_;  // the words while set() fills them
  memory::Array<std::uint64_t> words_;
  std::uint64_t size_ = 0;
  std::uint32_t width_ = 0;
};

}  // namespace quarn::packed_ints
