#pragma once
// The native routines of tile-side code (see native_traps.def): their ids, source
// names, operand word counts and trap words.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ryn_sdk {

enum class NativeTrap : std::uint32_t {
#define RYN_NATIVE_TRAP(name, id, text, operand_words) name = id,
#include "ryn_sdk/native_traps.def"
};

struct NativeTrapInfo {
  NativeTrap trap;
  std::string_view name;
  std::uint32_t operand_words;
};

inline constexpr std::array kNativeTraps = {
#define RYN_NATIVE_TRAP(name, id, text, operand_words) NativeTrapInfo{NativeTrap::name, text, operand_words},
#include "ryn_sdk/native_traps.def"
};

inline constexpr std::uint32_t kNativeTrapMask = 0xFF000000u;
inline constexpr std::uint32_t kNativeTrapMatch = 0xF0000000u;

constexpr std::uint32_t native_trap_word(NativeTrap trap) {
  return kNativeTrapMatch | static_cast<std::uint32_t>(trap);
}

constexpr std::optional<NativeTrapInfo> find_native_trap(std::string_view name) {
  for (const auto& info : kNativeTraps) {
    if (info.name == name) return info;
  }
  return std::nullopt;
}

// The routine a word traps to, or nothing when the word is not a known trap word.
constexpr std::optional<NativeTrapInfo> native_trap_of_word(std::uint32_t word) {
  if ((word & kNativeTrapMask) != kNativeTrapMatch) return std::nullopt;
  for (const auto& info : kNativeTraps) {
    if (native_trap_word(info.trap) == word) return info;
  }
  return std::nullopt;
}

}  // namespace ryn_sdk
