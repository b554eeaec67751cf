#pragma once
// The log target of every event this library emits.

#include <string_view>

namespace ryn_package {

constexpr std::string_view kLogTarget = "ryn_package";

}  // namespace ryn_package
