#pragma once
// Compact exchange/compute runs: a stretch of (exchange step, the same kernel call)
// pairs becomes one call of the static runtime's run routine, which walks a table of
// exchange plan addresses and calls the kernel after each exchange. Also the code size
// the emitter spends on a program's steps.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_runtime/error.hpp"

namespace ryn_runtime::static_codegen {

// One compact run.
struct ExchangeComputeRun {
  // The run's first step, an exchange step.
  std::uint64_t start_step = 0;
  // The (exchange, compute) pairs it covers, at least 2.
  std::uint64_t iterations = 0;
  // Where the run table lies: `iterations` little-endian words.
  std::uint32_t table_address = 0;
  // Per iteration: the exchange step's plan address, bit 0 set when the step is active.
  std::vector<std::uint32_t> table_entries;

  bool operator==(const ExchangeComputeRun&) const = default;
};

// The runs of one tile and the first free address after their tables.
struct ExchangeComputeRuns {
  std::vector<ExchangeComputeRun> runs;
  std::uint32_t cursor = 0;
};

// Finds the compact runs of `program`, placing their tables from `cursor`.
// `plan_addresses` holds one address per exchange step in step order. Disabled, it
// returns no runs and the cursor unchanged without looking at anything else.
std::expected<ExchangeComputeRuns, Error> plan_exchange_compute_runs(const ryn_compiler::LoweredTileProgram& program,
                                                                    std::span<const std::uint32_t> plan_addresses,
                                                                    std::uint32_t cursor, bool enabled);

// Whether two calls pass the same kernel the same registers: same operation, output
// address, input addresses and arguments.
bool same_compute_abi(const ryn_compiler::LoweredComputeCommand& a, const ryn_compiler::LoweredComputeCommand& b);

// The bytes and calls the emitter spends on a program's steps.
struct StepCodeSize {
  // Exchange steps outside runs: 12 bytes when active, 8 when idle.
  std::uint64_t exchange = 0;
  // Compute steps outside runs: 4 x (2 + inputs + arguments) bytes each.
  std::uint64_t compute = 0;
  std::uint64_t compute_calls = 0;
  std::uint64_t compute_argument_words = 0;
  // 28 bytes per compact run.
  std::uint64_t fused_run = 0;
  // Kernel calls made by compact runs.
  std::uint64_t fused_compute_calls = 0;

  bool operator==(const StepCodeSize&) const = default;
};

// The step code of a program without templates (samples, host phases, the loop and the
// final jump not counted).
StepCodeSize step_code_size(const ryn_compiler::LoweredTileProgram& program,
                            std::span<const ExchangeComputeRun> runs);

}  // namespace ryn_runtime::static_codegen
