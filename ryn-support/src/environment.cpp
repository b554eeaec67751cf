// Reading environment variables: values, paths and numbers, and the texts of their errors.

#include "ryn_support/environment.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "ryn_support/utf8.hpp"

namespace ryn_support::environment {

// Only InvalidNumber quotes the value (through debug_str), e.g. RYN_X set to 12z gives: invalid
// RYN_X value "12z": invalid digit found in string.
std::string Error::display() const {
  switch (kind) {
    case Kind::NotUtf8:
      return fmt::format("{} is not valid UTF-8", name);
    case Kind::InvalidNumber:
      return fmt::format("invalid {} value {}: {}", name, debug_str(value), number.display());
  }
  // Reached only for a kind outside the enumeration; the text is then empty.
  return {};
}

std::string Error::debug() const {
  switch (kind) {
    case Kind::NotUtf8:
      return fmt::format("NotUtf8 {{ name: {} }}", debug_str(name));
    case Kind::InvalidNumber:
      return fmt::format("InvalidNumber {{ name: {}, value: {}, number: {} }}", debug_str(name), debug_str(value),
                         number.debug());
  }
  return {};
}

std::optional<std::string_view> raw(std::string_view name) {
  // getenv needs a NUL-terminated name, hence the std::string copy; the returned view points into
  // the process environment itself.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string_view> utf8(std::string_view name) {
  const auto value = raw(name);
  // Unset and non-UTF-8 both give nothing here; callers that must tell them apart use raw.
  if (!value || !is_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> path(std::string_view name) {
  const auto value = raw(name);
  if (!value) return std::nullopt;
  // No UTF-8 check: the path keeps the value's bytes as they are.
  return std::filesystem::path(*value);
}

std::expected<std::uint64_t, Error> parse_number(std::string_view name, std::string_view value, std::uint64_t max) {
  // UTF-8 is checked before any digit, so a NotUtf8 error carries only the name, with value and
  // number left at their defaults.
  if (!is_utf8(value)) return std::unexpected(Error{Error::Kind::NotUtf8, std::string(name), {}, {}});
  auto number = parse_unsigned_number(value, max);
  if (!number) {
    // The value is copied so the error stays readable apart from the environment view.
    return std::unexpected(Error{Error::Kind::InvalidNumber, std::string(name), std::string(value), number.error()});
  }
  return *number;
}

}  // namespace ryn_support::environment
