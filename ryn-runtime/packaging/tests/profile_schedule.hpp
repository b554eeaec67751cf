#pragma once
// A six-phase schedule over three tiles and hand-lowered programs of it, for the profile
// step model's tests.
//
//   phase 0  exchange  0->1 tensor 7 (64 B), 1->0 tensor 8 (32 B), 0->2 tensor 7 (64 B)
//   phase 1  compute   op 1: tile 0 "mul" then "add", tile 2 "mul"; tile 1 idle
//   phase 2  exchange  1->0 tensor 9 (16 B)
//   phase 3  exchange  2->0 tensor 11 (8 B)
//   phase 4  compute   op 4 without commands
//   phase 5  exchange  0->2 tensor 12 (4 B)

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_compiler/schedule.hpp"

namespace ryn_runtime::testing_profile {

using ryn_compiler::KernelCommand;
using ryn_compiler::LoweredComputeCommand;
using ryn_compiler::LoweredTileProgram;
using ryn_compiler::LoweredTileStep;
using ryn_compiler::Metadata;
using ryn_compiler::Phase;
using ryn_compiler::Schedule;
using ryn_compiler::TensorId;
using ryn_compiler::Transfer;

inline const std::vector<std::uint32_t> kActiveRow{0x41800003, 0x40A00004, 0x43A00000};
inline const std::vector<std::uint32_t> kIdleRow{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

inline KernelCommand command(std::uint16_t tile, std::string kernel, std::string role, std::uint64_t output,
                             std::vector<std::uint64_t> inputs, Metadata metadata) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  for (std::uint64_t input : inputs) c.inputs.push_back(TensorId{input});
  c.specialization = {std::move(kernel), {2, 3}, 6, std::move(role), 32};
  c.metadata = std::move(metadata);
  return c;
}

inline Schedule profile_schedule() {
  Schedule s;
  s.tile_count = 3;
  s.phases.push_back(Phase::exchange({{0, 1, TensorId{7}, 64}, {1, 0, TensorId{8}, 32}, {0, 2, TensorId{7}, 64}}));
  KernelCommand mul0 = command(0, "mul", "blocked", 9, {7, 8},
                               {{"kind", "gemm"}, {"label", "mul block 0"}, {"layer", "2"}, {"wave", "0"}});
  mul0.arguments = {5};
  s.phases.push_back(Phase::compute(
      ryn_compiler::OpId{1}, {mul0, command(0, "add", "", 10, {9}, {{"kind", "gemm"}, {"wave", "0"}}),
                              command(2, "mul", "blocked", 13, {7},
                                      {{"kind", "gemm"}, {"label", "mul block 2"}, {"layer", "2"}, {"wave", "1"}})}));
  s.phases.push_back(Phase::exchange({{1, 0, TensorId{9}, 16}}));
  s.phases.push_back(Phase::exchange({{2, 0, TensorId{11}, 8}}));
  s.phases.push_back(Phase::compute(ryn_compiler::OpId{4}, {}));
  s.phases.push_back(Phase::exchange({{0, 2, TensorId{12}, 4}}));
  return s;
}

inline LoweredTileStep exchange(std::uint64_t phase, const std::vector<std::uint32_t>& row = kActiveRow,
                                std::uint64_t epoch = 0) {
  return {LoweredTileStep::Exchange{phase, epoch, std::make_shared<const std::vector<std::uint32_t>>(row)}};
}

// The lowered form of a schedule command: output at 0x80000, inputs from 0x50000 in
// steps of 0x100.
inline LoweredTileStep compute(const Schedule& schedule, std::uint64_t phase, std::size_t index) {
  const KernelCommand& c = schedule.phases[phase].as_compute()->commands[index];
  LoweredComputeCommand lowered;
  lowered.op = schedule.phases[phase].as_compute()->op;
  lowered.phase = phase;
  lowered.output = c.output;
  lowered.inputs = c.inputs;
  lowered.output_address = 0x80000;
  for (std::size_t i = 0; i < c.inputs.size(); ++i)
    lowered.input_addresses.push_back(0x50000 + 0x100 * static_cast<std::uint32_t>(i));
  lowered.arguments = c.arguments;
  lowered.specialization = c.specialization;
  lowered.metadata = c.metadata;
  return {LoweredTileStep::Compute{std::move(lowered)}};
}

inline LoweredTileStep idle(std::uint64_t phase) {
  return {LoweredTileStep::IdleCompute{ryn_compiler::OpId{phase}, phase}};
}

// The programs lowering gives the schedule's three tiles.
inline std::vector<LoweredTileProgram> profile_programs(const Schedule& s) {
  return {
      {0, {exchange(0), compute(s, 1, 0), compute(s, 1, 1), exchange(2), exchange(3), idle(4), exchange(5)}},
      {1, {exchange(0), idle(1), exchange(2), exchange(3, kIdleRow), idle(4), exchange(5, kIdleRow)}},
      {2, {exchange(0), compute(s, 1, 2), exchange(2, kIdleRow), exchange(3), idle(4), exchange(5)}},
  };
}

}  // namespace ryn_runtime::testing_profile
