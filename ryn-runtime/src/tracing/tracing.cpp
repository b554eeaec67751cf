#include "ryn_runtime/tracing.hpp"

#include <cstdlib>
#include <string_view>

#include "ryn_support/log.hpp"

namespace ryn_runtime {

void init_tracing() {
  namespace log = ryn_support::log;
  const char* format = std::getenv("RYN_LOG_FORMAT");
  const bool json = format != nullptr && std::string_view(format) == "json";
  log::install_stdout(json ? log::Format::Json : log::Format::Text, log::filter_from_env("RYN_LOG"));
}

}  // namespace ryn_runtime
