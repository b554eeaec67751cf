/*
 * Reads unsigned 64-bit numbers from environment variables. A value must be valid UTF-8 and must
 * parse as unsigned, and either failure becomes an Error naming the variable. An unset variable is
 * absent, not an error.
 */
#include "ryn_runtime/environment_number.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ryn_support/number.hpp"
#include "ryn_support/utf8.hpp"

namespace ryn_runtime {

std::expected<std::uint64_t, Error> parse_environment_number(std::string_view name, std::string_view value) {
  if (!ryn_support::is_utf8(value)) {
    return std::unexpected(Error::message(fmt::format("{} is not valid UTF-8", name)));
  }
  auto number = ryn_support::parse_unsigned<std::uint64_t>(value);
  if (!number) {
    return std::unexpected(Error::message(
        fmt::format("invalid {} value {}: {}", name, ryn_support::debug_str(value), number.error().display())));
  }
  return *number;
}

std::expected<std::optional<std::uint64_t>, Error> optional_environment_number(std::string_view name) {
  // getenv needs a NUL-terminated name, so the view is first copied into a std::string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  auto number = parse_environment_number(name, value);
  if (!number) return std::unexpected(std::move(number).error());
  return *number;
}

}  // namespace ryn_runtime
