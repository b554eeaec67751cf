#pragma once
// The one reader of environment variables: raw values, UTF-8 texts, paths and unsigned
// numbers (decimal, or hexadecimal after a lower-case "0x", with an optional plus sign
// and nothing else), with the same failure texts wherever a variable is read.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ryn_support/error.hpp"
#include "ryn_support/number.hpp"
#include "ryn_support/try.hpp"

namespace ryn_support::environment {

// Why a variable's value could not be read as a number.
struct Error {
  enum class Kind : std::uint8_t { NotUtf8, InvalidNumber };
  Kind kind = Kind::NotUtf8;
  std::string name;
  std::string value;    // the value as set; only for InvalidNumber
  NumberError number;   // why it did not parse; only for InvalidNumber

  // "{name} is not valid UTF-8" or "invalid {name} value {quoted value}: {number}".
  std::string display() const;
  std::string debug() const;
  std::optional<ErrorInfo> cause() const { return std::nullopt; }
  bool operator==(const Error&) const = default;
};

// The value's bytes as set, nothing when the variable is unset.
std::optional<std::string_view> raw(std::string_view name);

// The value when the variable is set and its value is UTF-8; nothing otherwise.
std::optional<std::string_view> utf8(std::string_view name);

// A path variable: any value, as its raw bytes.
std::optional<std::filesystem::path> path(std::string_view name);

// Whether the variable is set, whatever its value.
inline bool is_set(std::string_view name) { return raw(name).has_value(); }

// Reads a set variable's `value` as a number no greater than `max`.
std::expected<std::uint64_t, Error> parse_number(std::string_view name, std::string_view value, std::uint64_t max);

// The number in the variable `name` (full range of T), nothing when it is unset.
template <std::unsigned_integral T>
std::expected<std::optional<T>, Error> number(std::string_view name) {
  const auto value = raw(name);
  if (!value) return std::nullopt;
  RYN_TRY_LET(parsed, parse_number(name, *value, std::numeric_limits<T>::max()));
  return static_cast<T>(parsed);
}

}  // namespace ryn_support::environment
