// Sequences of 32-bit or 64-bit values behind one Python class: the dtype
// argument and the core value of such a class (either width, chosen when it
// is built or by the magic of the bytes it is read from).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/sequences/elias_fano_lists.hpp"
#include "core/base/error.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"
#include "python/py.hpp"

namespace quarn::py {

// The dtype argument of a constructor: None, or anything numpy.dtype() turns
// into uint32 (narrow) or uint64 (wide); any other dtype raises TypeError
// "dtype must be uint32 or uint64, not {dtype}".
struct ValueDtype {
  bool wide = false;
};
bool convert(PyObject* obj, const char* name, ValueDtype& out);

// The core value of a class whose sequences hold either width: Narrow and
// Wide share their interface with value types uint32 and uint64.
template <class Narrow, class Wide>
class EitherWidth {
 public:
  explicit EitherWidth(Narrow value) : value_(std::move(value)) {}
  explicit EitherWidth(Wide value) : value_(std::move(value)) {}

  bool wide() const noexcept { return value_.index() == 1; }
  // f(the Narrow or the Wide value). One test of the index: std::visit would
  // also check for a variant left valueless, which this one never is.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (const Wide* w = std::get_if<1>(&value_)) return std::forward<F>(f)(*w);
    return std::forward<F>(f)(*std::get_if<0>(&value_));
  }

  std::uint64_t len() const noexcept {
    return visit([](const auto& v) { return v.len(); });
  }
  std::size_t size_in_bytes() const noexcept {
    return visit([](const auto& v) { return sizeof(EitherWidth) - sizeof(v) + v.size_in_bytes(); });
  }
  std::vector<std::uint8_t> to_bytes() const {
    return visit([](const auto& v) { return v.to_bytes(); });
  }
  std::size_t encoded_size() const noexcept {
    return visit([](const auto& v) { return v.encoded_size(); });
  }
  std::size_t words_offset() const noexcept {
    return visit([](const auto& v) { return v.words_offset(); });
  }
  // The magic of the encoding, which also names the entry in an archive.
  std::string_view magic() const noexcept {
    return wide() ? Wide::magic() : Narrow::magic();
  }
  static bool reads(std::string_view magic) noexcept { return magic == Narrow::magic() || magic == Wide::magic(); }

  // The width the bytes hold: Wide's magic, or else Narrow's reader (whose
  // errors any other bytes get).
  static error::Result<EitherWidth> from_bytes(std::span<const std::uint8_t> data,
                                               bytes::Load load = bytes::Load::copy) {
    const std::string_view wide_magic = Wide::magic();
    if (data.size() >= wide_magic.size() &&
        std::string_view(reinterpret_cast<const char*>(data.data()), wide_magic.size()) == wide_magic)
      return lift(Wide::from_bytes(data, load));
    return lift(Narrow::from_bytes(data, load));
  }

 private:
  template <class T>
  static error::Result<EitherWidth> lift(error::Result<T>&& r) {
    if (!r) return std::move(r).error();
    return EitherWidth(std::move(r).value());
  }

  std::variant<Narrow, Wide> value_;
};

using EliasFanoValue = EitherWidth<elias_fano::EliasFano, elias_fano::EliasFano64>;
using ListsValue = EitherWidth<elias_fano_lists::EliasFanoLists, elias_fano_lists::EliasFanoLists64>;
using PartitionedValue =
    EitherWidth<partitioned_elias_fano::PartitionedEliasFano, partitioned_elias_fano::PartitionedEliasFano64>;

}  // namespace quarn::py
