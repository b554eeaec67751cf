#pragma once
// Unsigned numbers written as text in environment values: decimal, or hexadecimal
// after a lower-case "0x" prefix, with the same failure texts wherever they are read.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ryn_support/error.hpp"
#include "ryn_support/try.hpp"

namespace ryn_support {

// Why a number text did not parse.
struct NumberError {
  enum class Kind : std::uint8_t { Empty, InvalidDigit, TooLarge };
  Kind kind = Kind::Empty;

  // "cannot parse integer from empty string", "invalid digit found in string",
  // "number too large to fit in target type".
  std::string display() const;
  std::string debug() const;
  std::optional<ErrorInfo> cause() const { return std::nullopt; }
  bool operator==(const NumberError&) const = default;
};

// Reads `text` as an unsigned number no greater than `max`. After a "0x" prefix the
// digits are hexadecimal (0-9, a-f, A-F), otherwise decimal. One "+" may stand before
// the digits (after the prefix); nothing else is accepted: no spaces, no "-", no "0X".
// Nothing after the sign or the prefix is Empty; digits are read left to right and the
// first fault decides (a bad character, or the value passing `max`).
std::expected<std::uint64_t, NumberError> parse_unsigned_number(std::string_view text, std::uint64_t max);

// The same for the full range of T.
template <std::unsigned_integral T>
std::expected<T, NumberError> parse_unsigned(std::string_view text) {
  RYN_TRY_LET(value, parse_unsigned_number(text, std::numeric_limits<T>::max()));
  return static_cast<T>(value);
}

}  // namespace ryn_support
