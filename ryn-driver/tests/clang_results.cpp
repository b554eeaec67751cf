// Compiled by clang with libstdc++ in a test of its own (see CMakeLists.txt): the
// toolchain of the fuzz targets must accept every way the driver returns a result.

#include <utility>

#include "ryn_driver/device.hpp"

namespace ryn_driver {

Result<void> step();
Result<std::uint32_t> value();

Result<void> forwarded() {
  if (auto r = step(); !r) return r;
  Result<void> copy = step();
  Result<void> moved = std::move(copy);
  return moved;
}

Result<std::uint32_t> passed_up() {
  auto v = value();
  if (!v) return std::unexpected(v.error());
  Result<std::uint32_t> copy = v;
  return copy;
}

Result<void> converted(ryn_package::PackageError e) { return std::unexpected(DriverError(std::move(e))); }

}  // namespace ryn_driver
