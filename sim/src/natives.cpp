// Native routines: what the tile-side runtime and kernels do when a tile executes
// their trap word (the list is native_traps.def). Each routine reads its literal
// operand words and registers, works on the tile's memory, charges its cycles and
// either continues, completes the supervisor or raises a tile exception.
//
// Worker contexts are not modelled as separate cores: a routine that hands work to
// the workers does it at once, so the workers are always idle between routines.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chip.hpp"
#include "ryn_sim/gemm_kernels.hpp"
#include "ryn_sdk/native_traps.hpp"
#include "ryn_sim/costs.hpp"

namespace ryn_sim::detail {

using ryn_driver::TileException;

namespace {

using Registers = std::array<std::uint32_t, 16>;

constexpr std::uint32_t kPacketBuffer = 0x50000;
constexpr std::uint32_t kTargetPacketBuffer = 0x50008;
constexpr std::uint32_t kDescriptorMagic = 0x534E5952;  // "RYNS"

// State block words (native_traps.def).
namespace state {
inline constexpr std::uint32_t host_staging_address = 4;
inline constexpr std::uint32_t next_sample = 6;
}  // namespace state

struct Call {
  Tile& tile;
  TileRun& run;
  std::span<const std::uint32_t> operands;
  Registers& m;
  TileMemory& memory;
};

NativeResult proceed() { return {}; }
NativeResult fault(TileException code) { return {NativeResult::Fault, code}; }
NativeResult bad_address() { return fault(TileException::InvalidMemoryAddress); }
NativeResult bad_operand() { return fault(TileException::InvalidOperand); }

void charge(Call& c, std::uint64_t cycles) { c.tile.core.cycles += cycles; }

// [address, address + bytes) lies in tile memory and starts on a multiple of `alignment`.
bool in_memory(std::uint64_t address, std::uint64_t bytes, std::uint32_t alignment = 4) {
  return address % alignment == 0 && TileMemory::contains(address, bytes);
}

// The state-block word `index` of the block at `base`.
std::optional<std::uint32_t> state_address(std::uint32_t base, std::uint32_t index) {
  const std::uint64_t address = std::uint64_t{base} + 4 * std::uint64_t{index};
  if (!in_memory(address, 4)) return std::nullopt;
  return static_cast<std::uint32_t>(address);
}

NativeResult copy_words(Call& c, std::uint64_t from, std::uint64_t to, std::uint64_t words) {
  if (!in_memory(from, 4 * words) || !in_memory(to, 4 * words)) return bad_address();
  c.memory.copy_from(c.memory, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to),
                     static_cast<std::uint32_t>(4 * words));
  return proceed();
}

// ---- routines, one per entry of native_traps.def ----

// The loader has already placed the image by the time a tile runs: nothing to do but
// check the operands it was built with.
NativeResult native_TileBootloader(Call& c) {
  charge(c, costs::native_call);
  if (c.operands[0] != ryn_driver::loading::secondary_loader_address ||
      c.operands[1] != ryn_driver::loading::frame_size) {
    return bad_operand();
  }
  return proceed();
}

// Checks the runtime descriptor and its state block; workers need no set-up here.
NativeResult native_StaticStart(Call& c) {
  charge(c, costs::native_call);
  const std::uint32_t descriptor = c.operands[0];
  if (!in_memory(descriptor, 8)) return bad_address();
  if (c.memory.read_word(descriptor) != kDescriptorMagic) return bad_operand();
  if (!in_memory(c.memory.read_word(descriptor + 4), 16 * 4)) return bad_address();
  return proceed();
}

NativeResult native_WorkerBarrier(Call& c) {
  charge(c, costs::native_call);
  return proceed();
}

NativeResult native_StaticComplete(Call& c) {
  charge(c, costs::native_call);
  return {NativeResult::Complete, TileException::None};
}

// $m3: the phase's run descriptor; copies its packet words into the packet buffer.
NativeResult native_HostPhaseEnter(Call& c) {
  const std::uint32_t descriptor = c.m[3];
  if (!in_memory(descriptor, 12)) return bad_address();
  const std::uint32_t word1 = c.memory.read_word(descriptor + 4);
  const std::uint32_t source = c.memory.read_word(descriptor + 8);
  const std::uint32_t words = word1 >> 24;
  const std::uint32_t buffer = (word1 >> 23 & 1) != 0 ? kTargetPacketBuffer : kPacketBuffer;
  charge(c, costs::copy(4 * std::uint64_t{words}));
  return copy_words(c, source, buffer, words);
}

// Copies a staged transfer to its place, then steps to the next descriptor.
NativeResult native_HostPhaseLeave(Call& c) {
  const std::uint32_t descriptor = c.m[3];
  const auto staging = state_address(c.operands[0], state::host_staging_address);
  if (!in_memory(descriptor, 12) || !staging) return bad_address();
  const std::uint32_t destination = c.memory.read_word(descriptor);
  const std::uint32_t words = c.memory.read_word(descriptor + 4) & 0x7FFFFF;
  charge(c, costs::copy(4 * std::uint64_t{words}));
  if (words != 0) {
    if (auto r = copy_words(c, c.memory.read_word(*staging), destination, words); r.kind != NativeResult::Continue) {
      return r;
    }
  }
  c.m[3] += 12;
  c.m[2] -= 1;
  return proceed();
}

NativeResult native_RunEntry(Call& c) {
  charge(c, costs::native_call);
  if (!in_memory(c.m[3], 4)) return bad_address();
  const std::uint32_t entry = c.memory.read_word(c.m[3]);
  c.m[0] = entry & 1;
  c.m[8] = entry & ~3u;
  c.m[3] += 4;
  c.m[2] -= 1;
  return proceed();
}

NativeResult store_sample(Call& c, std::uint32_t address, std::uint32_t next_sample) {
  if (!in_memory(address, 4) || !next_sample) return bad_address();
  c.memory.write_word(address, static_cast<std::uint32_t>(c.tile.core.cycles));
  c.memory.write_word(next_sample, address + 4);
  return proceed();
}

NativeResult native_SampleCycle(Call& c) {
  charge(c, costs::native_call);
  const auto next = state_address(c.operands[0], state::next_sample);
  return store_sample(c, c.m[2], next.value_or(0));
}

NativeResult native_SampleCycleNext(Call& c) {
  charge(c, costs::native_call);
  const auto next = state_address(c.operands[0], state::next_sample);
  if (!next) return bad_address();
  return store_sample(c, c.memory.read_word(*next), *next);
}

// One patch part at $m3 applied to the record half that the template frame at $m11
// names ($m7: 0 primary, 1 secondary). The part: a header (start offset, group count),
// one change mask per 32 slots, the kind flags of the changed slots (1: a 16-bit delta),
// the deltas two per word, then the new words.
NativeResult native_TemplatePatch(Call& c) {
  if (c.m[7] > 1 || !in_memory(c.m[11], 16) || !in_memory(c.m[3], 4)) return bad_address();
  const std::uint32_t record = c.memory.read_word(c.m[11] + 4 * c.m[7]);
  const std::uint32_t record_words = c.memory.read_word(c.m[11] + 8 + 4 * c.m[7]);
  if (!in_memory(record, 4 * std::uint64_t{record_words})) return bad_address();

  std::uint64_t cursor = c.m[3];
  auto next_word = [&](std::uint32_t& out) {
    if (!in_memory(cursor, 4)) return false;
    out = c.memory.read_word(static_cast<std::uint32_t>(cursor));
    cursor += 4;
    return true;
  };
  std::uint32_t header;
  if (!next_word(header)) return bad_address();
  const std::uint32_t start = header & 0xFFFF;
  const std::uint32_t groups = header >> 16;
  std::vector<std::uint32_t> slots;
  for (std::uint32_t g = 0; g < groups; ++g) {
    std::uint32_t mask;
    if (!next_word(mask)) return bad_address();
    for (std::uint32_t b = 0; b < 32; ++b) {
      if ((mask >> b & 1) != 0) slots.push_back(start + 32 * g + b);
    }
  }
  const std::size_t changed = slots.size();
  std::vector<bool> delta(changed);
  for (std::size_t i = 0; i < changed; i += 32) {
    std::uint32_t flags;
    if (!next_word(flags)) return bad_address();
    for (std::size_t j = i; j < changed && j < i + 32; ++j) delta[j] = (flags >> (j - i) & 1) != 0;
  }
  const std::size_t deltas = static_cast<std::size_t>(std::count(delta.begin(), delta.end(), true));
  std::vector<std::int16_t> delta_values;
  for (std::size_t i = 0; i < deltas; i += 2) {
    std::uint32_t pair;
    if (!next_word(pair)) return bad_address();
    delta_values.push_back(static_cast<std::int16_t>(pair & 0xFFFF));
    delta_values.push_back(static_cast<std::int16_t>(pair >> 16));
  }
  std::size_t next_delta = 0;
  for (std::size_t i = 0; i < changed; ++i) {
    if (slots[i] >= record_words) return bad_operand();
    const std::uint32_t address = record + 4 * slots[i];
    if (delta[i]) {
      const auto change = static_cast<std::uint32_t>(static_cast<std::int32_t>(delta_values[next_delta++]));
      c.memory.write_word(address, c.memory.read_word(address) + change);
    } else {
      std::uint32_t word;
      if (!next_word(word)) return bad_address();
      c.memory.write_word(address, word);
    }
  }
  charge(c, costs::copy(4 * std::uint64_t{changed}));
  return proceed();
}

// $m2 output, $m3 left, $m4 right; operands: state block, rows, inner, columns.
NativeResult gemm(Call& c, bool init) {
  const GemmBlockShape shape{c.operands[1], c.operands[2], c.operands[3]};
  // No block dimension can exceed the words of tile memory; checked first, the byte
  // counts below cannot overflow.
  constexpr std::uint32_t memory_words = (TileMemory::end - TileMemory::start) / 4;
  if (shape.rows > memory_words || shape.inner > memory_words || shape.columns > memory_words) return bad_address();
  const std::uint64_t left_bytes = 4 * std::uint64_t{shape.rows} * shape.inner;
  const std::uint64_t right_bytes = 4 * std::uint64_t{shape.inner} * shape.columns;
  const std::uint64_t output_bytes = 4 * std::uint64_t{shape.rows} * shape.columns;
  if (!in_memory(c.m[2], output_bytes) || !in_memory(c.m[3], left_bytes) || !in_memory(c.m[4], right_bytes)) {
    return bad_address();
  }
  // One set of block buffers per thread, reused from call to call.
  thread_local std::vector<std::uint8_t> left, right, output;
  left.resize(left_bytes);
  right.resize(right_bytes);
  output.resize(output_bytes);
  c.memory.read(c.m[3], left);
  c.memory.read(c.m[4], right);
  if (!init) c.memory.read(c.m[2], output);
  const auto begin = std::chrono::steady_clock::now();
  const bool done = gemm_f32_block(shape, init, left, right, output);
  c.run.kernel_time += std::chrono::steady_clock::now() - begin;
  if (!done) return bad_operand();
  c.memory.write(c.m[2], output);
  const std::uint64_t multiply_adds = gemm_multiply_adds(shape);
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
  const std::uint32_t workers = c.operands[1];
  const std::uint32_t units = c.m[5];
  if (workers == 0 || c.m[4] != c.m[3] || c.m[6] != units / workers || c.m[7] != units % workers) {
    return bad_operand();
  }
  const std::uint64_t bytes = 8 * std::uint64_t{units};
  if (!in_memory(c.m[2], bytes, 8) || !in_memory(c.m[3], bytes, 8)) return bad_address();
  c.memory.copy_from(c.memory, c.m[3], c.m[2], static_cast<std::uint32_t>(bytes));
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

}  // namespace

std::optional<std::uint32_t> native_operand_words(std::uint32_t id) {
  const auto entry = find(id);
  if (!entry) return std::nullopt;
  return entry->operand_words;
}

NativeResult run_native(std::uint32_t id, Tile& tile, TileRun& run, std::span<const std::uint32_t> operands) {
  Call call{tile, run, operands, tile.core.registers, tile.memory};
  return find(id)->routine(call);
}

}  // namespace ryn_sim::detail
