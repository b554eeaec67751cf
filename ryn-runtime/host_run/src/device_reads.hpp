#pragma once
// Device reads shared by the completion handshake and the device-state summaries, on
// package tile numbers (32-bit in the package, 16-bit physical tiles on the device).

#include <cstdint>
#include <expected>
#include <string>

#include <fmt/format.h>

#include "ryn_driver/device.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime::detail {

using Read = std::expected<std::uint32_t, Error>;

// Context 0 of a tile, and the run states of a context the reads tell apart.
inline constexpr std::uint32_t supervisor = 0;
inline constexpr std::uint32_t running = 1;
inline constexpr std::uint32_t trapped = 3;  // also the completion trap of a supervisor

inline std::expected<std::uint16_t, Error> device_tile(std::uint32_t tile) {
  RYN_TRY_LET(narrow, ryn_support::narrow<std::uint16_t>(tile));
  return narrow;
}

inline Read pass(ryn_driver::Result<std::uint32_t> read) {
  RYN_TRY_LET(value, std::move(read));
  return value;
}

// The run state of context `context` of a package tile.
inline Read context_state(const ryn_driver::Device& device, std::uint32_t tile, std::uint32_t context) {
  RYN_TRY_LET(id, device_tile(tile));
  return pass(device.tile_context_state(id, context));
}

// The result form of a read: "Ok(5)", or "Err(<debug form of the error>)".
inline std::string result_form(const Read& read) {
  if (read) return fmt::format("Ok({})", *read);
  return fmt::format("Err({})", read.error().debug());
}

// "{tile}:{exception}@0x{pc}" of a supervisor whose state read succeeded; a failed
// status or program counter read is written into the text.
std::string exception_entry(const ryn_driver::Device& device, std::uint32_t tile);

// "supervisor states: {}; device outputs: {}" with the two device-state summaries,
// read in that order: the tail of every error that reports the device's state.
std::string device_state_text(const ryn_driver::Device& device, const ryn_package::Application& app);

}  // namespace ryn_runtime::detail
