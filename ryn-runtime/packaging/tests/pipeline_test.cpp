// The packaging pipeline and package assembly on small graphs over all 1,472 tiles, with
// the real static runtime and GEMM kernel objects.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel_objects.hpp"
#include "programs.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_runtime/packaging.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/log.hpp"
#include "small_graph.hpp"
#include "wave_programs.hpp"

namespace ryn_runtime {
namespace {

using ryn_package::Application;
using ryn_package::Segment;
using testing_graphs::kComputeTile;
namespace programs = static_codegen::testing_programs;

// Every packaging run in this file uses this one kernel object set, so success and error cases
// differ only in the graph and the per-tile programs passed in.
const testing_kernels::Objects& objects() { return testing_kernels::kernel_objects(44, 45); }

// The optional mapping is dereferenced without a check, so this is only called with logical tiles
// the Q450 topology maps.
std::uint16_t physical(std::uint16_t logical) { return *ryn_exchange::Topology::q450().physical(logical); }

// Keeps the packaged graph next to its state and application so tests can compare the
// application's inputs and weights with the graph they came from, plus the log events raised while
// packaging.
struct Packaged {
  ExecutableGraph graph;
  PackagingState state;
  Application app;
  std::vector<ryn_support::log::Event> events;
};

// Runs the pipeline and package assembly under one log capture. It aborts instead of asserting
// because it returns a value, and gtest's ASSERT macros only work in functions returning void.
std::unique_ptr<Packaged> package(ExecutableGraph graph) {
  auto packaged = std::make_unique<Packaged>();
  // The graph is moved into the returned object before the pipeline runs, so the graph held in
  // Packaged is the one that was packaged.
  packaged->graph = std::move(graph);
  ryn_support::log::Capture capture(ryn_support::log::Filter{ryn_support::log::Level::Info, {}});
  // No profile code, no explicit per-tile programs and no static template regions, so the pipeline
  // works from the graph alone.
  auto state = run_packaging_pipeline(packaged->graph, objects(), {}, std::nullopt, {}, 1);
  // A pipeline error is passed through as an unexpected value, so the single check below covers
  // both stages.
  auto app = state ? assemble_package(*state) : std::unexpected(state.error());
  if (!app) {
    fmt::print(stderr, "small graph does not package: {}\n", app.error().display());
    std::abort();
  }
  packaged->state = std::move(*state);
  packaged->app = std::move(*app);
  packaged->events = capture.events();
  return packaged;
}

// The small graph with host bindings, packaged once per process.
const Packaged& with_host() {
  // A function-local static, so the host-bound small graph is packaged once, on first use, and
  // every test calling with_host reads the same result.
  static const std::unique_ptr<Packaged> packaged = package(testing_graphs::small_graph(true));
  return *packaged;
}

// Indexed by physical tile, which holds because the application lists its tiles densely in
// physical order (checked in TilesInPhysicalOrder…). at() throws on a bad index rather than
// reading past the end.
const ryn_package::TileImage& tile_image(const Application& app, std::uint16_t physical_tile) {
  return app.tiles.at(physical_tile);
}

TEST(SmallGraphPackage, SegmentsOfATileInOrderWithTheirFlags) {
  const Packaged& p = with_host();
  const PackagingState& state = p.state;
  const std::size_t t = kComputeTile;
  const ryn_package::TileImage& image = tile_image(p.app, physical(kComputeTile));
  EXPECT_EQ(image.physical_tile, physical(kComputeTile));
  // The tile starts at the 8-byte stub placed at 0x4C010, not at the linked image's own entry.
  EXPECT_EQ(image.entry_point, 0x4C010u);
  EXPECT_EQ(image.command_address, 0u);
  // The diagnostic word of this tile is its completion word.
  EXPECT_EQ(image.diagnostic_address, state.completion_addresses[t]);

  // (address, size, blob offset, flags) in segment order; every file size equals the
  // memory size.
  struct Expected {
    std::uint32_t address;
    std::uint32_t size;
    std::uint64_t offset;
    std::uint32_t flags;
  };
  // Expected layout in order: the entry stub, each linked-image segment at its own blob offset,
  // the generated program, each host runtime range, then the 8-byte initial buffer. Flags are the
  // values the packager writes for each kind.
  std::vector<Expected> expected{{0x4C010, 8, 0, 5}};
  for (const auto& segment : state.image(t).segments) {
    expected.push_back({segment.address, static_cast<std::uint32_t>(segment.size), segment.offset, 5});
  }
  // The generated program has a blob of its own, so its blob offset is 0.
  expected.push_back({state.program_bases[t], static_cast<std::uint32_t>(state.generated[t].size()), 0, 5});
  // No exchange steps: an empty plan region and no plan segment.
  EXPECT_EQ(state.tile_exchange_plans[t].end, 0x58000u);
  // Host runtime ranges carry flags 7 and start at blob offset 0, one segment per packed range.
  for (const TileRange& range : state.host_runtime_ranges[t]) expected.push_back({range.start, range.size(), 0, 7});
  expected.push_back({testing_graphs::kInitialAddress, 8, 0, 3});

  ASSERT_EQ(image.segments.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    const Segment& segment = image.segments[k];
    EXPECT_EQ(segment.address, expected[k].address);
    EXPECT_EQ(segment.memory_size, expected[k].size);
    EXPECT_EQ(segment.file_size, expected[k].size);
    EXPECT_EQ(segment.blob_offset, expected[k].offset);
    EXPECT_EQ(segment.flags, expected[k].flags);
  }
  const auto& stub = p.app.blobs[image.segments[0].blob].bytes;
  // The stub is two words: a setzi carrying the linked image's entry, then a br, so execution
  // starts at 0x4C010 and continues in the linked support image.
  EXPECT_EQ(ryn_support::load_le32(stub.data()), ryn_exchange::setzi_m(0, state.image(t).entry));
  EXPECT_EQ(ryn_support::load_le32(stub.data() + 4), ryn_exchange::br_m(0));
  // The segment right after the stub and every linked-image segment is the generated program, at
  // index 1 plus the linked segment count.
  EXPECT_EQ(p.app.blobs[image.segments[1 + state.image(t).segments.size()].blob].bytes, state.generated[t]);
  // The initial buffer holds the 32-bit values 1 and 2, stored as little-endian bytes.
  EXPECT_EQ(p.app.blobs[image.segments.back().blob].bytes, (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
  // The host runtime holds code: three phases (weight, input, output) on this tile.
  EXPECT_EQ(state.tile_host_plans[t].active.size(), 3u);
}

TEST(SmallGraphPackage, PatchedSetziImmediatesReadBackFromTheSupportBlob) {
  const Packaged& p = with_host();
  const PackagingState& state = p.state;
  // The first tile, the compute tile and the last tile are checked, since each gets its own
  // per-tile patch values.
  for (std::uint16_t t : {std::uint16_t{0}, kComputeTile, std::uint16_t{1471}}) {
    SCOPED_TRACE(t);
    const ryn_elf::LinkedImage& linked = state.image(t);
    const ryn_package::TileImage& image = tile_image(p.app, physical(t));
    // Segment 1 is the first linked-image segment. Its blob must be the whole patched image,
    // because its size equals the linked bytes and offsets into it follow the link's segment
    // offsets.
    const auto& support = p.app.blobs[image.segments[1].blob].bytes;
    ASSERT_EQ(support.size(), linked.bytes.size());
    // Per-tile values: on tile 5 the sync context base is 5 × 8 = 40, and the PRNG seed base is
    // (physical tile + 1) × 8.
    const std::pair<const char*, std::uint32_t> patches[] = {
        {"ryn_stack_static_program_address", state.program_bases[t]},
        {"ryn_stack_static_worker_sync_context_base", t * 8u},
        {"ryn_stack_static_worker_base", state.worker_sync_addresses[t] + 0xE0},
        {"ryn_stack_static_prng_seed_base", (physical(t) + 1u) * 8u},
        {"ryn_stack_static_host_staging_address", state.host.staging_address},
        {"ryn_stack_static_completion_address", state.completion_addresses[t]},
    };
    for (const auto& [symbol, value] : patches) {
      SCOPED_TRACE(symbol);
      const std::uint32_t address = linked.symbols.at(symbol);
      // Finds the linked segment whose half-open range [address, address + size) holds the symbol.
      const auto segment = std::ranges::find_if(linked.segments, [&](const ryn_elf::LinkedSegment& s) {
        return s.address <= address && address < s.address + s.size;
      });
      ASSERT_NE(segment, linked.segments.end());
      // Blob offset of the symbol's word: the segment's file offset plus the distance into the
      // segment.
      const std::size_t offset = segment->offset + (address - segment->address);
      const std::uint32_t word = ryn_support::load_le32(support.data() + offset);
      // Only the low 20 bits take the value, so every patched value must fit in 20 bits. The
      // staging address 0x50180 does.
      EXPECT_EQ(word & 0xFFFFF, value);
      // The upper 12 bits stay as linked, so the patch changes only the immediate field.
      EXPECT_EQ(word & 0xFFF00000, ryn_support::load_le32(linked.bytes.data() + offset) & 0xFFF00000);
    }
    // Unprofiled links keep no sampling routine, so nothing needs their patch points.
    EXPECT_FALSE(linked.symbols.contains("ryn_stack_static_sample_worker_base"));
  }
  EXPECT_EQ(state.host.staging_address, 0x50180u);
}

TEST(SmallGraphPackage, TilesInPhysicalOrderWithTheCompletionOfTheFirstProgram) {
  const Packaged& p = with_host();
  ASSERT_EQ(p.app.tiles.size(), 1472u);
  // Dense physical order: entry k describes physical tile k, which tile_image relies on.
  for (std::size_t k = 0; k < p.app.tiles.size(); ++k) ASSERT_EQ(p.app.tiles[k].physical_tile, k);

  std::vector<std::string> outputs;
  for (const auto& output : p.app.outputs) outputs.push_back(output.name);
  // The completion binding is appended after the graph's own outputs.
  EXPECT_EQ(outputs, (std::vector<std::string>{"y", "runtime-completion"}));
  const ryn_package::Binding& completion = p.app.outputs.back();
  EXPECT_EQ(completion.dtype, "u32");
  EXPECT_EQ(completion.shape, std::vector<std::uint32_t>{1});
  // With host bindings the completion word is read from logical tile 0: 4 bytes at the start of
  // the output file region.
  const ryn_package::RegionSlice slice{
      .tile = physical(0), .tile_address = p.state.completion_addresses[0], .file_offset = 0, .size = 4};
  EXPECT_EQ(completion.slices, std::vector<ryn_package::RegionSlice>{slice});
  EXPECT_EQ(p.app.entry_points, (std::vector<ryn_package::EntryPoint>{{"graph", 0, 1}}));
  // The host exchange protocol, inputs and weights pass through packaging unchanged.
  EXPECT_EQ(p.app.host_exchange, p.state.host.protocol);
  EXPECT_EQ(p.app.inputs, p.graph.host_inputs);
  EXPECT_EQ(p.app.weights, p.graph.host_weights);
}

TEST(SmallGraphPackage, ADeviceOutputPicksTheCompletionTile) {
  ExecutableGraph graph = testing_graphs::small_graph(false);
  const std::uint16_t logical = 7;
  // "device" has no slices, and "state" is the only output with a slice, placed on logical tile 7.
  graph.outputs = {{.name = "device", .dtype = "u32", .shape = {0}, .slices = {}},
                   {.name = "state",
                    .dtype = "u32",
                    .shape = {1},
                    .slices = {{.tile = physical(logical), .tile_address = 0xC0000, .file_offset = 0, .size = 4}}}};
  const auto p = package(std::move(graph));
  const ryn_package::Binding& completion = p->app.outputs.back();
  // The two graph outputs come first in their given order, with completion appended as the third.
  ASSERT_EQ(p->app.outputs.size(), 3u);
  EXPECT_EQ(p->app.outputs[0].name, "device");
  ASSERT_EQ(completion.slices.size(), 1u);
  // Unlike in with_host, where completion sits on tile 0, here it follows the only sliced output
  // to tile 7, at that tile's completion address.
  EXPECT_EQ(completion.slices[0].tile, physical(logical));
  EXPECT_EQ(completion.slices[0].tile_address, p->state.completion_addresses[logical]);
  // That tile's diagnostic word is the same completion word.
  EXPECT_EQ(tile_image(p->app, physical(logical)).diagnostic_address, completion.slices[0].tile_address);
}

TEST(SmallGraphPackage, TheCompletionWordStaysInItsWorkerSyncBlock) {
  // No exchange steps and no host transfers: the follower stub and the worker-sync block
  // share their provisional start 0x58000, and each must move through its own packing.
  const auto p = package(testing_graphs::small_graph(false));
  const PackagingState& state = p->state;
  for (std::size_t t = 0; t < state.programs.size(); ++t) {
    SCOPED_TRACE(t);
    const std::uint32_t completion = state.completion_addresses[t];
    // The completion word is the first word of the tile's worker-sync block.
    ASSERT_EQ(completion, state.worker_sync_addresses[t]);
    const TileHostPlans& plans = state.tile_host_plans[t];
    // The follower stub and the worker-sync block, both provisionally at 0x58000, must be packed
    // apart.
    EXPECT_FALSE(ranges_overlap({completion, completion + kHostRuntimeBlockBytes},
                                {plans.follower, plans.follower + kFollowerStubBytes}));
    const auto& segments = tile_image(p->app, physical(static_cast<std::uint16_t>(t))).segments;
    for (const Segment& segment : segments) {
      // No code segment may cover the 4-byte completion word.
      if (segment.flags == kCodeFlags) {
        EXPECT_FALSE(
            ranges_overlap({completion, completion + 4}, {segment.address, segment.address + segment.memory_size}));
      }
    }
    // The whole block lies in one packed host runtime range.
    EXPECT_TRUE(std::ranges::any_of(state.host_runtime_ranges[t], [&](TileRange range) {
      return range.start <= completion && completion + kHostRuntimeBlockBytes <= range.end;
    }));
  }
}

TEST(SmallGraphPackage, LogsTheHostRuntimeOfTileZeroAndTheSummary) {
  const Packaged& p = with_host();
  // Collects pointers into p.events, which live in the function-local static, so they stay valid
  // for the test.
  auto find = [&](std::string_view message) {
    std::vector<const ryn_support::log::Event*> found;
    for (const auto& event : p.events) {
      if (event.message == message) found.push_back(&event);
    }
    return found;
  };
  const auto runtime = find("packed segmented host runtime");
  // Only tile 0's host runtime is logged in detail, once.
  ASSERT_EQ(runtime.size(), 1u);
  std::vector<std::string> names;
  for (const auto& field : runtime[0]->fields) names.push_back(field.name);
  // Tile 0 is the xreq tile of the compute tile: it takes part in phase 0.
  EXPECT_EQ(names, (std::vector<std::string>{"ranges", "first_plan", "first_packet", "first_run_table", "worker_sync",
                                             "completion"}));
  // Builds the expected text "[(start, end), (start, end)]"; the separator is added once the text
  // holds more than "[".
  std::string ranges = "[";
  for (const TileRange& range : p.state.host_runtime_ranges[0]) {
    ranges += fmt::format("{}({}, {})", ranges.size() > 1 ? ", " : "", range.start, range.end);
  }
  EXPECT_EQ(std::get<std::string>(runtime[0]->field("ranges")->data), ranges + "]");
  EXPECT_EQ(runtime[0]->field("completion")->to_text(), fmt::format("0x{:x}", p.state.completion_addresses[0]));
  // first_plan is tile 0's host plan address for phase 0.
  EXPECT_EQ(runtime[0]->field("first_plan")->to_text(), fmt::format("0x{:x}", p.state.tile_host_plans[0].address(0)));

  const auto summary = find("packaged static executable graph");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]->field("tiles")->to_text(), "1472");
  // No exchange steps in the small graph, so no exchange launches.
  EXPECT_EQ(summary[0]->field("exchange_launches")->to_text(), "0");
  // One distinct image base per final link.
  EXPECT_EQ(summary[0]->field("distinct_image_bases")->to_text(), std::to_string(p.state.final_links.size()));
  // With no static templates, the largest program's breakdown is logged once.
  EXPECT_EQ(find("largest generated tile program breakdown").size(), 1u);
}

TEST(SmallGraphPackage, StaticTemplatesGetTheirDataAndThePatchRoutine) {
  const ExecutableGraph graph = testing_graphs::small_graph(false);
  const std::vector<ryn_compiler::LoweredTileProgram> all = testing_graphs::two_wave_programs();
  const std::vector<StaticTemplateRegion> regions = testing_graphs::two_wave_regions();
  ryn_support::log::Capture capture(ryn_support::log::Filter{ryn_support::log::Level::Info, {}});
  // Passes the two-wave programs and regions, unlike package(), which passes none.
  auto state = run_packaging_pipeline(graph, objects(), {}, all, regions, 1);
  ASSERT_TRUE(state) << state.error().display();
  auto app = assemble_package(*state);
  ASSERT_TRUE(app) << app.error().display();

  // Templates make the pipeline link the patch routine into the tile's image.
  EXPECT_TRUE(state->image(0).symbols.contains("ryn_stack_static_template_patch"));
  ASSERT_EQ(state->tile_exchange_plans[0].templates.size(), 1u);
  const TileRange record = state->template_record_ranges[0].front();
  const auto& segments = tile_image(*app, physical(0)).segments;
  // The first template record must lie inside a segment with flags 1.
  EXPECT_TRUE(std::ranges::any_of(segments, [&](const Segment& segment) {
    return segment.flags == 1 && segment.address <= record.start &&
           record.start < segment.address + segment.memory_size;
  }));
  EXPECT_EQ(capture.with_message("largest static template record set").size(), 1u);
  const auto largest = capture.with_message("largest generated tile program uses static templates");
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_EQ(std::get<std::string>(largest[0].field("template_names")->data), "[\"wave\"]");
  // When the largest program uses templates, the template log replaces the breakdown logged in the
  // plain case.
  EXPECT_TRUE(capture.with_message("largest generated tile program breakdown").empty());
}

// ---- Errors ---------------------------------------------------------------------------

std::vector<ryn_compiler::LoweredTileProgram> lowered(const ExecutableGraph& graph) {
  // The lowering result is dereferenced unchecked, so only graphs that lower are passed here.
  return *graph.schedule.lower_tile_programs(ryn_exchange::Topology::q450());
}

// Every tile gets one idle exchange step (its plan region is the 12-byte idle row).
std::vector<ryn_compiler::LoweredTileProgram> with_idle_exchange(std::vector<ryn_compiler::LoweredTileProgram> all) {
  // The idle step goes first, so every tile has exactly one exchange launch, with launch index 0.
  for (auto& program : all) program.steps.insert(program.steps.begin(), programs::idle_exchange(0));
  return all;
}

// Folds success into the string "packaged", so each case compares one string. Zero profile entries
// means no profiling.
std::string packaging_error(const ExecutableGraph& graph,
                            std::optional<std::vector<ryn_compiler::LoweredTileProgram>> programs = std::nullopt,
                            std::size_t profile_entries = 0) {
  std::vector<static_codegen::ProfileCode> profile(profile_entries);
  auto app = package_graph_impl(graph, objects(), profile, std::move(programs), {}, 1);
  return app ? std::string("packaged") : app.error().display();
}

TEST(PackagingErrors, ChecksBeforePlanning) {
  const ExecutableGraph graph = testing_graphs::small_graph(true);
  ExecutableGraph short_schedule = graph;
  // One tile short of the 1,472 discovered tiles.
  short_schedule.schedule.tile_count = 1471;
  EXPECT_EQ(packaging_error(short_schedule), "the direct Q450 runtime requires a schedule for every discovered tile");
  // Five profile entries against a 1,472-tile schedule.
  EXPECT_EQ(packaging_error(graph, std::nullopt, 5), "profile layout tile count differs from schedule");

  auto swapped = lowered(graph);
  std::swap(swapped[4], swapped[5]);
  EXPECT_EQ(packaging_error(graph, swapped), "per-tile programs are not in logical tile order");
  auto missing = lowered(graph);
  missing.pop_back();
  // Dropping the last tile is reported as the same ordering error as a swap.
  EXPECT_EQ(packaging_error(graph, missing), "per-tile programs are not in logical tile order");

  auto uneven = with_idle_exchange(lowered(graph));
  // Tile 900 now has two launches while the others have one.
  uneven[900].steps.push_back(programs::idle_exchange(1));
  EXPECT_EQ(packaging_error(graph, uneven), "per-tile programs disagree on exchange launch count");

  // The step lists allocations per tile; schedule validation refuses these earlier in
  // packaging, so the step is checked on its own.
  ryn_compiler::Schedule schedule = graph.schedule;
  // Tile 1472 is one past the last tile index.
  schedule.allocations.push_back(testing_graphs::allocation(9, 1472, 0xA0000, 4));
  EXPECT_EQ(allocation_ranges_by_tile(schedule).error().display(), "allocation tile exceeds schedule tile count");
  // 0xFFFFFFF0 + 0x10 = 0x100000000, which does not fit in 32 bits.
  schedule.allocations.back() = testing_graphs::allocation(9, 5, 0xFFFFFFF0, 0x10);
  EXPECT_EQ(allocation_ranges_by_tile(schedule).error().display(), "allocation address overflow");
  schedule.allocations.pop_back();
  auto ranges = allocation_ranges_by_tile(schedule);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 1472u);
  // The ranges [0xA4000, 0xA8000) and [0xA8000, …) touch but stay separate entries, with no
  // merging.
  EXPECT_EQ((*ranges)[kComputeTile],
            (std::vector<TileRange>{{0xA0000, 0xA2D00}, {0xA4000, 0xA8000}, {0xA8000, 0xAAD00}}));
}

TEST(PackagingErrors, AnAllocationOverAnythingPlacedIsRefused) {
  // With one idle exchange step per tile every plan region is [0x58000, 0x5800c).
  struct Case {
    const char* name;
    std::vector<ryn_compiler::Allocation> extra;
    std::string error;
  };
  const Case cases[] = {
      {"plan region",
       {testing_graphs::allocation(7, 5, 0x58008, 0x10)},
       "static runtime 0x58000..0x5800c overlaps tensor 7 on tile 5 at 0x58008..0x58018"},
      {"lowest allocation wins",
       {testing_graphs::allocation(8, 1400, 0x58004, 4), testing_graphs::allocation(7, 5, 0x58000, 4)},
       "static runtime 0x58000..0x5800c overlaps tensor 8 on tile 1400 at 0x58004..0x58008"},
      // An empty allocation takes no space, so it collides with nothing.
      {"empty allocation inside the plan region", {testing_graphs::allocation(8, 9, 0x58004, 0)}, "packaged"},
      {"touching the plan region", {testing_graphs::allocation(7, 5, 0x5800C, 4)}, "packaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutableGraph graph = testing_graphs::small_graph(false);
    // Extras are appended after the schedule's own allocations.
    graph.schedule.allocations.insert(graph.schedule.allocations.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(packaging_error(graph, with_idle_exchange(lowered(graph))), c.error);
  }
}

TEST(PackagingErrors, AnEmptyAllocationInsideTheCodeCollidesWithNothing) {
  const PackagingState& state = with_host().state;
  const std::uint16_t t = kComputeTile;
  // Addresses 4 bytes into the first linked segment and into the generated program, taken from the
  // with_host layout. The fresh graph is also built with host bindings, so its layout matches.
  for (std::uint32_t address : {state.image(t).segments.at(0).address + 4, state.program_bases[t] + 4}) {
    SCOPED_TRACE(address);
    ExecutableGraph graph = testing_graphs::small_graph(true);
    graph.schedule.allocations.push_back(testing_graphs::allocation(30, t, address, 0));
    EXPECT_EQ(packaging_error(graph), "packaged");
  }
}

TEST(PackagingErrors, InitialDataForATileWithoutAProgramIsRefused) {
  ExecutableGraph graph = testing_graphs::small_graph(false);
  graph.initial_buffers.push_back({1500, testing_graphs::kInitialAddress, {7}});
  // 1500 is listed first, yet the error names 1472, the lowest out-of-range tile.
  graph.initial_buffers.push_back({1472, testing_graphs::kInitialAddress, {8}});
  EXPECT_EQ(packaging_error(graph), "initial data for tile 1472 which has no program");
}

TEST(PackagingErrors, HostRuntimePackingReportsTileZeroBeforeALaterTilesFailure) {
  // Tile 5 keeps only its program and support reservations free: the worker-sync block
  // finds no room there.
  ExecutableGraph graph = testing_graphs::small_graph(false);
  // Fills [0x4C018, 0x50000) and [0x60000, 0xE8000) on tile 5.
  graph.schedule.allocations.push_back(testing_graphs::allocation(20, 5, 0x4C018, 0x50000 - 0x4C018));
  graph.schedule.allocations.push_back(testing_graphs::allocation(21, 5, 0x60000, 0xE8000 - 0x60000));
  ryn_support::log::Capture capture(ryn_support::log::Filter{ryn_support::log::Level::Info, {}});
  EXPECT_EQ(packaging_error(graph),
            "no tile-memory gap can hold a 1760-byte static data object on tile 5: 0 free bytes, 0-byte largest gap");
  // Tile 0's host runtime was still packed and logged before tile 5 failed.
  EXPECT_EQ(capture.with_message("packed segmented host runtime").size(), 1u);
}

TEST(PackagingErrors, TheLowestFailingTileWins) {
  // Two tiles call a kernel with more operands than registers; the lower one is named.
  ExecutableGraph graph = testing_graphs::small_graph(false);
  auto all = lowered(graph);
  const std::vector<std::uint32_t> eight(8, 0xA0000);
  // 1300 is pushed before 600, yet the error names 600, the lower tile.
  for (std::uint16_t tile : {1300, 600}) {
    all[tile].steps.push_back(programs::compute(0, "gemm_f32_init_large_rows", 0xA0000, eight));
  }
  EXPECT_EQ(packaging_error(graph, all),
            "kernel gemm_f32_init_large_rows on tile 600 needs 8 input/argument registers; at most 7 are available");
}

}  // namespace
}  // namespace ryn_runtime
