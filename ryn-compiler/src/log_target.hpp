#pragma once
// The log target of every event this library emits.

#include <string_view>

namespace ryn_compiler {

constexpr std::string_view kLogTarget = "ryn_compiler";

}  // namespace ryn_compiler
