// Compact exchange/compute runs and the code size of lowered steps.

#include "ryn_runtime/static_codegen/compact_runs.hpp"

#include <optional>

#include "ryn_runtime/static_codegen/lowered_steps.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime::static_codegen {

namespace {

// A compute step that may open a run: two inputs and no arguments, the operands the
// run routine passes in registers.
const ryn_compiler::LoweredComputeCommand* run_compute(const ryn_compiler::LoweredTileStep& step) {
  // Accepts only a compute step with exactly two inputs and no arguments; any other step, exchange
  // or idle included, yields null and cannot open a run.
  const auto* command = detail::compute_command(step);
  if (!command || !command->arguments.empty() || command->input_addresses.size() != 2) return nullptr;
  return command;
}

}  // namespace

bool detail::run_fits_steps(const ryn_compiler::LoweredTileProgram& program, const ExchangeComputeRun& run) {
  const auto& steps = program.steps;
  // The bound check comes before indexing, so `start_step + 1` is only read once `iterations >= 1`
  // and `(size - start) / 2 >= iterations` guarantee two steps remain; e.g. 5 steps from start 2
  // allow one iteration.
  return run.iterations != 0 && run.start_step < steps.size() &&
         run.iterations <= (steps.size() - run.start_step) / 2 && exchange_row(steps[run.start_step]) &&
         run_compute(steps[run.start_step + 1]);
}

// Only the operation, output, inputs and arguments are compared, so calls that differ in phase or
// other fields still count as repeats.
bool same_compute_abi(const ryn_compiler::LoweredComputeCommand& a, const ryn_compiler::LoweredComputeCommand& b) {
  return a.specialization.operation == b.specialization.operation && a.output_address == b.output_address &&
         a.input_addresses == b.input_addresses && a.arguments == b.arguments;
}

std::expected<ExchangeComputeRuns, Error> plan_exchange_compute_runs(const ryn_compiler::LoweredTileProgram& program,
                                                                    std::span<const std::uint32_t> plan_addresses,
                                                                    std::uint32_t cursor, bool enabled) {
  ExchangeComputeRuns result{{}, cursor};
  // Disabled planning returns no runs and leaves the cursor where it was.
  if (!enabled) return result;

  const auto& steps = program.steps;
  std::vector<std::optional<std::uint32_t>> step_plan(steps.size());
  std::size_t next_plan = 0;
  // Plan addresses go to exchange steps in step order; if there are fewer, the later exchange
  // steps get none, which is an error only if such a step falls inside a run.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (detail::exchange_row(steps[i]) && next_plan < plan_addresses.size()) step_plan[i] = plan_addresses[next_plan++];
  }
  if (next_plan < plan_addresses.size()) {
    return std::unexpected(Error::message("unused exchange plan while finding compact compute runs"));
  }

  std::size_t start = 0;
  // A run needs at least two exchange/compute pairs, so fewer than four remaining steps can never
  // open one.
  while (start + 3 < steps.size()) {
    const auto* first = run_compute(steps[start + 1]);
    if (!detail::exchange_row(steps[start]) || !first) {
      ++start;
      continue;
    }
    std::size_t end = start + 2;
    // Later pairs are checked with `compute_command`, but matching the first call's ABI also
    // enforces two inputs and no arguments.
    while (end + 1 < steps.size() && detail::exchange_row(steps[end])) {
      const auto* next = detail::compute_command(steps[end + 1]);
      if (!next || !same_compute_abi(*next, *first)) break;
      end += 2;
    }
    const std::uint64_t iterations = (end - start) / 2;
    // A lone pair is not fused; the scan moves on by one step, not two.
    if (iterations < 2) {
      ++start;
      continue;
    }

    // Example: cursor 10 aligns to 12; a three-iteration table then fills 12 to 24 and the cursor
    // becomes 24.
    auto table_address = ryn_support::checked_align_up<std::uint32_t>(result.cursor, 4);
    if (!table_address) return std::unexpected(Error::message("compact exchange/compute run table address overflow"));
    ExchangeComputeRun run{start, iterations, *table_address, {}};
    run.table_entries.reserve(iterations);
    for (std::size_t step = start; step < end; step += 2) {
      if (!step_plan[step]) return std::unexpected(Error::message("compact compute run exchange has no plan address"));
      if (*step_plan[step] % 4 != 0) return std::unexpected(Error::message("exchange plan address is not word aligned"));
      const bool active = detail::is_active_row(*detail::exchange_row(steps[step]));
      // The plan address must be word aligned so its low bit can carry the active flag: plan 0x100
      // on an active row gives entry 0x101.
      run.table_entries.push_back(*step_plan[step] | (active ? 1u : 0u));
    }
    auto size = ryn_support::checked_mul<std::uint64_t>(iterations, 4);
    if (!size || !std::in_range<std::uint32_t>(*size)) return std::unexpected(Error::message("compact exchange/compute run table size overflow"));
    auto table_end = ryn_support::checked_add<std::uint32_t>(*table_address, static_cast<std::uint32_t>(*size));
    if (!table_end) return std::unexpected(Error::message("compact exchange/compute run table address overflow"));
    result.cursor = *table_end;
    result.runs.push_back(std::move(run));
    // Continuing at `end` keeps runs from overlapping and leaves them in increasing start order.
    start = end;
  }
  return result;
}

// Sizes are in bytes, four per word: 28 per fused run whatever its length, 12 per active and 8 per
// idle exchange, and a compute call with two inputs and one argument takes 4 * (2 + 2 + 1) = 20.
// Runs are matched in order, only when the scan reaches their start step; idle compute steps add
// nothing.
StepCodeSize step_code_size(const ryn_compiler::LoweredTileProgram& program, std::span<const ExchangeComputeRun> runs) {
  StepCodeSize size;
  const auto& steps = program.steps;
  std::size_t next_run = 0;
  std::uint64_t step = 0;
  while (step < steps.size()) {
    if (next_run < runs.size() && runs[next_run].start_step == step) {
      size.fused_run += 28;
      size.fused_compute_calls += runs[next_run].iterations;
      step += 2 * runs[next_run].iterations;
      ++next_run;
      continue;
    }
    if (const auto* row = detail::exchange_row(steps[step])) {
      size.exchange += detail::is_active_row(*row) ? 12 : 8;
    } else if (const auto* command = detail::compute_command(steps[step])) {
      size.compute += 4 * (2 + command->input_addresses.size() + command->arguments.size());
      size.compute_calls += 1;
      size.compute_argument_words += command->arguments.size();
    }
    ++step;
  }
  return size;
}

}  // namespace ryn_runtime::static_codegen
