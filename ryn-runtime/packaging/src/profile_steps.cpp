// The profile step model: a tile's cycle-sampling points and the meaning of each
// interval between two samples.

#include "ryn_runtime/profile_steps.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <string>

#include "on_pool.hpp"
#include "ryn_runtime/static_codegen/lowered_steps.hpp"
#include "ryn_runtime/unreachable.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/text.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime {

using ryn_compiler::KernelCommand;
using ryn_compiler::LoweredComputeCommand;
using ryn_compiler::LoweredTileProgram;
using ryn_compiler::LoweredTileStep;
using ryn_compiler::OpId;
using ryn_package::ProfileMetadata;
using ryn_package::ProfileStep;
using ryn_package::ProfileStepKind;

namespace {

// Phase and epoch numbers index the schedule's lists, far below 2^32; a step stores them
// as 32-bit.
std::uint32_t narrow_index(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// Joins the dimensions with "x", so {2, 3, 4} gives "2x3x4" and an empty shape gives an empty
// string.
std::string joined_shape(const std::vector<std::uint64_t>& shape) { return fmt::format("{}", fmt::join(shape, "x")); }

// Returns null both when the phase is out of range and when it is not a compute phase.
const ryn_compiler::Phase::Compute* compute_phase(const ScheduleTileIndex& index, std::uint64_t phase) {
  const auto& phases = index.schedule().phases;
  return phase < phases.size() ? phases[phase].as_compute() : nullptr;
}

// The first command on `tile` of compute phase `phase`, else the phase's first command.
const KernelCommand* next_command(const ScheduleTileIndex& index, std::uint16_t tile, std::uint64_t phase) {
  // The maximum phase would wrap to 0 in phase + 1, so it has no following phase.
  if (phase == std::numeric_limits<std::uint64_t>::max()) return nullptr;
  // The command that is looked up belongs to the phase after the exchange, not to the exchange
  // phase itself.
  const auto* compute = compute_phase(index, phase + 1);
  if (!compute || compute->commands.empty()) return nullptr;
  const auto own = index.commands(phase + 1, tile);
  // A tile with no command of its own in that phase is described by the phase's first command,
  // which belongs to another tile.
  return &compute->commands[own.empty() ? 0 : own.front()];
}

ProfileStep exchange_step(const ScheduleTileIndex& index, std::uint16_t tile, std::uint32_t local_index,
                          std::uint64_t phase, std::uint64_t epoch, bool active, bool per_transfer) {
  const auto& phases = index.schedule().phases;
  const auto* exchange = phase < phases.size() ? phases[phase].as_exchange() : nullptr;
  // Both lists index into the exchange phase's transfers, and their byte sizes are summed into
  // this tile's totals.
  const auto sends = index.sends(phase, tile);
  const auto receives = index.receives(phase, tile);
  std::uint64_t send_bytes = 0;
  std::uint64_t receive_bytes = 0;
  for (std::size_t i : sends) send_bytes += exchange->transfers[i].bytes;
  for (std::size_t i : receives) receive_bytes += exchange->transfers[i].bytes;

  ProfileStep step;
  step.local_index = local_index;
  step.phase = narrow_index(phase);
  step.epoch = narrow_index(epoch);
  step.kind = ProfileStepKind::Exchange;
  const KernelCommand* next = next_command(index, tile, phase);
  auto& metadata = step.metadata;
  // The reserve counts the five summary entries, one per transfer when per_transfer is set, and
  // the next_kernel and next_role entries plus the next command's metadata when a next command
  // exists.
  metadata.reserve(5 + (per_transfer ? sends.size() + receives.size() : 0) + (next ? 2 + next->metadata.size() : 0));
  metadata.push_back(profile_metadata("active", active));
  metadata.push_back(profile_metadata("send_count", sends.size()));
  metadata.push_back(profile_metadata("receive_count", receives.size()));
  metadata.push_back(profile_metadata("send_bytes", send_bytes));
  metadata.push_back(profile_metadata("receive_bytes", receive_bytes));
  // Each entry is numbered by its position in this tile's list (send_0, send_1, …), not by the
  // transfer's index in the phase.
  if (per_transfer) {
    for (std::size_t k = 0; k < sends.size(); ++k) {
      const auto& transfer = exchange->transfers[sends[k]];
      metadata.push_back(
          {fmt::format("send_{}", k), fmt::format("tensor={},destination_tile={},bytes={}", transfer.tensor.value,
                                                  transfer.destination_tile, transfer.bytes)});
    }
    for (std::size_t k = 0; k < receives.size(); ++k) {
      const auto& transfer = exchange->transfers[receives[k]];
      metadata.push_back(
          {fmt::format("receive_{}", k), fmt::format("tensor={},source_tile={},bytes={}", transfer.tensor.value,
                                                     transfer.source_tile, transfer.bytes)});
    }
  }
  if (next) {
    const auto& key = next->specialization;
    // The step is named after the compute command it feeds, for example "exchange for matmul
    // (lhs)".
    step.operation = fmt::format("exchange for {} ({})", key.operation, key.role);
    metadata.push_back(profile_metadata("next_kernel", key.operation));
    metadata.push_back(profile_metadata("next_role", key.role));
    for (const auto& [name, value] : next->metadata) {
      // Copied entries gain a "next_" prefix, so "layer_index" becomes "next_layer_index". The
      // label is skipped because it belongs to the next command itself.
      if (name != "label") metadata.push_back({"next_" + name, value});
    }
  } else {
    step.operation = fmt::format("exchange phase {}", phase);
  }
  return step;
}

// The "next_layer" prefix keeps the layer entries copied from the next command's metadata and
// drops its other next_ entries. The exchange's counts and byte totals are also dropped.
bool kept_by_synchronization(const std::string& name) {
  return name == "active" || name == "next_kernel" || name == "next_role" || name.starts_with("next_layer");
}

// Carries over the exchange's phase and epoch but sets no kernel. The local index is supplied by
// the caller, because this step is sampled before the exchange it precedes.
ProfileStep synchronization_step(const ProfileStep& exchange, std::uint32_t local_index) {
  ProfileStep step;
  step.local_index = local_index;
  step.phase = exchange.phase;
  step.epoch = exchange.epoch;
  step.kind = ProfileStepKind::Synchronization;
  step.operation = "sync before " + exchange.operation;
  for (const ProfileMetadata& entry : exchange.metadata) {
    if (kept_by_synchronization(entry.name)) step.metadata.push_back(entry);
  }
  return step;
}

// A step's local index is its position in the tile's step list. Pushing steps in order keeps the
// two equal.
std::uint32_t next_local_index(const ProfileSteps& out) { return narrow_index(out.steps.size()); }

}  // namespace

std::string_view profile_granularity_name(ProfileGranularity granularity) {
  switch (granularity) {
    case ProfileGranularity::Graph:
      return "Graph";
    case ProfileGranularity::Phase:
      return "Phase";
    case ProfileGranularity::Step:
      return "Step";
  }
  // Reached only for a value outside the three enumerators.
  return "Graph";
}

std::uint64_t lowered_step_phase(const LoweredTileStep& step) { return static_codegen::detail::step_phase(step); }

// An explicit "label" entry names the step. Otherwise the name is the operation, with the role in
// parentheses only when the role is non-empty. The epoch is left unset.
ProfileStep compute_profile_step(std::uint32_t local_index, const LoweredComputeCommand& command) {
  const auto& key = command.specialization;
  ProfileStep step;
  step.local_index = local_index;
  step.phase = narrow_index(command.phase);
  step.kind = ProfileStepKind::Compute;
  step.kernel = key.operation;
  if (const std::string* label = command.metadata.get("label")) {
    step.operation = *label;
  } else {
    step.operation = key.role.empty() ? key.operation : fmt::format("{} ({})", key.operation, key.role);
  }
  auto& metadata = step.metadata;
  // The reserve counts six fixed entries, up to two per input (tensor and address), one per
  // argument, and the command's own metadata.
  metadata.reserve(6 + 2 * command.inputs.size() + command.arguments.size() + command.metadata.size());
  metadata.push_back(profile_metadata("role", key.role));
  metadata.push_back(profile_metadata("shape", joined_shape(key.shape)));
  metadata.push_back(profile_metadata("worker_count", key.worker_count));
  metadata.push_back(profile_metadata("alignment", key.alignment));
  metadata.push_back(profile_metadata("output_tensor", command.output.value));
  metadata.push_back(profile_metadata("output_address", ryn_support::hex_address(command.output_address)));
  for (std::size_t i = 0; i < command.inputs.size(); ++i) {
    metadata.push_back(profile_metadata(fmt::format("input_{}_tensor", i), command.inputs[i].value));
    // Lowering gives every input an address; a shorter list leaves the entry out.
    if (i < command.input_addresses.size()) {
      metadata.push_back(
          profile_metadata(fmt::format("input_{}_address", i), ryn_support::hex_address(command.input_addresses[i])));
    }
  }
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    metadata.push_back(profile_metadata(fmt::format("argument_{}", i), command.arguments[i]));
  }
  // The command's metadata is copied unfiltered, so a "label" entry appears here as well as in the
  // step's name.
  for (const auto& [name, value] : command.metadata) metadata.push_back({name, value});
  return step;
}

// The idle tile is described by the first command that some tile runs in this phase, plus the
// phase's shared metadata. The op id names the step only when the phase has no compute commands.
ProfileStep idle_compute_profile_step(const ScheduleTileIndex& index, std::uint32_t local_index, OpId op,
                                      std::uint64_t phase) {
  ProfileStep step;
  step.local_index = local_index;
  step.phase = narrow_index(phase);
  step.kind = ProfileStepKind::Idle;
  step.metadata.push_back(profile_metadata("active", false));
  const auto* compute = compute_phase(index, phase);
  if (!compute || compute->commands.empty()) {
    step.operation = fmt::format("idle compute op {}", op.value);
    return step;
  }
  const auto& key = compute->commands.front().specialization;
  step.operation = fmt::format("idle during {} ({})", key.operation, key.role);
  step.metadata.push_back(profile_metadata("scheduled_kernel", key.operation));
  step.metadata.push_back(profile_metadata("scheduled_role", key.role));
  step.metadata.push_back(profile_metadata("scheduled_shape", joined_shape(key.shape)));
  for (const auto& [name, value] : index.shared_metadata(phase)) step.metadata.push_back({name, value});
  return step;
}

// Gives one step for a whole compute phase on this tile, described by the tile's first command.
// active_commands records how many commands the tile runs in that phase. A tile with none becomes
// an idle step.
std::expected<ProfileStep, Error> phase_compute_profile_step(const ScheduleTileIndex& index, std::uint16_t tile,
                                                             std::uint32_t local_index, std::uint64_t phase) {
  const auto* compute = compute_phase(index, phase);
  if (!compute) return std::unexpected(unreachable_error("expected a compute phase"));
  const auto own = index.commands(phase, tile);
  if (own.empty()) return idle_compute_profile_step(index, local_index, compute->op, phase);

  const KernelCommand& command = compute->commands[own.front()];
  const auto& key = command.specialization;
  ProfileStep step;
  step.local_index = local_index;
  step.phase = narrow_index(phase);
  step.kind = ProfileStepKind::Compute;
  step.kernel = key.operation;
  const std::string* label = command.metadata.get("label");
  step.operation = label ? *label : key.operation;
  auto& metadata = step.metadata;
  metadata.reserve(4 + command.metadata.size());
  metadata.push_back(profile_metadata("role", key.role));
  metadata.push_back(profile_metadata("shape", joined_shape(key.shape)));
  metadata.push_back(profile_metadata("worker_count", key.worker_count));
  metadata.push_back(profile_metadata("active_commands", own.size()));
  for (const auto& [name, value] : command.metadata) {
    // The label is already the step's name, so it is not repeated as metadata.
    if (name != "label") metadata.push_back({name, value});
  }
  return step;
}

ProfileStep exchange_profile_step(const ScheduleTileIndex& index, std::uint16_t tile, std::uint32_t local_index,
                                  std::uint64_t phase, std::uint64_t epoch, bool active) {
  // The exchange step always carries the per-transfer send_k and receive_k entries.
  return exchange_step(index, tile, local_index, phase, epoch, active, true);
}

ProfileStep synchronization_profile_step(const ScheduleTileIndex& index, std::uint16_t tile, std::uint32_t local_index,
                                         std::uint64_t phase, std::uint64_t epoch, bool active) {
  // Only the summary and next-command entries reach the synchronization step.
  return synchronization_step(exchange_step(index, tile, local_index, phase, epoch, active, false), local_index);
}

// Keeps the summary counts and every next_ entry and removes the per-transfer entries. This keeps
// more than the synchronization filter, which drops the other next_ entries.
void compact_exchange_profile(ProfileStep& step) {
  std::erase_if(step.metadata, [](const ProfileMetadata& entry) {
    const std::string& name = entry.name;
    return !(name == "active" || name == "send_count" || name == "receive_count" || name == "send_bytes" ||
             name == "receive_bytes" || name.starts_with("next_"));
  });
}

// Adds two steps for one lowered exchange: a synchronization step at index local and the exchange
// at local + 1. The sync step is pushed first so that both indices match their positions. Both
// sample flags are set on the same lowered step, giving one sample after the sync and one after
// the exchange.
std::expected<void, Error> append_exchange_profile(const ScheduleTileIndex& index, const LoweredTileProgram& program,
                                                   ProfileSteps& out, std::size_t step_index, bool compact) {
  const auto* lowered = step_index < program.steps.size() ? program.steps[step_index].as_exchange() : nullptr;
  if (!lowered) return std::unexpected(unreachable_error("expected a lowered exchange step"));
  // Whether the tile takes part in the exchange comes from the lowered step's exchange row.
  const bool active =
      static_codegen::detail::is_active_row(*static_codegen::detail::exchange_row(program.steps[step_index]));
  const std::uint32_t local = next_local_index(out);
  // Built without the per-transfer entries when compact: the same as compacting after.
  ProfileStep exchange =
      exchange_step(index, program.tile, local + 1, lowered->phase, lowered->epoch, active, !compact);
  out.steps.push_back(synchronization_step(exchange, local));
  out.boundaries[step_index].after_sync = true;
  out.steps.push_back(std::move(exchange));
  out.boundaries[step_index].after_step = true;
  return {};
}

// Graph gives no steps and no boundaries; packaging adds the single aggregate step later. Step
// gives one step per compute or idle lowered step and two per exchange. Phase merges each run of
// consecutive lowered steps with the same phase.
std::expected<ProfileSteps, Error> profile_steps(const ScheduleTileIndex& index, const LoweredTileProgram& program,
                                                 ProfileGranularity granularity) {
  ProfileSteps out;
  out.boundaries.resize(program.steps.size());
  // At most two steps per lowered step.
  if (granularity != ProfileGranularity::Graph) out.steps.reserve(2 * program.steps.size());
  const auto& steps = program.steps;
  switch (granularity) {
    case ProfileGranularity::Graph:
      break;
    case ProfileGranularity::Step:
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].as_exchange()) {
          RYN_TRY(append_exchange_profile(index, program, out, i, false));
        } else if (const auto* compute = steps[i].as_compute()) {
          out.steps.push_back(compute_profile_step(next_local_index(out), compute->command));
          out.boundaries[i].after_step = true;
        } else {
          const auto& idle = *steps[i].as_idle_compute();
          out.steps.push_back(idle_compute_profile_step(index, next_local_index(out), idle.op, idle.phase));
          out.boundaries[i].after_step = true;
        }
      }
      break;
    case ProfileGranularity::Phase:
      // For example, lowered phases [0, 0, 1, 2, 2], with phase 1 an exchange, give a compute step
      // sampled after index 1, a sync and exchange pair at index 2, and a compute step sampled
      // after index 4.
      for (std::size_t start = 0; start < steps.size();) {
        const std::uint64_t phase = lowered_step_phase(steps[start]);
        std::size_t end = start + 1;
        while (end < steps.size() && lowered_step_phase(steps[end]) == phase) ++end;
        if (!steps[start].as_exchange()) {
          RYN_TRY_LET(step, phase_compute_profile_step(index, program.tile, next_local_index(out), phase));
          out.steps.push_back(std::move(step));
          // The merged step's sample is taken after the run's last lowered step, so it covers the
          // whole run.
          out.boundaries[end - 1].after_step = true;
        } else {
          for (std::size_t i = start; i < end; ++i) {
            if (!steps[i].as_exchange()) {
              return std::unexpected(unreachable_error("one phase lowered to mixed step kinds"));
            }
          }
          // Within a phase, each exchange step still gets its own sync and exchange pair, but in
          // compact form.
          for (std::size_t i = start; i < end; ++i) RYN_TRY(append_exchange_profile(index, program, out, i, true));
        }
        start = end;
      }
      break;
  }
  return out;
}

std::expected<ProfileSteps, Error> region_profile_steps(const ScheduleTileIndex& index,
                                                        const LoweredTileProgram& program,
                                                        std::span<const StaticProfileRegion> regions) {
  const std::uint64_t phase_count = index.schedule().phases.size();
  // The regions must start at phase 0, end at the phase count, and each must be non-empty and
  // begin where the previous one ended. With 5 phases, [0,2) and [2,5) pass, while [0,2) and [3,5)
  // fail.
  bool partition = !regions.empty() && regions.front().phases.start == 0 && regions.back().phases.end == phase_count;
  for (std::size_t k = 0; partition && k < regions.size(); ++k) {
    partition = !regions[k].phases.empty() && (k == 0 || regions[k].phases.start == regions[k - 1].phases.end);
  }
  if (!partition) {
    return std::unexpected(Error::message("profile regions must be nonempty and exactly partition the graph phases"));
  }

  ProfileSteps out;
  out.boundaries.resize(program.steps.size());
  for (std::size_t k = 0; k < regions.size(); ++k) {
    const StaticProfileRegion& region = regions[k];
    std::size_t last = program.steps.size();
    // Scans backward for the highest-indexed lowered step whose phase is below the region's end.
    // That step gets the region's end sample.
    for (std::size_t i = program.steps.size(); i-- > 0;) {
      if (lowered_step_phase(program.steps[i]) < region.phases.end) {
        last = i;
        break;
      }
    }
    if (last == program.steps.size()) return std::unexpected(Error::message("profile region has no lowered tile step"));
    // The found step must also reach the region's start. For example, lowered phases [0, 1, 1, 3]
    // and region [2,3) find index 2 at phase 1, which is below 2, so the region has no step of its
    // own.
    if (lowered_step_phase(program.steps[last]) < region.phases.start) {
      return std::unexpected(Error::message(fmt::format("profile region {} has no lowered tile step", region.name)));
    }
    // Each region's last step lies in the region's own phases, so after the checks above
    // no two regions share one; kept so the flags never undercount the steps.
    if (out.boundaries[last].after_step) {
      return std::unexpected(Error::message("multiple profile regions end at the same tile step"));
    }
    out.boundaries[last].after_step = true;
    // Region steps are numbered by region index and labelled with the region's first phase.
    RYN_TRY_LET(local_index, ryn_support::narrow<std::uint32_t>(k));
    RYN_TRY_LET(phase, ryn_support::narrow<std::uint32_t>(region.phases.start));
    ProfileStep step;
    step.local_index = local_index;
    step.phase = phase;
    step.kind = ProfileStepKind::Compute;
    step.operation = region.name;
    step.kernel = region.name;
    step.metadata = {profile_metadata("phase_start", region.phases.start),
                     profile_metadata("phase_end", region.phases.end)};
    out.steps.push_back(std::move(step));
  }
  return out;
}

std::expected<void, Error> annotate_semantic_regions(std::vector<ProfileStep>& steps,
                                                     std::span<const StaticProfileRegion> regions) {
  for (ProfileStep& step : steps) {
    const std::uint64_t phase = step.phase;
    // Finds the first region whose end lies above the phase, which relies on the regions being in
    // phase order. With regions [0,2) and [2,5), phase 3 falls in the second region, and phase 7
    // reaches the end and fails.
    auto region = std::partition_point(regions.begin(), regions.end(),
                                       [&](const StaticProfileRegion& r) { return r.phases.end <= phase; });
    // A region that starts after the phase means the phase falls in a gap between regions.
    if (region == regions.end() || region->phases.start > phase) {
      return std::unexpected(Error::message(fmt::format("profile phase {} is outside the semantic regions", phase)));
    }
    step.metadata.push_back(profile_metadata("semantic_region", region->name));
  }
  return {};
}

std::expected<ProfileSteps, Error> select_profile_steps(const ScheduleTileIndex& index,
                                                        const LoweredTileProgram& program,
                                                        const ProfileSelection& selection) {
  // A region selection already names each step after its region, so its steps are not annotated
  // again.
  if (const auto* regions = std::get_if<ProfileSelection::Regions>(&selection.value)) {
    return region_profile_steps(index, program, regions->regions);
  }
  const auto& granularity = std::get<ProfileSelection::Granularity>(selection.value);
  RYN_TRY_LET(out, profile_steps(index, program, granularity.granularity));
  // Under Graph granularity the step list is still empty here, so the annotation does nothing.
  if (granularity.regions) RYN_TRY(annotate_semantic_regions(out.steps, *granularity.regions));
  return out;
}

std::expected<std::vector<ProfileSteps>, Error> select_tile_profile_steps(const ScheduleTileIndex& index,
                                                                          std::span<const LoweredTileProgram> programs,
                                                                          const ProfileSelection& selection) {
  // Each program's steps are computed on the worker pool, with the same index and selection shared
  // by all of them.
  return on_pool<ProfileSteps>(programs.size(),
                               [&](std::size_t i) { return select_profile_steps(index, programs[i], selection); });
}

}  // namespace ryn_runtime
