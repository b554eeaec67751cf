#pragma once
// Graph packaging as the program calls it; replaced by the packaging library's own
// declaration when that lands.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/executable_graph.hpp"

namespace ryn_runtime {

std::expected<ryn_package::Application, Error> package_graph(const ExecutableGraph& graph,
                                                             std::span<const std::vector<std::uint8_t>> objects);

}  // namespace ryn_runtime
