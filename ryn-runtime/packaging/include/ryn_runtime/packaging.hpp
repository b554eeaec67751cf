#pragma once
// Graph packaging: an executable graph and the tile kernel objects in, a validated
// application package out.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/executable_graph.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"
#include "ryn_runtime/static_template_region.hpp"

namespace ryn_runtime {

// Packages the graph without cycle profiling, templates or a repeated graph:
// package_graph_impl(graph, objects, {}, nullopt, {}, 1).
std::expected<ryn_package::Application, Error> package_graph(const ExecutableGraph& graph,
                                                             std::span<const std::vector<std::uint8_t>> objects);

// Packages the graph. `objects` are the tile ELF objects every link receives (the
// static runtime, then the kernels). `profile_code` is empty or holds one entry per
// tile; `lowered_programs`, when given, are used instead of lowering the schedule and
// must hold one program per schedule tile in logical tile order; `invocations` is how
// many graph invocations one run performs.
std::expected<ryn_package::Application, Error> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::vector<ryn_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations);

}  // namespace ryn_runtime
