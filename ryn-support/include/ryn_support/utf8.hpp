#pragma once
// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as
// stored texts and environment values must be.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ryn_support {

// Where a text stops being UTF-8: the length of its valid prefix and the length of the
// invalid sequence after it (none when the text ends inside a sequence).
struct Utf8Fault {
  std::uint64_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  bool operator==(const Utf8Fault&) const = default;
};

// The first fault of `text`, or nothing when it is well-formed.
std::optional<Utf8Fault> utf8_fault(std::string_view text);

inline bool is_utf8(std::string_view text) { return !utf8_fault(text); }

// The text with every invalid sequence (and an unfinished one at the end) replaced by
// U+FFFD, for showing raw bytes such as paths in log fields.
std::string utf8_lossy(std::string_view text);

}  // namespace ryn_support
