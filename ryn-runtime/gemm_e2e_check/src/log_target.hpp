#pragma once
// The log target of every event of the program's result check.

#include <string_view>

namespace ryn_gemm_e2e {

constexpr std::string_view kLogTarget = "ryn_gemm_e2e";

}  // namespace ryn_gemm_e2e
