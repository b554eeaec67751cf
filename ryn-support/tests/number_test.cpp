// Tests of parsing unsigned number texts and of UTF-8 faults.

#include "ryn_support/number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ryn_support/utf8.hpp"

namespace ryn_support {
namespace {

using Kind = NumberError::Kind;

// A '+' may come first, or after a lowercase "0x" prefix but not before it; leading zeros are
// allowed, and no digits after the prefix or sign counts as Empty.
TEST(ParseUnsigned, DecimalOrHexAfterTheLowerCasePrefix) {
  struct Case {
    std::string text;
    std::expected<std::uint16_t, NumberError> u16;
  };
  // fails wraps a kind as std::unexpected so it compares directly with the expected result.
  auto fails = [](Kind kind) { return std::unexpected(NumberError{kind}); };
  const Case cases[] = {
      {"0", 0},
      {"65535", 65535},
      {"+7", 7},
      {"00012", 12},
      {"0x10", 16},
      {"0xfF", 255},
      {"0x+1f", 31},  // the sign comes after the prefix
      {"0x0000ffff", 65535},
      {"", fails(Kind::Empty)},
      {"+", fails(Kind::Empty)},
      {"0x", fails(Kind::Empty)},
      {"0x+", fails(Kind::Empty)},
      {"65536", fails(Kind::TooLarge)},
      {"0x10000", fails(Kind::TooLarge)},
      {"70000x", fails(Kind::TooLarge)},  // the first fault, read left to right, decides
      {"12a", fails(Kind::InvalidDigit)},
      {" 1", fails(Kind::InvalidDigit)},
      {"1 ", fails(Kind::InvalidDigit)},
      {"-1", fails(Kind::InvalidDigit)},
      {"-", fails(Kind::InvalidDigit)},
      {"++1", fails(Kind::InvalidDigit)},
      {"0X10", fails(Kind::InvalidDigit)},
      {"+0x10", fails(Kind::InvalidDigit)},
      {"0x1g", fails(Kind::InvalidDigit)},
      {"0x-1", fails(Kind::InvalidDigit)},
  };
  // The text is printed in quotes on failure so that leading or trailing spaces show.
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned<std::uint16_t>(c.text), c.u16) << '"' << c.text << '"';

  // The 64-bit maximum parses in both bases, and one more overflows to TooLarge rather than
  // wrapping.
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("0xffffffffffffffff").value(), UINT64_MAX);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616").error().kind, Kind::TooLarge);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("0x10000000000000000").error().kind, Kind::TooLarge);
}

// Each kind has a fixed message with no part of the input in it.
TEST(ParseUnsigned, FailureTexts) {
  EXPECT_EQ(NumberError{Kind::Empty}.display(), "cannot parse integer from empty string");
  EXPECT_EQ(NumberError{Kind::InvalidDigit}.display(), "invalid digit found in string");
  EXPECT_EQ(NumberError{Kind::TooLarge}.display(), "number too large to fit in target type");
}

// A fault gives the offset of the first bad byte, 2 here after the valid "0,", and the length of
// the invalid sequence, or nullopt when the input ends partway through a sequence, as "ok"
// followed by two lead bytes does.
TEST(Utf8, FindsTheFirstFault) {
  EXPECT_TRUE(is_utf8("0,\xC3\xA9"));
  EXPECT_EQ(utf8_fault("0,\xFF"), (Utf8Fault{2, 1}));
  EXPECT_EQ(utf8_fault("ok\xE2\x82"), (Utf8Fault{2, std::nullopt}));
}

}  // namespace
}  // namespace ryn_support
