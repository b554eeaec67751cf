// The environment reader: unset, set and malformed values, and the texts of its errors.

#include "ryn_support/environment.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_variable.hpp"

namespace ryn_support::environment {
namespace {

// The variable these tests set; its name appears in every error text.
constexpr const char* max_us = "RYN_HOST_WRITE_JITTER_MAX_US";

using ryn_support::testing::ScopedVariable;

// Builds the full expected error text from the quoted value and the number fault.
std::string invalid(const std::string& quoted, const char* why) {
  return "invalid RYN_HOST_WRITE_JITTER_MAX_US value " + quoted + ": " + why;
}

// The same texts NumberError::display returns for Empty, InvalidDigit and TooLarge.
constexpr const char* empty = "cannot parse integer from empty string";
constexpr const char* digit = "invalid digit found in string";
constexpr const char* large = "number too large to fit in target type";

TEST(EnvironmentNumber, ParsingTable) {
  struct Case {
    std::string value;
    std::variant<std::uint64_t, std::string> expected;
  };
  // The cases cover several rules. "0x+a" shows the prefix is taken before '+'. The overflowing
  // run before 'x' is reported first. "\xC3\xA9" is valid UTF-8 but no digit. "1\xFF" and the
  // surrogate "\xED\xA0\x80" fail the UTF-8 check before any parsing.
  const std::vector<Case> cases = {
      {"0", 0u},
      {"16", 16u},
      {"+16", 16u},
      {"0x10", 16u},
      {"0xfF", 255u},
      {"0x+a", 10u},
      {"000000000000000000000000000042", 42u},
      {"18446744073709551615", 18446744073709551615u},
      {"0xffffffffffffffff", 18446744073709551615u},
      {"18446744073709551616", invalid(R"~("18446744073709551616")~", large)},
      {"0x10000000000000000", invalid(R"~("0x10000000000000000")~", large)},
      {"99999999999999999999x", invalid(R"~("99999999999999999999x")~", large)},  // the first fault names it
      {"1x99999999999999999999", invalid(R"~("1x99999999999999999999")~", digit)},
      {"", invalid(R"~("")~", empty)},
      {"+", invalid(R"~("+")~", empty)},
      {"0x", invalid(R"~("0x")~", empty)},
      {"0x+", invalid(R"~("0x+")~", empty)},
      {"0X10", invalid(R"~("0X10")~", digit)},
      {"+0x10", invalid(R"~("+0x10")~", digit)},
      {" 16", invalid(R"~(" 16")~", digit)},
      {"16 ", invalid(R"~("16 ")~", digit)},
      {"-1", invalid(R"~("-1")~", digit)},
      {"0x-1", invalid(R"~("0x-1")~", digit)},
      {"++1", invalid(R"~("++1")~", digit)},
      {"12a", invalid(R"~("12a")~", digit)},
      {"0xg", invalid(R"~("0xg")~", digit)},
      {"1\"\\\n", invalid(R"~("1\"\\\n")~", digit)},
      {"\xC3\xA9", invalid("\"\xC3\xA9\"", digit)},
      {"1\xFF", "RYN_HOST_WRITE_JITTER_MAX_US is not valid UTF-8"},
      {"\xED\xA0\x80", "RYN_HOST_WRITE_JITTER_MAX_US is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The maximum is the full 64-bit range, so TooLarge here means 64-bit overflow.
    auto parsed = parse_number(max_us, c.value, std::numeric_limits<std::uint64_t>::max());
    if (const auto* number = std::get_if<std::uint64_t>(&c.expected)) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      EXPECT_EQ(*parsed, *number);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().display(), std::get<std::string>(c.expected));
    }
  }
}

// An unset variable is a success holding no number, not an error.
TEST(EnvironmentNumber, ReadsTheVariableOnlyWhenSet) {
  {
    ScopedVariable unset(max_us, std::nullopt);
    EXPECT_EQ(number<std::uint64_t>(max_us).value(), std::nullopt);
  }
  {
    ScopedVariable set(max_us, "0x10");
    EXPECT_EQ(number<std::uint64_t>(max_us).value(), 16u);
  }
  // A value that is not UTF-8 is an error, not treated as unset.
  ScopedVariable bad(max_us, "1\xFF");
  EXPECT_EQ(number<std::uint64_t>(max_us).error().display(), "RYN_HOST_WRITE_JITTER_MAX_US is not valid UTF-8");
}

// An empty value still counts as set. raw and path keep bytes that utf8 refuses.
TEST(Environment, TextsAndPaths) {
  constexpr const char* name = "RYN_SUPPORT_TEST_VALUE";
  {
    ScopedVariable unset(name, std::nullopt);
    EXPECT_FALSE(is_set(name));
    EXPECT_EQ(utf8(name), std::nullopt);
    EXPECT_EQ(path(name), std::nullopt);
  }
  {
    ScopedVariable empty_value(name, "");
    EXPECT_TRUE(is_set(name));
    EXPECT_EQ(utf8(name), "");
  }
  ScopedVariable bytes(name, "a\xFF");
  EXPECT_EQ(raw(name), "a\xFF");
  EXPECT_EQ(utf8(name), std::nullopt);  // a value that is not UTF-8 is no text
  EXPECT_EQ(path(name), std::filesystem::path("a\xFF"));
}

// The same text overflows uint16 (max 65535) but fits uint32, so the limit comes from the
// requested type.
TEST(Environment, NumbersOfNarrowTypes) {
  ScopedVariable set(max_us, "65536");
  EXPECT_EQ(number<std::uint16_t>(max_us).error().display(),
            "invalid RYN_HOST_WRITE_JITTER_MAX_US value \"65536\": number too large to fit in target type");
  EXPECT_EQ(number<std::uint32_t>(max_us).value(), 65536u);
}

}  // namespace
}  // namespace ryn_support::environment
