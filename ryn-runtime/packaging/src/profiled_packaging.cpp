// Packaging with cycle sampling: profile steps, sample storage and sampling plans per
// tile, and the "runtime-profile" host output.

#include "ryn_runtime/profiled_packaging.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ryn_compiler/allocation.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/host_bindings.hpp"
#include "ryn_runtime/packaging.hpp"
#include "ryn_runtime/schedule_tile_index.hpp"
#include "ryn_runtime/tile_memory.hpp"
#include "ryn_support/try.hpp"
#include "ryn_runtime/unreachable.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime {

namespace {

using ryn_compiler::Allocation;
using ryn_compiler::LoweredTileProgram;
using ryn_package::ProfileStep;

// The graph's own host outputs come first in the host output of one invocation.
std::expected<std::uint64_t, Error> profile_output_offset(const ExecutableGraph& graph) {
  // The profile words start right after the graph's own outputs. For example, outputs of 16 and 32
  // bytes put the profile at offset 48.
  std::uint64_t offset = 0;
  for (const ryn_package::Binding& binding : graph.host_outputs) {
    RYN_TRY_LET(size, binding_size(binding));
    const auto sum = ryn_support::checked_add(offset, size);
    if (!sum) return fail("profile output offset overflow");
    offset = *sum;
  }
  return offset;
}

// One above the largest tensor id of the graph's allocations, 1 without allocations.
std::expected<std::uint64_t, Error> profile_tensor_base(const ryn_compiler::Schedule& schedule) {
  std::optional<std::uint64_t> largest;
  for (const Allocation& allocation : schedule.allocations) {
    // value_or(0) lets the first allocation set the maximum, since tensor ids are unsigned.
    largest = std::max(largest.value_or(0), allocation.tensor.value);
  }
  // Each tile's profile tensor takes id base + tile, so ids stay distinct from the graph's own
  // tensors and from one another.
  if (!largest) return 1;
  const auto base = ryn_support::checked_add<std::uint64_t>(*largest, 1);
  if (!base) return fail("profile tensor id overflow");
  return *base;
}

// The aggregate form's single step.
ProfileStep graph_step() {
  // The local index and phase keep their default values.
  ProfileStep step;
  step.operation = "graph";
  step.kind = ryn_package::ProfileStepKind::Compute;
  return step;
}

// The bytes of a tile's sample storage: 8 for the aggregate form's start and end,
// else 4 per boundary word (steps + 1).
std::expected<std::uint32_t, Error> storage_size(std::size_t steps, bool aggregate) {
  // One 8-byte pair in the aggregate form, otherwise (steps + 1) words of 4 bytes. For example, 3
  // steps need 16 bytes, and 0 steps still need the 4-byte initial word.
  std::optional<std::size_t> count = 1;
  if (!aggregate) count = ryn_support::checked_add<std::size_t>(steps, 1);
  if (!count) return fail("profile sample count overflow");
  const auto bytes = ryn_support::checked_mul<std::size_t>(*count, aggregate ? 8 : 4);
  if (!bytes) return fail("profile size overflow");
  // Storage above 2^32 bytes fails in the narrowing.
  RYN_TRY_LET(size, ryn_support::narrow<std::uint32_t>(*bytes));
  if (size == 0) return fail("profile contains no sample storage");
  return size;
}

}  // namespace

std::expected<static_codegen::ProfileCode, Error> tile_profile_code(const ProfileSteps& steps, std::uint32_t storage,
                                                                    bool aggregate) {
  // initial is the address of the first sample word, where sampling starts.
  static_codegen::ProfileCode code{.initial = storage, .after_sync = {}, .after_step = {}, .aggregate_end = {}};
  code.after_sync.reserve(steps.boundaries.size());
  code.after_step.reserve(steps.boundaries.size());
  std::size_t flags = 0;
  for (const ProfileBoundary& boundary : steps.boundaries) {
    code.after_sync.push_back(boundary.after_sync);
    code.after_step.push_back(boundary.after_step);
    // Each set flag is one sample after the initial word. In boundary form, every flag closes one
    // step, so the flag count must equal the step count.
    flags += std::size_t{boundary.after_sync} + std::size_t{boundary.after_step};
  }
  // The aggregate form comes only from Graph granularity, which sets no flags but has one step. It
  // is therefore excluded from the count check and instead writes its end sample in the word after
  // the start.
  if (aggregate) {
    const auto end = ryn_support::checked_add<std::uint32_t>(storage, 4);
    if (!end) return fail("profile sample address overflow");
    code.aggregate_end = *end;
  } else if (flags != steps.steps.size()) {
    return std::unexpected(unreachable_error("profile sample flags differ from profile steps"));
  }
  return code;
}

std::expected<ProfileExtension, Error> extend_graph_with_profile(const ExecutableGraph& graph,
                                                                 std::span<const LoweredTileProgram> programs,
                                                                 const ProfileSelection& selection) {
  const ryn_exchange::Topology topology = ryn_exchange::Topology::q450();
  RYN_TRY_LET(output_offset, profile_output_offset(graph));
  const auto* granularity = std::get_if<ProfileSelection::Granularity>(&selection.value);
  // Region selections always use boundary samples, even though they give one step per region.
  const bool aggregate = granularity != nullptr && granularity->granularity == ProfileGranularity::Graph;
  RYN_TRY_LET(tensor_base, profile_tensor_base(graph.schedule));

  // Every tile's steps at once, on the worker pool.
  const ScheduleTileIndex index(graph.schedule);
  RYN_TRY_LET(tile_steps, select_tile_profile_steps(index, programs, selection));

  // Each tile's storage is searched among that tile's allocations only (the search
  // ignores other tiles'), its own profile allocation included once made.
  std::vector<std::vector<Allocation>> by_tile(graph.schedule.tile_count);
  for (const Allocation& allocation : graph.schedule.allocations) {
    // Allocations on tiles beyond tile_count are left out of the per-tile search lists.
    if (allocation.tile < by_tile.size()) by_tile[allocation.tile].push_back(allocation);
  }

  ProfileExtension out{.graph = graph, .code = {}, .layout = {}};
  out.graph.schedule.allocations.reserve(out.graph.schedule.allocations.size() + programs.size());
  out.code.reserve(programs.size());
  out.layout.tiles.reserve(programs.size());
  ryn_package::Binding binding{.name = std::string(kProfileBindingName), .dtype = "u32", .shape = {}, .slices = {}};
  binding.slices.reserve(programs.size());

  // As high as possible in the window, so the storage stays clear of what packaging
  // places low in tile memory.
  const ryn_compiler::MemoryConstraint window{.base = kProfileSampleWindow.start,
                                              .limit = kProfileSampleWindow.end,
                                              .alignment = 8,
                                              .placement = ryn_compiler::MemoryPlacement::High};
  // Sizes are at most 2^32 bytes each and tiles at most 2^16: the offsets fit 64 bits.
  std::uint64_t file_offset = 0;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const std::uint16_t tile = programs[i].tile;
    ProfileSteps& steps = tile_steps[i];
    // The aggregate form adds its single graph step here, since profile_steps returned none under
    // Graph.
    if (aggregate) steps.steps.push_back(graph_step());

    RYN_TRY_LET(size, storage_size(steps.steps.size(), aggregate));
    // The list grows for a program tile beyond tile_count so that the reference below stays valid.
    if (tile >= by_tile.size()) by_tile.resize(std::size_t{tile} + 1);
    std::vector<Allocation>& own = by_tile[tile];
    // The storage is placed high in the sample window with 8-byte alignment and kept live from 0
    // to the end marker, avoiding this tile's existing allocations.
    RYN_TRY_LET(address, ryn_compiler::find_free_region(own, tile, size, 0, ryn_compiler::kEndMarker, window));
    RYN_TRY_LET(physical, topology.physical(tile));
    const auto tensor = ryn_support::checked_add<std::uint64_t>(tensor_base, tile);
    if (!tensor) return fail("profile tensor id overflow");

    Allocation storage;
    storage.tensor = {*tensor};
    storage.tile = tile;
    storage.address = address;
    storage.size = size;
    storage.live_from = 0;
    storage.live_until = ryn_compiler::kEndMarker;
    storage.kind = ryn_compiler::AllocationKind::home();
    out.graph.schedule.allocations.push_back(storage);
    // Recording the storage in the tile's own list keeps any later search on the same tile from
    // overlapping it.
    own.push_back(storage);

    RYN_TRY_LET(code, tile_profile_code(steps, address, aggregate));
    out.code.push_back(std::move(code));

    // Each tile's slice follows the previous one in the output, so file offsets accumulate the
    // storage sizes.
    binding.slices.push_back({.tile = physical, .tile_address = address, .file_offset = file_offset, .size = size});
    RYN_TRY_LET(tile_offset, ryn_support::narrow<std::size_t>(file_offset));
    // boundary_samples mirrors the storage form, so profile_tile_range computes the same size when
    // decoding: one step as 8 bytes in pair form, or (steps + 1) × 4 in boundary form.
    out.layout.tiles.push_back(ProfileTileLayout{.physical_tile = physical,
                                                 .file_offset = tile_offset,
                                                 .steps = std::move(steps.steps),
                                                 .boundary_samples = !aggregate});
    file_offset += size;
  }

  // Every storage size is a multiple of 4, so the word count is exact.
  RYN_TRY_LET(words, ryn_support::narrow<std::uint32_t>(file_offset / 4));
  binding.shape = {words};
  out.graph.host_outputs.push_back(std::move(binding));
  RYN_TRY_LET(offset, ryn_support::narrow<std::size_t>(output_offset));
  out.layout.output_offset = offset;
  return out;
}

std::expected<ProfiledPackage, Error> package_graph_with_profile_options(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects, const ProfileSelection& selection,
    std::span<const StaticTemplateRegion> templates, std::uint32_t invocations) {
  RYN_TRY_LET(programs, graph.schedule.lower_tile_programs(ryn_exchange::Topology::q450()));
  RYN_TRY_LET(extension, extend_graph_with_profile(graph, programs, selection));
  // The programs are moved only after extend_graph_with_profile has finished reading them.
  RYN_TRY_LET(
      app, package_graph_impl(extension.graph, objects, extension.code, std::move(programs), templates, invocations));
  return ProfiledPackage{std::move(app), std::move(extension.layout)};
}

std::expected<ProfiledPackage, Error> package_graph_with_profile(const ExecutableGraph& graph,
                                                                 std::span<const std::vector<std::uint8_t>> objects,
                                                                 ProfileGranularity granularity) {
  const ProfileSelection selection{ProfileSelection::Granularity{granularity, std::nullopt}};
  // No semantic regions, no template regions and a single invocation.
  return package_graph_with_profile_options(graph, objects, selection, {}, 1);
}

std::expected<ProfiledPackage, Error> package_graph_profiled_with(const ExecutableGraph& graph,
                                                                  std::span<const std::vector<std::uint8_t>> objects,
                                                                  ProfileGranularity granularity) {
  return package_graph_with_profile(graph, objects, granularity);
}

}  // namespace ryn_runtime
