// Fuzzes the parser of numeric environment values with arbitrary bytes: a value that
// parses must agree with the standard library's reading of its digits and survive a
// round trip in both radixes; one that does not must fail with one of the fixed texts.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ryn_support/environment.hpp"

namespace {

constexpr std::string_view name = "RYN_FUZZ_NUMBER";

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto parsed = ryn_support::environment::parse_number(name, value, std::numeric_limits<std::uint64_t>::max());
  if (!parsed) {
    const std::string text = parsed.error().display();
    check(text == fmt::format("{} is not valid UTF-8", name) ||
          text.starts_with(fmt::format("invalid {} value \"", name)));
    return 0;
  }

  std::string_view digits = value;
  int radix = 10;
  if (digits.starts_with("0x")) {
    digits.remove_prefix(2);
    radix = 16;
  }
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t reference = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), reference, radix);
  check(error == std::errc() && end == digits.data() + digits.size() && reference == *parsed);

  for (const std::string& canonical : {fmt::format("{}", *parsed), fmt::format("0x{:x}", *parsed)}) {
    auto again = ryn_support::environment::parse_number(name, canonical, std::numeric_limits<std::uint64_t>::max());
    check(again && *again == *parsed);
  }
  return 0;
}
