#pragma once
// Unsigned 64-bit numbers read from environment variables: decimal, or hexadecimal
// after a lower-case "0x", with an optional plus sign and nothing else.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ryn_runtime/error.hpp"

namespace ryn_runtime {

// The number in the variable `name`, nothing when it is unset. Fails with "{} is not
// valid UTF-8" or "invalid {} value {}: {}" (see `parse_environment_number`).
std::expected<std::optional<std::uint64_t>, Error> optional_environment_number(std::string_view name);

// The number of a set variable's `value` (read by `ryn_support::parse_unsigned`). A
// value that does not parse fails with "invalid {} value {}: {}": the name, the quoted
// value and the parser's text.
std::expected<std::uint64_t, Error> parse_environment_number(std::string_view name, std::string_view value);

}  // namespace ryn_runtime
