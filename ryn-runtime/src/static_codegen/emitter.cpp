/*
 * Generates one tile's static program as little-endian instruction words. Host weight phases run
 * once; each invocation then runs the host input phases, exchange setup when any exchange row is
 * active, an optional initial cycle sample, the tile's steps, an optional aggregate-end sample and
 * the host output phases. Emission holds the inputs, the TileCode being built and cursors into the
 * plan addresses, steps and compact runs; step_walk drives exchange_step, compute_step and
 * compact_run, which advance those cursors. With more than one invocation, a stack counter loops
 * back to just after the weight phases, and the program ends by jumping to the completion symbol.
 */
#include "ryn_runtime/static_codegen/emitter.hpp"

#include <fmt/format.h>

#include "lowered_steps.hpp"
#include "ryn_support/checked.hpp"
#include "try.hpp"

namespace ryn_runtime::static_codegen {

namespace {

using ryn_compiler::LoweredComputeCommand;
using ryn_compiler::LoweredTileProgram;

// A null profile means no sample is requested. Otherwise this is the per-step flag, whose vector
// check_inputs has already matched to the step count.
std::optional<bool> after_sync(const ProfileCode* profile, std::uint64_t step) {
  if (!profile) return std::nullopt;
  return profile->after_sync.at(step);
}

std::optional<bool> after_step(const ProfileCode* profile, std::uint64_t step) {
  if (!profile) return std::nullopt;
  return profile->after_step.at(step);
}

struct Emission {
  const LoweredTileProgram& program;
  const SymbolTable& symbols;
  std::span<const std::uint32_t> plan_addresses;
  std::span<const ExchangeComputeRun> compute_runs;
  std::span<const StaticTemplatePlan> templates;
  const ProfileCode* profile;
  std::uint32_t generated_base;

  TileCode code;
  std::uint32_t worker_barrier = 0;
  std::uint64_t plan_index = 0;
  std::uint64_t step_index = 0;
  std::uint64_t run_index = 0;

  // Emits the exchange entry word and a sample if after_sync asks for one. A worker-barrier call
  // follows only for an active row, then a call to the next plan address, which consumes it.
  std::expected<void, Error> exchange_step(const std::vector<std::uint32_t>& row) {
    code.instruction(kExchangeEntryWord);
    RYN_TRY(emit_next_cycle_sample(code, symbols, after_sync(profile, step_index)));
    if (detail::is_active_row(row)) RYN_TRY(code.call(worker_barrier, reg::worker_barrier_return));
    if (plan_index >= plan_addresses.size()) return std::unexpected(Error::message("missing exchange plan address"));
    RYN_TRY(code.call(plan_addresses[plan_index], reg::kernel_return));
    ++plan_index;
    return {};
  }

  // Loads the output address into first_operand, then the inputs and the arguments into the
  // registers after it, and calls the kernel. For example, 2 inputs and 1 argument fill
  // first_operand+1 to first_operand+3. At least one input is required, and the total must fit
  // kKernelOperandRegisters.
  std::expected<void, Error> compute_step(const LoweredComputeCommand& command) {
    const std::uint64_t inputs = command.input_addresses.size();
    const std::uint64_t arguments = command.arguments.size();
    RYN_TRY_LET(input_count, ryn_support::narrow<std::uint8_t>(inputs));
    auto first_argument = ryn_support::checked_add<std::uint8_t>(3, input_count);
    if (!first_argument) return std::unexpected(Error::message("kernel input register overflow"));
    if (inputs == 0 || inputs + arguments > kKernelOperandRegisters) {
      return std::unexpected(Error::message(
          fmt::format("kernel {} on tile {} needs {} input/argument registers; at most {} are available",
                      command.specialization.operation, program.tile, inputs + arguments, kKernelOperandRegisters)));
    }
    RYN_TRY_LET(kernel, symbol(symbols, kernel_symbol(command.specialization.operation)));
    RYN_TRY(code.setzi(reg::first_operand, command.output_address));
    std::uint8_t next = reg::first_operand + 1;
    for (std::uint32_t address : command.input_addresses) RYN_TRY(code.setzi(next++, address));
    for (std::uint32_t argument : command.arguments) RYN_TRY(code.setzi(next++, argument));
    return code.call(kernel, reg::kernel_return);
  }

  // Replaces iterations (exchange, compute) pairs with one call of the run routine. It passes r2
  // the count, r3 the table, r4 the output, r5 and r6 the first two inputs, and r7 the kernel. The
  // operands come from the step after start_step.
  std::expected<void, Error> compact_run(const ExchangeComputeRun& run) {
    const auto& steps = program.steps;
    const LoweredComputeCommand* command =
        run.start_step + 1 < steps.size() ? detail::compute_command(steps[run.start_step + 1]) : nullptr;
    // Runs come from the tile's own run plan; a run from another program must not be
    // followed past the steps or its compute step's operands.
    const std::uint64_t covered = 2 * run.iterations;
    // The 2 x iterations covered steps must fit from start_step. For example, start_step 4 in 10
    // steps allows at most 3 iterations, covering steps 4 to 9.
    if (!command || command->input_addresses.size() < 2 || run.iterations == 0 ||
        run.iterations > (steps.size() - run.start_step) / 2) {
      return std::unexpected(Error::message("compact exchange/compute run does not match the tile's steps"));
    }
    RYN_TRY_LET(iterations, ryn_support::narrow<std::uint32_t>(run.iterations));
    RYN_TRY_LET(kernel, symbol(symbols, kernel_symbol(command->specialization.operation)));
    RYN_TRY(code.setzi(2, iterations));
    RYN_TRY(code.setzi(3, run.table_address));
    RYN_TRY(code.setzi(4, command->output_address));
    RYN_TRY(code.setzi(5, command->input_addresses[0]));
    RYN_TRY(code.setzi(6, command->input_addresses[1]));
    RYN_TRY(code.setzi(7, kernel));
    RYN_TRY_LET(routine, symbol(symbols, kExchangeComputeRun));
    RYN_TRY(code.call(routine, reg::routine_return));
    // Each iteration consumed one plan address and two steps. The covered steps get no after_step
    // samples, because step_walk continues straight past them.
    plan_index += run.iterations;
    step_index += covered;
    ++run_index;
    return {};
  }

  // A compact run starting at the current step takes precedence. Any other step emits an exchange
  // or a compute call, or nothing if it is neither, followed by its after_step sample.
  std::expected<void, Error> step_walk() {
    const auto& steps = program.steps;
    while (step_index < steps.size()) {
      if (run_index < compute_runs.size() && compute_runs[run_index].start_step == step_index) {
        RYN_TRY(compact_run(compute_runs[run_index]));
        continue;
      }
      const auto& step = steps[step_index];
      if (const auto* row = detail::exchange_row(step)) {
        RYN_TRY(exchange_step(*row));
      } else if (const auto* command = detail::compute_command(step)) {
        RYN_TRY(compute_step(*command));
      }
      RYN_TRY(emit_next_cycle_sample(code, symbols, after_step(profile, step_index)));
      ++step_index;
    }
    return {};
  }
};

// Rejects zero invocations, profile boundary lists whose lengths differ from the step count, and
// any template plans.
std::expected<void, Error> check_inputs(const LoweredTileProgram& program, std::span<const StaticTemplatePlan> templates,
                                        const ProfileCode* profile, std::uint32_t invocations) {
  if (invocations == 0) return std::unexpected(Error::message("static graph invocation count must be nonzero"));
  if (profile && (profile->after_sync.size() != program.steps.size() ||
                  profile->after_step.size() != program.steps.size())) {
    return std::unexpected(Error::message("profile boundary count differs from tile step count"));
  }
  if (!templates.empty()) {
    return std::unexpected(Error::message("static template code generation is not available"));
  }
  return {};
}

// Decides whether exchange setup is emitted: true when any exchange step's row is active.
bool has_active_exchange(const LoweredTileProgram& program) {
  for (const auto& step : program.steps) {
    if (const auto* row = detail::exchange_row(step); row && detail::is_active_row(*row)) return true;
  }
  return false;
}

// For example, the word 0x11223344 becomes the bytes 44 33 22 11.
std::vector<std::uint8_t> little_endian_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 * words.size());
  for (std::uint32_t word : words) {
    bytes.push_back(static_cast<std::uint8_t>(word));
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    bytes.push_back(static_cast<std::uint8_t>(word >> 16));
    bytes.push_back(static_cast<std::uint8_t>(word >> 24));
  }
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> emit(const LoweredTileProgram& program, const SymbolTable& symbols,
                                                     std::span<const std::uint32_t> plan_addresses,
                                                     std::span<const ExchangeComputeRun> compute_runs,
                                                     std::span<const StaticTemplatePlan> templates,
                                                     const HostCode& host, const ProfileCode* profile,
                                                     std::uint32_t generated_base, std::uint32_t invocations) {
  RYN_TRY(check_inputs(program, templates, profile, invocations));

  Emission e{program, symbols, plan_addresses, compute_runs, templates, profile, generated_base, {}};
  TileCode& code = e.code;
  RYN_TRY_LET(worker_barrier, symbol(symbols, kWorkerBarrier));
  e.worker_barrier = worker_barrier;

  // The weight phases precede loop_start, so they run only once however many invocations there
  // are.
  RYN_TRY(emit_host_phases(code, symbols, host.weights));
  const bool loop = invocations > 1;
  if (loop) {
    RYN_TRY(code.add_immediate(reg::stack_pointer, reg::stack_pointer, -8));
    RYN_TRY(code.setzi(reg::scratch, invocations));
    RYN_TRY(code.st32(reg::scratch, reg::stack_pointer, reg::zero, 0));
  }
  RYN_TRY_LET(loop_start, generated_address(generated_base, code.words.size()));

  RYN_TRY(emit_host_phases(code, symbols, host.inputs));
  if (has_active_exchange(program)) {
    // Set up once per invocation, before the first step, and only on tiles that have an active
    // row.
    RYN_TRY(code.put_special(0xA7, reg::zero));
    RYN_TRY(code.put_special(0xA4, reg::zero));
    RYN_TRY(code.setzi(reg::plan_address, 1));
    RYN_TRY(code.put_special(0xA6, reg::plan_address));
  }
  if (profile) RYN_TRY(emit_cycle_sample(code, symbols, profile->initial));

  RYN_TRY(e.step_walk());
  // Every plan address must be consumed by an exchange step or a compact run.
  if (e.plan_index != plan_addresses.size()) {
    return std::unexpected(Error::message("unused exchange plan address"));
  }

  if (profile && profile->aggregate_end) RYN_TRY(emit_cycle_sample(code, symbols, *profile->aggregate_end));
  RYN_TRY(emit_host_phases(code, symbols, host.outputs));

  if (loop) {
    // Count down the invocation counter; at zero, leave the loop and drop the slot.
    RYN_TRY(code.ld32(reg::scratch, reg::stack_pointer, reg::zero, 0));
    RYN_TRY(code.add_immediate(reg::scratch, reg::scratch, -1));
    RYN_TRY(code.st32(reg::scratch, reg::stack_pointer, reg::zero, 0));
    // The branch gets target 0 and is patched once loop_exit is known. With invocations 3, the
    // counter goes 2, 1, 0, and the loop leaves on the third pass.
    const std::size_t exit_branch = code.words.size();
    RYN_TRY(code.brz(reg::scratch, 0));
    RYN_TRY(code.jump(loop_start));
    RYN_TRY_LET(loop_exit, generated_address(generated_base, code.words.size()));
    // The slot is dropped only on the exit path, so every pass through the loop still finds it.
    RYN_TRY(code.add_immediate(reg::stack_pointer, reg::stack_pointer, 8));
    RYN_TRY(code.patch_brz(exit_branch, reg::scratch, loop_exit));
  }

  RYN_TRY_LET(complete, symbol(symbols, kComplete));
  RYN_TRY(code.jump(complete));
  return little_endian_bytes(code.words);
}

}  // namespace ryn_runtime::static_codegen
