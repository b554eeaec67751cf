// Tile debug: the per-tile debug registers (run states, break mask, resume) and the
// debug instructions that read a stopped context's status word, its program counter
// and tile memory.

#include "chip.hpp"
#include "ryn_sim/simulator.hpp"

namespace ryn_sim {

namespace rd = ryn_driver;

// Packs each context's state into two bits at position 2c, so with three contexts context 2 lands
// in bits 4-5. Only the low two bits of a state are kept, so higher values alias. The status read
// adds the busy bit while the clock is before busy_until, which execute_debug sets. Any other
// register number falls through to the flat registers_ array at its byte offset divided by 4.
std::uint32_t Simulator::read_debug(std::uint32_t index, std::uint32_t r) {
  Tile& tile = tiles_[index];
  DebugUnit& d = tile.debug;
  namespace tdr = rd::tdr;
  switch (r) {
    case tdr::run_states: {
      std::uint32_t states = 0;
      for (std::uint32_t c = 0; c < tile.contexts.size(); ++c) states |= (tile.contexts[c].state & 3) << (2 * c);
      return states;
    }
    case tdr::break_mask: return d.break_mask;
    case tdr::context: return d.context;
    case tdr::data: return d.data;
    case tdr::status: return d.status | (clock_ < d.busy_until ? tdr::status_busy : 0);
    case tdr::control: return d.control;
    default: return registers_[(rd::tdr::offset(index, r)) / 4];
  }
}

void Simulator::write_debug(std::uint32_t index, std::uint32_t r, std::uint32_t value) {
  Tile& tile = tiles_[index];
  DebugUnit& d = tile.debug;
  namespace tdr = rd::tdr;
  switch (r) {
    // Stopping runs only from this write and resuming only from a resume write. A value of 0b101
    // stops contexts 0 and 2 if they are running and not listed as unstoppable.
    case tdr::break_mask:
      d.break_mask = value;
      for (std::uint32_t c = 0; c < tile.contexts.size(); ++c) {
        if ((value >> c & 1) != 0 && tile.contexts[c].state == running &&
            !faults.unstoppable_contexts.contains({index, c})) {
          tile.contexts[c].state = stopped;
          // The supervisor stops between words; its program counter is the next one.
          if (c == 0 && executing() && tile.core.state != CoreState::Idle) tile.contexts[0].program_counter = tile.core.pc;
        }
      }
      return;
    case tdr::instruction: {
      execute_debug(tile, value);
      return;
    }
    case tdr::context: d.context = value; return;
    case tdr::resume:
      for (std::uint32_t c = 0; c < tile.contexts.size(); ++c) {
        // A context whose break bit is still set stays stopped, so the break mask has to be
        // cleared before resume can restart it.
        if ((value >> c & 1) != 0 && tile.contexts[c].state == stopped && (d.break_mask >> c & 1) == 0) {
          tile.contexts[c].state = running;
          // Only context 0 goes back to the chip, and only while the simulator is executing; the
          // other contexts just change state.
          if (c == 0 && executing()) chip_->resume(index);
        }
      }
      return;
    case tdr::data: d.data = value; return;
    case tdr::control: d.control = value; return;
    // Writes to these two registers are ignored.
    case tdr::run_states:
    case tdr::status: return;  // read-only
    default: registers_[rd::tdr::offset(index, r) / 4] = value; return;
  }
}

// Arming is used up and busy_until is pushed forward before any check, so a rejected instruction
// still reads as busy and still needs re-arming. The checks run in this order: injected fault
// status, arming, context index, running context. Each instruction moves one value through
// scratch. To read memory, write the address to data, then run take_data, load_word and put_data,
// re-arming before each one, and then read data.
void Simulator::execute_debug(Tile& tile, std::uint32_t instruction) {
  namespace tdr = rd::tdr;
  DebugUnit& d = tile.debug;
  bool armed = d.control == tdr::control_value;
  d.control = 0;  // armed for one instruction only
  d.busy_until = clock_ + timing.debug_instruction;
  if (faults.debug_status) {
    d.status = *faults.debug_status;
    return;
  }
  if (!armed) {
    d.status = debug_error::not_armed;
    return;
  }
  if (d.context >= tile.contexts.size()) {
    d.status = debug_error::bad_context;
    return;
  }
  const Context& context = tile.contexts[d.context];
  if (context.state == running) {
    d.status = debug_error::context_running;
    return;
  }
  d.status = 0;
  switch (instruction) {
    case tdr::get_program_counter: d.scratch = context.program_counter; return;
    case tdr::get_status: d.scratch = context.status; return;
    case tdr::take_data: d.scratch = d.data; return;
    case tdr::load_word:
      // A misaligned address, or a word that does not lie wholly in tile memory, leaves scratch
      // unchanged.
      if (d.scratch % 4 != 0 || !TileMemory::contains(d.scratch, 4)) {
        d.status = debug_error::bad_address;
        return;
      }
      d.scratch = tile.memory.read_word(d.scratch);
      return;
    case tdr::put_data: d.data = d.scratch; return;
    default: d.status = debug_error::unknown_instruction; return;
  }
}

}  // namespace ryn_sim
