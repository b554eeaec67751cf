// The packaging pipeline: checks and lowering, exchange and host plans, the
// preliminary link and pass, reservations, host runtime packing, static template data,
// the re-emit, the final link and emit, and the overlap check.

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "on_pool.hpp"
#include "packaging_events.hpp"
#include "ryn_runtime/packaging.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_runtime/template_data.hpp"
#include "ryn_runtime/tile_memory.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime {

namespace {

using ryn_compiler::LoweredTileProgram;

// Copies each range's start and end, in order, into the pair form that LinkOptions::regions takes.
std::vector<std::pair<std::uint32_t, std::uint32_t>> link_regions(std::span<const TileRange> ranges) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  regions.reserve(ranges.size());
  for (const TileRange& range : ranges) regions.emplace_back(range.start, range.end);
  return regions;
}

// Objects are parsed in order, and the first failure stops the loop. That parse error is returned
// wrapped as an ElfError object error, and later objects are not parsed.
std::expected<std::vector<ryn_elf::Object>, Error> parse_objects(std::span<const std::vector<std::uint8_t>> objects) {
  std::vector<ryn_elf::Object> parsed;
  parsed.reserve(objects.size());
  for (const auto& bytes : objects) {
    auto object = ryn_elf::Object::parse(bytes);
    if (!object) return std::unexpected(ryn_elf::ElfError::object(std::move(object).error()));
    parsed.push_back(std::move(*object));
  }
  return parsed;
}

// ---- Checks and lowering --------------------------------------------------------------

std::expected<void, Error> check_and_lower(PackagingState& state,
                                           std::optional<std::vector<LoweredTileProgram>> lowered_programs) {
  const ExecutableGraph& graph = *state.graph;
  // The topology is always Q450, and the schedule must cover exactly its tile count.
  state.topology = ryn_exchange::Topology::q450();
  if (graph.schedule.tile_count != state.topology.tile_count()) {
    return fail("the direct Q450 runtime requires a schedule for every discovered tile");
  }
  RYN_TRY(validate_resident_host_bindings(graph, state.topology));
  RYN_TRY(graph.schedule.validate_allocations());
  // Programs supplied by the caller replace lowering from the schedule.
  if (lowered_programs) {
    state.programs = std::move(*lowered_programs);
  } else {
    RYN_TRY_LET(programs, graph.schedule.lower_tile_programs(state.topology));
    state.programs = std::move(programs);
  }
  // Every per-tile table is indexed by program position as logical tile.
  bool ordered = state.programs.size() == graph.schedule.tile_count;
  // Requires one program per scheduled tile, each at the position of its own tile number. Tiles
  // [0, 2, 1] fail at position 1.
  for (std::size_t i = 0; ordered && i < state.programs.size(); ++i) ordered = state.programs[i].tile == i;
  if (!ordered) return fail("per-tile programs are not in logical tile order");

  // Profile code is either absent or has exactly one entry per program.
  if (!state.profile_code.empty() && state.profile_code.size() != state.programs.size()) {
    return fail("profile layout tile count differs from schedule");
  }
  RYN_TRY_LET(ranges, allocation_ranges_by_tile(graph.schedule));
  state.allocation_ranges_by_tile = std::move(ranges);

  // Counts the steps that are exchanges; the other step kinds are ignored.
  auto exchange_steps = [](const LoweredTileProgram& program) {
    return static_cast<std::uint64_t>(
        std::ranges::count_if(program.steps, [](const auto& step) { return step.as_exchange() != nullptr; }));
  };
  // Every tile must match tile 0's exchange count. With no programs, the count is 0.
  state.exchange_count = state.programs.empty() ? 0 : exchange_steps(state.programs.front());
  for (const LoweredTileProgram& program : state.programs) {
    if (exchange_steps(program) != state.exchange_count) {
      return fail("per-tile programs disagree on exchange launch count");
    }
  }
  return {};
}

// ---- Exchange and host plans ----------------------------------------------------------

std::expected<void, Error> plan_exchange_and_host(PackagingState& state) {
  // Exchange plans come first because each tile's host plans start from that tile's exchange plan
  // end.
  RYN_TRY_LET(exchange_plans, plan_exchanges(state.programs, state.template_regions, state.exchange_count,
                                             state.profile_code, state.invocations));
  state.tile_exchange_plans = std::move(exchange_plans);

  RYN_TRY_LET(host, build_static_host_layout(*state.graph, state.invocations));
  state.host = std::move(host);
  RYN_TRY_LET(code, build_host_phase_code(state.host));
  state.host_code = std::move(code);
  const auto& transfers = state.host_code.transfers;
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    // The hierarchy is resolved only for logging. Still, a physical tile it cannot resolve stops
    // the stage with that error.
    RYN_TRY_LET(hierarchy, ryn_exchange::host_hierarchy(transfers[index].physical_tile));
    log_planned_host_transfer(index, transfers[index], hierarchy);
  }

  // The host phases are planned per tile on the pool. If several tiles fail, the lowest tile's
  // error is returned.
  RYN_TRY_LET(host_plans, on_pool<TileHostPlans>(state.programs.size(), [&](std::size_t i) {
                return plan_tile_host_phases(state.programs[i].tile, state.tile_exchange_plans[i].end, state.topology,
                                             state.host_code);
              }));
  state.tile_host_plans = std::move(host_plans);
  return {};
}

// ---- Preliminary link and reservations ------------------------------------------------

std::expected<void, Error> link_preliminary_and_reserve(PackagingState& state) {
  // The runtime routines depend only on whether profiling and templates are present, so the list
  // is shared by all tiles.
  const std::vector<std::string> routines =
      runtime_symbols(!state.profile_code.empty(), !state.template_regions.empty());
  std::vector<std::vector<std::string>> lists(state.programs.size());
  tbb::parallel_for(std::size_t{0}, state.programs.size(), [&](std::size_t i) {
    lists[i] = tile_retained_symbols(state.programs[i], state.tile_exchange_plans[i], routines);
  });

  // Equal symbol lists are collapsed, and each new list takes the next index. Lists A, B, A give
  // retained_symbol_lists [A, B] and tile_retained_symbols [0, 1, 0], so there is one preliminary
  // link per distinct list.
  std::map<std::vector<std::string>, std::size_t> distinct;
  state.tile_retained_symbols.resize(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    auto [it, inserted] = distinct.try_emplace(std::move(lists[i]), state.retained_symbol_lists.size());
    if (inserted) state.retained_symbol_lists.push_back(it->first);
    state.tile_retained_symbols[i] = it->second;
  }
  for (const auto& list : state.retained_symbol_lists) {
    // The preliminary link places everything at the entry stub address without regions. Only its
    // sizes and symbols are used, before any real placement is known.
    const ryn_elf::LinkOptions options{.image_base = kEntryStubAddress,
                                       .regions = {},
                                       .entry_symbol = std::string(kStaticEntrySymbol),
                                       .retained_symbols = list,
                                       .externals = {}};
    RYN_TRY_LET(image, ryn_elf::link_parsed(state.objects, options));
    state.preliminary_links.push_back(std::move(image));
  }

  const TileCodegenInputs inputs = state.codegen_inputs();
  // The preliminary sizes must be measured before the reservations below, which are sized from
  // them.
  RYN_TRY_LET(sizes, on_pool<std::uint32_t>(state.programs.size(),
                                            [&](std::size_t i) { return preliminary_program_size(inputs, i); }));
  state.preliminary_program_sizes = std::move(sizes);

  RYN_TRY_LET(programs, on_pool<TileRange>(state.programs.size(), [&](std::size_t i) {
                return program_reservation_for_tile(state.allocation_ranges_by_tile[i], state.programs[i].tile,
                                                    state.tile_exchange_plans[i].end,
                                                    state.preliminary_program_sizes[i]);
              }));
  state.program_reservations = std::move(programs);
  // The support reservation depends on the program reservation just computed and on the size of
  // the tile's preliminary image, so it must follow it.
  RYN_TRY_LET(supports, on_pool<TileRange>(state.programs.size(), [&](std::size_t i) {
                return support_image_reservation_for_tile(
                    state.allocation_ranges_by_tile[i], state.programs[i].tile, state.tile_exchange_plans[i].end,
                    state.program_reservations[i], state.preliminary_image(i).bytes.size());
              }));
  state.support_reservations = std::move(supports);
  return {};
}

// ---- Host runtime packing -------------------------------------------------------------

std::expected<void, Error> pack_host_runtime(PackagingState& state) {
  const std::size_t count = state.programs.size();
  // Each tile relocates only its own plans, so the tiles pack side by side.
  std::vector<std::expected<PackedHostRuntime, Error>> packed(count);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    packed[i] = pack_tile_host_runtime(state.tile_host_plans[i], state.allocation_ranges_by_tile[i],
                                       state.programs[i].tile, state.tile_exchange_plans[i].end,
                                       state.program_reservations[i], state.support_reservations[i],
                                       state.preliminary_program_sizes[i]);
  });
  state.host_runtime_ranges.resize(count);
  state.worker_sync_addresses.resize(count);
  state.completion_addresses.resize(count);
  // Taken in tile order, as if packed one tile after another: tile 0's event comes ahead
  // of a later tile's error.
  for (std::size_t i = 0; i < count; ++i) {
    // The first failing tile in index order is returned. The tiles before it have already been
    // stored and, for tile 0, logged.
    RYN_TRY_LET(tile_runtime, std::move(packed[i]));
    state.host_runtime_ranges[i] = std::move(tile_runtime.ranges);
    state.worker_sync_addresses[i] = tile_runtime.worker_sync;
    // The completion word is the first word of the worker-sync block.
    state.completion_addresses[i] = tile_runtime.worker_sync;
    // By the ordering check, this is only position 0.
    if (state.programs[i].tile == 0) {
      log_packed_host_runtime(state.host_runtime_ranges[i], state.tile_host_plans[i], state.worker_sync_addresses[i],
                              state.completion_addresses[i]);
    }
  }
  // Runs after packing, so it logs the relocated plan ends that pack_tile_host_runtime wrote back.
  log_packed_host_plans(state.tile_host_plans);
  return {};
}

// ---- Static template data -------------------------------------------------------------

std::expected<void, Error> place_template_data(PackagingState& state) {
  // Template data is placed one tile at a time, after the host runtime, so that it can avoid the
  // packed ranges.
  log_largest_template_record_set(state.programs, state.tile_exchange_plans);
  state.template_record_ranges.resize(state.programs.size());
  for (std::size_t i = 0; i < state.programs.size(); ++i) {
    const std::uint16_t tile = state.programs[i].tile;
    const std::uint32_t plan_end = state.tile_exchange_plans[i].end;
    const auto& allocations = state.allocation_ranges_by_tile[i];
    // The placer captures this tile's allocations, tile and plan end, and asks for a
    // 4-byte-aligned data base outside the given reserved ranges.
    const TemplateDataPlacer place = [&](std::uint32_t size, std::span<const TileRange> reserved) {
      return data_region_base_for_tile(allocations, tile, plan_end, size, 4, reserved);
    };
    RYN_TRY_LET(ranges, place_tile_template_data(state.tile_exchange_plans[i].templates, state.host_runtime_ranges[i],
                                                 state.program_reservations[i], state.support_reservations[i], place));
    state.template_record_ranges[i] = std::move(ranges);
  }
  return {};
}

// ---- Re-emit, final link and final emit -----------------------------------------------

std::expected<void, Error> emit_and_link_final(PackagingState& state) {
  const std::size_t count = state.programs.size();
  const TileCodegenInputs inputs = state.codegen_inputs();
  // The re-emit uses the preliminary image's symbols with program base 0. Its sizes must equal the
  // preliminary sizes, because the reservations and host packing were sized from those.
  RYN_TRY_LET(re_emitted, on_pool<std::vector<std::uint8_t>>(count, [&](std::size_t i) {
                return emit_program(inputs, i, state.preliminary_image(i).symbols, 0);
              }));
  state.preliminary_generated = std::move(re_emitted);
  for (std::size_t i = 0; i < count; ++i) {
    if (state.preliminary_generated[i].size() != state.preliminary_program_sizes[i]) {
      return fail("generated program size changed after static-data relocation");
    }
  }

  state.program_bases.resize(count);
  // Each program is placed at the start of its reservation.
  for (std::size_t i = 0; i < count; ++i) state.program_bases[i] = state.program_reservations[i].start;
  RYN_TRY_LET(regions, on_pool<std::vector<TileRange>>(count, [&](std::size_t i) {
                return image_regions_for_tile(state.allocation_ranges_by_tile[i], state.tile_exchange_plans[i].end,
                                              state.program_bases[i], state.preliminary_generated[i].size(),
                                              state.host_runtime_ranges[i], state.template_record_ranges[i]);
              }));
  state.image_regions = std::move(regions);

  // Tiles with the same image regions and symbol-list index share one final link. The empty-region
  // check runs only on the first tile of each key, and a failure there returns before any later
  // tile is reached.
  std::map<std::pair<std::vector<TileRange>, std::size_t>, std::size_t> cache;
  state.tile_final_link.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t symbols = state.tile_retained_symbols[i];
    auto [it, inserted] = cache.try_emplace({state.image_regions[i], symbols}, state.final_links.size());
    if (inserted) {
      if (state.image_regions[i].empty()) return fail("tile has no executable region");
      // The image base is the first region's start, so the region order from
      // image_regions_for_tile decides where the image begins.
      const ryn_elf::LinkOptions options{.image_base = state.image_regions[i].front().start,
                                         .regions = link_regions(state.image_regions[i]),
                                         .entry_symbol = std::string(kStaticEntrySymbol),
                                         .retained_symbols = state.retained_symbol_lists[symbols],
                                         .externals = {}};
      RYN_TRY_LET(image, ryn_elf::link_parsed(state.objects, options));
      state.final_links.push_back(std::move(image));
    }
    state.tile_final_link[i] = it->second;
  }

  // Logged before the final emit, so it reports preliminary_generated sizes alongside the final
  // images.
  log_largest_program(state);

  // The final emit uses the tile's final image symbols and its real program base. A size change
  // here would leave the reserved program range mismatched, so it fails.
  RYN_TRY_LET(generated, on_pool<std::vector<std::uint8_t>>(count, [&](std::size_t i) {
                return emit_program(inputs, i, state.image(i).symbols, state.program_bases[i]);
              }));
  state.generated = std::move(generated);
  for (std::size_t i = 0; i < count; ++i) {
    if (state.generated[i].size() != state.preliminary_generated[i].size()) {
      return fail("generated program size changed after executable placement");
    }
  }
  return {};
}

// ---- Overlap check --------------------------------------------------------------------

bool overlaps_any(TileRange range, std::span<const TileRange> others) {
  // True when the range overlaps at least one of the others; an empty list gives false.
  return std::ranges::any_of(others, [&](TileRange other) { return ranges_overlap(range, other); });
}

std::expected<void, Error> check_overlaps(const PackagingState& state) {
  const auto& allocations = state.graph->schedule.allocations;
  // Allocations are checked in parallel, and the lowest allocation index with a collision supplies
  // the error.
  return on_pool_checked(allocations.size(), [&](std::size_t index) -> std::expected<void, Error> {
    const ryn_compiler::Allocation& allocation = allocations[index];
    RYN_TRY_LET(range, allocation_range(allocation));
    // An empty allocation takes no space anywhere, so it collides with nothing; placement
    // ignores it the same way.
    if (range.size() == 0) return {};
    // This tile index is safe for the per-tile tables because allocation_ranges_by_tile already
    // rejected tiles at or beyond the schedule's tile count.
    const std::size_t t = allocation.tile;
    const std::uint32_t plan_end = state.tile_exchange_plans[t].end;
    // The size is narrowed to 32 bits first, and the program end is computed with a checked add so
    // a program near the top of memory fails instead of wrapping.
    RYN_TRY_LET(program_bytes, ryn_support::narrow<std::uint32_t>(state.generated[t].size()));
    const auto program_end = ryn_support::checked_add(state.program_bases[t], program_bytes);
    if (!program_end) return fail("generated tile program address overflow");

    bool collides = std::ranges::any_of(state.image(t).segments, [&](const ryn_elf::LinkedSegment& segment) {
      // Compared in 64 bits: a segment may end at 2^32.
      return range.start < std::uint64_t{segment.address} + segment.size && segment.address < range.end;
    });
    // Besides the image segments, the allocation must avoid the placed program, the plan region
    // from kPlanRegionBase to the plan end, the host runtime ranges and the template record
    // ranges.
    collides = collides || ranges_overlap(range, TileRange{state.program_bases[t], *program_end}) ||
               ranges_overlap(range, TileRange{kPlanRegionBase, plan_end}) ||
               overlaps_any(range, state.host_runtime_ranges[t]) ||
               overlaps_any(range, state.template_record_ranges[t]);
    if (!collides) return {};
    return fail(fmt::format("static runtime 0x{:x}..0x{:x} overlaps tensor {} on tile {} at 0x{:x}..0x{:x}",
                            kPlanRegionBase, plan_end, allocation.tensor.value, allocation.tile, range.start,
                            range.end));
  });
}

}  // namespace

// ---- Stage functions ------------------------------------------------------------------

TileCodegenInputs PackagingState::codegen_inputs() const {
  // Topology and host code are passed by address, so the inputs are only usable while this state
  // stays in place.
  return TileCodegenInputs{.programs = programs,
                           .host_plans = tile_host_plans,
                           .exchange_plans = tile_exchange_plans,
                           .profile_code = profile_code,
                           .topology = &topology,
                           .host = &host_code,
                           .invocations = invocations};
}

std::expected<std::vector<std::vector<TileRange>>, Error> allocation_ranges_by_tile(
    const ryn_compiler::Schedule& schedule) {
  // There is one list per scheduled tile: tiles without allocations keep empty lists, and each
  // list follows schedule order.
  std::vector<std::vector<TileRange>> ranges(schedule.tile_count);
  for (const ryn_compiler::Allocation& allocation : schedule.allocations) {
    if (allocation.tile >= schedule.tile_count) return fail("allocation tile exceeds schedule tile count");
    RYN_TRY_LET(range, allocation_range(allocation));
    ranges[allocation.tile].push_back(range);
  }
  return ranges;
}

std::vector<std::string> runtime_symbols(bool profiled, bool templated) {
  using namespace static_codegen;
  // The four routines every tile retains, plus the two profiling samplers and the template patch
  // routine when those are enabled.
  std::vector<std::string> symbols{std::string(kWorkerBarrier), std::string(kComplete), std::string(kHostRun),
                                   std::string(kRepeatCall)};
  if (profiled) {
    symbols.emplace_back(kSampleCycle);
    symbols.emplace_back(kSampleCycleNext);
  }
  if (templated) symbols.emplace_back(kTemplatePatch);
  return symbols;
}

std::vector<std::string> tile_retained_symbols(const LoweredTileProgram& program, const TileExchangePlans& plans,
                                               std::span<const std::string> runtime_routines) {
  std::vector<std::string> symbols(runtime_routines.begin(), runtime_routines.end());
  // The exchange compute-run routine is retained only when the tile has fused compute runs.
  if (!plans.compute_runs.empty()) symbols.emplace_back(static_codegen::kExchangeComputeRun);
  // A tile calls few distinct kernels, each many times.
  std::vector<std::string_view> operations;
  for (const auto& step : program.steps) {
    if (const auto* compute = step.as_compute()) {
      const std::string_view operation = compute->command.specialization.operation;
      if (std::ranges::find(operations, operation) != operations.end()) continue;
      operations.push_back(operation);
      symbols.push_back(static_codegen::kernel_symbol(operation));
    }
  }
  // Sorting and removing duplicates makes equal symbol sets compare equal as map keys in
  // link_preliminary_and_reserve.
  std::ranges::sort(symbols);
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  return symbols;
}

std::expected<PackedHostRuntime, Error> pack_tile_host_runtime(
    TileHostPlans& laid_out, std::span<const TileRange> allocation_ranges, std::uint16_t tile, std::uint32_t plan_end,
    TileRange program_reservation, TileRange support_reservation, std::uint32_t preliminary_program_size) {
  // Packed and relocated on a copy: a failure leaves the caller's plans as they were.
  TileHostPlans plans = laid_out;
  // Computed in 64 bits so the overflow check itself cannot wrap. A plan end of 0x1005 aligns to
  // 0x1008.
  const std::uint64_t worker_sync = align_up(plans.end, 8);
  if (worker_sync + kHostRuntimeBlockBytes > std::numeric_limits<std::uint32_t>::max()) {
    return fail("static host runtime address overflow");
  }
  const TileRange block{static_cast<std::uint32_t>(worker_sync),
                        static_cast<std::uint32_t>(worker_sync + kHostRuntimeBlockBytes)};
  // The worker-sync block is packed with the ordinary data objects, so its final address comes
  // from that packing's relocations.
  plans.ordinary_data_objects.push_back(block);
  const auto tail = ryn_support::checked_add(program_reservation.start, preliminary_program_size);
  if (!tail) return fail("generated program tail overflow");

  const std::array reservations{program_reservation, support_reservation};
  // The unused tail of the program reservation, from start plus preliminary size to the
  // reservation end, is offered to executable packing. For example, start 0x2000, size 0x300 and
  // end 0x2400 give 0x2300..0x2400.
  const std::array tail_range{TileRange{*tail, program_reservation.end}};
  RYN_TRY_LET(executable, pack_executable_objects_for_tile(allocation_ranges, tile, plan_end, plans.executable_objects,
                                                           reservations, tail_range));

  // Ordinary data must avoid the packed executable elements and both reservations.
  std::vector<TileRange> reserved = executable.elements;
  reserved.insert(reserved.end(), reservations.begin(), reservations.end());
  RYN_TRY_LET(ordinary, pack_data_objects_for_tile(allocation_ranges, tile, plan_end, plans.ordinary_data_objects,
                                                   false, reserved));

  std::vector<TileRange> ranges = ordinary.ranges;
  ranges.insert(ranges.end(), executable.ranges.begin(), executable.ranges.end());
  // The last packing, with its flag set, must avoid everything placed so far: ordinary and
  // executable ranges, executable elements and both reservations.
  reserved = ranges;
  reserved.insert(reserved.end(), executable.elements.begin(), executable.elements.end());
  reserved.insert(reserved.end(), reservations.begin(), reservations.end());
  RYN_TRY_LET(data, pack_data_objects_for_tile(allocation_ranges, tile, plan_end, plans.data_objects, true, reserved));
  ranges.insert(ranges.end(), data.ranges.begin(), data.ranges.end());
  // Sorted so that the front holds the lowest start used for plans.start.
  std::ranges::sort(ranges);

  // Each object moves through the map of the packing that placed it: objects of
  // different packings may share a provisional start (a tile without host phases
  // whose plan end is 64-aligned has its follower and its worker-sync block there).
  auto relocate = [](const RelocationMap& map, std::uint32_t& address) -> std::expected<void, Error> {
    auto it = map.find(address);
    if (it == map.end()) return fail(fmt::format("missing relocation for static object 0x{:x}", address));
    address = it->second;
    return {};
  };
  // The follower and phase addresses move through the executable map, packet sources and run
  // tables through the data map, and the worker-sync address through the ordinary map.
  RYN_TRY(relocate(executable.relocations, plans.follower));
  for (ActiveHostPhase& phase : plans.active) {
    RYN_TRY(relocate(executable.relocations, phase.address));
    RYN_TRY(relocate(data.relocations, phase.packet_copy.source));
    if (phase.run_table) RYN_TRY(relocate(data.relocations, *phase.run_table));
  }
  std::uint32_t worker_sync_address = block.start;
  RYN_TRY(relocate(ordinary.relocations, worker_sync_address));

  // With no ranges, start and end are both 0; otherwise end is the highest end among the ranges.
  plans.start = ranges.empty() ? 0 : ranges.front().start;
  plans.end = 0;
  for (const TileRange& range : ranges) plans.end = std::max(plans.end, range.end);
  // The caller's plans are replaced only here, after every packing and relocation has succeeded.
  laid_out = std::move(plans);
  return PackedHostRuntime{std::move(ranges), worker_sync_address};
}

std::expected<PackagingState, Error> run_packaging_pipeline(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::vector<LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations) {
  PackagingState state;
  // The state keeps only the graph's address, so the graph must outlive the returned state.
  state.graph = &graph;
  state.profile_code = profile_code;
  state.template_regions = template_regions;
  state.invocations = invocations;

  // The stages must run in this order: each reads tables the earlier ones filled, and the objects
  // must be parsed before the preliminary link.
  RYN_TRY(check_and_lower(state, std::move(lowered_programs)));
  RYN_TRY(plan_exchange_and_host(state));
  RYN_TRY_LET(parsed, parse_objects(objects));
  state.objects = std::move(parsed);
  RYN_TRY(link_preliminary_and_reserve(state));
  RYN_TRY(pack_host_runtime(state));
  RYN_TRY(place_template_data(state));
  RYN_TRY(emit_and_link_final(state));
  RYN_TRY(check_overlaps(state));
  return state;
}

std::expected<ryn_package::Application, Error> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::vector<LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations) {
  RYN_TRY_LET(state, run_packaging_pipeline(graph, objects, profile_code, std::move(lowered_programs), template_regions,
                                            invocations));
  return assemble_package(state);
}

std::expected<ryn_package::Application, Error> package_graph(const ExecutableGraph& graph,
                                                             std::span<const std::vector<std::uint8_t>> objects) {
  // Packages without profiling or templates, lowers the programs from the schedule, and uses one
  // invocation.
  return package_graph_impl(graph, objects, {}, std::nullopt, {}, 1);
}

}  // namespace ryn_runtime
