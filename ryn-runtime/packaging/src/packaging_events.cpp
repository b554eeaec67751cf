// The log events of the packaging pipeline and of package assembly.

#include "packaging_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "log_target.hpp"
#include "ryn_runtime/static_codegen/compact_runs.hpp"
#include "ryn_runtime/template_data.hpp"
#include "ryn_runtime/tile_memory.hpp"
#include "ryn_support/error.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/text.hpp"

namespace ryn_runtime {

namespace {

using ryn_support::hex_address;
using ryn_support::log::Field;
using ryn_support::log::Level;

// Appends the field only when the value is present, so an absent address leaves the field out of
// the event entirely rather than logging a placeholder.
void add_optional_hex(std::vector<Field>& fields, std::string name, std::optional<std::uint32_t> value) {
  if (value) fields.push_back({std::move(name), hex_address(*value)});
}

}  // namespace

// Every range after the first is prefixed with ", ", so ranges (0, 16) and (32, 48) give "[(0,
// 16), (32, 48)]", and an empty span gives "[]".
std::string range_list_text(std::span<const TileRange> ranges) {
  std::string text = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    text += fmt::format("{}({}, {})", i == 0 ? "" : ", ", ranges[i].start, ranges[i].end);
  }
  return text + "]";
}

std::string name_list_text(std::span<const std::string> names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += ", ";
    // Each name goes through debug_str, so it appears quoted in the list.
    text += ryn_support::debug_str(names[i]);
  }
  return text + "]";
}

void log_planned_host_transfer(std::size_t index, const StaticHostTransfer& transfer,
                               const ryn_exchange::HostHierarchy& hierarchy) {
  // Returns before any field is built, so the hex formatting and the hierarchy lookup result cost
  // nothing when Debug is off for this target.
  if (!ryn_support::log::enabled(Level::Debug, kLogTarget)) return;
  // The xreq_physical_tile field comes from the hierarchy the caller resolved for this transfer's
  // physical tile, not from the transfer itself.
  std::vector<Field> fields{{"index", index},
                            {"direction", host_direction_name(transfer.direction)},
                            {"physical_tile", transfer.physical_tile},
                            {"xreq_physical_tile", hierarchy.xreq_physical_tile},
                            {"tile_address", hex_address(transfer.tile_address)},
                            {"host_offset", hex_address(transfer.host_offset)},
                            {"bytes", transfer.bytes}};
  // Only transfers that carry a copy destination get this field.
  add_optional_hex(fields, "copy_destination", transfer.copy_destination);
  ryn_support::log::emit({Level::Debug, std::string(kLogTarget), "planned static host transfer", std::move(fields)});
}

void log_packed_host_runtime(std::span<const TileRange> ranges, const TileHostPlans& plans, std::uint32_t worker_sync,
                             std::uint32_t completion) {
  if (!ryn_support::log::enabled(Level::Info, kLogTarget)) return;
  std::vector<Field> fields{{"ranges", range_list_text(ranges)}};
  // Phase 0 is read only when at least one phase exists; with no phases the event carries just the
  // ranges, worker_sync and completion.
  if (plans.phase_count > 0) {
    add_optional_hex(fields, "first_plan", plans.address(0));
    // The packet field is added only when phase 0 has a packet copy.
    if (auto copy = plans.packet_copy(0)) add_optional_hex(fields, "first_packet", copy->source);
    add_optional_hex(fields, "first_run_table", plans.run_table(0));
  }
  fields.push_back({"worker_sync", hex_address(worker_sync)});
  fields.push_back({"completion", hex_address(completion)});
  ryn_support::log::emit({Level::Info, std::string(kLogTarget), "packed segmented host runtime", std::move(fields)});
}

void log_packed_host_plans(std::span<const TileHostPlans> plans) {
  // Both bounds fall back to kPlanRegionBase only when there are no plans; otherwise the first
  // plan's end seeds both. For example, ends 0x900 and 0x700 give minimum 0x700 and maximum 0x900.
  std::uint32_t minimum = kPlanRegionBase;
  std::uint32_t maximum = kPlanRegionBase;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    minimum = i == 0 ? plans[i].end : std::min(minimum, plans[i].end);
    maximum = i == 0 ? plans[i].end : std::max(maximum, plans[i].end);
  }
  RYN_EVENT(Level::Debug, kLogTarget, "packed host exchange plans", {"minimum_end", hex_address(minimum)},
            {"maximum_end", hex_address(maximum)});
}

// Nothing is logged when there are no programs or Info is off for this target.
void log_largest_program(const PackagingState& state) {
  if (state.programs.empty() || !ryn_support::log::enabled(Level::Info, kLogTarget)) return;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < state.preliminary_generated.size(); ++i) {
    // The >= comparison moves the choice to the later index on ties. Sizes 10, 30, 30 select index
    // 2.
    if (state.preliminary_generated[i].size() >= state.preliminary_generated[largest].size()) largest = i;
  }
  // The chosen index selects the same tile in every per-tile table: programs, exchange plans, host
  // runtime ranges and its linked image.
  const auto& program = state.programs[largest];
  const auto& plans = state.tile_exchange_plans[largest];
  const std::uint64_t generated_bytes = state.preliminary_generated[largest].size();
  // This is the span the tile's exchange plans occupy above the plan region base.
  const std::uint64_t plan_bytes = plans.end - kPlanRegionBase;
  std::uint64_t host_bytes = 0;
  for (const TileRange& range : state.host_runtime_ranges[largest]) host_bytes += range.size();
  const std::uint64_t support_bytes = state.image(largest).bytes.size();

  // A tile without templates gets a code-size breakdown; a tile with templates gets template
  // statistics instead, and this branch returns before that event.
  if (plans.templates.empty()) {
    const auto size = static_codegen::step_code_size(program, plans.compute_runs);
    // The step bytes are the exchange, compute and fused-run code. Whatever the generated program
    // holds beyond them is reported as host and control code, clamped at 0 instead of wrapping.
    // For example, 1000 generated and 1100 step bytes give 0.
    const std::uint64_t step_bytes = size.exchange + size.compute + size.fused_run;
    ryn_support::log::emit(
        Level::Info, kLogTarget, "largest generated tile program breakdown",
        {{"logical_tile", program.tile},
         {"generated_bytes", generated_bytes},
         {"generated_exchange_bytes", size.exchange},
         {"generated_compute_bytes", size.compute},
         {"generated_unrolled_compute_calls", size.compute_calls},
         {"generated_fused_compute_calls", size.fused_compute_calls},
         {"generated_compute_argument_words", size.compute_argument_words},
         {"generated_fused_run_bytes", size.fused_run},
         {"generated_fused_runs", plans.compute_runs.size()},
         {"generated_host_and_control_bytes", generated_bytes > step_bytes ? generated_bytes - step_bytes : 0},
         {"support_image_bytes", support_bytes},
         {"exchange_plan_bytes", plan_bytes},
         {"host_plan_and_state_bytes", host_bytes}});
    return;
  }
  const TemplateStatistics statistics = template_statistics(plans.templates);
  ryn_support::log::emit(Level::Info, kLogTarget, "largest generated tile program uses static templates",
                         {{"logical_tile", program.tile},
                          {"generated_bytes", generated_bytes},
                          {"template_names", name_list_text(statistics.names)},
                          {"template_instances", statistics.instances},
                          {"template_record_bytes", statistics.record_bytes},
                          {"support_image_bytes", support_bytes},
                          {"exchange_plan_bytes", plan_bytes},
                          {"host_plan_and_state_bytes", host_bytes}});
}

void log_packaged_graph(const PackagingState& state, const ryn_package::Application& app) {
  // Returns early so that the per-segment scan below runs only when the event will be written.
  if (!ryn_support::log::enabled(Level::Info, kLogTarget)) return;
  std::optional<std::uint32_t> minimum_image;
  std::optional<std::uint32_t> maximum_image;
  for (std::size_t i = 0; i < state.programs.size(); ++i) {
    for (const auto& segment : state.image(i).segments) {
      // value_or seeds each bound with the first segment seen. With no segments at all, both stay
      // empty and are logged as 0.
      minimum_image = std::min(minimum_image.value_or(segment.address), segment.address);
      maximum_image = std::max(maximum_image.value_or(segment.address), segment.address);
    }
  }
  std::uint32_t minimum_program = 0;
  std::uint32_t maximum_program = 0;
  // With no program bases, both program bounds are logged as 0.
  if (!state.program_bases.empty()) {
    minimum_program = *std::ranges::min_element(state.program_bases);
    maximum_program = *std::ranges::max_element(state.program_bases);
  }
  std::uint64_t max_program_bytes = 0;
  // This uses the final emitted programs, not the preliminary ones.
  for (const auto& program : state.generated)
    max_program_bytes = std::max<std::uint64_t>(max_program_bytes, program.size());
  // The distinct_image_bases field counts the final links, which tiles with equal regions and
  // symbol lists share.
  ryn_support::log::emit(Level::Info, kLogTarget, "packaged static executable graph",
                         {{"tiles", app.tiles.size()},
                          {"exchange_launches", state.exchange_count},
                          {"host_inputs", state.graph->host_inputs.size()},
                          {"host_outputs", state.graph->host_outputs.size()},
                          {"max_program_bytes", max_program_bytes},
                          {"distinct_image_bases", state.final_links.size()},
                          {"minimum_image_base", hex_address(minimum_image.value_or(0))},
                          {"maximum_image_base", hex_address(maximum_image.value_or(0))},
                          {"minimum_program_base", hex_address(minimum_program)},
                          {"maximum_program_base", hex_address(maximum_program)}});
}

}  // namespace ryn_runtime
