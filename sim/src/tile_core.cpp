// The tile core: the step loop that fetches, dispatches and retires words.
//
// Word semantics. Kinds and fields come from instructions.def; each kind has one body
// below, dispatched through a table on the word's top byte. Registers are $m0..$m15,
// all plain 32-bit registers (arithmetic wraps).
//
//   setzi $r, imm20        r = imm, zero-extended.
//   add $d, $s, imm16      d = s + imm, sign-extended.
//   ld32 $d, $b, $x, off   d = the word at b + x + 4·off.
//   st32 $s, $b, $x, off   the word at b + x + 4·off = s.
//                          The address is summed without wrapping; a misaligned address
//                          or one outside tile memory is an invalid memory address.
//   br $r                  jump to r.
//   brz $r, t              jump to 4·t when r is 0 (the target is only checked then).
//   call $r, t             r = the address of the next word, jump to 4·t.
//                          A jump to a misaligned address or outside tile memory is an
//                          invalid program counter, reported at the jumping word; so is
//                          running off the end of memory.
//   put $r -> special      keeps specials 160 (host multiplexer) and 166 (units the host
//                          link is to move; writing it restarts the count of units
//                          moved). Specials 0xA4 and 0xA7 take only 0, the value the
//                          model defines (exchange set-up clears them); any other value,
//                          or any other special, is an invalid operand.
//   sync s                 s = 1 or 3: arrive at the tile's next barrier generation and
//                          wait for its release; 7 and 15 likewise, host-gated, and
//                          first run the worker work handed out (after 15 the tile's next
//                          two host words are an xreq mask). s = 0: wait until the host
//                          link has landed the units written to special 166. Any other s
//                          is an invalid operand.
//   sans s                 s = 1: arrive at the next generation without waiting; s = 0:
//                          nothing. Any other s is an invalid operand.
//   delay n                n + 1 exchange cycles.
//   delay.xpic a, f, c     a + 1 exchange cycles; from its last cycle on the tile receives
//                          from sender c, a physical tile of the device or 1600 for no
//                          sender; any other c is an invalid operand.
//   delay.pic a, f, c      a + 1 exchange cycles; names 0x50000 + 4·(c & 0x1FFF) as the
//                          destination of the selections before it that have none yet.
//   send n, d, b           n + 1 words from 4·b, one per exchange cycle; `send.off`
//                          starts its base 4·b after the end of the previous send. While
//                          special 160 holds a host multiplexer (1536 to 1599) the words go
//                          to the host link, else to the fabric in direction d. A source
//                          outside tile memory is an invalid memory address.
//   0xF0000000 | id        native routine `id` of native_traps.def; execution continues
//                          after its literal operand words. An id outside the table is an
//                          invalid instruction.
//   any other word         invalid instruction.
//
// Exchange cycles count only the schedule advance of timed words (every other word
// takes none) and restart at 0 when the tile is released from a barrier. The cycle
// counter charges costs.hpp. A tile with fabric sends or selections not yet resolved
// stops before its next word that touches memory (ld32, st32, a native routine) until
// the chip has resolved the exchange; a receive window still open then ends there.
//
// Worker work (natives.cpp) runs late: ld32, st32 and sends that touch words it has yet
// to read or write are a worker hazard.
//
// An exception stops the supervisor in run state 3 with the code's status bits
// (ryn_driver::status_of) and its program counter at the faulting word; the chip logs it
// with an explanation naming the tile, the program counter and what was wrong. A tile that
// runs `cycle_limit` cycles without waiting or arriving at a barrier stops with the
// runaway exception.

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "chip.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_sdk/native_traps.hpp"
#include "ryn_sim/costs.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim::detail {

void raise_exception(Tile& tile, TileException code) {
  tile.core.state = CoreState::Halted;
  tile.contexts[0].state = trapped;
  tile.contexts[0].status = ryn_driver::status_of(code);
  tile.contexts[0].program_counter = tile.core.pc;
}

void raise_fault(Tile& tile, TileRun& run, TileException code, std::string explanation) {
  raise_exception(tile, code);
  run.workers.clear();
  run.explanation = std::move(explanation);
}

void raise_violation(Tile& tile, TileRun& run, Violation violation) {
  raise_fault(tile, run, violation.code, violation.text);
  run.violations.push_back(std::move(violation.text));
}

namespace {

namespace fmt_ = ryn_exchange::format;

constexpr std::uint32_t kNativeTopByte = ryn_sdk::kNativeTrapMatch >> 24;
constexpr std::uint32_t kHostMuxFirst = 1536;
constexpr std::uint32_t kHostMuxEnd = 1600;
// The selection operand that names no sender.
constexpr std::uint32_t kNoSender = 1600;

struct Exec {
  Tile& tile;
  Core& core;
  TileRun& run;
  const StepEnv& env;
};

// A body executes one word and returns whether the core steps on.
using Body = bool (*)(Exec&, std::uint32_t);

// Stops the tile at the current word: "core: tile T at pc P <what>".
bool fault(Exec& x, TileException code, std::string_view what) {
  raise_fault(x.tile, x.run, code, fmt::format("core: tile {} at pc 0x{:x} {}", x.env.tile, x.core.pc, what));
  return false;
}

bool fail_check(Exec& x, Violation violation) {
  raise_violation(x.tile, x.run, std::move(violation));
  return false;
}

bool clear_of_workers(Exec& x, MemoryRange range, bool write, std::string_view what) {
  return detail::clear_of_workers(x.tile, x.run, x.env.tile, range, write, what);
}

// Untimed words: one cycle, next word.
bool retire(Exec& x) {
  x.core.cycles += costs::word;
  x.core.pc += 4;
  return true;
}

bool timed(Exec& x, std::uint64_t advance) {
  x.core.exchange_cycle += advance;
  x.core.cycles += advance;
  x.core.pc += 4;
  return true;
}

bool jump(Exec& x, std::uint64_t target) {
  if (!TileMemory::holds_word(target)) {
    return fault(x, TileException::InvalidProgramCounter,
                 fmt::format("jumps to 0x{:x}, which is not a word of tile memory", target));
  }
  x.core.cycles += costs::word;
  x.core.pc = static_cast<std::uint32_t>(target);
  return true;
}

// Words that touch memory wait while the tile's exchange is unresolved.
bool pause_for_exchange(Exec& x) {
  if (!x.run.exchange_pending()) return false;
  x.core.state = CoreState::Paused;
  --x.core.words;
  --x.run.stats.words;
  return true;
}

void arrive(Exec& x, bool waits, bool gated) {
  x.run.arrivals.push_back(Arrival{x.core.next_generation++, x.core.cycles, waits, gated});
  x.run.wait_cycles = x.core.cycles;
}

std::uint32_t reg(std::uint32_t word, const ryn_exchange::FieldFormat& field) { return field.get(word); }

// ---- bodies, one per kind of instructions.def ----

bool exec_Delay(Exec& x, std::uint32_t w) { return timed(x, fmt_::Delay_cycles.get(w) + std::uint64_t{1}); }

bool exec_DelayPic(Exec& x, std::uint32_t w) {
  const std::uint32_t destination =
      ryn_exchange::kExchangeWindowBase + 4 * (fmt_::DelayPic_operand.get(w) & 0x1FFF);
  auto& selections = x.run.selections;
  for (auto it = selections.rbegin(); it != selections.rend() && !it->destination; ++it) it->destination = destination;
  return timed(x, fmt_::DelayPic_advance.get(w) + std::uint64_t{1});
}

bool exec_DelayXpic(Exec& x, std::uint32_t w) {
  const std::uint64_t advance = fmt_::DelayXpic_advance.get(w) + std::uint64_t{1};
  const std::uint32_t source = fmt_::DelayXpic_operand.get(w);
  if (source >= x.env.tile_count && source != kNoSender) {
    return fault(x, TileException::InvalidOperand,
                 fmt::format("selects sender {}, which is neither a tile of the device nor {} (no sender)", source,
                             kNoSender));
  }
  x.run.selections.push_back(Selection{x.core.exchange_cycle + advance - 1, source, {}});
  return timed(x, advance);
}

bool send_words(Exec& x, std::uint64_t address, std::uint32_t count, std::uint32_t direction) {
  if (address % 4 != 0 || !TileMemory::contains(address, std::uint64_t{4} * count)) {
    return fault(x, TileException::InvalidMemoryAddress,
                 fmt::format("sends {} words from 0x{:x}, which are not words of tile memory", count, address));
  }
  const auto from = static_cast<std::uint32_t>(address);
  if (!clear_of_workers(x, MemoryRange{from, 4 * count}, false, "sends")) return false;
  const std::uint32_t mux = x.core.host_mux;
  if (mux >= kHostMuxFirst && mux < kHostMuxEnd) {
    if (mux != kHostMuxFirst + (x.env.tile & 0x3D)) {
      return fail_check(x, {TileException::HostLinkMisuse,
                            fmt::format("host link: tile {} sent on host multiplexer {} of another column",
                                        x.env.tile, mux)});
    }
    std::uint32_t k = 0;
    for (; k < count && x.run.mask_words_due > 0; ++k) {
      x.run.mask.push_back(x.tile.memory.read_word(from + 4 * k));
      --x.run.mask_words_due;
    }
    auto& words = x.run.host_words;
    if constexpr (std::endian::native == std::endian::little) {
      // Tile memory holds little-endian words: the rest go over in one copy.
      const std::size_t at = words.size();
      words.resize(at + (count - k));
      x.tile.memory.read(from + 4 * k,
                         {reinterpret_cast<std::uint8_t*>(words.data() + at), 4 * std::size_t{count - k}});
    } else {
      for (; k < count; ++k) words.push_back(x.tile.memory.read_word(from + 4 * k));
    }
  } else {
    x.run.sends.push_back(FabricSend{x.core.exchange_cycle, count, from, direction});
  }
  x.run.last_send_end = from + 4 * count;
  return timed(x, count);
}

bool exec_SendOff(Exec& x, std::uint32_t w) {
  // A long send's word count, split over two fields, is its schedule advance.
  const std::uint32_t count = ryn_exchange::instruction_advance(w);
  const std::uint64_t address = std::uint64_t{x.run.last_send_end} + 4 * std::uint64_t{fmt_::SendOff_base_word.get(w)};
  return send_words(x, address, count, fmt_::SendOff_direction.get(w));
}

bool exec_Send(Exec& x, std::uint32_t w) {
  return send_words(x, 4 * std::uint64_t{fmt_::Send_base_word.get(w)}, fmt_::Send_count_minus_one.get(w) + 1,
                    fmt_::Send_direction.get(w));
}

bool exec_Sans(Exec& x, std::uint32_t w) {
  const std::uint32_t selector = fmt_::Sans_selector.get(w);
  if (selector > 1) {
    return fault(x, TileException::InvalidOperand,
                 fmt::format("executes sans {}, which the chip does not define", selector));
  }
  x.core.cycles += costs::word;
  if (selector == 1) arrive(x, false, false);
  x.core.pc += 4;
  return true;
}

bool exec_Sync(Exec& x, std::uint32_t w) {
  const std::uint32_t selector = fmt_::Sync_selector.get(w);
  if (selector == 0) {
    x.core.cycles += costs::word;
    if (x.run.units_moved >= x.core.host_units) {
      x.core.pc += 4;
      return true;
    }
    x.core.state = CoreState::HostUnits;
    x.run.wait_cycles = x.core.cycles;
    return false;
  }
  if (selector != 1 && selector != 3 && selector != 7 && selector != 15) {
    return fault(x, TileException::InvalidOperand,
                 fmt::format("executes sync {}, which the chip does not define", selector));
  }
  x.core.cycles += costs::word;
  const bool gated = selector == 7 || selector == 15;
  // The host may read and write the tile's memory once a gated generation releases.
  if (gated) run_worker_tasks(x.tile, x.run);
  if (selector == 15) x.run.mask_words_due = 2;
  if (selector == 7) x.run.mask_words_due = 0;
  arrive(x, true, gated);
  // The sync word retires when the generation is released.
  x.core.state = CoreState::Barrier;
  return false;
}

bool exec_SetziM(Exec& x, std::uint32_t w) {
  x.core.registers[reg(w, fmt_::SetziM_reg)] = fmt_::SetziM_immediate.get(w);
  return retire(x);
}

bool exec_PutSpecialM(Exec& x, std::uint32_t w) {
  const std::uint32_t value = x.core.registers[reg(w, fmt_::PutSpecialM_reg)];
  const std::uint32_t target = fmt_::PutSpecialM_special.get(w);
  switch (target) {
    case special::host_mux: x.core.host_mux = value; break;
    case special::host_units:
      x.core.host_units = value;
      x.run.units_moved = 0;
      break;
    case special::a4:
    case special::a7:
      if (value != 0) {
        return fault(x, TileException::InvalidOperand,
                     fmt::format("writes 0x{:x} to special 0x{:x}, which takes only 0", value, target));
      }
      break;
    default:
      return fault(x, TileException::InvalidOperand,
                   fmt::format("writes special 0x{:x}, which the chip does not define", target));
  }
  return retire(x);
}

bool exec_BrM(Exec& x, std::uint32_t w) { return jump(x, x.core.registers[reg(w, fmt_::BrM_reg)]); }

// The repeat-call routine around the follower stub: brz $r, done; add $r, $r, -1;
// setzi $x, <this brz>; br $y, with $y at: sans 1; sync 1; br $x. Recognised at its
// brz with $r nonzero, the tile then advances without stepping (see Chip).
bool try_park(Exec& x, std::uint32_t count_register) {
  const Core& core = x.core;
  const TileMemory& memory = x.tile.memory;
  const std::uint32_t loop = core.pc;
  if (!TileMemory::holds_word(std::uint64_t{loop} + 12)) return false;
  const std::uint32_t add = memory.read_word(loop + 4);
  const std::uint32_t set = memory.read_word(loop + 8);
  const std::uint32_t branch = memory.read_word(loop + 12);
  const std::uint32_t r = count_register;
  const std::uint32_t decrement =
      fmt_::AddM.match | fmt_::AddM_source.put(r) | fmt_::AddM_destination.put(r) | fmt_::AddM_immediate.put(0xFFFF);
  if (add != decrement) return false;
  if (!fmt_::SetziM.matches(set) || fmt_::SetziM_immediate.get(set) != loop) return false;
  const std::uint32_t return_register = fmt_::SetziM_reg.get(set);
  if (!fmt_::BrM.matches(branch)) return false;
  const std::uint32_t stub_register = fmt_::BrM_reg.get(branch);
  if (return_register == r || stub_register == r || stub_register == return_register) return false;
  const std::uint32_t stub = core.registers[stub_register];
  if (!TileMemory::holds_word(stub) || !TileMemory::holds_word(std::uint64_t{stub} + 8)) return false;
  if (memory.read_word(stub) != ryn_exchange::sans(1) || memory.read_word(stub + 4) != ryn_exchange::sync_word(1) ||
      memory.read_word(stub + 8) != ryn_exchange::br_m(static_cast<std::uint8_t>(return_register))) {
    return false;
  }

  const std::uint32_t iterations = core.registers[r];
  const std::uint64_t first = core.next_generation;
  // The first iteration from here: brz, add, setzi, br, sans | sync.
  x.run.arrivals.push_back(Arrival{first, core.cycles + 5 * costs::word, false, false});
  x.run.arrivals.push_back(Arrival{first + 1, core.cycles + 6 * costs::word, false, false});
  x.run.park = Park{first, iterations, loop, stub, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(return_register)};
  x.run.wait_cycles = x.core.cycles;
  x.core.next_generation = first + 2 * std::uint64_t{iterations};
  x.core.pc = stub + 4;
  x.core.state = CoreState::Parked;
  return true;
}

bool exec_BrzM(Exec& x, std::uint32_t w) {
  const std::uint32_t r = reg(w, fmt_::BrzM_reg);
  if (x.core.registers[r] == 0) return jump(x, 4 * std::uint64_t{fmt_::BrzM_target_word.get(w)});
  if (x.env.fast_path && try_park(x, r)) return false;
  return retire(x);
}

bool exec_CallM(Exec& x, std::uint32_t w) {
  const std::uint32_t return_address = x.core.pc + 4;
  if (!jump(x, 4 * std::uint64_t{fmt_::CallM_target_word.get(w)})) return false;
  x.core.registers[reg(w, fmt_::CallM_return_reg)] = return_address;
  return true;
}

// The word address b + x + 4·off, summed without wrapping.
std::uint64_t data_address(const Core& core, std::uint32_t w, const ryn_exchange::FieldFormat& base,
                           const ryn_exchange::FieldFormat& delta, const ryn_exchange::FieldFormat& offset) {
  return std::uint64_t{core.registers[base.get(w)]} + core.registers[delta.get(w)] + 4 * std::uint64_t{offset.get(w)};
}

bool exec_Ld32M(Exec& x, std::uint32_t w) {
  if (pause_for_exchange(x)) return false;
  const std::uint64_t at = data_address(x.core, w, fmt_::Ld32M_base, fmt_::Ld32M_delta, fmt_::Ld32M_word_offset);
  if (!TileMemory::holds_word(at)) {
    return fault(x, TileException::InvalidMemoryAddress,
                 fmt::format("loads from 0x{:x}, which is not a word of tile memory", at));
  }
  const auto address = static_cast<std::uint32_t>(at);
  if (!clear_of_workers(x, MemoryRange{address, 4}, false, "loads")) return false;
  x.core.registers[reg(w, fmt_::Ld32M_destination)] = x.tile.memory.read_word(address);
  return retire(x);
}

bool exec_St32M(Exec& x, std::uint32_t w) {
  if (pause_for_exchange(x)) return false;
  const std::uint64_t at = data_address(x.core, w, fmt_::St32M_base, fmt_::St32M_delta, fmt_::St32M_word_offset);
  if (!TileMemory::holds_word(at)) {
    return fault(x, TileException::InvalidMemoryAddress,
                 fmt::format("stores to 0x{:x}, which is not a word of tile memory", at));
  }
  const auto address = static_cast<std::uint32_t>(at);
  if (!clear_of_workers(x, MemoryRange{address, 4}, true, "stores")) return false;
  x.tile.memory.write_word(address, x.core.registers[reg(w, fmt_::St32M_source)]);
  return retire(x);
}

bool exec_AddM(Exec& x, std::uint32_t w) {
  const auto immediate = static_cast<std::int16_t>(fmt_::AddM_immediate.get(w));
  x.core.registers[reg(w, fmt_::AddM_destination)] =
      x.core.registers[reg(w, fmt_::AddM_source)] + static_cast<std::uint32_t>(static_cast<std::int32_t>(immediate));
  return retire(x);
}

bool exec_Native(Exec& x, std::uint32_t w) {
  const std::uint32_t id = w & ~ryn_sdk::kNativeTrapMask;
  const auto operand_words = native_operand_words(id);
  if (!operand_words) {
    return fault(x, TileException::InvalidInstruction,
                 fmt::format("executes 0x{:08x}, a native trap word that names no routine", w));
  }
  if (!TileMemory::contains(x.core.pc + 4, std::uint64_t{4} * *operand_words)) {
    return fault(x, TileException::InvalidProgramCounter,
                 fmt::format("calls native routine {}, whose {} operand words run past tile memory", native_name(id),
                             *operand_words));
  }
  if (pause_for_exchange(x)) return false;
  std::array<std::uint32_t, 8> operands{};
  for (std::uint32_t k = 0; k < *operand_words && k < operands.size(); ++k) {
    operands[k] = x.tile.memory.read_word(x.core.pc + 4 + 4 * k);
  }
  ++x.run.stats.native_calls;
  const NativeResult result = run_native(id, x.tile, x.run, x.env, std::span(operands).first(*operand_words));
  if (x.core.state == CoreState::Halted) return false;  // stopped by a failed check
  switch (result.kind) {
    case NativeResult::Continue: x.core.pc += 4 * (1 + *operand_words); return true;
    case NativeResult::Complete:
      x.core.state = CoreState::Halted;
      x.tile.contexts[0] = Context{trapped, 0, x.core.pc};
      x.run.completed = true;
      return false;
    case NativeResult::Fault:
      return fault(x, result.code, fmt::format("in native routine {}: {}", native_name(id), result.why));
  }
  return false;
}

bool exec_Unknown(Exec& x, std::uint32_t w) {
  return fault(x, TileException::InvalidInstruction, fmt::format("executes 0x{:08x}, which is no instruction", w));
}

constexpr std::size_t kKinds = ryn_exchange::detail::kFormats.size();

constexpr std::array<Body, kKinds> kBodies = {
#define RYN_INSTRUCTION(name, mnemonic, mask, match) &exec_##name,
#include "ryn_exchange/instructions.def"
};

// The kinds whose match can have a given top byte (at most two share one).
struct TopByte {
  std::array<std::int8_t, 2> kinds{-1, -1};
};

constexpr std::array<TopByte, 256> top_bytes() {
  std::array<TopByte, 256> table{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < kKinds; ++k) {
      const auto& f = ryn_exchange::detail::kFormats[k];
      if (((b ^ (f.match >> 24)) & (f.mask >> 24)) != 0) continue;
      if (n == 2) throw "more than two kinds share a top byte";
      table[b].kinds[n++] = static_cast<std::int8_t>(k);
    }
  }
  return table;
}
constexpr std::array<TopByte, 256> kTopBytes = top_bytes();
static_assert(kTopBytes[kNativeTopByte].kinds[0] == -1, "native trap words must not match an instruction kind");

bool exec_by_mask(Exec& x, std::uint32_t w) {
  for (std::int8_t k : kTopBytes[w >> 24].kinds) {
    if (k >= 0 && ryn_exchange::detail::kFormats[static_cast<std::size_t>(k)].matches(w)) {
      return kBodies[static_cast<std::size_t>(k)](x, w);
    }
  }
  return exec_Unknown(x, w);
}

// Dispatch on the top byte: straight to the body when the top byte decides the kind,
// else through the full masks of the kinds sharing it.
constexpr std::array<Body, 256> dispatch_table() {
  std::array<Body, 256> table{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    const TopByte& t = kTopBytes[b];
    if (b == kNativeTopByte) {
      table[b] = &exec_Native;
    } else if (t.kinds[0] < 0) {
      table[b] = &exec_Unknown;
    } else if (t.kinds[1] < 0 &&
               (ryn_exchange::detail::kFormats[static_cast<std::size_t>(t.kinds[0])].mask & 0x00FFFFFFu) == 0) {
      table[b] = kBodies[static_cast<std::size_t>(t.kinds[0])];
    } else {
      table[b] = &exec_by_mask;
    }
  }
  return table;
}
constexpr std::array<Body, 256> kDispatch = dispatch_table();

}  // namespace

void run_core(Tile& tile, TileRun& run, const StepEnv& env) {
  Exec x{tile, tile.core, run, env};
  Core& core = tile.core;
  // Fetches go through the last chunk fetched from while the program counter stays in it.
  std::uint32_t cached_base = 0;
  const std::uint8_t* cached = nullptr;
  while (core.state == CoreState::Ready) {
    if (core.cycles - run.wait_cycles >= env.cycle_limit) {
      raise_violation(
          tile, run,
          {TileException::Runaway, fmt::format("tile {} ran {} cycles without reaching a barrier at pc 0x{:x}",
                                               env.tile, core.cycles - run.wait_cycles, core.pc)});
      return;
    }
    const std::uint32_t pc = core.pc;
    std::uint32_t word;
    if (cached && pc - cached_base < TileMemory::chunk) {
      word = ryn_support::load_le32(cached + (pc - cached_base));
    } else {
      if (!TileMemory::holds_word(pc)) {
        raise_fault(
            tile, run, TileException::InvalidProgramCounter,
            fmt::format("core: tile {} runs on to pc 0x{:x}, which is not a word of tile memory", env.tile, pc));
        return;
      }
      const std::size_t index = (pc - TileMemory::start) / TileMemory::chunk;
      cached_base = TileMemory::start + static_cast<std::uint32_t>(index) * TileMemory::chunk;
      cached = tile.memory.chunk_data(index);
      word = ryn_support::load_le32(cached + (pc - cached_base));
    }
    ++core.words;
    ++run.stats.words;
    if (!kDispatch[word >> 24](x, word)) return;
  }
}

}  // namespace ryn_sim::detail
