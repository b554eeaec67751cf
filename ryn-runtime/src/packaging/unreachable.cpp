#include "ryn_runtime/unreachable.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace ryn_runtime {

void stop_unreachable(std::string_view what) {
  std::fflush(stdout);
  fmt::print(stderr, "internal error: entered unreachable code: {}\n", what);
  std::fflush(stderr);
  // Worker threads may still be running: leave without running static destructors.
  std::_Exit(101);
}

}  // namespace ryn_runtime
