#pragma once
// The error of the tile toolchain and linker.

#include <optional>
#include <string>
#include <variant>

#include "ryn_elf/object.hpp"
#include "ryn_support/error.hpp"

namespace ryn_elf {

struct ElfError {
  enum class Kind : std::uint8_t { Io, Object, Tool, Link };

  Kind kind = Kind::Link;
  // IoError for Io, ObjectError for Object, the text for Tool and Link.
  std::variant<ryn_support::IoError, ObjectError, std::string> payload;

  static ElfError io(ryn_support::IoError error) { return {Kind::Io, std::move(error)}; }
  static ElfError io_errno(int errnum) { return io(ryn_support::IoError::from_errno(errnum)); }
  static ElfError object(ObjectError error) { return {Kind::Object, std::move(error)}; }
  static ElfError tool(std::string text) { return {Kind::Tool, std::move(text)}; }
  static ElfError link(std::string text) { return {Kind::Link, std::move(text)}; }

  // The payload text of a Tool or Link error (empty for the others).
  const std::string& text() const;

  // "I/O error: {}", "object error: {}", "tool failed: {}", "link error: {}".
  std::string display() const;
  // The variant name with the payload's debug form in parentheses, e.g. Link("...").
  std::string debug() const;
  // The I/O or reader error for Io and Object; nothing for Tool and Link.
  std::optional<ryn_support::ErrorInfo> cause() const;
  bool operator==(const ElfError&) const = default;
};

// An ObjectError where an ElfError is expected, as every operation passes it on.
inline std::unexpected<ElfError> object_error(ObjectError error) {
  return std::unexpected(ElfError::object(std::move(error)));
}

inline std::unexpected<ElfError> link_error(std::string text) {
  return std::unexpected(ElfError::link(std::move(text)));
}

}  // namespace ryn_elf
