#pragma once
// The log target of every event this library emits.

#include <string_view>

namespace ryn_driver {

constexpr std::string_view kLogTarget = "ryn_driver";

}  // namespace ryn_driver
