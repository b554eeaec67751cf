// Package assembly: tile images with their segments, the patched support images, the
// bindings with the completion word, the entry point and the host exchange description.

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "packaging_events.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_runtime/segments.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"
#include "ryn_runtime/template_data.hpp"
#include "ryn_runtime/tile_memory.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime {

namespace {

using ryn_package::Application;
using ryn_package::Segment;

// The byte offset in the image's bytes of the word a symbol names.
std::expected<std::uint64_t, Error> symbol_offset(const ryn_elf::LinkedImage& image, std::string_view name) {
  // Resolves the symbol's address, then looks for the linked segment that holds it. The test
  // `address - segment.address < segment.size` runs only after `segment.address <= address`, so
  // the subtraction cannot wrap.
  RYN_TRY_LET(address, static_codegen::symbol(image.symbols, name));
  for (const ryn_elf::LinkedSegment& segment : image.segments) {
    if (segment.address <= address && address - segment.address < segment.size) {
      // The byte offset is the segment's file offset plus the distance into the segment. For
      // example, a symbol at 0x1010 in a segment at 0x1000 with offset 0x200 is at byte 0x210.
      return segment.offset + (address - segment.address);
    }
  }
  // A symbol that resolves but falls in no segment, such as one in a gap between segments, has no
  // byte to patch.
  return fail(fmt::format("{} is outside linked image segments", name));
}

// A tile's memory contents, built on the pool before the blobs are added in tile order.
struct TileContents {
  // Physical tile from the topology; the finished tiles are sorted by it.
  std::uint16_t physical_tile = 0;
  // Entry stub: two encoded words, a setzi of the image entry and a br, both on operand 0.
  std::vector<std::uint8_t> stub;
  // Copy of the support image bytes with the per-tile values patched into its setzi immediates.
  std::vector<std::uint8_t> support;
  // Zero-filled bytes covering kPlanRegionBase up to plans.end, with stored rows and compute run
  // tables written in.
  std::vector<std::uint8_t> plan_region;
  // Host runtime ranges, zeroed, then filled with this tile's static host plans.
  std::vector<TileBytes> host_regions;
  // Template data segments resolved against the image's symbols.
  std::vector<TileBytes> template_data;
};

// Reads `state` only and writes only its result, which lets assemble_package run it for every tile
// at once. Any failing step fails the whole tile.
std::expected<TileContents, Error> tile_contents(const PackagingState& state, std::size_t i) {
  const ryn_compiler::LoweredTileProgram& program = state.programs[i];
  const ryn_elf::LinkedImage& image = state.image(i);
  TileContents contents;
  RYN_TRY_LET(physical, state.topology.physical(program.tile));
  contents.physical_tile = physical;

  RYN_TRY_LET(load_entry, ryn_exchange::encode_setzi_m(0, image.entry));
  RYN_TRY_LET(branch, ryn_exchange::encode_br_m(0));
  contents.stub = words_to_bytes(std::array{load_entry, branch});

  // The worker sync context base is 8 bytes per logical tile. The PRNG seed base is 8 bytes per
  // physical tile, starting at physical + 1, so physical tile 3 gives 32. The worker base is the
  // first address past this tile's worker sync block.
  const SupportPatchValues values{
      .program_address = state.program_bases[i],
      .worker_sync_context_base = std::uint32_t{program.tile} * 8,
      .worker_base = state.worker_sync_addresses[i] + kWorkerSyncBytes,
      .prng_seed_base = (std::uint32_t{physical} + 1) * 8,
      .host_staging_address = state.host.staging_address,
      .completion_address = state.completion_addresses[i],
  };
  // When any profile code exists, the two sample worker base symbols are patched as well.
  RYN_TRY_LET(support, patch_support_image(image, values, !state.profile_code.empty()));
  contents.support = std::move(support);
  // Only checks that the generated code size fits 32 bits; assemble_package later casts segment
  // sizes to uint32_t. The value itself is discarded.
  RYN_TRY(ryn_support::narrow<std::uint32_t>(state.generated[i].size()));

  const TileExchangePlans& plans = state.tile_exchange_plans[i];
  // The region's size is end minus base. For example, an end of base + 0x100 gives 0x100 bytes.
  contents.plan_region.assign(plans.end - kPlanRegionBase, 0);
  for (const StoredPlanRow& row : plans.rows) {
    // Each stored row and each compute run table is written at its plan address within the region.
    RYN_TRY(write_plan_bytes(contents.plan_region, row.address, words_to_bytes(row.words)));
  }
  for (const auto& run : plans.compute_runs) {
    RYN_TRY(write_plan_bytes(contents.plan_region, run.table_address, words_to_bytes(run.table_entries)));
  }

  // One zeroed buffer per host runtime range; write_static_host_plans fills these for the physical
  // tile.
  for (const TileRange& range : state.host_runtime_ranges[i]) {
    contents.host_regions.push_back({range.start, std::vector<std::uint8_t>(range.size(), 0)});
  }
  RYN_TRY(write_static_host_plans(physical, {state.host_code, state.tile_host_plans[i]}, contents.host_regions));

  RYN_TRY_LET(template_data, template_segments(plans.templates, image.symbols));
  contents.template_data = std::move(template_data);
  return contents;
}

// Where the host run finds the completion word: the tile of the first device output
// slice, else the first program's tile.
struct CompletionTile {
  // Physical tile that holds the completion word.
  std::uint32_t physical = 0;
  // Index into state.programs and state.completion_addresses of the program running on that tile.
  std::size_t position = 0;
};

// Takes the first output binding that has slices. Only when no output has any slice does it fall
// back to the first program's tile.
std::expected<CompletionTile, Error> completion_tile(const PackagingState& state) {
  std::optional<std::uint32_t> physical;
  for (const ryn_package::Binding& output : state.graph->outputs) {
    if (!output.slices.empty()) {
      physical = output.slices.front().tile;
      break;
    }
  }
  // If the topology has no physical tile for the first program, `physical` stays empty and the
  // error below follows.
  if (!physical && !state.programs.empty()) {
    if (auto first = state.topology.physical(state.programs.front().tile)) physical = *first;
  }
  if (!physical) return fail("static graph has no tile for diagnostic completion");
  // The chosen tile must run a program, since the completion address comes from that program's
  // position. An output slice on a tile without a program ends in the error after the loop.
  for (std::size_t i = 0; i < state.programs.size(); ++i) {
    auto tile = state.topology.physical(state.programs[i].tile);
    if (tile && *tile == *physical) return CompletionTile{*physical, i};
  }
  return fail("diagnostic completion tile is outside the schedule");
}

}  // namespace

// Resolves every patch offset before copying the image. A missing symbol therefore fails before
// any bytes are copied, and `image` itself is never modified.
std::expected<std::vector<std::uint8_t>, Error> patch_support_image(const ryn_elf::LinkedImage& image,
                                                                    const SupportPatchValues& values, bool profiled) {
  struct PatchPoint {
    std::string_view symbol;
    std::uint32_t value;
  };
  std::vector<PatchPoint> points{
      {"ryn_stack_static_program_address", values.program_address},
      {"ryn_stack_static_worker_sync_context_base", values.worker_sync_context_base},
      {"ryn_stack_static_worker_base", values.worker_base},
      {"ryn_stack_static_prng_seed_base", values.prng_seed_base},
      {"ryn_stack_static_host_staging_address", values.host_staging_address},
  };
  // Profiling adds both sample worker bases, each set to worker_base. The completion address is
  // pushed after them either way.
  if (profiled) {
    points.push_back({"ryn_stack_static_sample_worker_base", values.worker_base});
    points.push_back({"ryn_stack_static_sample_next_worker_base", values.worker_base});
  }
  points.push_back({"ryn_stack_static_completion_address", values.completion_address});

  std::vector<std::uint64_t> offsets;
  offsets.reserve(points.size());
  for (const PatchPoint& point : points) {
    RYN_TRY_LET(offset, symbol_offset(image, point.symbol));
    offsets.push_back(offset);
  }
  std::vector<std::uint8_t> code = image.bytes;
  // Each value replaces the setzi immediate of the instruction at its symbol's offset.
  for (std::size_t k = 0; k < points.size(); ++k) RYN_TRY(patch_setzi_immediate(code, offsets[k], points[k].value));
  return code;
}

std::expected<Application, Error> assemble_package(const PackagingState& state) {
  // Initial data is keyed by a pair whose first member is the tile, as the check below reads it.
  RYN_TRY_LET(initial, initial_data_map(state.graph->initial_buffers));
  RYN_TRY_LET(completion, completion_tile(state));

  const std::size_t count = state.programs.size();
  // Program i is logical tile i, and initial data is written only into the images of
  // tiles with a program: data for any other tile would be lost.
  const auto beyond = std::ranges::find_if(initial, [&](const auto& entry) { return entry.first.first >= count; });
  if (beyond != initial.end()) {
    return fail(fmt::format("initial data for tile {} which has no program", beyond->first.first));
  }
  // Per-tile results are kept as expected values. Failures inside the parallel loop are then
  // reported afterwards in tile order.
  std::vector<std::expected<TileContents, Error>> contents(count);
  // Each task writes only its own slot, so the tasks share no mutable state.
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) { contents[i] = tile_contents(state, i); });

  Application app;
  app.tiles.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Returns the error of the lowest-indexed failing tile, even if others also failed.
    RYN_TRY_LET(tile, std::move(contents[i]));
    const ryn_elf::LinkedImage& image = state.image(i);
    std::vector<Segment> segments;
    // Stores the bytes as a new blob and adds a segment that covers the whole blob from offset 0;
    // the size is cast to 32 bits.
    auto add = [&](std::uint32_t address, std::vector<std::uint8_t> bytes, std::uint32_t flags) {
      const auto size = static_cast<std::uint32_t>(bytes.size());
      segments.push_back({address, size, app.add_blob(std::move(bytes)), 0, size, flags});
    };

    add(kEntryStubAddress, std::move(tile.stub), kCodeFlags);
    // All linked segments share one patched support blob, each pointing at its own offset. For
    // example, segments at offsets 0 and 0x400 both reference this one blob.
    const std::uint64_t support = app.add_blob(std::move(tile.support));
    for (const ryn_elf::LinkedSegment& segment : image.segments) {
      const auto size = static_cast<std::uint32_t>(segment.size);
      segments.push_back({segment.address, size, support, segment.offset, size, kCodeFlags});
    }
    // Generated code is copied rather than moved because `state` is const.
    add(state.program_bases[i], state.generated[i], kCodeFlags);
    // An empty plan region adds no segment.
    if (!tile.plan_region.empty()) add(kPlanRegionBase, std::move(tile.plan_region), kRuntimeDataFlags);
    for (TileBytes& region : tile.host_regions) add(region.address, std::move(region.bytes), kRuntimeDataFlags);
    for (TileBytes& data : tile.template_data) add(data.address, std::move(data.bytes), kTemplateDataFlags);
    // Adds the initial data segments for this program's logical tile.
    RYN_TRY(append_initial_segments(app, segments, initial, state.programs[i].tile));

    app.tiles.push_back({.physical_tile = tile.physical_tile,
                         .entry_point = kEntryStubAddress,
                         .command_address = 0,
                         .diagnostic_address = state.completion_addresses[i],
                         .segments = std::move(segments)});
  }
  // A stable sort keeps program order among tiles that share a physical tile number.
  std::ranges::stable_sort(app.tiles, {}, &ryn_package::TileImage::physical_tile);

  const ExecutableGraph& graph = *state.graph;
  app.inputs = graph.host_inputs;
  app.weights = graph.host_weights;
  // Outputs go in order: device outputs, then host outputs, then the completion word.
  app.outputs = graph.outputs;
  app.outputs.insert(app.outputs.end(), graph.host_outputs.begin(), graph.host_outputs.end());
  // The completion word is read as a one-element u32 output: 4 bytes at the completion tile's
  // completion address.
  app.outputs.push_back({.name = "runtime-completion",
                         .dtype = "u32",
                         .shape = {1},
                         .slices = {{.tile = completion.physical,
                                     .tile_address = state.completion_addresses[completion.position],
                                     .file_offset = 0,
                                     .size = 4}}});
  app.entry_points.push_back({.name = "graph", .command = 0, .external_syncs = 1});
  app.host_exchange = state.host.protocol;
  // The package is validated before it is logged or returned.
  RYN_TRY(app.validate());
  log_packaged_graph(state, app);
  return app;
}

}  // namespace ryn_runtime
