#pragma once
// The log target of every event this library emits.

#include <string_view>

namespace ryn_exchange {

constexpr std::string_view kLogTarget = "ryn_exchange";

}  // namespace ryn_exchange
