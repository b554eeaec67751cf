#pragma once
// The one error type of the package layer, and the lower errors it carries.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ryn_support/error.hpp"

namespace ryn_package {

// A failure of the message reader or writer: a malformed message, a pointer of the
// wrong kind, a failed stream read or write.
struct CapnpError {
  std::string description;

  std::string display() const { return description; }
  std::string debug() const;
  std::optional<ryn_support::ErrorInfo> cause() const { return std::nullopt; }
  bool operator==(const CapnpError&) const = default;
};

// A stored text that is not valid UTF-8: the length of its valid prefix and the length
// of the invalid sequence after it (none when the text ends inside a sequence).
struct Utf8Error {
  std::uint64_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  std::string display() const;
  std::string debug() const;
  std::optional<ryn_support::ErrorInfo> cause() const { return std::nullopt; }
  bool operator==(const Utf8Error&) const = default;
};

// The 16-bit value of a stored enumeration field that the schema does not define.
struct NotInSchema {
  std::uint16_t value = 0;

  std::string display() const;
  std::string debug() const;
  std::optional<ryn_support::ErrorInfo> cause() const { return std::nullopt; }
  bool operator==(const NotInSchema&) const = default;
};

class PackageError {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // The lower errors convert implicitly, so they pass up unchanged where returned.
  PackageError(CapnpError e) : payload_(std::move(e)) {}            // NOLINT
  PackageError(ryn_support::IoError e) : payload_(std::move(e)) {}  // NOLINT
  PackageError(Utf8Error e) : payload_(std::move(e)) {}             // NOLINT
  PackageError(NotInSchema e) : payload_(e) {}                      // NOLINT
  // A violated package rule.
  static PackageError invalid(std::string text);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  // The carried value when the kind matches, else null.
  const CapnpError* capnp() const { return std::get_if<CapnpError>(&payload_); }
  const ryn_support::IoError* io() const { return std::get_if<ryn_support::IoError>(&payload_); }
  const Utf8Error* utf8() const { return std::get_if<Utf8Error>(&payload_); }
  const NotInSchema* schema_enum() const { return std::get_if<NotInSchema>(&payload_); }
  const std::string* invalid_text() const { return std::get_if<std::string>(&payload_); }

  std::string display() const;
  std::string debug() const;
  std::optional<ryn_support::ErrorInfo> cause() const;
  bool operator==(const PackageError&) const = default;

 private:
  PackageError() = default;
  // Alternatives in the order of Kind.
  std::variant<CapnpError, ryn_support::IoError, Utf8Error, NotInSchema, std::string> payload_;
};

}  // namespace ryn_package
