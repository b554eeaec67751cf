#pragma once
// The log target of every event of graph packaging.

#include <string_view>

namespace ryn_runtime {

constexpr std::string_view kLogTarget = "ryn_runtime";

}  // namespace ryn_runtime
