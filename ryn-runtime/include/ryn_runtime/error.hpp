#pragma once
// The error value of code generation and the layers above it: a message text of
// their own, or a lower layer's error passed through unchanged.

#include "ryn_support/open_error.hpp"

namespace ryn_runtime {

using Error = ryn_support::OpenError;

}  // namespace ryn_runtime
