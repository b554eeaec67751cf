// Fuzzes the log filter an environment value gives. A filter never holds a directive
// for a target with whitespace in it (no event has such a target, so it would only
// hide events), reads whitespace like commas, and answers consistently.

#include <cstdint>
#include <string>
#include <string_view>

#include "ryn_support/log.hpp"

namespace {

using ryn_support::log::Filter;
using ryn_support::log::Level;

bool has_whitespace(std::string_view s) { return s.find_first_of(" \t\n\v\f\r") != std::string_view::npos; }

bool same(const Filter& a, const Filter& b) {
  return a.default_level == b.default_level && a.directives == b.directives;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto filter = ryn_support::log::parse_filter(text);

  std::string commas = text;
  for (char& c : commas) {
    if (has_whitespace(std::string_view(&c, 1))) c = ',';
  }
  auto with_commas = ryn_support::log::parse_filter(commas);
  if (filter.has_value() != with_commas.has_value() || (filter && !same(*filter, *with_commas))) __builtin_trap();
  if (!filter) return 0;

  for (const auto& [target, level] : filter->directives) {
    if (target.empty() || has_whitespace(target)) __builtin_trap();
  }
  // The most verbose level any target gets bounds what every target gets.
  auto max = filter->max_level();
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    for (std::string_view target : {std::string_view("ryn_driver"), std::string_view("ryn_package::file")}) {
      if (filter->allows(level, target) && (!max || level > *max)) __builtin_trap();
    }
    for (const auto& [target, directive] : filter->directives) {
      if (filter->allows(level, target) && (!max || level > *max)) __builtin_trap();
    }
  }
  return 0;
}
