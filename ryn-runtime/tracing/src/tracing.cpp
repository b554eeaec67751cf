// The program's logging set-up from RYN_LOG and RYN_LOG_FORMAT.

#include "ryn_runtime/tracing.hpp"

#include <cstdlib>
#include <string_view>

#include "ryn_support/environment.hpp"
#include "ryn_support/log.hpp"

namespace ryn_runtime {

void init_tracing() {
  namespace log = ryn_support::log;
  const bool json = ryn_support::environment::raw("RYN_LOG_FORMAT") == "json";
  log::install_standard_streams(json ? log::Format::Json : log::Format::Text, log::filter_from_env("RYN_LOG"));
}

}  // namespace ryn_runtime
