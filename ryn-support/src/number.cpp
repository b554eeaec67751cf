// Parsing unsigned number texts, decimal or hexadecimal after "0x", and their failure
// texts.

#include "ryn_support/number.hpp"

#include "ryn_support/checked.hpp"

namespace ryn_support {

// These texts are what the environment tests expect inside the "invalid ... value" message.
std::string NumberError::display() const {
  switch (kind) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::TooLarge:
      return "number too large to fit in target type";
  }
  return "invalid number";
}

std::string NumberError::debug() const {
  switch (kind) {
    case Kind::Empty:
      return "NumberError { kind: Empty }";
    case Kind::InvalidDigit:
      return "NumberError { kind: InvalidDigit }";
    case Kind::TooLarge:
      return "NumberError { kind: TooLarge }";
  }
  return "NumberError";
}

namespace {

// Letters of both cases are read as hex digits, then anything not below the radix is refused. So
// 'a' in a decimal number is InvalidDigit.
std::optional<std::uint64_t> digit_value(char c, std::uint64_t radix) {
  std::uint64_t d;
  if (c >= '0' && c <= '9') {
    d = static_cast<std::uint64_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    d = static_cast<std::uint64_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    d = static_cast<std::uint64_t>(c - 'A' + 10);
  } else {
    return std::nullopt;
  }
  if (d >= radix) return std::nullopt;
  return d;
}

}  // namespace

// "0x" is taken before '+'. So "0x+a" is 10, while "+0x10" fails on 'x', and "0X" is no prefix at
// all.
std::expected<std::uint64_t, NumberError> parse_unsigned_number(std::string_view text, std::uint64_t max) {
  std::uint64_t radix = 10;
  if (text.starts_with("0x")) {
    radix = 16;
    text.remove_prefix(2);
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(NumberError{NumberError::Kind::Empty});
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = digit_value(c, radix);
    if (!digit) return std::unexpected(NumberError{NumberError::Kind::InvalidDigit});
    // Each step is checked for 64-bit overflow and against max. The first fault ends the parse, so
    // "99999999999999999999x" is TooLarge before 'x' is reached.
    auto scaled = checked_mul<std::uint64_t>(value, radix);
    auto next = scaled ? checked_add<std::uint64_t>(*scaled, *digit) : std::nullopt;
    if (!next || *next > max) return std::unexpected(NumberError{NumberError::Kind::TooLarge});
    value = *next;
  }
  return value;
}

}  // namespace ryn_support
