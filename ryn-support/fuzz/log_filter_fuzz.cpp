// Feeds arbitrary RYN_LOG values to the log filter's parser. A filter it accepts must
// never allow an event above its own maximum level (the cheap test every event site
// makes first), and a target that allows a level allows every more severe one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ryn_support/log.hpp"

namespace {

using ryn_support::log::Level;

constexpr Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto filter = ryn_support::log::parse_filter(text);
  if (!filter) return 0;

  std::vector<std::string> targets = {"", "ryn_gemm_e2e", "ryn_driver", "ryn_runtime::static_codegen"};
  for (const auto& [name, level] : filter->directives) {
    targets.push_back(name);
    targets.push_back(name + "::inner");
    targets.push_back(name + "_other");
  }
  const auto max = filter->max_level();
  for (const std::string& target : targets) {
    bool allowed_before = true;
    for (Level level : levels) {
      const bool allowed = filter->allows(level, target);
      check(!allowed || (max && level <= *max));
      check(allowed_before || !allowed);
      allowed_before = allowed;
    }
  }
  return 0;
}
