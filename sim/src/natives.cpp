// Native routines: what the tile-side runtime and kernels do when a tile executes
// their trap word (the list is native_traps.def). Each routine reads its literal
// operand words and registers, works on the tile's memory, charges its cycles and
// either continues, completes the supervisor or raises a tile exception.
//
// Runtime values. Start-up checks the runtime descriptor against the code it describes
// and the state block against what packaging must have put there; every later routine
// takes the state block start-up found as its operand, the worker barrier and the host
// run routine run where the descriptor says they are, and the sampling routines get the
// worker base of the state block. A value that is not what it must be is an invalid
// operand.
//
// Worker work. The GEMM kernels and copy_u64 are checked and charged when the
// supervisor hands them out, but run (in issue order) only when the generated code
// waits for them: at the worker barrier, at a host-gated sync or at completion. Until
// then the supervisor, its exchange and its host link see the old words, and touching
// words the workers have yet to read or write is a worker hazard. A host phase's entry
// is such a supervisor write: it copies packet words into the exchange window, which
// the output copy of a GEMM reads, so the host run routine waits for the workers
// before its first phase.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "chip.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_exchange/host.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_sdk/native_traps.hpp"
#include "ryn_sim/costs.hpp"
#include "ryn_sim/gemm_kernels.hpp"

namespace ryn_sim::detail {

namespace {

namespace fmt_ = ryn_exchange::format;
using ryn_sdk::NativeTrap;
using ryn_sdk::native_trap_word;
using Registers = std::array<std::uint32_t, 16>;

constexpr std::uint32_t kPacketBuffer = 0x50000;
constexpr std::uint32_t kTargetPacketBuffer = 0x50008;
constexpr std::uint32_t kExchangeWindowEnd = 0x58000;
constexpr std::uint32_t kWorkerCount = ryn_driver::tile_contexts - 1;
// Work handed out beyond this many tasks first runs the oldest (the workers take work
// only as fast as they finish it): a program that loops issuing kernels without waiting
// stays bounded until the runaway check stops it.
constexpr std::size_t kMaxPendingTasks = 256;
// The host run routine's phase-entry trap follows the worker barrier's call and brz $m2.
constexpr std::uint32_t kHostPhaseEnterOffset = 8;
// The static runtime's supervisor stack, below the top that start-up loads into $m11.
constexpr std::uint32_t kSupervisorStackBytes = 256;

// The logical number of a physical tile of the Q450 map, or nothing for a tile the map
// does not reach.
std::optional<std::uint16_t> logical_tile(std::uint32_t physical) {
  static const std::vector<std::uint16_t> logical_of = [] {
    std::vector<std::uint16_t> table(ryn_sim::q450_tiles, std::numeric_limits<std::uint16_t>::max());
    for (std::uint32_t l = 0; l < ryn_sim::q450_tiles; ++l) {
      table[ryn_exchange::q450_logical_to_physical(static_cast<std::uint16_t>(l))] = static_cast<std::uint16_t>(l);
    }
    return table;
  }();
  if (physical >= logical_of.size() || logical_of[physical] == std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  return logical_of[physical];
}

// The runtime descriptor (`ryn_stack_static_descriptor`): byte offsets of its fields.
namespace descriptor {
inline constexpr std::uint32_t magic = 0;           // "RYNS"
inline constexpr std::uint32_t state = 4;           // the state block
inline constexpr std::uint32_t completion = 8;      // the completion routine, 64 bits
inline constexpr std::uint32_t entry = 16;          // 16 bits: entry, words from the image base
inline constexpr std::uint32_t state_by_32 = 18;    // 16 bits
inline constexpr std::uint32_t stack_by_16 = 20;    // 16 bits: the stack's lowest address
inline constexpr std::uint32_t self_by_8 = 22;      // 16 bits
inline constexpr std::uint32_t worker_count = 24;   // 8 bits
inline constexpr std::uint32_t version = 25;        // 8 bits
inline constexpr std::uint32_t state_words = 26;    // 16 bits
inline constexpr std::uint32_t worker_barrier = 28; // word address, bits 0-17
inline constexpr std::uint32_t host_run = 32;       // words from the image base, split
inline constexpr std::uint32_t repeat_call = 36;    // byte address, bits 0-20
inline constexpr std::uint32_t stack_top = 40;      // byte address, bits 0-19
inline constexpr std::uint32_t bytes = 44;
inline constexpr std::uint32_t kMagic = 0x534E5952;
inline constexpr std::uint32_t kVersion = 1;
}  // namespace descriptor

// State block words (native_traps.def).
namespace state {
inline constexpr std::uint32_t program = 0;
inline constexpr std::uint32_t worker_sync_base = 1;
inline constexpr std::uint32_t worker_base = 2;
inline constexpr std::uint32_t seed_base = 3;
inline constexpr std::uint32_t host_staging_address = 4;
inline constexpr std::uint32_t completion_address = 5;
inline constexpr std::uint32_t next_sample = 6;
inline constexpr std::uint32_t words = 16;
// The worker areas follow the worker-synchronisation block, whose first word is the
// completion word.
inline constexpr std::uint32_t worker_areas_after_completion = 0xE0;
}  // namespace state

struct Call {
  Tile& tile;
  TileRun& run;
  const StepEnv& env;
  std::span<const std::uint32_t> operands;
  Registers& m;
  TileMemory& memory;
};

NativeResult proceed() { return {}; }
NativeResult bad_address(const char* why) { return {NativeResult::Fault, TileException::InvalidMemoryAddress, why}; }
NativeResult bad_operand(const char* why) { return {NativeResult::Fault, TileException::InvalidOperand, why}; }

// Why a routine that takes the state block as its operand refuses it.
constexpr const char* kNotStarted = "its state block operand is not the one start-up found";

void charge(Call& c, std::uint64_t cycles) { c.tile.core.cycles += cycles; }

void hand_out(Call& c, const WorkerTask& task) {
  if (c.run.workers.size() >= kMaxPendingTasks) run_worker_tasks(c.tile, c.run, 1);
  // The output's chunks are allocated now, while tiles step in parallel, rather than
  // when the work runs, which may be in a host phase that steps few tiles at a time.
  const MemoryRange output = task.written();
  c.memory.reserve(output.address, output.bytes);
  c.run.workers.push_back(task);
}

// [address, address + bytes) lies in tile memory and starts on a multiple of `alignment`.
bool in_memory(std::uint64_t address, std::uint64_t bytes, std::uint32_t alignment = 4) {
  return address % alignment == 0 && TileMemory::contains(address, bytes);
}

// The state block start-up found, when the routine's operand names it.
std::optional<RuntimeValues> runtime_of(const Call& c) {
  if (!c.run.runtime || c.operands.empty() || c.operands[0] != c.run.runtime->state) return std::nullopt;
  return c.run.runtime;
}

std::uint32_t state_word(const Call& c, std::uint32_t index) {
  return c.memory.read_word(c.run.runtime->state + 4 * index);
}

bool clear_of_workers(Call& c, MemoryRange range, bool write, std::string_view what) {
  return detail::clear_of_workers(c.tile, c.run, c.env.tile, range, write, what);
}

NativeResult copy_words(Call& c, std::uint64_t from, std::uint64_t to, std::uint64_t words) {
  if (!in_memory(from, 4 * words) || !in_memory(to, 4 * words)) {
    return bad_address("it copies words that are not words of tile memory");
  }
  const auto bytes = static_cast<std::uint32_t>(4 * words);
  if (!clear_of_workers(c, {static_cast<std::uint32_t>(from), bytes}, false, "copies from") ||
      !clear_of_workers(c, {static_cast<std::uint32_t>(to), bytes}, true, "copies to")) {
    return proceed();
  }
  c.memory.copy_from(c.memory, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), bytes);
  return proceed();
}

// ---- start-up ----

std::uint32_t half_at(const TileMemory& memory, std::uint32_t address) {
  return memory.read_word(address & ~3u) >> (8 * (address & 3)) & 0xFFFF;
}
std::uint32_t byte_at(const TileMemory& memory, std::uint32_t address) {
  return memory.read_word(address & ~3u) >> (8 * (address & 3)) & 0xFF;
}

// The words at `address` are `expected`.
bool words_are(const TileMemory& memory, std::uint64_t address, std::initializer_list<std::uint32_t> expected) {
  if (!in_memory(address, 4 * expected.size())) return false;
  auto at = static_cast<std::uint32_t>(address);
  for (std::uint32_t word : expected) {
    if (memory.read_word(at) != word) return false;
    at += 4;
  }
  return true;
}

bool is_brz_on(std::uint32_t word, std::uint32_t reg) {
  return fmt_::BrzM.matches(word) && fmt_::BrzM_reg.get(word) == reg;
}

// Checks the descriptor's fields against the code it describes; the routines it names
// are recognised by their first words.
std::optional<RuntimeValues> check_descriptor(const Call& c, std::uint32_t at) {
  const TileMemory& memory = c.memory;
  auto word = [&](std::uint32_t offset) { return memory.read_word(at + offset); };
  const std::uint32_t state_block = word(descriptor::state);
  if (word(descriptor::magic) != descriptor::kMagic ||
      byte_at(memory, at + descriptor::version) != descriptor::kVersion ||
      byte_at(memory, at + descriptor::worker_count) != kWorkerCount ||
      half_at(memory, at + descriptor::state_words) != state::words ||
      half_at(memory, at + descriptor::self_by_8) != at / 8 || state_block % 32 != 0 ||
      !in_memory(state_block, 4 * state::words) || half_at(memory, at + descriptor::state_by_32) != state_block / 32) {
    return std::nullopt;
  }

  // The worker barrier: its trap word and the state block operand.
  const std::uint32_t barrier_field = word(descriptor::worker_barrier);
  const std::uint32_t barrier = 4 * barrier_field;
  if (barrier_field >> 18 != 0 ||
      !words_are(memory, barrier, {native_trap_word(NativeTrap::WorkerBarrier), state_block})) {
    return std::nullopt;
  }
  // The completion routine begins with the call of the worker barrier.
  const std::uint32_t completion = word(descriptor::completion);
  const std::uint32_t barrier_call =
      fmt_::CallM.match | fmt_::CallM_return_reg.put(7) | fmt_::CallM_target_word.put(barrier_field);
  if (word(descriptor::completion + 4) != 0 || !words_are(memory, completion, {barrier_call})) return std::nullopt;

  // The host run routine lies as many words from the image base as the descriptor says;
  // the entry stub names the entry, which the descriptor places from the same base.
  const std::uint32_t stub = ryn_driver::loading::secondary_loader_address;
  const std::uint32_t set = memory.read_word(stub);
  if (!fmt_::SetziM.matches(set) || fmt_::SetziM_reg.get(set) != 0 ||
      memory.read_word(stub + 4) != ryn_exchange::br_m(0)) {
    return std::nullopt;
  }
  const std::int64_t base =
      std::int64_t{fmt_::SetziM_immediate.get(set)} - 4 * std::int64_t{half_at(memory, at + descriptor::entry)};
  const std::uint32_t split = word(descriptor::host_run);
  if ((split & ~0xF0FFFu) != 0) return std::nullopt;
  const std::int64_t host_run = base + 4 * std::int64_t{(split & 0xFFF) | (split >> 16 & 0xF) << 12};
  // It waits for the workers, then loops over its phases: call of the worker barrier,
  // brz $m2, the phase entry trap with the state block.
  if (base < 0 || !in_memory(static_cast<std::uint64_t>(host_run), 16) ||
      !words_are(memory, host_run, {barrier_call}) ||
      !is_brz_on(memory.read_word(static_cast<std::uint32_t>(host_run + 4)), 2) ||
      !words_are(memory, host_run + kHostPhaseEnterOffset, {native_trap_word(NativeTrap::HostPhaseEnter), state_block})) {
    return std::nullopt;
  }
  // The repeat call: brz $m2, add $m2 -1, setzi $m10 with its own address, br $m3.
  const std::uint32_t repeat = word(descriptor::repeat_call);
  const std::uint32_t decrement =
      fmt_::AddM.match | fmt_::AddM_source.put(2) | fmt_::AddM_destination.put(2) | fmt_::AddM_immediate.put(0xFFFF);
  if (repeat >> 21 != 0 || !in_memory(repeat, 16) || !is_brz_on(memory.read_word(repeat), 2) ||
      !words_are(memory, repeat + 4, {decrement, ryn_exchange::setzi_m(10, repeat), ryn_exchange::br_m(3)})) {
    return std::nullopt;
  }
  // The supervisor stack: start-up runs on its top, and it is the runtime's whole stack.
  const std::uint32_t top = word(descriptor::stack_top);
  const std::uint32_t bottom = 16 * half_at(memory, at + descriptor::stack_by_16);
  if (top >> 20 != 0 || top != c.m[11] || top < kSupervisorStackBytes || bottom != top - kSupervisorStackBytes ||
      !in_memory(bottom, kSupervisorStackBytes)) {
    return std::nullopt;
  }
  return RuntimeValues{state_block, barrier, static_cast<std::uint32_t>(host_run)};
}

// The state block as the entry routine filled it from the values packaging patched in.
bool check_state_block(const Call& c, std::uint32_t block) {
  auto word = [&](std::uint32_t index) { return c.memory.read_word(block + 4 * index); };
  const std::uint32_t staging = word(state::host_staging_address);
  const std::uint32_t completion = word(state::completion_address);
  if (word(state::program) != c.m[2] || !TileMemory::holds_word(word(state::program))) return false;
  // Per tile: the logical tile's worker-synchronisation contexts, and its seed base.
  const auto logical = logical_tile(c.env.tile);
  if (!logical || word(state::worker_sync_base) != 8 * std::uint64_t{*logical}) return false;
  if (!TileMemory::holds_word(completion) ||
      word(state::worker_base) != completion + state::worker_areas_after_completion) {
    return false;
  }
  if (word(state::seed_base) != 8 * (std::uint64_t{c.env.tile} + 1)) return false;
  if (staging % 4 != 0 || staging < ryn_exchange::kHostWindowBase || staging >= kExchangeWindowEnd) return false;
  for (std::uint32_t index = state::next_sample; index < state::words; ++index) {
    if (word(index) != 0) return false;
  }
  return true;
}

// ---- routines, one per entry of native_traps.def ----

// The loader has already placed the image by the time a tile runs: nothing to do but
// check the operands it was built with.
NativeResult native_TileBootloader(Call& c) {
  charge(c, costs::native_call);
  if (c.operands[0] != ryn_driver::loading::secondary_loader_address ||
      c.operands[1] != ryn_driver::loading::frame_size) {
    return bad_operand("its operands are not the image start and the transport frame size");
  }
  return proceed();
}

NativeResult native_StaticStart(Call& c) {
  charge(c, costs::native_call);
  const std::uint32_t at = c.operands[0];
  if (!in_memory(at, descriptor::bytes, 8)) {
    return bad_address("its descriptor operand is not 8-byte aligned tile memory");
  }
  if (c.run.runtime) return bad_operand("the runtime has started already");
  const auto runtime = check_descriptor(c, at);
  if (!runtime) return bad_operand("the runtime descriptor does not describe the runtime's code and stack");
  if (!check_state_block(c, runtime->state)) {
    return bad_operand("the state block does not hold the values packaging must have patched in");
  }
  c.run.runtime = runtime;
  return proceed();
}

NativeResult native_WorkerBarrier(Call& c) {
  charge(c, costs::native_call);
  const auto runtime = runtime_of(c);
  if (!runtime) return bad_operand(kNotStarted);
  if (c.tile.core.pc != runtime->worker_barrier) return bad_operand("it runs elsewhere than the descriptor names");
  run_worker_tasks(c.tile, c.run);
  return proceed();
}

NativeResult native_StaticComplete(Call& c) {
  charge(c, costs::native_call);
  if (!runtime_of(c)) return bad_operand(kNotStarted);
  run_worker_tasks(c.tile, c.run);
  return {NativeResult::Complete, TileException::None};
}

// $m3: the phase's run descriptor; copies its packet words into the packet buffer.
NativeResult native_HostPhaseEnter(Call& c) {
  const auto runtime = runtime_of(c);
  if (!runtime) return bad_operand(kNotStarted);
  if (c.tile.core.pc != runtime->host_run + kHostPhaseEnterOffset) {
    return bad_operand("it runs elsewhere than in the host run routine the descriptor names");
  }
  const std::uint32_t run_descriptor = c.m[3];
  if (!in_memory(run_descriptor, 12)) return bad_address("the run descriptor at $m3 is not in tile memory");
  const std::uint32_t word1 = c.memory.read_word(run_descriptor + 4);
  const std::uint32_t source = c.memory.read_word(run_descriptor + 8);
  const std::uint32_t words = word1 >> 24;
  const std::uint32_t buffer = (word1 >> 23 & 1) != 0 ? kTargetPacketBuffer : kPacketBuffer;
  charge(c, costs::copy(4 * std::uint64_t{words}));
  if (!in_memory(source, 4 * std::uint64_t{words})) {
    return bad_address("the packet words the run descriptor names are not in tile memory");
  }
  if (!clear_of_workers(c, {run_descriptor, 12}, false, "reads a host run descriptor at")) return proceed();
  return copy_words(c, source, buffer, words);
}

// Copies a staged transfer to its place, then steps to the next descriptor.
NativeResult native_HostPhaseLeave(Call& c) {
  if (!runtime_of(c)) return bad_operand(kNotStarted);
  const std::uint32_t run_descriptor = c.m[3];
  if (!in_memory(run_descriptor, 12)) return bad_address("the run descriptor at $m3 is not in tile memory");
  if (!clear_of_workers(c, {run_descriptor, 12}, false, "reads a host run descriptor at")) return proceed();
  const std::uint32_t destination = c.memory.read_word(run_descriptor);
  const std::uint32_t words = c.memory.read_word(run_descriptor + 4) & 0x7FFFFF;
  charge(c, costs::copy(4 * std::uint64_t{words}));
  if (words != 0) {
    const NativeResult r = copy_words(c, state_word(c, state::host_staging_address), destination, words);
    if (r.kind != NativeResult::Continue || c.tile.core.state == CoreState::Halted) return r;
  }
  c.m[3] += 12;
  c.m[2] -= 1;
  return proceed();
}

NativeResult native_RunEntry(Call& c) {
  charge(c, costs::native_call);
  if (!runtime_of(c)) return bad_operand(kNotStarted);
  if (!in_memory(c.m[3], 4)) return bad_address("the run table entry at $m3 is not in tile memory");
  if (!clear_of_workers(c, {c.m[3], 4}, false, "reads a run table entry at")) return proceed();
  const std::uint32_t entry = c.memory.read_word(c.m[3]);
  c.m[0] = entry & 1;
  c.m[8] = entry & ~3u;
  c.m[3] += 4;
  c.m[2] -= 1;
  return proceed();
}

// Both sampling routines get the worker base in $m3 (patched into their first word).
NativeResult store_sample(Call& c, std::uint32_t address) {
  if (c.m[3] != state_word(c, state::worker_base)) return bad_operand("$m3 is not the state block's worker base");
  const std::uint32_t next = c.run.runtime->state + 4 * state::next_sample;
  if (!in_memory(address, 4)) return bad_address("the sample address is not a word of tile memory");
  if (!clear_of_workers(c, {address, 4}, true, "stores a cycle sample at")) return proceed();
  c.memory.write_word(address, static_cast<std::uint32_t>(c.tile.core.cycles));
  c.memory.write_word(next, address + 4);
  return proceed();
}

NativeResult native_SampleCycle(Call& c) {
  charge(c, costs::native_call);
  if (!runtime_of(c)) return bad_operand(kNotStarted);
  return store_sample(c, c.m[2]);
}

NativeResult native_SampleCycleNext(Call& c) {
  charge(c, costs::native_call);
  if (!runtime_of(c)) return bad_operand(kNotStarted);
  return store_sample(c, state_word(c, state::next_sample));
}

// One patch part at $m3 applied to the record half that the template frame at $m11
// names ($m7: 0 primary, 1 secondary). The part: a header (start offset, group count),
// one change mask per 32 slots, the kind flags of the changed slots (1: a 16-bit delta),
// the deltas two per word, then the new words.
NativeResult native_TemplatePatch(Call& c) {
  if (!runtime_of(c)) return bad_operand(kNotStarted);
  if (c.m[7] > 1 || !in_memory(c.m[11], 16) || !in_memory(c.m[3], 4)) {
    return bad_address("$m7 is not 0 or 1, or the template frame at $m11 or the patch at $m3 is not in tile memory");
  }
  const std::uint32_t record = c.memory.read_word(c.m[11] + 4 * c.m[7]);
  const std::uint32_t record_words = c.memory.read_word(c.m[11] + 8 + 4 * c.m[7]);
  if (!in_memory(record, 4 * std::uint64_t{record_words})) {
    return bad_address("the template record the frame names is not in tile memory");
  }

  std::uint64_t cursor = c.m[3];
  auto next_word = [&](std::uint32_t& out) {
    if (!in_memory(cursor, 4)) return false;
    out = c.memory.read_word(static_cast<std::uint32_t>(cursor));
    cursor += 4;
    return true;
  };
  constexpr const char* past_memory = "the patch runs past tile memory";
  std::uint32_t header;
  if (!next_word(header)) return bad_address(past_memory);
  const std::uint32_t start = header & 0xFFFF;
  const std::uint32_t groups = header >> 16;
  std::vector<std::uint32_t> slots;
  for (std::uint32_t g = 0; g < groups; ++g) {
    std::uint32_t mask;
    if (!next_word(mask)) return bad_address(past_memory);
    for (std::uint32_t b = 0; b < 32; ++b) {
      if ((mask >> b & 1) != 0) slots.push_back(start + 32 * g + b);
    }
  }
  const std::size_t changed = slots.size();
  std::vector<bool> delta(changed);
  for (std::size_t i = 0; i < changed; i += 32) {
    std::uint32_t flags;
    if (!next_word(flags)) return bad_address(past_memory);
    for (std::size_t j = i; j < changed && j < i + 32; ++j) delta[j] = (flags >> (j - i) & 1) != 0;
  }
  const std::size_t deltas = static_cast<std::size_t>(std::count(delta.begin(), delta.end(), true));
  std::vector<std::int16_t> delta_values;
  for (std::size_t i = 0; i < deltas; i += 2) {
    std::uint32_t pair;
    if (!next_word(pair)) return bad_address(past_memory);
    delta_values.push_back(static_cast<std::int16_t>(pair & 0xFFFF));
    delta_values.push_back(static_cast<std::int16_t>(pair >> 16));
  }
  // The new words of the changed slots, read in full before any of them is written.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  std::size_t next_delta = 0;
  for (std::size_t i = 0; i < changed; ++i) {
    if (slots[i] >= record_words) return bad_operand("the patch changes a slot beyond the template record");
    const std::uint32_t address = record + 4 * slots[i];
    std::uint32_t word;
    if (delta[i]) {
      const auto change = static_cast<std::uint32_t>(static_cast<std::int32_t>(delta_values[next_delta++]));
      word = c.memory.read_word(address) + change;
    } else if (!next_word(word)) {
      return bad_address(past_memory);
    }
    writes.emplace_back(address, word);
  }
  if (!clear_of_workers(c, {c.m[11], 16}, false, "reads a template frame at") ||
      !clear_of_workers(c, {c.m[3], static_cast<std::uint32_t>(cursor - c.m[3])}, false, "reads a template patch at") ||
      !clear_of_workers(c, {record, 4 * record_words}, true, "patches a template record at")) {
    return proceed();
  }
  for (const auto& [address, word] : writes) c.memory.write_word(address, word);
  charge(c, costs::copy(4 * std::uint64_t{changed}));
  return proceed();
}

// $m2 output, $m3 left, $m4 right; operands: state block, rows, inner, columns.
NativeResult gemm(Call& c, bool init) {
  if (!runtime_of(c)) return bad_operand(kNotStarted);
  const GemmBlockShape shape{c.operands[1], c.operands[2], c.operands[3]};
  // No block dimension can exceed the words of tile memory; checked first, the byte
  // counts below cannot overflow.
  constexpr std::uint32_t memory_words = (TileMemory::end - TileMemory::start) / 4;
  if (shape.rows > memory_words || shape.inner > memory_words || shape.columns > memory_words) {
    return bad_address("a block dimension exceeds the words of tile memory");
  }
  const std::uint64_t left_bytes = 4 * std::uint64_t{shape.rows} * shape.inner;
  const std::uint64_t right_bytes = 4 * std::uint64_t{shape.inner} * shape.columns;
  const std::uint64_t output_bytes = 4 * std::uint64_t{shape.rows} * shape.columns;
  if (!in_memory(c.m[2], output_bytes) || !in_memory(c.m[3], left_bytes) || !in_memory(c.m[4], right_bytes)) {
    return bad_address("the output block at $m2, the left at $m3 or the right at $m4 is not in tile memory");
  }
  const std::uint64_t multiply_adds = gemm_multiply_adds(shape);
  if (multiply_adds == 0) return bad_operand("the kernels take no block of these rows, inner and columns");
  hand_out(c, WorkerTask{WorkerTask::Kind::Gemm, init, shape, c.m[2], c.m[3], c.m[4], 0});
  ++c.run.stats.kernel_calls;
  c.run.stats.multiply_adds += multiply_adds;
  charge(c, costs::gemm(multiply_adds));
  return proceed();
}

NativeResult native_GemmF32InitLargeRows(Call& c) { return gemm(c, true); }
NativeResult native_GemmF32InitSmallRows(Call& c) { return gemm(c, true); }
NativeResult native_GemmF32AccumulateLargeRows(Call& c) { return gemm(c, false); }
NativeResult native_GemmF32AccumulateSmallRows(Call& c) { return gemm(c, false); }

// $m2 destination, $m3 source ($m4 the same), $m5 units of 8 bytes, $m6 and $m7 the
// workers' share and remainder of them; operands: state block, worker count.
NativeResult native_CopyU64(Call& c) {
  if (!runtime_of(c)) return bad_operand(kNotStarted);
  const std::uint32_t workers = c.operands[1];
  const std::uint32_t units = c.m[5];
  if (workers != kWorkerCount || c.m[4] != c.m[3] || c.m[6] != units / workers || c.m[7] != units % workers) {
    return bad_operand("the worker count, $m4 (the source again) or the workers' share in $m6 and $m7 is wrong");
  }
  const std::uint64_t bytes = 8 * std::uint64_t{units};
  if (!in_memory(c.m[2], bytes, 8) || !in_memory(c.m[3], bytes, 8)) {
    return bad_address("the destination at $m2 or the source at $m3 is not 8-byte aligned tile memory");
  }
  hand_out(c, WorkerTask{WorkerTask::Kind::Copy, false, {}, c.m[2], c.m[3], 0, static_cast<std::uint32_t>(bytes)});
  charge(c, costs::copy(bytes));
  return proceed();
}

using Routine = NativeResult (*)(Call&);

struct Entry {
  std::uint32_t operand_words;
  Routine routine;
};

constexpr std::optional<Entry> find(std::uint32_t id) {
  switch (id) {
#define RYN_NATIVE_TRAP(name, id, text, operand_words) \
  case id: return Entry{operand_words, &native_##name};
#include "ryn_sdk/native_traps.def"
    default: return std::nullopt;
  }
}

void run_task(Tile& tile, TileRun& run, const WorkerTask& task) {
  TileMemory& memory = tile.memory;
  if (task.kind == WorkerTask::Kind::Copy) {
    memory.copy_from(memory, task.left, task.output, task.copy_bytes);
    return;
  }
  const GemmBlockShape shape = task.shape;
  // The kernel works on the blocks in place (it reads every input before it writes the
  // output, so overlapping blocks are fine).
  const std::span<std::uint8_t> left = memory.span(task.left, 4 * shape.rows * shape.inner);
  const std::span<std::uint8_t> right = memory.span(task.right, 4 * shape.inner * shape.columns);
  const std::span<std::uint8_t> output = memory.span(task.output, 4 * shape.rows * shape.columns);
  const auto begin = std::chrono::steady_clock::now();
  // The shape was checked when the kernel was handed out.
  gemm_f32_block(shape, task.init, left, right, output);
  run.kernel_time += std::chrono::steady_clock::now() - begin;
}

}  // namespace

MemoryRange WorkerTask::written() const {
  if (kind == Kind::Copy) return {output, copy_bytes};
  return {output, 4 * shape.rows * shape.columns};
}

std::array<MemoryRange, 3> WorkerTask::read() const {
  if (kind == Kind::Copy) return {MemoryRange{left, copy_bytes}, MemoryRange{}, MemoryRange{}};
  return {MemoryRange{left, 4 * shape.rows * shape.inner}, MemoryRange{right, 4 * shape.inner * shape.columns},
          init ? MemoryRange{} : written()};
}

std::size_t worker_conflicts(const TileRun& run, MemoryRange range, bool write) {
  for (std::size_t i = run.workers.size(); i > 0; --i) {
    const WorkerTask& task = run.workers[i - 1];
    if (range.overlaps(task.written())) return i;
    if (!write) continue;
    for (const MemoryRange& read : task.read()) {
      if (range.overlaps(read)) return i;
    }
  }
  return 0;
}

Violation worker_hazard(std::uint32_t tile, std::string_view what, MemoryRange range) {
  return {TileException::WorkerHazard,
          fmt::format("workers: tile {} {} 0x{:x}..0x{:x}, which worker work it has not waited for still uses", tile,
                      what, range.address, std::uint64_t{range.address} + range.bytes)};
}

bool clear_of_workers(Tile& tile, TileRun& run, std::uint32_t physical, MemoryRange range, bool write,
                      std::string_view what) {
  if (run.workers.empty() || worker_conflicts(run, range, write) == 0) return true;
  raise_violation(tile, run, worker_hazard(physical, what, range));
  return false;
}

void run_worker_tasks(Tile& tile, TileRun& run, std::size_t count) {
  count = std::min(count, run.workers.size());
  for (std::size_t i = 0; i < count; ++i) run_task(tile, run, run.workers[i]);
  run.workers.erase(run.workers.begin(), run.workers.begin() + static_cast<std::ptrdiff_t>(count));
}

void run_worker_tasks(Tile& tile, TileRun& run) { run_worker_tasks(tile, run, run.workers.size()); }

std::string_view native_name(std::uint32_t id) {
  switch (id) {
#define RYN_NATIVE_TRAP(name, id, text, operand_words) \
  case id: return text;
#include "ryn_sdk/native_traps.def"
    default: return "?";
  }
}

std::optional<std::uint32_t> native_operand_words(std::uint32_t id) {
  const auto entry = find(id);
  if (!entry) return std::nullopt;
  return entry->operand_words;
}

NativeResult run_native(std::uint32_t id, Tile& tile, TileRun& run, const StepEnv& env,
                        std::span<const std::uint32_t> operands) {
  Call call{tile, run, env, operands, tile.core.registers, tile.memory};
  return find(id)->routine(call);
}

}  // namespace ryn_sim::detail
