#pragma once
// The error value of code generation and the layers above it: a message text of
// their own, or a lower layer's error passed through unchanged.

#include <expected>
#include <string>
#include <utility>

#include "ryn_support/open_error.hpp"

namespace ryn_runtime {

using Error = ryn_support::OpenError;

// The failed result of a step, with a message of this layer: `return fail("...")`.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::message(std::move(text))); }

}  // namespace ryn_runtime
