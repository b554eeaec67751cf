// The static template planner over a tile's template regions.

#include "ryn_runtime/static_codegen/template_planner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ryn_runtime/static_codegen/lowered_steps.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime::static_codegen {

namespace {

using ryn_compiler::LoweredComputeCommand;
using ryn_compiler::LoweredTileProgram;

// What the planner knows of each lowered step that is an exchange step.
struct StepTables {
  // Per step: the plan address of that exchange step, or empty for compute steps and for exchanges
  // beyond the given list.
  std::vector<std::optional<std::uint32_t>> plan_address;
  // Per step: a pointer into plan_rows, null where there is none. The tables must not outlive the
  // spans passed in.
  std::vector<const std::vector<std::uint32_t>*> row;
  // Per step: the sender patch of that exchange, if one was given.
  std::vector<std::optional<StaticPlanPatch>> patch;
};

std::expected<StepTables, Error> step_tables(const LoweredTileProgram& program,
                                             std::span<const std::uint32_t> plan_addresses,
                                             std::span<const std::vector<std::uint32_t>> plan_rows,
                                             std::span<const std::optional<StaticPlanPatch>> plan_patches) {
  const std::size_t n = program.steps.size();
  StepTables tables{std::vector<std::optional<std::uint32_t>>(n), std::vector<const std::vector<std::uint32_t>*>(n),
                    std::vector<std::optional<StaticPlanPatch>>(n)};
  std::size_t exchange = 0;
  // The k-th exchange step in program order gets the k-th entry of each list.
  for (std::size_t i = 0; i < n; ++i) {
    if (!detail::exchange_row(program.steps[i])) continue;
    if (exchange < plan_addresses.size()) tables.plan_address[i] = plan_addresses[exchange];
    if (exchange < plan_rows.size()) tables.row[i] = &plan_rows[exchange];
    if (exchange < plan_patches.size()) tables.patch[i] = plan_patches[exchange];
    ++exchange;
  }
  // Entries left over after the last exchange step are an error. Exchange steps without an entry
  // stay empty, and are only rejected if a template uses them (plan_template_exchange_step).
  if (exchange < plan_addresses.size()) return fail("unused exchange plan while planning static templates");
  if (exchange < plan_rows.size()) return fail("unused exchange plan row while planning static templates");
  if (exchange < plan_patches.size()) return fail("unused exchange plan patch while planning static templates");
  return tables;
}

// One exchange epoch of every instance: step `steps[i]` of instance i.
std::expected<StaticTemplateStep, Error> plan_template_exchange_step(const LoweredTileProgram& program,
                                                                     const StepTables& tables,
                                                                     const std::vector<std::uint64_t>& steps,
                                                                     TemplateRecords& records) {
  StaticTemplateStep::Exchange step;
  const std::size_t instances = steps.size();

  // The word offset comes from the first instance that has a patch. Only if another patched
  // instance disagrees is a per-instance sender address recorded.
  bool offsets_disagree = false;
  for (std::uint64_t s : steps) {
    const auto& patch = tables.patch[s];
    if (!patch) continue;
    if (!step.sender_word_offset) {
      step.sender_word_offset = patch->word_offset;
    } else if (*step.sender_word_offset != patch->word_offset) {
      offsets_disagree = true;
    }
  }
  std::vector<std::uint32_t> values(instances);
  if (offsets_disagree) {
    // Instances without a patch contribute 0 to each per-instance value list.
    for (std::size_t i = 0; i < instances; ++i) values[i] = tables.patch[steps[i]] ? tables.patch[steps[i]]->word_address : 0;
    RYN_TRY_LET(sender_address, records.values(values));
    step.sender_address = sender_address;
  }
  if (step.sender_word_offset) {
    for (std::size_t i = 0; i < instances; ++i) values[i] = tables.patch[steps[i]] ? tables.patch[steps[i]]->instruction : 0;
    RYN_TRY_LET(sender_instruction, records.values(values));
    step.sender_instruction = sender_instruction;
  }

  std::size_t longest = 0;
  for (std::uint64_t s : steps) {
    if (!tables.row[s]) return fail("template exchange has no normalized row");
    longest = std::max(longest, tables.row[s]->size());
  }
  // Rows are padded to the longest one with zeros, and only word positions that differ across
  // instances get a record slot. For example, rows [5,7] and [5,9] record only word 1.
  for (std::size_t w = 0; w < longest; ++w) {
    for (std::size_t i = 0; i < instances; ++i) {
      const auto& row = *tables.row[steps[i]];
      values[i] = w < row.size() ? row[w] : 0;
    }
    if (std::all_of(values.begin(), values.end(), [&](std::uint32_t v) { return v == values.front(); })) continue;
    RYN_TRY_LET(index, ryn_support::narrow<std::uint16_t>(w));
    RYN_TRY_LET(value, records.values(values));
    step.plan_words.push_back({index, value});
  }

  // Every instance's exchange needs a plan address; the address and the active flag are always
  // kept per instance, even when all instances agree.
  for (std::size_t i = 0; i < instances; ++i) {
    if (!tables.plan_address[steps[i]]) return fail("template exchange has no plan address");
    values[i] = *tables.plan_address[steps[i]];
  }
  RYN_TRY_LET(plan_address, records.values(values));
  step.plan_address = plan_address;

  for (std::size_t i = 0; i < instances; ++i) {
    values[i] = detail::is_active_row(*detail::exchange_row(program.steps[steps[i]])) ? 1 : 0;
  }
  RYN_TRY_LET(active, records.values(values));
  step.active = active;
  return StaticTemplateStep{std::move(step)};
}

enum class RangeKind { Exchange, Compute, Mixed };

// Steps that are not exchanges count as compute. An empty range sets neither flag and is reported
// as Compute.
RangeKind range_kind(const LoweredTileProgram& program, IndexRange range) {
  bool exchange = false;
  bool compute = false;
  for (std::uint64_t s = range.start; s < range.end; ++s) {
    (detail::exchange_row(program.steps[s]) ? exchange : compute) = true;
  }
  if (exchange && compute) return RangeKind::Mixed;
  return exchange ? RangeKind::Exchange : RangeKind::Compute;
}

// Rounds up to a multiple of 4, so 13 becomes 16; failure only if rounding passes the 32-bit
// limit.
std::expected<std::uint32_t, Error> align_record_cursor(std::uint32_t cursor) {
  auto aligned = ryn_support::checked_align_up<std::uint32_t>(cursor, 4);
  if (!aligned) return fail("static template record address overflow");
  return *aligned;
}

// Plans the regions one after another. The cursor advances past every record half and patch part
// it places. previous_end makes each region's instances start at or after the last one's end.
struct RegionPlanner {
  const LoweredTileProgram& program;
  const StepTables& tables;
  // When set, each plan gets an extra patch from the last instance's record back to the first, for
  // repeated invocations.
  bool cyclic;
  std::uint32_t cursor;
  std::uint64_t previous_end = 0;

  std::expected<StaticTemplatePlan, Error> plan(const StaticTemplateRegion& region) {
    const std::string& name = region.name;
    const std::size_t instances = region.phase_instances.size();
    // One instance gives nothing to share a body with, so at least two are required.
    if (instances < 2) return fail(fmt::format("template {} requires at least two instances", name));

    std::vector<IndexRange> instance_steps;
    instance_steps.reserve(instances);
    for (const IndexRange& phases : region.phase_instances) {
      RYN_TRY_LET(steps, phase_range_to_step_range(program, phases));
      instance_steps.push_back(steps);
    }
    // Instances must follow one another without gaps. The first may start anywhere at or after the
    // previous region.
    bool ordered = instance_steps.front().start >= previous_end;
    for (std::size_t i = 1; i < instances; ++i) ordered = ordered && instance_steps[i - 1].end == instance_steps[i].start;
    if (!ordered) return fail(fmt::format("template {} instances must be ordered, contiguous, and non-overlapping", name));

    const std::uint64_t phase_count = region.phase_instances.front().size();
    for (const IndexRange& phases : region.phase_instances) {
      if (phases.size() != phase_count) return fail(fmt::format("template {} instances have different phase counts", name));
    }

    std::vector<std::vector<IndexRange>> phase_steps;
    phase_steps.reserve(instances);
    for (std::size_t i = 0; i < instances; ++i) {
      RYN_TRY_LET(ranges, phase_step_ranges(program, instance_steps[i], region.phase_instances[i]));
      phase_steps.push_back(std::move(ranges));
    }

    auto records = TemplateRecords::create(instances);
    std::vector<StaticTemplateStep> steps;
    // Relative phase r of every instance becomes the same template steps, so the body's step list
    // grows phase by phase.
    for (std::uint64_t r = 0; r < phase_count; ++r) {
      RYN_TRY(plan_phase(name, r, phase_steps, records, steps));
    }
    previous_end = instance_steps.back().end;

    StaticTemplatePlan plan;
    plan.name = name;
    plan.instance_steps = std::move(instance_steps);
    const std::uint64_t record_words = records.rows.empty() ? 0 : records.rows.front().size();
    // Rounds up, so a 7-word record splits into 4 and 3 words.
    plan.record_split = static_cast<std::uint16_t>((record_words + 1) / 2);  // slots are 16-bit

    // The first instance needs no patch, so slot 0 holds an empty patch; patch i then turns record
    // i-1 into record i.
    plan.patches.emplace_back();
    for (std::size_t i = 1; i < instances; ++i) {
      RYN_TRY_LET(patch, template_record_patch(records.rows[i - 1], records.rows[i]));
      plan.patches.push_back(std::move(patch));
    }
    if (cyclic) {
      RYN_TRY_LET(patch, template_record_patch(records.rows.back(), records.rows.front()));
      plan.patches.push_back(std::move(patch));
    }

    // Both halves are placed once and shared by every instance, because records are patched in
    // place. For 7 words the halves take 16 and 12 bytes.
    RYN_TRY_LET(primary, place(4 * std::uint64_t{plan.record_split}));
    RYN_TRY_LET(secondary, place(4 * (record_words - plan.record_split)));
    plan.record_addresses.assign(instances, primary);
    plan.record_secondary_addresses.assign(instances, secondary);

    const auto parts = template_patch_ranges(record_words, plan.record_split);
    for (const auto& patch : plan.patches) {
      std::vector<std::uint32_t> addresses;
      // Each patch part gets its own aligned storage sized to its stored words. Zero-word parts
      // get an address but take no space.
      for (const IndexRange& part : parts) {
        RYN_TRY_LET(part_words, ryn_support::narrow<std::uint32_t>(template_patch_storage_words_range(part, patch)));
        RYN_TRY_LET(address, align_record_cursor(cursor));
        auto size = ryn_support::checked_mul<std::uint32_t>(part_words, 4);
        if (!size) return fail("static template patch size overflow");
        auto end = ryn_support::checked_add<std::uint32_t>(address, *size);
        if (!end) return fail("static template patch address overflow");
        addresses.push_back(address);
        cursor = *end;
      }
      plan.patch_addresses.push_back(std::move(addresses));
    }

    plan.records = std::move(records.rows);
    plan.shared = std::move(records.shared);
    plan.steps = std::move(steps);
    return plan;
  }

  // A record half of `bytes` at the aligned cursor.
  std::expected<std::uint32_t, Error> place(std::uint64_t bytes) {
    // Checks the end in 64 bits before narrowing, so a half that would pass the 32-bit limit fails
    // instead of wrapping.
    RYN_TRY_LET(address, align_record_cursor(cursor));
    const std::uint64_t end = std::uint64_t{address} + bytes;
    if (!std::in_range<std::uint32_t>(end)) return fail("static template record address overflow");
    cursor = static_cast<std::uint32_t>(end);
    return address;
  }

  std::expected<void, Error> plan_phase(const std::string& name, std::uint64_t r,
                                        const std::vector<std::vector<IndexRange>>& phase_steps,
                                        TemplateRecords& records, std::vector<StaticTemplateStep>& steps) {
    const std::size_t instances = phase_steps.size();
    std::vector<IndexRange> ranges(instances);
    bool all_exchange = true;
    bool all_compute = true;
    for (std::size_t i = 0; i < instances; ++i) {
      ranges[i] = phase_steps[i][r];
      const RangeKind kind = range_kind(program, ranges[i]);
      // An exchange phase needs every instance's range nonempty and exchange only. Compute also
      // accepts empty ranges, and those instances then add no calls.
      all_exchange = all_exchange && !ranges[i].empty() && kind == RangeKind::Exchange;
      all_compute = all_compute && kind == RangeKind::Compute;
    }

    if (all_exchange) {
      // Each exchange epoch becomes one template step, so every instance needs the same number of
      // epochs.
      const std::uint64_t epochs = ranges.front().size();
      for (const IndexRange& range : ranges) {
        if (range.size() != epochs) return fail(fmt::format("template {} changes exchange epoch count in phase {}", name, r));
      }
      std::vector<std::uint64_t> epoch_steps(instances);
      for (std::uint64_t e = 0; e < epochs; ++e) {
        for (std::size_t i = 0; i < instances; ++i) epoch_steps[i] = ranges[i].start + e;
        RYN_TRY_LET(step, plan_template_exchange_step(program, tables, epoch_steps, records));
        steps.push_back(std::move(step));
      }
      return {};
    }
    if (!all_compute) return fail(fmt::format("template {} changes phase kind in phase {}", name, r));

    std::vector<InstanceCalls> calls(instances);
    std::size_t call_count = 0;
    for (std::size_t i = 0; i < instances; ++i) {
      for (std::uint64_t s = ranges[i].start; s < ranges[i].end; ++s) {
        if (const auto* command = detail::compute_command(program.steps[s])) calls[i].push_back(command);
      }
      call_count = std::max(call_count, calls[i].size());
    }
    // Phases with no compute calls in any instance still yield one Idle step, so the body keeps a
    // step for the phase.
    if (call_count == 0) {
      steps.push_back({StaticTemplateStep::Idle{}});
      return {};
    }
    // Instances may make different numbers of calls; call indexes run up to the largest count, and
    // shorter instances are guarded by a condition.
    for (std::size_t c = 0; c < call_count; ++c) {
      RYN_TRY_LET(step, plan_template_compute_step(calls, c, records, name, r));
      steps.push_back(std::move(step));
    }
    return {};
  }
};

}  // namespace

// Exposes the per-step phase lookup outside this file.
std::uint64_t step_phase(const ryn_compiler::LoweredTileStep& step) { return detail::step_phase(step); }

std::expected<IndexRange, Error> phase_range_to_step_range(const LoweredTileProgram& program, IndexRange phases) {
  if (phases.empty()) return fail("static template phase range is empty");
  const auto& steps = program.steps;
  // Binary search over steps that are assumed sorted by phase: it returns the first step whose
  // phase is at least the given one.
  auto first_at = [&](std::uint64_t phase) {
    auto it = std::partition_point(steps.begin(), steps.end(),
                                   [&](const auto& step) { return detail::step_phase(step) < phase; });
    return static_cast<std::uint64_t>(it - steps.begin());
  };
  // For phases [2,4) over step phases 0,1,2,2,3,5, this gives steps [2,5).
  const IndexRange range{first_at(phases.start), first_at(phases.end)};
  // Verifies the search result: it must be nonempty and every step in it must lie in the phase
  // range, which the binary search alone does not prove.
  bool contiguous = range.start < range.end;
  for (std::uint64_t s = range.start; contiguous && s < range.end; ++s) {
    const std::uint64_t phase = detail::step_phase(steps[s]);
    contiguous = phase >= phases.start && phase < phases.end;
  }
  if (!contiguous) return fail("static template phase range does not map to contiguous tile steps");
  return range;
}

std::expected<std::vector<IndexRange>, Error> phase_step_ranges(const LoweredTileProgram& program, IndexRange steps,
                                                                IndexRange phases) {
  std::vector<IndexRange> ranges;
  ranges.reserve(phases.size());
  std::uint64_t position = steps.start;
  // Consumes steps in order, one range per phase; a phase with no steps gets an empty range at the
  // current position.
  for (std::uint64_t phase = phases.start; phase < phases.end; ++phase) {
    const std::uint64_t begin = position;
    while (position < steps.end && position < program.steps.size() &&
           detail::step_phase(program.steps[position]) == phase) {
      ++position;
    }
    ranges.push_back({begin, position});
  }
  // Steps left inside `steps` after the last phase mean the phases were out of order there.
  if (position < steps.end) return fail("static template steps are not ordered by phase");
  return ranges;
}

std::expected<StaticTemplateStep, Error> plan_template_compute_step(std::span<const InstanceCalls> commands,
                                                                    std::uint64_t command_index,
                                                                    TemplateRecords& records,
                                                                    std::string_view template_name,
                                                                    std::uint64_t relative_phase) {
  const std::size_t instances = commands.size();
  const LoweredComputeCommand* reference = nullptr;
  bool some_lack_the_call = false;
  bool kernels_differ = false;
  // The reference is the first instance that has this call. Every other instance with the call
  // must have the same numbers of inputs and arguments.
  for (const InstanceCalls& calls : commands) {
    if (command_index >= calls.size()) {
      some_lack_the_call = true;
      continue;
    }
    const LoweredComputeCommand* call = calls[command_index];
    if (!reference) reference = call;
    if (call->input_addresses.size() != reference->input_addresses.size() ||
        call->arguments.size() != reference->arguments.size()) {
      return fail(fmt::format("template {} changes compute ABI in phase {} call {}", template_name, relative_phase,
                              command_index));
    }
    kernels_differ = kernels_differ || call->specialization.operation != reference->specialization.operation;
  }
  // Reached only if no instance has this call index.
  if (!reference) return fail(fmt::format("template {} has unsupported compute ABI in phase {} call {}", template_name,
                                          relative_phase, command_index));
  const std::size_t registers = reference->input_addresses.size() + reference->arguments.size();
  if (reference->input_addresses.empty() || registers > kKernelOperandRegisters) {
    return fail(fmt::format("template {} has unsupported compute ABI in phase {} call {}", template_name,
                            relative_phase, command_index));
  }
  // A per-instance kernel address waits in $m8 for the branch; operand 6 would land there.
  if (kernels_differ && registers >= 6) {
    return fail(fmt::format(
        "template {} calls different kernels with {} input/argument registers in phase {} call {}; at most 5 keep "
        "the kernel address register free",
        template_name, registers, relative_phase, command_index));
  }

  // Operand k maps to the output, then the inputs, then the arguments, in that order. For example,
  // 2 inputs and 1 argument give 4 operand words.
  auto operand_word = [](const LoweredComputeCommand& call, std::size_t k) {
    if (k == 0) return call.output_address;
    if (k <= call.input_addresses.size()) return call.input_addresses[k - 1];
    return call.arguments[k - 1 - call.input_addresses.size()];
  };
  auto call_of = [&](std::size_t i) -> const LoweredComputeCommand* {
    return command_index < commands[i].size() ? commands[i][command_index] : nullptr;
  };

  StaticTemplateStep::Compute step;
  step.operation = reference->specialization.operation;
  std::vector<std::uint32_t> values(instances);
  // When some instance lacks the call, a per-instance 1/0 condition is recorded to select which
  // instances run it.
  if (some_lack_the_call) {
    for (std::size_t i = 0; i < instances; ++i) values[i] = call_of(i) ? 1 : 0;
    RYN_TRY_LET(condition, records.values(values));
    step.condition = condition;
  }
  if (kernels_differ) {
    std::vector<StaticTemplateRecordWord> kernels;
    kernels.reserve(instances);
    for (std::size_t i = 0; i < instances; ++i) {
      const auto* call = call_of(i);
      kernels.push_back(call ? StaticTemplateRecordWord::symbol(kernel_symbol(call->specialization.operation))
                             : StaticTemplateRecordWord::value(0));
    }
    RYN_TRY_LET(kernel, records.words(kernels));
    step.kernel = kernel;
  }
  const std::size_t operands = 1 + registers;
  for (std::size_t k = 0; k < operands; ++k) {
    for (std::size_t i = 0; i < instances; ++i) {
      const auto* call = call_of(i);
      // An instance lacking the call reuses the reference's operands; its condition of 0 leaves
      // them unused.
      values[i] = operand_word(call ? *call : *reference, k);
    }
    RYN_TRY_LET(operand, records.values(values));
    step.operands.push_back(operand);
  }
  return StaticTemplateStep{std::move(step)};
}

std::expected<StaticTemplatePlans, Error> plan_static_templates(
    const LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::vector<std::uint32_t>> plan_rows, std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, std::uint32_t cursor, bool cyclic) {
  // The tables are built once and shared by every region.
  RYN_TRY_LET(tables, step_tables(program, plan_addresses, plan_rows, plan_patches));
  RegionPlanner planner{program, tables, cyclic, cursor};
  StaticTemplatePlans result;
  for (const StaticTemplateRegion& region : regions) {
    RYN_TRY_LET(plan, planner.plan(region));
    result.templates.push_back(std::move(plan));
  }
  // The cursor after the last placement is returned, so callers can continue allocating past the
  // template storage.
  result.cursor = planner.cursor;
  return result;
}

}  // namespace ryn_runtime::static_codegen
