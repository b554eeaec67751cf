// Tests of lossy UTF-8 conversion.

#include "ryn_support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ryn_support {
namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"/tmp/profile", "/tmp/profile"},
      {"/tmp/\xC3\xA9t\xC3\xA9", "/tmp/\xC3\xA9t\xC3\xA9"},
      {"/tmp/\xff", "/tmp/" + r},
      {"a\xff\xfe"
       "b",
       "a" + r + r + "b"},
      // A sequence broken after its first byte gives one replacement for that byte.
      {"a\xE2(b", "a" + r + "(b"},
      // A surrogate's encoding is invalid from its second byte.
      {"\xED\xA0\x80", r + r + r},
      // Unfinished at the end: one replacement for the rest.
      {"ab\xE2\x82", "ab" + r},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace ryn_support
