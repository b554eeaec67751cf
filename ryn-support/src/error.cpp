// Display and chaining of error values across namespaces.

#include "ryn_support/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace ryn_support {

std::string display_chain(const ErrorInfo& info) {
  std::string out = info.display;
  // Follows the shared cause pointers to the end, e.g. "open failed" with cause "not found" gives
  // "open failed: not found".
  for (const ErrorInfo* c = info.cause.get(); c != nullptr; c = c->cause.get()) {
    out += ": ";
    out += c->display;
  }
  return out;
}

std::string debug_str(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make it grow.
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Read as unsigned char so bytes from 0x80 up are not below 0x20 and pass through unescaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string IoError::display() const {
  // Code 0 marks a message of our own, shown as written.
  if (code != 0) return os_error_text(code);
  return message;
}

std::string IoError::debug() const {
  if (code != 0) {
    char buffer[256];
    // The debug form shows the description alone, since the number is a separate field.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("Os {{ code: {}, message: {} }}", code, debug_str(text));
  }
  return fmt::format("Custom({})", debug_str(message));
}

}  // namespace ryn_support
