#pragma once
// The error of a broken internal invariant: a fault of this system, never of its input.
// Returned like any other error, so a library never ends the process; the program stops
// on it with its failure status.

#include <string_view>

#include "ryn_runtime/error.hpp"

namespace ryn_runtime {

// "internal error: entered unreachable code: {what}".
Error unreachable_error(std::string_view what);

}  // namespace ryn_runtime
