// Little-endian byte building for the format tests, independent of the code
// under test (src/core/base/bytes.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn::testing {

using Bytes = std::vector<std::uint8_t>;

struct LE {
  Bytes b;
  LE& str(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  LE& u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); return *this; }
  LE& u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); return *this; }
  LE& raw(const Bytes& r) { b.insert(b.end(), r.begin(), r.end()); return *this; }
  // A length-prefixed embedded encoding.
  LE& block(const Bytes& encoding) { return u64(encoding.size()).raw(encoding); }
};

inline void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace quarn::testing
