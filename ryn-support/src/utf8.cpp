// Checking UTF-8 and replacing invalid sequences.

#include "ryn_support/utf8.hpp"

#include <cstddef>

namespace ryn_support {

// valid_up_to is where the bad sequence starts. error_len is how many bytes to skip past it, or
// empty when the text ends inside a sequence.
std::optional<Utf8Fault> utf8_fault(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto fault = [&](std::optional<std::uint8_t> len) { return Utf8Fault{i, len}; };
  auto continuation = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    // Narrowing the second byte refuses overlong forms (after E0 and F0), surrogates (after ED)
    // and code points above U+10FFFF (after F4).
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      // Continuation bytes, C0, C1 and F5 to FF can never start a character.
      return fault(1);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fault(std::nullopt);
      std::uint8_t c = s[i + k];
      bool ok = k == 1 ? (c >= low && c <= high) : continuation(c);
      if (!ok) return fault(static_cast<std::uint8_t>(k));
    }
    i += width;
  }
  return std::nullopt;
}

// Each invalid sequence becomes one U+FFFD, and a truncated tail ends the output with one. For
// example, "a\xFFb" becomes "a", U+FFFD, "b".
std::string utf8_lossy(std::string_view text) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  // Each pass rescans only the text left after the last fault.
  while (const auto fault = utf8_fault(text)) {
    out.append(text.substr(0, fault->valid_up_to));
    out.append(replacement);
    if (!fault->error_len) return out;
    text.remove_prefix(fault->valid_up_to + *fault->error_len);
  }
  out.append(text);
  return out;
}

}  // namespace ryn_support
