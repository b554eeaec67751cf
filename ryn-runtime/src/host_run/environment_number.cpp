#include "ryn_runtime/environment_number.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ryn_package/utf8.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime {

namespace {

enum class NumberFault { Empty, InvalidDigit, TooLarge };

std::string_view fault_text(NumberFault fault) {
  switch (fault) {
    case NumberFault::Empty: return "cannot parse integer from empty string";
    case NumberFault::InvalidDigit: return "invalid digit found in string";
    case NumberFault::TooLarge: return "number too large to fit in target type";
  }
  return {};
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

std::expected<std::uint64_t, NumberFault> parse_digits(std::string_view digits, std::uint64_t radix) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(NumberFault::Empty);
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(digit_value(c));
    if (digit >= radix) return std::unexpected(NumberFault::InvalidDigit);
    auto shifted = ryn_support::checked_mul(value, radix);
    auto next = shifted ? ryn_support::checked_add(*shifted, digit) : std::nullopt;
    if (!next) return std::unexpected(NumberFault::TooLarge);
    value = *next;
  }
  return value;
}

}  // namespace

std::expected<std::uint64_t, Error> parse_environment_number(std::string_view name, std::string_view value) {
  if (ryn_package::check_utf8(value))
    return std::unexpected(Error::message(fmt::format("{} is not valid UTF-8", name)));
  auto number = value.starts_with("0x") ? parse_digits(value.substr(2), 16) : parse_digits(value, 10);
  if (!number) {
    return std::unexpected(Error::message(
        fmt::format("invalid {} value {}: {}", name, ryn_support::debug_str(value), fault_text(number.error()))));
  }
  return *number;
}

std::expected<std::optional<std::uint64_t>, Error> optional_environment_number(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  auto number = parse_environment_number(name, value);
  if (!number) return std::unexpected(std::move(number).error());
  return *number;
}

}  // namespace ryn_runtime
