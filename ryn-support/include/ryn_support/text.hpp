#pragma once
// Small text forms shared by messages and log fields.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace ryn_support {

// A tile address as "0x" and lower-case hexadecimal digits, no padding.
inline std::string hex_address(std::uint64_t address) { return fmt::format("{:#x}", address); }

}  // namespace ryn_support
