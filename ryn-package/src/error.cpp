// Display, debug forms and causes of the package layer's errors.

#include "ryn_package/error.hpp"

#include <fmt/format.h>

namespace ryn_package {

using ryn_support::debug_str;

// The description appears in its debug-string form inside Failed(...).
std::string CapnpError::debug() const { return fmt::format("Failed({})", debug_str(description)); }

std::string Utf8Error::display() const {
  // With a length, the message names the bad sequence. For example, valid_up_to 3 and error_len 2
  // give "invalid utf-8 sequence of 2 bytes from index 3". Without a length, the text ended
  // partway through a sequence.
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string Utf8Error::debug() const {
  std::string len = error_len ? fmt::format("Some({})", *error_len) : std::string("None");
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", valid_up_to, len);
}

std::string NotInSchema::display() const { return fmt::format("{}", value); }

std::string NotInSchema::debug() const { return fmt::format("NotInSchema({})", value); }

// The default constructor is private, so a text becomes an Invalid error only through this named
// function and never by implicit conversion from a string.
PackageError PackageError::invalid(std::string text) {
  PackageError e;
  e.payload_ = std::move(text);
  return e;
}

std::string PackageError::display() const {
  // kind() is the variant's index, and Kind lists the alternatives in the same order, so the
  // accessor called in each case matches the held value and is never null.
  switch (kind()) {
    case Kind::Capnp: return fmt::format("Cap'n Proto error: {}", capnp()->display());
    case Kind::Io: return fmt::format("I/O error: {}", io()->display());
    case Kind::Utf8: return fmt::format("invalid UTF-8 text: {}", utf8()->display());
    case Kind::SchemaEnum: return fmt::format("unknown schema enum value: {}", schema_enum()->display());
    case Kind::Invalid: return fmt::format("invalid package: {}", *invalid_text());
  }
  // Each alternative returns inside the switch; this line only gives the function a return on
  // every path.
  return {};
}

std::string PackageError::debug() const {
  switch (kind()) {
    case Kind::Capnp: return fmt::format("Capnp({})", capnp()->debug());
    case Kind::Io: return fmt::format("Io({})", io()->debug());
    case Kind::Utf8: return fmt::format("Utf8({})", utf8()->debug());
    case Kind::SchemaEnum: return fmt::format("SchemaEnum({})", schema_enum()->debug());
    case Kind::Invalid: return fmt::format("Invalid({})", debug_str(*invalid_text()));
  }
  return {};
}

// The cause is the carried lower error as ErrorInfo. A violated package rule has no lower error,
// so Invalid reports none.
std::optional<ryn_support::ErrorInfo> PackageError::cause() const {
  switch (kind()) {
    case Kind::Capnp: return ryn_support::error_info(*capnp());
    case Kind::Io: return ryn_support::error_info(*io());
    case Kind::Utf8: return ryn_support::error_info(*utf8());
    case Kind::SchemaEnum: return ryn_support::error_info(*schema_enum());
    case Kind::Invalid: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ryn_package
