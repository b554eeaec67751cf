#pragma once
// A small executable graph over all 1,472 tiles: one compute phase in which logical
// tile 3 calls the GEMM init kernel on its three homes, optionally with a resident
// weight, an input (staged: it lies above the host-to-tile limit) and an output on
// tile 3, and an initial buffer.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ryn_compiler/schedule.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/executable_graph.hpp"

namespace ryn_runtime::testing_graphs {

inline constexpr std::uint16_t kComputeTile = 3;
inline constexpr std::uint32_t kLeftAddress = 0xA0000;
inline constexpr std::uint32_t kRightAddress = 0xA4000;
inline constexpr std::uint32_t kOutputAddress = 0xA8000;
inline constexpr std::uint32_t kInitialAddress = 0xB0000;

// An allocation of `tensor` on logical tile `tile`: by default a home, live through the
// whole graph.
inline ryn_compiler::Allocation allocation(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                                           std::uint32_t size,
                                           ryn_compiler::AllocationKind kind = ryn_compiler::AllocationKind::home(),
                                           std::uint64_t live_from = 0,
                                           std::uint64_t live_until = ryn_compiler::kEndMarker) {
  return {ryn_compiler::TensorId{tensor}, tile, address, size, live_from, live_until, std::move(kind)};
}

inline ryn_package::Binding binding(std::string name, std::uint32_t address, std::uint64_t size) {
  const std::uint16_t tile = *ryn_exchange::Topology::q450().physical(kComputeTile);
  return {.name = std::move(name),
          .dtype = "f32",
          .shape = {static_cast<std::uint32_t>(size / 4)},
          .slices = {{.tile = tile, .tile_address = address, .file_offset = 0, .size = size}}};
}

inline ExecutableGraph small_graph(bool host_bindings) {
  ExecutableGraph graph;
  ryn_compiler::Schedule& schedule = graph.schedule;
  schedule.tile_count = ryn_exchange::kQ450TileCount;
  schedule.allocations = {allocation(0, kComputeTile, kLeftAddress, 0x2D00),
                          allocation(2, kComputeTile, kRightAddress, 0x4000),
                          allocation(1, kComputeTile, kOutputAddress, 0x2D00)};
  ryn_compiler::KernelCommand command;
  command.tile = kComputeTile;
  command.output = {1};
  command.inputs = {{0}, {2}};
  command.specialization = {.operation = "gemm_f32_init_large_rows",
                            .shape = {45, 64, 64},
                            .worker_count = 6,
                            .role = "gemm",
                            .alignment = 8};
  schedule.phases = {ryn_compiler::Phase::compute({0}, {command})};
  graph.initial_buffers = {{kComputeTile, kInitialAddress, {1, 2}}};
  if (host_bindings) {
    graph.host_weights = {binding("w", kRightAddress, 128)};
    graph.host_inputs = {binding("x", kLeftAddress, 256)};
    graph.host_outputs = {binding("y", kOutputAddress, 256)};
  }
  return graph;
}

}  // namespace ryn_runtime::testing_graphs
