/*
 * Numeric kinds carry their payload inline and text kinds in a heap detail, so the accessors test
 * the detail pointer, not the kind, while message() switches on the kind.
 */
#include "core/base/error.hpp"

namespace quarn::error {

Error Error::index_out_of_bounds(std::uint64_t position) {
  return Error(Kind::IndexOutOfBounds, position, nullptr);
}

Error Error::selection_not_found(std::uint64_t rank) {
  return Error(Kind::SelectionNotFound, rank, nullptr);
}

Error Error::io(std::error_code code) {
  // The description is rendered now because text() returns a reference and needs a stored string.
  return Error(Kind::Io, 0, std::make_unique<Detail>(Detail{code.message(), code}));
}

Error Error::invalid_encoding(std::string text) {
  return Error(Kind::InvalidEncoding, 0, std::make_unique<Detail>(Detail{std::move(text), {}}));
}

const std::string& Error::text() const noexcept {
  // Static, so the reference returned without a detail outlives the call.
  static const std::string empty;
  return detail_ ? detail_->text : empty;
}

std::error_code Error::io_code() const noexcept { return detail_ ? detail_->code : std::error_code{}; }

std::string Error::message() const {
  switch (kind_) {
    case Kind::IndexOutOfBounds:
      return "index out of bounds: " + std::to_string(number_);
    case Kind::SelectionNotFound:
      return "invalid selection: rank " + std::to_string(number_) + " not found";
    case Kind::Io:
      return "io error: " + text();
    case Kind::InvalidEncoding:
      return "invalid encoding: " + text();
  }
  // Reached only if kind_ holds none of the four enumerators.
  return "unknown error";
}

}  // namespace quarn::error
