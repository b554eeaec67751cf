#pragma once
// The stages of graph packaging and the tables they build. package_graph_impl is
// run_packaging_pipeline followed by assemble_package; the pieces are public so that
// tests and tools can look at what each stage decided.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_elf/link.hpp"
#include "ryn_elf/object.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/codegen_passes.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/exchange_plans.hpp"
#include "ryn_runtime/executable_graph.hpp"
#include "ryn_runtime/host_layout.hpp"
#include "ryn_runtime/host_plans.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"
#include "ryn_runtime/static_template_region.hpp"
#include "ryn_runtime/tile_range.hpp"

namespace ryn_runtime {

// Every link of packaging enters the support image here.
inline constexpr std::string_view kStaticEntrySymbol = "ryn_stack_static_start";
// The host runtime block of a tile: the worker-sync block (its first word is the
// tile's completion word), then six worker areas.
inline constexpr std::uint32_t kWorkerSyncBytes = 0xE0;
inline constexpr std::uint32_t kWorkerAreaBytes = 0x100;
inline constexpr std::uint32_t kWorkerCount = 6;
inline constexpr std::uint32_t kHostRuntimeBlockBytes = kWorkerSyncBytes + kWorkerCount * kWorkerAreaBytes;

// Segment flags of packaged tile images.
inline constexpr std::uint32_t kCodeFlags = 5;
inline constexpr std::uint32_t kRuntimeDataFlags = 7;

// Everything packaging decides, per tile indexed by program position (which is the
// logical tile). The state refers to the graph, the profile code and the template
// regions it was built from; they must outlive it.
struct PackagingState {
  const ExecutableGraph* graph = nullptr;
  std::span<const static_codegen::ProfileCode> profile_code;
  std::span<const StaticTemplateRegion> template_regions;
  std::uint32_t invocations = 1;
  // The kernel objects, parsed once.
  std::vector<ryn_elf::Object> objects;

  ryn_exchange::Topology topology;
  std::vector<ryn_compiler::LoweredTileProgram> programs;
  std::vector<std::vector<TileRange>> allocation_ranges_by_tile;
  std::uint64_t exchange_count = 0;
  std::vector<TileExchangePlans> tile_exchange_plans;
  StaticHostLayout host;
  // The host transfers (weights, inputs, outputs) with the code of every phase.
  HostPhaseCode host_code;
  // Relocated onto their packed ranges.
  std::vector<TileHostPlans> tile_host_plans;
  // The distinct retained-symbol lists in order of first use, and each tile's list.
  std::vector<std::vector<std::string>> retained_symbol_lists;
  std::vector<std::size_t> tile_retained_symbols;
  // One preliminary link per distinct symbol list, indexed like the lists.
  std::vector<ryn_elf::LinkedImage> preliminary_links;
  std::vector<std::uint32_t> preliminary_program_sizes;
  std::vector<TileRange> program_reservations;
  std::vector<TileRange> support_reservations;
  // Sorted.
  std::vector<std::vector<TileRange>> host_runtime_ranges;
  std::vector<std::uint32_t> worker_sync_addresses;
  std::vector<std::uint32_t> completion_addresses;
  std::vector<std::vector<TileRange>> template_record_ranges;
  std::vector<std::vector<std::uint8_t>> preliminary_generated;
  std::vector<std::uint32_t> program_bases;
  std::vector<std::vector<TileRange>> image_regions;
  // One final link per distinct (image regions, symbol list) key in order of first
  // use, and each tile's link.
  std::vector<ryn_elf::LinkedImage> final_links;
  std::vector<std::size_t> tile_final_link;
  std::vector<std::vector<std::uint8_t>> generated;

  const ryn_elf::LinkedImage& preliminary_image(std::size_t position) const {
    return preliminary_links[tile_retained_symbols[position]];
  }
  const ryn_elf::LinkedImage& image(std::size_t position) const { return final_links[tile_final_link[position]]; }
  TileCodegenInputs codegen_inputs() const;
};

// Every stage of packaging: checks, lowering, exchange and host plans, the two links,
// the host runtime packing, static data, the three code generation passes and the
// overlap check.
std::expected<PackagingState, Error> run_packaging_pipeline(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::vector<ryn_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations);

// Builds the package from a finished pipeline, validates it and logs its summary.
std::expected<ryn_package::Application, Error> assemble_package(const PackagingState& state);

// ---- Stages ---------------------------------------------------------------------------

// Per schedule tile, the ranges of its allocations in allocation order. Fails with
// "allocation tile exceeds schedule tile count" or "allocation address overflow".
std::expected<std::vector<std::vector<TileRange>>, Error> allocation_ranges_by_tile(
    const ryn_compiler::Schedule& schedule);

// The runtime routines every tile keeps: barrier, completion, host run and repeat call;
// the two sampling routines when profiling; the template patch routine with templates.
std::vector<std::string> runtime_symbols(bool profiled, bool templated);

// The tile's retained symbols: the runtime routines, the compact-run routine when it has
// compact runs, and every kernel it calls; sorted bytewise without repeats.
std::vector<std::string> tile_retained_symbols(const ryn_compiler::LoweredTileProgram& program,
                                               const TileExchangePlans& plans,
                                               std::span<const std::string> runtime_routines);

// Where a tile's host runtime went.
struct PackedHostRuntime {
  // Every packed range (code, worker-sync block, packets and run tables), sorted.
  std::vector<TileRange> ranges;
  std::uint32_t worker_sync = 0;
};

// Packs the tile's host phase code (into its executable regions and the free tail of
// its program reservation), its worker-sync block (plain data) and its packets and run
// tables (data, the accumulator window allowed), and relocates `plans` onto them. Each
// object is relocated through the map of its own packing. On failure `plans` is left as
// it was.
std::expected<PackedHostRuntime, Error> pack_tile_host_runtime(
    TileHostPlans& plans, std::span<const TileRange> allocation_ranges, std::uint16_t tile, std::uint32_t plan_end,
    TileRange program_reservation, TileRange support_reservation, std::uint32_t preliminary_program_size);

// The per-tile values package assembly patches into the support image.
struct SupportPatchValues {
  std::uint32_t program_address = 0;
  std::uint32_t worker_sync_context_base = 0;
  std::uint32_t worker_base = 0;
  std::uint32_t prng_seed_base = 0;
  std::uint32_t host_staging_address = 0;
  std::uint32_t completion_address = 0;
};

// A copy of the image's bytes with the setzi immediates of the static runtime's patch
// points replaced; the sampling points only when `profiled`. Every patch point is looked
// up before the first patch: "static runtime has no {} symbol", "{} is outside linked
// image segments".
std::expected<std::vector<std::uint8_t>, Error> patch_support_image(const ryn_elf::LinkedImage& image,
                                                                    const SupportPatchValues& values, bool profiled);

}  // namespace ryn_runtime
