// Feeds arbitrary RYN_LOG values to the log filter's parser. A filter it accepts must
// never allow an event above its own maximum level (the cheap test every event site
// makes first), and a target that allows a level allows every more severe one. It
// reads every whitespace character like a comma, so no directive names a target with
// whitespace in it: no event has such a target, and the directive would only hide
// events.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ryn_support/log.hpp"

namespace {

using ryn_support::log::Level;

constexpr Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
constexpr std::string_view whitespace = " \t\n\v\f\r";

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto filter = ryn_support::log::parse_filter(text);

  std::string commas(text);
  for (char& c : commas) {
    if (whitespace.find(c) != std::string_view::npos) c = ',';
  }
  const auto with_commas = ryn_support::log::parse_filter(commas);
  check(filter.has_value() == with_commas.has_value());
  if (!filter) return 0;
  check(filter->default_level == with_commas->default_level && filter->directives == with_commas->directives);

  std::vector<std::string> targets = {"", "ryn_gemm_e2e", "ryn_driver", "ryn_runtime::static_codegen"};
  for (const auto& [name, level] : filter->directives) {
    check(!name.empty() && name.find_first_of(whitespace) == std::string::npos);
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
