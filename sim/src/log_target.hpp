#pragma once
// The log target of every event the simulated device emits.

#include <string_view>

namespace ryn_sim {

constexpr std::string_view kLogTarget = "ryn_sim";

}  // namespace ryn_sim
