// Display, debug form and cause of the toolchain and linker error value.

#include "ryn_elf/error.hpp"

#include <fmt/format.h>

namespace ryn_elf {

// A function-local static gives Io and Object errors an empty text whose reference stays valid
// after the call returns.
const std::string& ElfError::text() const {
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&payload);
  return text ? *text : empty;
}

std::string ElfError::display() const {
  switch (kind) {
    // The factories pair each kind with its payload alternative; a value built with a mismatched
    // pair makes std::get throw std::bad_variant_access.
    case Kind::Io: return fmt::format("I/O error: {}", std::get<ryn_support::IoError>(payload).display());
    case Kind::Object: return fmt::format("object error: {}", std::get<ObjectError>(payload).display());
    case Kind::Tool: return fmt::format("tool failed: {}", text());
    case Kind::Link: return fmt::format("link error: {}", text());
  }
  // Reached only when `kind` holds a value outside the enumeration; the display is then empty.
  return {};
}

std::string ElfError::debug() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io({})", std::get<ryn_support::IoError>(payload).debug());
    case Kind::Object: return fmt::format("Object({})", std::get<ObjectError>(payload).debug());
    case Kind::Tool: return fmt::format("Tool({})", ryn_support::debug_str(text()));
    case Kind::Link: return fmt::format("Link({})", ryn_support::debug_str(text()));
  }
  return {};
}

// Only Io and Object carry an inner error to report as the cause; the text of Tool and Link has
// nothing beneath it.
std::optional<ryn_support::ErrorInfo> ElfError::cause() const {
  switch (kind) {
    case Kind::Io: return ryn_support::error_info(std::get<ryn_support::IoError>(payload));
    case Kind::Object: return ryn_support::error_info(std::get<ObjectError>(payload));
    case Kind::Tool:
    case Kind::Link: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ryn_elf
