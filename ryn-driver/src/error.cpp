// Display, debug form and cause of the driver's error value, and I/O errors from errno.

#include "ryn_driver/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace ryn_driver {

// The operation text names the failing step; `errnum` becomes the IoError shown after it.
DriverError DriverError::io(std::string operation, int errnum) {
  return DriverError(Io{std::move(operation), ryn_support::IoError::from_errno(errnum)});
}

DriverError DriverError::invalid(std::string text) { return DriverError(Invalid{std::move(text)}); }

DriverError DriverError::timeout(std::string text) { return DriverError(Timeout{std::move(text)}); }

// Only Invalid and Timeout carry free text; for every other kind the result is null.
const std::string* DriverError::text() const {
  if (const auto* e = std::get_if<Invalid>(&payload_)) return &e->text;
  if (const auto* e = std::get_if<Timeout>(&payload_)) return &e->text;
  return nullptr;
}

// Io shows as "operation: reason"; each other kind gets a fixed prefix before its text or its
// inner error's display.
std::string DriverError::display() const {
  switch (kind()) {
    case Kind::Io: {
      const Io& e = std::get<Io>(payload_);
      return fmt::format("{}: {}", e.operation, e.source.display());
    }
    case Kind::Invalid: return "invalid device data: " + std::get<Invalid>(payload_).text;
    case Kind::Timeout: return "device timeout: " + std::get<Timeout>(payload_).text;
    case Kind::Package: return "package error: " + std::get<ryn_package::PackageError>(payload_).display();
    case Kind::Elf: return "ELF error: " + std::get<ryn_elf::ObjectError>(payload_).display();
  }
  // Reached only if `kind()` returns a value outside the five cases; the text is then empty.
  return {};
}

// Text fields are passed through `debug_str`, and inner errors give their own debug form.
std::string DriverError::debug() const {
  switch (kind()) {
    case Kind::Io: {
      const Io& e = std::get<Io>(payload_);
      return fmt::format("Io {{ operation: {}, source: {} }}", ryn_support::debug_str(e.operation), e.source.debug());
    }
    case Kind::Invalid: return fmt::format("Invalid({})", ryn_support::debug_str(std::get<Invalid>(payload_).text));
    case Kind::Timeout: return fmt::format("Timeout({})", ryn_support::debug_str(std::get<Timeout>(payload_).text));
    case Kind::Package: return fmt::format("Package({})", std::get<ryn_package::PackageError>(payload_).debug());
    case Kind::Elf: return fmt::format("Elf({})", std::get<ryn_elf::ObjectError>(payload_).debug());
  }
  return {};
}

// Io, Package and Elf wrap an underlying error and expose it; Invalid and Timeout have none.
std::optional<ryn_support::ErrorInfo> DriverError::cause() const {
  switch (kind()) {
    case Kind::Io: return ryn_support::error_info(std::get<Io>(payload_).source);
    case Kind::Package: return ryn_support::error_info(std::get<ryn_package::PackageError>(payload_));
    case Kind::Elf: return ryn_support::error_info(std::get<ryn_elf::ObjectError>(payload_));
    default: return std::nullopt;
  }
}

// Must be called straight after the failing call, before anything else can overwrite errno.
DriverError io_error(std::string_view operation) {
  // Taken before the text is copied, which may allocate.
  int errnum = errno;
  return DriverError::io(std::string(operation), errnum);
}

}  // namespace ryn_driver
