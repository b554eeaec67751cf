// Tests of error forms, OS error texts and cause chains.

#include <cerrno>

#include <gtest/gtest.h>

#include "ryn_support/error.hpp"

namespace ryn_support {
namespace {

TEST(DebugStr, EscapesLikeADebugForm) {
  EXPECT_EQ(debug_str("sender delay"), "\"sender delay\"");
  EXPECT_EQ(debug_str("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  // The explicit length of 2 keeps the leading NUL, which a plain C string would take as its end.
  EXPECT_EQ(debug_str(std::string_view("\0\x1b", 2)), "\"\\0\\u{1b}\"");
}

// display gives the system's text with "(os error N)" after it, while debug gives the structured
// Os form; a custom error shows only its own message.
TEST(IoError, OsErrorsNameTheirNumber) {
  IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), "Os { code: 2, message: \"No such file or directory\" }");
  EXPECT_EQ(IoError::custom("failed to fill whole buffer").display(), "failed to fill whole buffer");
}

// Outer supplies display, debug and cause, which is what error_info reads; cause hands on the
// inner IoError, so the chain has two links.
struct Outer {
  IoError inner;
  std::string display() const { return "read package"; }
  std::string debug() const { return "Io(" + inner.debug() + ")"; }
  std::optional<ErrorInfo> cause() const { return error_info(inner); }
};

TEST(ErrorInfo, ChainsCausesAndFormats) {
  Outer outer{IoError::from_errno(EACCES)};
  ErrorInfo info = error_info(outer);
  EXPECT_EQ(display_chain(info), "read package: Permission denied (os error 13)");
  // Formatting with fmt uses display alone, without the cause chain.
  EXPECT_EQ(fmt::format("[{}]", outer), "[read package]");
}

}  // namespace
}  // namespace ryn_support

#include "ryn_support/open_error.hpp"

namespace ryn_support {
namespace {

// as<T> yields a pointer only when the stored lower error is exactly T, so the IoError held inside
// Outer is not found by as<IoError>.
TEST(OpenError, KeepsMessagesAndLowerErrorsApart) {
  OpenError m = OpenError::message("missing exchange plan address");
  EXPECT_TRUE(m.is_message());
  EXPECT_EQ(m.display(), "missing exchange plan address");
  EXPECT_EQ(m.debug(), "Message(\"missing exchange plan address\")");
  EXPECT_EQ(m.as<IoError>(), nullptr);

  OpenError lower = Outer{IoError::from_errno(ENOENT)};
  ASSERT_NE(lower.as<Outer>(), nullptr);
  EXPECT_EQ(lower.as<Outer>()->inner, IoError::from_errno(ENOENT));
  EXPECT_EQ(lower.as<IoError>(), nullptr);
  EXPECT_EQ(lower.display(), "read package");
  // error_info on the OpenError reaches Outer's cause, so the chain joins both texts with ": ".
  EXPECT_EQ(display_chain(error_info(lower)), "read package: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ryn_support
