// The static program emitter: a tile's lowered program as its static control program.

#include "ryn_runtime/static_codegen/emitter.hpp"
#include "ryn_support/bytes.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "ryn_runtime/static_codegen/lowered_steps.hpp"
#include "ryn_runtime/static_codegen/template_routines.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime::static_codegen {

namespace {

using ryn_compiler::LoweredComputeCommand;
using ryn_compiler::LoweredTileProgram;

// Returns nothing when no profile is given, so the sample helper is told there is no profile
// rather than "no sample"; with a profile, `at` throws for a step outside the flags, which
// check_inputs rules out by matching the flag count to the step count.
std::optional<bool> after_sync(const ProfileCode* profile, std::uint64_t step) {
  if (!profile) return std::nullopt;
  return profile->after_sync.at(step);
}

// Same as after_sync but reads the flag for the sample taken after the whole step; step_walk asks
// for it once per plain step, after that step's code.
std::optional<bool> after_step(const ProfileCode* profile, std::uint64_t step) {
  if (!profile) return std::nullopt;
  return profile->after_step.at(step);
}

// Mutable state for one walk over the tile's steps. The four cursors are plan_index into
// plan_addresses, step_index into program.steps, run_index into compute_runs and template_index
// into templates. They only move forward, and each handler below advances the ones it consumes.
// step_walk relies on runs and templates being listed in step order.
struct Emission {
  const LoweredTileProgram& program;
  const SymbolTable& symbols;
  std::span<const std::uint32_t> plan_addresses;
  std::span<const ExchangeComputeRun> compute_runs;
  std::span<const StaticTemplatePlan> templates;
  // Null when the tile is not profiled; every sample query then yields nullopt.
  const ProfileCode* profile;

  TileCode code{};
  // Address of the worker barrier symbol, looked up once in emit and called before every active
  // exchange.
  std::uint32_t worker_barrier = 0;
  std::uint64_t plan_index = 0;
  std::uint64_t step_index = 0;
  std::uint64_t run_index = 0;
  std::uint64_t template_index = 0;
  // Instance calls to rewrite once the bodies are placed: (word index, template index).
  std::vector<std::pair<std::size_t, std::size_t>> placeholder_calls{};

  // An exchange step takes the next plan address in order. A row that is not active skips the
  // barrier but still uses a plan, so plan_index counts every exchange step. Running out of
  // addresses is an error here, and leftover addresses are caught in emit after the walk.
  std::expected<void, Error> exchange_step(const std::vector<std::uint32_t>& row) {
    code.instruction(kExchangeEntryWord);
    // The after-sync sample sits between the entry word and the barrier and plan call.
    RYN_TRY(emit_next_cycle_sample(code, symbols, after_sync(profile, step_index)));
    if (detail::is_active_row(row)) RYN_TRY(code.call(worker_barrier, reg::worker_barrier_return));
    if (plan_index >= plan_addresses.size()) return std::unexpected(Error::message("missing exchange plan address"));
    RYN_TRY(code.call(plan_addresses[plan_index], reg::kernel_return));
    ++plan_index;
    return {};
  }

  // Loads the kernel's operands into consecutive registers and calls it. The output address goes
  // first, then each input, then each argument. For example, 2 inputs and 1 argument fill
  // first_operand to first_operand+3.
  std::expected<void, Error> compute_step(const LoweredComputeCommand& command) {
    const std::uint64_t inputs = command.input_addresses.size();
    const std::uint64_t arguments = command.arguments.size();
    // Only the overflow matters here. More than 252 inputs would push past register 255, and
    // narrow already rejects more than 255.
    RYN_TRY_LET(input_count, ryn_support::narrow<std::uint8_t>(inputs));
    auto first_argument = ryn_support::checked_add<std::uint8_t>(3, input_count);
    if (!first_argument) return std::unexpected(Error::message("kernel input register overflow"));
    // A kernel with no inputs is refused, as is one whose inputs plus arguments exceed
    // kKernelOperandRegisters.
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

  // Replaces a run of exchange/compute pairs with one call of the shared run routine. The routine
  // reads its setup from registers 2 to 7: the iteration count, the table address, the output, two
  // inputs and the kernel address.
  std::expected<void, Error> compact_run(const ExchangeComputeRun& run) {
    // Runs come from the tile's own run plan; one whose first call does not fit the run
    // routine would have its other operands dropped.
    if (!detail::run_fits_steps(program, run)) {
      return std::unexpected(Error::message("compact exchange/compute run does not match the tile's steps"));
    }
    // Steps alternate exchange then compute from run.start_step, so the compute command of the
    // first pair sits one step later.
    const LoweredComputeCommand& command = *detail::compute_command(program.steps[run.start_step + 1]);
    RYN_TRY_LET(iterations, ryn_support::narrow<std::uint32_t>(run.iterations));
    RYN_TRY_LET(kernel, symbol(symbols, kernel_symbol(command.specialization.operation)));
    RYN_TRY(code.setzi(2, iterations));
    RYN_TRY(code.setzi(3, run.table_address));
    RYN_TRY(code.setzi(4, command.output_address));
    // Only two inputs and no arguments are passed; run_fits_steps is what guarantees the command
    // has that shape.
    RYN_TRY(code.setzi(5, command.input_addresses[0]));
    RYN_TRY(code.setzi(6, command.input_addresses[1]));
    RYN_TRY(code.setzi(7, kernel));
    RYN_TRY_LET(routine, symbol(symbols, kExchangeComputeRun));
    RYN_TRY(code.call(routine, reg::routine_return));
    // Each iteration is one exchange step with its plan plus one compute step. For example, 3
    // iterations move plan_index by 3 and step_index by 6, and emit no per-step samples
    // (check_unsampled_runs).
    plan_index += run.iterations;
    step_index += 2 * run.iterations;
    ++run_index;
    return {};
  }

  // The patch calls for every non-empty part of `patch`, which the runtime applies to
  // the record halves named in the template frame.
  std::expected<void, Error> patch_calls(const StaticTemplatePlan& plan, std::size_t patch) {
    // Records of a plan all have the same length, so the first one gives the word count used to
    // split the record into patch parts.
    const std::uint64_t record_words = plan.records.front().size();
    const auto parts = template_patch_ranges(record_words, plan.record_split);
    for (std::size_t p = 0; p < parts.size(); ++p) {
      // Parts with no stored words get no call, so an instance whose record matches the previous
      // one's in a part costs nothing there.
      if (template_patch_storage_words_range(parts[p], plan.patches[patch]) == 0) continue;
      // Register 7 selects which record half the part patches: 1 for parts 2 and 3, 0 for parts 0
      // and 1. Register 3 carries the address of the part's stored data.
      RYN_TRY(code.setzi(7, p >= 2 ? 1 : 0));
      RYN_TRY(code.setzi(3, plan.patch_addresses[patch][p]));
      RYN_TRY_LET(routine, symbol(symbols, kTemplatePatch));
      RYN_TRY(code.call(routine, reg::routine_return));
    }
    return {};
  }

  // The template frame, each instance's patches and its call of the shared body.
  std::expected<void, Error> template_uses(const StaticTemplatePlan& plan) {
    const auto record_words = static_cast<std::uint32_t>(plan.records.front().size());
    // Opens a 16-byte frame that the body reads from. It stores, in order, the record address, the
    // secondary address, the split and the words after the split. For example, a 10-word record
    // with split 5 stores 5 and 5 in the last two slots.
    RYN_TRY(code.add_immediate(reg::stack_pointer, reg::stack_pointer, -16));
    RYN_TRY(code.setzi(4, plan.record_addresses.front()));
    RYN_TRY(code.setzi(5, plan.record_secondary_addresses.front()));
    RYN_TRY(code.setzi(6, plan.record_split));
    RYN_TRY(code.setzi(7, record_words - plan.record_split));
    for (std::uint8_t r = 4; r <= 7; ++r) {
      RYN_TRY(code.st32(r, reg::stack_pointer, reg::zero, static_cast<std::uint16_t>(r - 4)));
    }
    for (std::size_t i = 0; i < plan.records.size(); ++i) {
      RYN_TRY(patch_calls(plan, i));
      // The body's address is unknown until the bodies are emitted after the main program. A call
      // to 0 is written now, and its word index is remembered so emit can rewrite it.
      placeholder_calls.emplace_back(code.words.size(), template_index);
      RYN_TRY(code.call(0, reg::routine_return));
    }
    // The extra last patch returns the records to the first instance's state.
    if (plan.patches.size() > plan.records.size()) RYN_TRY(patch_calls(plan, plan.patches.size() - 1));
    RYN_TRY(code.add_immediate(reg::stack_pointer, reg::stack_pointer, 16));

    for (const IndexRange& range : plan.instance_steps) {
      // The instances' exchange steps are carried out by the body, not by exchange_step. Their
      // plan addresses still count, so the final unused-address check in emit matches.
      for (std::uint64_t s = range.start; s < range.end; ++s) plan_index += detail::exchange_row(program.steps[s]) ? 1 : 0;
    }
    // Skips every instance step at once; samples inside them are taken by the body, not here.
    step_index = plan.instance_steps.back().end;
    ++template_index;
    return {};
  }

  std::expected<void, Error> step_walk() {
    const auto& steps = program.steps;
    while (step_index < steps.size()) {
      // Templates take precedence over compact runs, and both over plain steps. A handler that
      // matches advances step_index itself, so the loop continues without the per-step sample.
      if (template_index < templates.size() && templates[template_index].instance_steps.front().start == step_index) {
        RYN_TRY(template_uses(templates[template_index]));
        continue;
      }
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
      // A step that is neither exchange nor compute emits no code but still gets its sample and
      // advances.
      RYN_TRY(emit_next_cycle_sample(code, symbols, after_step(profile, step_index)));
      ++step_index;
    }
    return {};
  }
};

// True for an empty list and for one element, since adjacent_find then finds no differing pair.
bool all_equal(const std::vector<std::uint32_t>& list) {
  return std::adjacent_find(list.begin(), list.end(), std::not_equal_to<>{}) == list.end();
}

// A plan the step walk and the frame can rely on: back-to-back instances inside the
// program; a record, a record address pair and a patch per instance (and at most one
// patch back to the first record); four part addresses per patch. The records are
// patched in place, so every instance has the same record addresses; the body then
// finds them in the template frame.
std::expected<void, Error> check_template_shape(const LoweredTileProgram& program, const StaticTemplatePlan& plan) {
  const std::size_t instances = plan.instance_steps.size();
  // The `instances != 0` test comes first, so `records.front()` is only reached once records has
  // as many entries as there are instances.
  bool fits = instances != 0 && plan.records.size() == instances && plan.record_addresses.size() == instances &&
              plan.record_secondary_addresses.size() == instances && all_equal(plan.record_addresses) &&
              all_equal(plan.record_secondary_addresses) &&
              (plan.patches.size() == instances || plan.patches.size() == instances + 1) &&
              plan.patch_addresses.size() == plan.patches.size() && plan.record_split <= plan.records.front().size();
  for (std::size_t i = 0; fits && i < instances; ++i) {
    const IndexRange& range = plan.instance_steps[i];
    // Each instance must start where the previous one ended; the first may start anywhere inside
    // the program.
    fits = range.start <= range.end && range.end <= program.steps.size() &&
           (i == 0 || range.start == plan.instance_steps[i - 1].end);
  }
  // With contiguous instances this means the instances cover at least one step in total.
  fits = fits && plan.instance_steps.back().end > plan.instance_steps.front().start;
  // Four entries per patch, matching the parts indexed by patch_calls and the 0/1 half selection
  // there.
  for (const auto& parts : plan.patch_addresses) fits = fits && parts.size() == 4;
  if (fits) return {};
  return std::unexpected(Error::message(fmt::format("static template {} does not fit the tile's program", plan.name)));
}

// A compact run makes one call for all its steps, so no sample can follow one of them;
// a profile that asks for one would have fewer samples than storage for them.
std::expected<void, Error> check_unsampled_runs(const LoweredTileProgram& program,
                                                std::span<const ExchangeComputeRun> runs, const ProfileCode& profile) {
  for (const ExchangeComputeRun& run : runs) {
    // Clamps a run to the program and counts whole pairs only. For example, with start 10, 4
    // iterations and 15 steps, (15-10)/2 = 2 pairs fit, so steps 10 to 13 are checked.
    const std::uint64_t start = std::min<std::uint64_t>(run.start_step, program.steps.size());
    const std::uint64_t end = start + std::min<std::uint64_t>(run.iterations, (program.steps.size() - start) / 2) * 2;
    for (std::uint64_t s = start; s < end; ++s) {
      if (profile.after_sync[s] || profile.after_step[s]) {
        return std::unexpected(Error::message("compact exchange/compute runs cannot take cycle samples"));
      }
    }
  }
  return {};
}

std::expected<void, Error> check_inputs(const LoweredTileProgram& program, std::span<const ExchangeComputeRun> runs,
                                        std::span<const StaticTemplatePlan> templates, const ProfileCode* profile,
                                        std::uint32_t invocations) {
  // Zero is rejected before anything is emitted; the loop countdown in emit would otherwise start
  // below one.
  if (invocations == 0) return std::unexpected(Error::message("static graph invocation count must be nonzero"));
  if (profile && (profile->after_sync.size() != program.steps.size() ||
                  profile->after_step.size() != program.steps.size())) {
    return std::unexpected(Error::message("profile boundary count differs from tile step count"));
  }
  for (const StaticTemplatePlan& plan : templates) {
    RYN_TRY(check_template_shape(program, plan));
    // The next invocation's first instance must find the first record again.
    if (invocations > 1 && plan.patches.size() == plan.records.size() && plan.records.back() != plan.records.front()) {
      return std::unexpected(Error::message(fmt::format(
          "static template {} has no patch back to its first record for the next invocation", plan.name)));
    }
  }
  if (!profile) return {};
  for (const StaticTemplatePlan& plan : templates) {
    const IndexRange first = plan.instance_steps.front();
    // Copies the flags of one instance's step range so instances can be compared with the first
    // one's.
    auto flags = [&](const std::vector<bool>& all, IndexRange range) {
      return std::vector<bool>(all.begin() + static_cast<std::ptrdiff_t>(range.start),
                               all.begin() + static_cast<std::ptrdiff_t>(range.end));
    };
    const auto first_sync = flags(profile->after_sync, first);
    const auto first_step = flags(profile->after_step, first);
    // The body emits no sync-boundary samples, so any such flag in a template is refused.
    if (std::find(first_sync.begin(), first_sync.end(), true) != first_sync.end()) {
      return std::unexpected(Error::message("static templates cannot profile exchange sync boundaries"));
    }
    for (const IndexRange& range : plan.instance_steps) {
      // One body serves every instance, so all instances must sample after the same relative
      // steps.
      if (flags(profile->after_sync, range) != first_sync || flags(profile->after_step, range) != first_step) {
        return std::unexpected(Error::message("static template instances have different profile boundaries"));
      }
    }
    // The body samples after template step i when flag i is set; that only matches the
    // samples' storage when template steps and the first instance's steps agree.
    const bool samples = std::find(first_step.begin(), first_step.end(), true) != first_step.end();
    if (samples && plan.steps.size() != first.size()) {
      return std::unexpected(Error::message(
          fmt::format("static template {} has {} body steps for {} profiled tile steps; its samples would not match "
                      "their storage",
                      plan.name, plan.steps.size(), first.size())));
    }
  }
  return check_unsampled_runs(program, runs, *profile);
}

// Decides whether emit writes the exchange setup writes; inactive rows alone do not need them.
bool has_active_exchange(const LoweredTileProgram& program) {
  for (const auto& step : program.steps) {
    if (const auto* row = detail::exchange_row(step); row && detail::is_active_row(*row)) return true;
  }
  return false;
}

// Serializes the code words as 4 bytes each, least significant byte first.
std::vector<std::uint8_t> little_endian_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes(4 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) ryn_support::store_le32(bytes.data() + 4 * i, words[i]);
  return bytes;
}

}  // namespace

// Emits the tile program as bytes. Host weights are loaded once, then an optional counted loop
// runs inputs, steps and outputs `invocations` times. After that comes the jump to the completion
// routine. Template exchange code and bodies are placed after that jump, so straight-line
// execution never enters them. Placeholder calls are then rewritten to the bodies' addresses.
std::expected<std::vector<std::uint8_t>, Error> emit(const LoweredTileProgram& program, const SymbolTable& symbols,
                                                     std::span<const std::uint32_t> plan_addresses,
                                                     std::span<const ExchangeComputeRun> compute_runs,
                                                     std::span<const StaticTemplatePlan> templates,
                                                     const HostCode& host, const ProfileCode* profile,
                                                     std::uint32_t generated_base, std::uint32_t invocations) {
  // All checks run before any code is emitted, so a failure leaves no partial program.
  RYN_TRY(check_inputs(program, compute_runs, templates, profile, invocations));

  RYN_TRY_LET(worker_barrier, symbol(symbols, kWorkerBarrier));
  Emission e{.program = program,
             .symbols = symbols,
             .plan_addresses = plan_addresses,
             .compute_runs = compute_runs,
             .templates = templates,
             .profile = profile,
             .worker_barrier = worker_barrier};
  TileCode& code = e.code;

  // Weights are emitted before the loop start, so they are loaded only once however many
  // invocations there are.
  RYN_TRY(emit_host_phases(code, symbols, host.weights));
  const bool loop = invocations > 1;
  if (loop) {
    // Reserves an 8-byte stack slot holding the remaining invocation count.
    RYN_TRY(code.add_immediate(reg::stack_pointer, reg::stack_pointer, -8));
    RYN_TRY(code.setzi(reg::scratch, invocations));
    RYN_TRY(code.st32(reg::scratch, reg::stack_pointer, reg::zero, 0));
  }
  // Address of the next word to be emitted, so each new invocation jumps back to the input phase.
  RYN_TRY_LET(loop_start, generated_address(generated_base, code.words.size()));

  RYN_TRY(emit_host_phases(code, symbols, host.inputs));
  if (has_active_exchange(program)) {
    RYN_TRY(code.put_special(0xA7, reg::zero));
    RYN_TRY(code.put_special(0xA4, reg::zero));
    RYN_TRY(code.setzi(reg::plan_address, 1));
    RYN_TRY(code.put_special(0xA6, reg::plan_address));
  }
  if (profile) RYN_TRY(emit_cycle_sample(code, symbols, profile->initial));

  RYN_TRY(e.step_walk());
  // Every plan address must be consumed by exactly one exchange step, directly, in a run or in a
  // template instance.
  if (e.plan_index != plan_addresses.size()) {
    return std::unexpected(Error::message("unused exchange plan address"));
  }

  if (profile && profile->aggregate_end) RYN_TRY(emit_cycle_sample(code, symbols, *profile->aggregate_end));
  RYN_TRY(emit_host_phases(code, symbols, host.outputs));

  // With 3 invocations the counter goes 3→2 and 2→1 with jumps back, then 1→0 and exit, giving
  // three passes.
  if (loop) {
    // Count down the invocation counter; at zero, leave the loop and drop the slot.
    RYN_TRY(code.ld32(reg::scratch, reg::stack_pointer, reg::zero, 0));
    RYN_TRY(code.add_immediate(reg::scratch, reg::scratch, -1));
    RYN_TRY(code.st32(reg::scratch, reg::stack_pointer, reg::zero, 0));
    // The exit target lies past the jump that is not yet emitted. So the branch is written to 0,
    // and its index is kept to patch it once loop_exit is known.
    const std::size_t exit_branch = code.words.size();
    RYN_TRY(code.brz(reg::scratch, 0));
    RYN_TRY(code.jump(loop_start));
    RYN_TRY_LET(loop_exit, generated_address(generated_base, code.words.size()));
    // Pops the counter slot only on the exit path, matching the single push before the loop.
    RYN_TRY(code.add_immediate(reg::stack_pointer, reg::stack_pointer, 8));
    RYN_TRY(code.patch_brz(exit_branch, reg::scratch, loop_exit));
  }

  RYN_TRY_LET(complete, symbol(symbols, kComplete));
  RYN_TRY(code.jump(complete));

  if (!templates.empty()) {
    // One exchange routine is shared by every template body.
    RYN_TRY_LET(template_exchange, emit_static_template_exchange(code, worker_barrier, generated_base));
    std::vector<std::uint32_t> bodies;
    for (const StaticTemplatePlan& plan : templates) {
      RYN_TRY_LET(body, generated_address(generated_base, code.words.size()));
      bodies.push_back(body);
      std::optional<std::vector<bool>> flags;
      if (profile) {
        const IndexRange first = plan.instance_steps.front();
        // The body gets the first instance's after-step flags; check_inputs already made every
        // instance's flags equal to these.
        flags.emplace(profile->after_step.begin() + static_cast<std::ptrdiff_t>(first.start),
                      profile->after_step.begin() + static_cast<std::ptrdiff_t>(first.end));
      }
      // The shape check leaves one record address pair per template: the frame's.
      RYN_TRY(emit_static_template_body(code, plan, symbols, template_exchange, generated_base,
                                        /*record_addresses_in_parent_frame=*/true, flags ? &*flags : nullptr));
    }
    // template_index was recorded per call, so each placeholder gets the body of the template that
    // emitted it.
    for (auto [index, plan] : e.placeholder_calls) RYN_TRY(code.patch_call(index, bodies[plan], reg::routine_return));
  }
  return little_endian_bytes(code.words);
}

}  // namespace ryn_runtime::static_codegen
