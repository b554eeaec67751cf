#pragma once
// Packaging with cycle sampling: every tile gets its profile steps, sample storage in
// its own memory and a sampling plan for code generation; the storage comes back to the
// host as one more host output, "runtime-profile", after the graph's own outputs.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/executable_graph.hpp"
#include "ryn_runtime/profile_layout.hpp"
#include "ryn_runtime/profile_steps.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"
#include "ryn_runtime/static_template_region.hpp"

namespace ryn_runtime {

// The host output that carries every tile's samples, tile after tile.
inline constexpr std::string_view kProfileBindingName = "runtime-profile";

// The graph as packaged with profiling, with what code generation and decoding need.
struct ProfileExtension {
  // A copy of the graph with one permanent Home allocation per tile for its sample
  // storage (tensor ids above every tensor of the graph) and "runtime-profile" appended
  // to its host outputs.
  ExecutableGraph graph;
  // One sampling plan per program, in program order.
  std::vector<static_codegen::ProfileCode> code;
  ProfileLayout layout;
};

// The sampling plan of a tile whose storage starts at `storage`: the first sample there,
// one more after every flag of `steps.boundaries`, and in the aggregate form the end
// sample at `storage` + 4. In the boundary form the set flags must be as many as the
// steps; otherwise it is the internal error "internal error: entered unreachable code:
// profile sample flags differ from profile steps".
std::expected<static_codegen::ProfileCode, Error> tile_profile_code(const ProfileSteps& steps, std::uint32_t storage,
                                                                    bool aggregate);

// Extends `graph` for the steps `selection` gives each of `programs` (the graph's
// schedule lowered, one program per tile in logical tile order). A tile stores
// steps + 1 words (the boundary form) or, under Graph granularity, the start and end
// of its one step "graph" in 8 bytes; the storage lies at the highest free 8-aligned
// address of the profile sample window, away from every allocation of its tile.
// Fails on the first failing tile with the step model's, the free-region search's or
// the tile map's error, or with "profile output offset overflow", "profile tensor id
// overflow", "profile sample count overflow", "profile size overflow" or the
// conversion error; nothing partial is returned.
std::expected<ProfileExtension, Error> extend_graph_with_profile(
    const ExecutableGraph& graph, std::span<const ryn_compiler::LoweredTileProgram> programs,
    const ProfileSelection& selection);

struct ProfiledPackage {
  ryn_package::Application app;
  ProfileLayout layout;
};

// Lowers the schedule once, extends the graph (extend_graph_with_profile) and packages
// the extended graph with its sampling plans, the lowered programs, `templates` and
// `invocations` (package_graph_impl). Every error passes through unchanged.
std::expected<ProfiledPackage, Error> package_graph_with_profile_options(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects, const ProfileSelection& selection,
    std::span<const StaticTemplateRegion> templates, std::uint32_t invocations);

// package_graph_with_profile_options with the granularity's steps (no regions), no
// templates and one invocation.
std::expected<ProfiledPackage, Error> package_graph_with_profile(const ExecutableGraph& graph,
                                                                 std::span<const std::vector<std::uint8_t>> objects,
                                                                 ProfileGranularity granularity);

// The program's entry: package_graph_with_profile.
std::expected<ProfiledPackage, Error> package_graph_profiled_with(const ExecutableGraph& graph,
                                                                  std::span<const std::vector<std::uint8_t>> objects,
                                                                  ProfileGranularity granularity);

}  // namespace ryn_runtime
