#pragma once
// The stop on a broken internal invariant: a fault of this system, never of its input.

#include <string_view>

namespace ryn_runtime {

// Writes "internal error: entered unreachable code: {what}" to standard error and ends
// the process with status 101, the program's failure status. Standard output is flushed
// first so the log before the stop is kept.
[[noreturn]] void stop_unreachable(std::string_view what);

}  // namespace ryn_runtime
