#pragma once
// Common shape of the error values of every namespace: a display text, a debug form
// (variant name with its payload) and an optional cause, so causes can be chained
// across layers without knowing each other's types.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ryn_support {

// A type-erased view of one error in a cause chain.
struct ErrorInfo {
  std::string display;
  std::string debug;
  std::shared_ptr<const ErrorInfo> cause;
};

template <class E>
concept Displayable = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
};

template <class E>
concept ErrorValue = Displayable<E> && requires(const E& e) {
  { e.debug() } -> std::convertible_to<std::string>;
  { e.cause() } -> std::same_as<std::optional<ErrorInfo>>;
};

template <ErrorValue E>
ErrorInfo error_info(const E& e) {
  ErrorInfo info{e.display(), e.debug(), nullptr};
  if (auto c = e.cause()) info.cause = std::make_shared<const ErrorInfo>(std::move(*c));
  return info;
}

// The display text followed by every cause's display text, joined by ": ".
std::string display_chain(const ErrorInfo& info);

// A text in double quotes with escapes, the way debug forms show texts.
std::string debug_str(std::string_view text);

// An operating-system error as "<description> (os error <n>)".
std::string os_error_text(int errnum);

// An input/output failure: an operating-system error number, or (code 0) a message of
// our own such as an unexpected end of file.
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int errnum) { return IoError{errnum, {}}; }
  static IoError custom(std::string message) { return IoError{0, std::move(message)}; }

  std::string display() const;
  std::string debug() const;
  std::optional<ErrorInfo> cause() const { return std::nullopt; }
  bool operator==(const IoError&) const = default;
};

}  // namespace ryn_support

// fmt::format("{}", error) gives an error's display text.
template <ryn_support::Displayable E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(const E& e, fmt::format_context& ctx) const {
    std::string text = e.display();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
