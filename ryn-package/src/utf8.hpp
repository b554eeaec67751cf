#pragma once
// The first UTF-8 fault of a stored text, for the package readers.

#include <optional>
#include <string_view>

#include "ryn_package/error.hpp"

namespace ryn_package::detail {

// The first fault of a text that is not well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), or nothing.
std::optional<Utf8Error> check_utf8(std::string_view text);

}  // namespace ryn_package::detail
