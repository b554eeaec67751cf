#pragma once
// The driver's one error type.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ryn_elf/object.hpp"
#include "ryn_package/error.hpp"
#include "ryn_support/error.hpp"

namespace ryn_driver {

class DriverError {
 public:
  enum class Kind : std::uint8_t { Io, Invalid, Timeout, Package, Elf };

  struct Io {
    std::string operation;
    ryn_support::IoError source;
    bool operator==(const Io&) const = default;
  };

  // A failed system call: a fixed operation text and the operating system's error.
  static DriverError io(std::string operation, int errnum);
  static DriverError invalid(std::string text);
  static DriverError timeout(std::string text);
  // Package errors convert implicitly, so they pass up unchanged where returned.
  DriverError(ryn_package::PackageError e) : payload_(std::move(e)) {}  // NOLINT
  // So do errors of the ELF object reader.
  DriverError(ryn_elf::ObjectError e) : payload_(std::move(e)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Io* io() const { return std::get_if<Io>(&payload_); }
  // The text of an Invalid or Timeout error, else null.
  const std::string* text() const;
  const ryn_package::PackageError* package() const { return std::get_if<ryn_package::PackageError>(&payload_); }
  const ryn_elf::ObjectError* elf() const { return std::get_if<ryn_elf::ObjectError>(&payload_); }

  std::string display() const;
  std::string debug() const;
  std::optional<ryn_support::ErrorInfo> cause() const;
  bool operator==(const DriverError&) const = default;

 private:
  struct Invalid {
    std::string text;
    bool operator==(const Invalid&) const = default;
  };
  struct Timeout {
    std::string text;
    bool operator==(const Timeout&) const = default;
  };
  // Only the private payloads: left open, this template would also be a candidate for
  // constructing from a result holding a DriverError, which makes clang's checks of the
  // result's own constructors depend on themselves.
  template <class T>
    requires std::same_as<T, Io> || std::same_as<T, Invalid> || std::same_as<T, Timeout>
  explicit DriverError(T payload) : payload_(std::move(payload)) {}

  // Alternatives in the order of Kind.
  std::variant<Io, Invalid, Timeout, ryn_package::PackageError, ryn_elf::ObjectError> payload_;
};

// DriverError::Io from an operation text and the thread's current errno.
DriverError io_error(std::string_view operation);

}  // namespace ryn_driver
