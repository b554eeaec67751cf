// The SDK error's debug form.
#include "ryn_sdk/error.hpp"

#include <fmt/format.h>

namespace ryn_sdk {

std::string SdkError::debug() const {
  static constexpr const char* kNames[] = {"Usage", "Source", "Io", "Container", "Object"};
  return fmt::format("{}({})", kNames[static_cast<int>(kind)], ryn_support::debug_str(text));
}

}  // namespace ryn_sdk
