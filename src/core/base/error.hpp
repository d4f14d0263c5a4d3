// The one error type of the core. Every fallible core operation returns a
// Result<T>: either its value or an Error. Nothing in the core throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace quarn::error {

// Declaration order is part of the contract: kinds are numbered 0 to 3.
enum class Kind : std::uint8_t {
  IndexOutOfBounds = 0,   // payload: the requested position
  SelectionNotFound = 1,  // payload: the requested rank
  Io = 2,                 // payload: an operating-system error (never produced today)
  InvalidEncoding = 3,    // payload: an owned text naming what is wrong
};

// Small (16 bytes) so that Result<uint32_t> stays cheap on query paths: the
// numeric kinds keep their payload inline, the text kinds own a heap detail.
class Error {
 public:
  static Error index_out_of_bounds(std::uint64_t position);
  static Error selection_not_found(std::uint64_t rank);
  static Error io(std::error_code code);
  static Error invalid_encoding(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The payload of IndexOutOfBounds and SelectionNotFound (0 otherwise).
  std::uint64_t number() const noexcept { return number_; }
  // The text of InvalidEncoding, or the description of the Io error.
  const std::string& text() const noexcept;
  // The Io payload (a default error_code for the other kinds).
  std::error_code io_code() const noexcept;

  // The only text form: "index out of bounds: 3", "invalid encoding: ...".
  std::string message() const;

 private:
  struct Detail {
    std::string text;
    std::error_code code;
  };
  Error(Kind kind, std::uint64_t number, std::unique_ptr<Detail> detail) noexcept
      : number_(number), detail_(std::move(detail)), kind_(kind) {}

  std::uint64_t number_;
  std::unique_ptr<Detail> detail_;
  Kind kind_;
};

// A value or an Error, moved to the caller.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}   // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & noexcept { return *std::get_if<0>(&v_); }
  const T& value() const& noexcept { return *std::get_if<0>(&v_); }
  T&& value() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  Error& error() & noexcept { return *std::get_if<1>(&v_); }
  const Error& error() const& noexcept { return *std::get_if<1>(&v_); }
  Error&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quarn::error
