// Tests of the first UTF-8 fault of stored texts.

#include <gtest/gtest.h>

#include "utf8.hpp"

namespace ryn_package::detail {
namespace {

TEST(CheckUtf8, FindsTheFirstFault) {
  struct Case {
    std::string text;
    std::optional<Utf8Error> fault;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"graph", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", std::nullopt},  // é € 😀 U+10FFFF
      {"ab\x80", Utf8Error{2, 1}},                                             // lone continuation
      {"\xC0\xAF", Utf8Error{0, 1}},                                           // overlong
      {"x\xE0\x80\x80", Utf8Error{1, 1}},                                      // overlong three-byte
      {"\xED\xA0\x80", Utf8Error{0, 1}},                                       // surrogate
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},                                   // above U+10FFFF
      {"\xF5\x80\x80\x80", Utf8Error{0, 1}},
      {"\xE2\x82x", Utf8Error{0, 2}},
      {"\xF0\x9F\x98x", Utf8Error{0, 3}},
      {"ok\xE2\x82", Utf8Error{2, std::nullopt}},  // ends inside a sequence
      {"\xF0", Utf8Error{0, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(check_utf8(c.text), c.fault) << c.text;
}

}  // namespace
}  // namespace ryn_package::detail
