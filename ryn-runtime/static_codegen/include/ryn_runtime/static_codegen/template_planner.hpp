#pragma once
// The static template planner: checks that the instances of each template region of a
// tile can share one body, builds the body's steps, collects what differs between the
// instances into records and patches, and lays their data out from a cursor.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/static_codegen/template_plan.hpp"
#include "ryn_runtime/static_template_region.hpp"

namespace ryn_runtime::static_codegen {

// The templates of one tile and the first free address after their data.
struct StaticTemplatePlans {
  std::vector<StaticTemplatePlan> templates;
  std::uint32_t cursor = 0;
};

// Plans every region of one tile. `plan_addresses`, `plan_rows` and `plan_patches`
// hold one entry per exchange step in step order; `regions` are in increasing step
// order; `cyclic` asks for a last patch that brings the records back to record 0 (the
// program runs the templates again). With no regions it only checks the per-step lists.
std::expected<StaticTemplatePlans, Error> plan_static_templates(
    const ryn_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::vector<std::uint32_t>> plan_rows, std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, std::uint32_t cursor, bool cyclic);

// The schedule phase a lowered step belongs to.
std::uint64_t step_phase(const ryn_compiler::LoweredTileStep& step);

// The steps of one instance: those of the phases in `phases`, which must be a
// contiguous run of the program's steps.
std::expected<IndexRange, Error> phase_range_to_step_range(const ryn_compiler::LoweredTileProgram& program,
                                                           IndexRange phases);

// The steps of each phase of one instance, back to back (a phase may have none).
std::expected<std::vector<IndexRange>, Error> phase_step_ranges(const ryn_compiler::LoweredTileProgram& program,
                                                                IndexRange steps, IndexRange phases);

// The kernel calls of one compute phase, per instance, in call order.
using InstanceCalls = std::vector<const ryn_compiler::LoweredComputeCommand*>;

// The template step for call `command_index` of every instance that has one; adds its
// values to `records`.
std::expected<StaticTemplateStep, Error> plan_template_compute_step(std::span<const InstanceCalls> commands,
                                                                    std::uint64_t command_index,
                                                                    TemplateRecords& records,
                                                                    std::string_view template_name,
                                                                    std::uint64_t relative_phase);

}  // namespace ryn_runtime::static_codegen
