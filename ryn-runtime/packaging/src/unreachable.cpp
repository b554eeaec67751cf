// The error of a broken internal invariant.

#include "ryn_runtime/unreachable.hpp"

#include <fmt/format.h>

namespace ryn_runtime {

Error unreachable_error(std::string_view what) {
  return Error::message(fmt::format("internal error: entered unreachable code: {}", what));
}

}  // namespace ryn_runtime
