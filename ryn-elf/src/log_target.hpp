#pragma once
// The log target of every event this library emits.

#include <string_view>

namespace ryn_elf {

constexpr std::string_view kLogTarget = "ryn_elf";

}  // namespace ryn_elf
