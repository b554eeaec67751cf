// Tile debug access: context run states, stop and resume, and debug instructions that
// read status words, program counters and tile memory.

#include <fmt/format.h>

#include "ryn_driver/device.hpp"
#include "ryn_driver/tile_exception.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_driver {

namespace {

// Contexts are numbered 0 to tile_contexts - 1.
constexpr std::uint32_t max_context = tile_contexts - 1;
// The run-state register holds two bits for each of 16 contexts.
constexpr std::uint32_t max_state_context = 15;

DriverError context_out_of_range() { return DriverError::invalid("tile context out of range"); }

// With the context stopped: `instruction` copies a context register into the debug
// scratch, which then moves out through the data register.
Result<std::uint32_t> read_context_register(const Device& device, std::uint16_t tile, std::uint32_t context,
                                            std::uint32_t instruction) {
  // The context stays stopped only for the lambda; the two instructions run in order and the
  // data-register read becomes the result.
  return device.with_stopped_tile_context(tile, context, [&]() -> Result<std::uint32_t> {
    for (std::uint32_t step : {instruction, tdr::put_data}) {
      RYN_TRY(device.execute_tile_instruction(tile, context, step));
    }
    return device.read_tile_debug(tile, tdr::data);
  });
}

}  // namespace

Result<std::uint32_t> Device::read_tile_debug(std::uint16_t tile, std::uint32_t r) const {
  return read_config(tdr::offset(tile, r));
}

Result<void> Device::write_tile_debug(std::uint16_t tile, std::uint32_t r, std::uint32_t value) const {
  return write_config(tdr::offset(tile, r), value);
}

Result<std::uint32_t> Device::tile_context_state(std::uint16_t tile, std::uint32_t context) const {
  // Context 16 would need bits 32 and 33, beyond the 32-bit register.
  if (context > max_state_context) return std::unexpected(context_out_of_range());
  RYN_TRY_LET(states, read_tile_debug(tile, tdr::run_states));
  // With states 0xC00, context 5 reads (0xC00 >> 10) & 3 = 3.
  return (states >> (2 * context)) & 3;
}

Result<void> Device::execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                              std::uint32_t instruction) const {
  if (context > max_context) return std::unexpected(context_out_of_range());
  // The control, context and instruction registers are written in that order before status is
  // polled.
  RYN_TRY(write_tile_debug(tile, tdr::control, tdr::control_value));
  RYN_TRY(write_tile_debug(tile, tdr::context, context));
  RYN_TRY(write_tile_debug(tile, tdr::instruction, instruction));
  Duration deadline = now() + tile_debug_timeout;
  // Debug instructions finish within microseconds: poll without sleeping.
  for (;;) {
    RYN_TRY_LET(status, read_tile_debug(tile, tdr::status));
    if ((status & tdr::status_busy) != 0) {
      // The deadline is checked only after a busy reading, so status is always read at least once.
      if (now() >= deadline) return std::unexpected(DriverError::timeout("TDI instruction"));
      continue;
    }
    // The error bit is examined only once busy has cleared.
    if ((status & tdr::status_error) != 0) {
      return std::unexpected(DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status)));
    }
    return {};
  }
}

Result<TileContextHold> Device::stop_tile_context(std::uint16_t tile, std::uint32_t context,
                                                  bool inactive_is_quiescent) const {
  if (context > max_context) return std::unexpected(context_out_of_range());
  TileContextHold hold;
  // Context 3 gives bit 0x8.
  hold.bit = 1u << context;
  RYN_TRY_LET(mask, read_tile_debug(tile, tdr::break_mask));
  hold.saved_mask = mask;
  RYN_TRY_LET(state, tile_context_state(tile, context));
  // States 2 and 3 count as stopped; state 0 counts only when the caller treats an inactive
  // context as quiescent, and then the break mask is never written.
  hold.already_stopped = state >= 2 || (inactive_is_quiescent && state == 0);
  if (hold.already_stopped) return hold;

  RYN_TRY(write_tile_debug(tile, tdr::break_mask, hold.saved_mask | hold.bit));
  Duration deadline = now() + tile_debug_timeout;
  for (;;) {
    RYN_TRY_LET(current, tile_context_state(tile, context));
    // Polls without sleeping until the state reaches 2 or above or the deadline passes.
    if (current >= 2) return hold;
    if (now() >= deadline) return std::unexpected(DriverError::timeout("stopping tile context"));
  }
}

Result<void> Device::restore_tile_context(std::uint16_t tile, const TileContextHold& hold) const {
  // A hold that was already stopped never changed the mask, so nothing is written.
  if (hold.already_stopped) return {};
  // The mask goes back first; resume is written only for a context that this hold itself stopped.
  RYN_TRY(write_tile_debug(tile, tdr::break_mask, hold.saved_mask));
  // A context the mask already held was not running before: leave it held.
  if ((hold.saved_mask & hold.bit) == 0) return write_tile_debug(tile, tdr::resume, hold.bit);
  return {};
}

Result<std::uint32_t> Device::read_tile_context_status(std::uint16_t tile, std::uint32_t context) const {
  if (context > max_context) return std::unexpected(context_out_of_range());
  return read_context_register(*this, tile, context, tdr::get_status);
}

Result<std::uint32_t> Device::read_tile_worker_status(std::uint16_t tile, std::uint32_t context) const {
  // Context 0 is refused, so only contexts 1 and up reach the status read.
  if (context == 0) return std::unexpected(DriverError::invalid("worker status requires a worker context"));
  return read_tile_context_status(tile, context);
}

Result<std::uint32_t> Device::read_tile_program_counter(std::uint16_t tile, std::uint32_t context) const {
  return read_context_register(*this, tile, context, tdr::get_program_counter);
}

// Expects the context already stopped and does no range check; the address goes into the data
// register, three instructions run in order, and the word comes back through the same register.
Result<std::uint32_t> Device::read_tile_word_in_context(std::uint16_t tile, std::uint32_t context,
                                                        std::uint32_t address) const {
  if (context > max_context) return std::unexpected(context_out_of_range());
  RYN_TRY(write_tile_debug(tile, tdr::data, address));
  for (std::uint32_t instruction : {tdr::take_data, tdr::load_word, tdr::put_data}) {
    RYN_TRY(execute_tile_instruction(tile, context, instruction));
  }
  return read_tile_debug(tile, tdr::data);
}

Result<std::uint32_t> Device::read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                          std::uint32_t address, bool inactive_is_quiescent) const {
  // The whole word must lie in [tile_memory_start, tile_memory_end), so the last valid address is
  // tile_memory_end - 4.
  if (address % 4 != 0 || address < tile_memory_start || address > tile_memory_end - 4) {
    return std::unexpected(DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  }
  return with_tile_context(tile, context, inactive_is_quiescent,
                           [&] { return read_tile_word_in_context(tile, context, address); });
}

Result<std::uint32_t> Device::read_tile_word(std::uint16_t tile, std::uint32_t address) const {
  // Uses context 0 with an inactive context not treated as stopped, so it is always stopped and
  // resumed.
  return read_tile_word_from_context(tile, 0, address, false);
}

Result<std::uint32_t> Device::read_tile_word_from_inactive_context(std::uint16_t tile, std::uint32_t context,
                                                                   std::uint32_t address) const {
  if (context == 0) {
    return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  return read_tile_word_from_context(tile, context, address, true);
}

Result<std::vector<std::uint32_t>> Device::read_tile_words_from_inactive_context(std::uint16_t tile,
                                                                                 std::uint32_t context,
                                                                                 std::uint32_t address,
                                                                                 std::uint32_t words) const {
  if (context == 0) {
    return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  // Checked arithmetic turns a word count such as 0x40000000, whose byte size overflows 32 bits,
  // into an error before any device access.
  auto bytes = ryn_support::checked_mul<std::uint32_t>(words, 4);
  if (!bytes) return std::unexpected(DriverError::invalid("tile diagnostic size overflow"));
  auto end = ryn_support::checked_add<std::uint32_t>(address, *bytes);
  if (!end) return std::unexpected(DriverError::invalid("tile diagnostic range overflow"));
  if (address % 4 != 0 || address < tile_memory_start || *end > tile_memory_end) {
    return std::unexpected(
        DriverError::invalid(fmt::format("invalid tile memory range 0x{:x}..0x{:x}", address, *end)));
  }
  // One hold covers the whole range rather than one per word; zero words gives an empty vector.
  return with_tile_context(tile, context, true, [&]() -> Result<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> values;
    values.reserve(words);
    for (std::uint32_t i = 0; i < words; ++i) {
      RYN_TRY_LET(word, read_tile_word_in_context(tile, context, address + 4 * i));
      values.push_back(word);
    }
    return values;
  });
}

}  // namespace ryn_driver
