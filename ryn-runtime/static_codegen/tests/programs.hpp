/*
 * Builds small LoweredTileProgram values for the tests. Exchange, compute and idle steps each
 * carry a phase, and program gathers them in the given order as one tile's steps. Compute steps
 * wrap a LoweredComputeCommand filled in by command, and exchange steps hold their row through a
 * shared pointer.
 */
#pragma once
// Small lowered tile programs for the code generator's tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ryn_compiler/lowering.hpp"

namespace ryn_runtime::static_codegen::testing_programs {

using ryn_compiler::LoweredComputeCommand;
using ryn_compiler::LoweredTileProgram;
using ryn_compiler::LoweredTileStep;

// Default rows: idle exchanges take the 9-word kIdleRow and other exchanges the 3-word kActiveRow;
// the tests compare these words only as given.
inline const std::vector<std::uint32_t> kIdleRow{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
inline const std::vector<std::uint32_t> kActiveRow{0x41800003, 0x40A00004, 0x43A00000};

inline LoweredTileStep exchange(std::uint64_t phase, const std::vector<std::uint32_t>& row = kActiveRow) {
  // The row is copied into a new shared vector, so later edits to the caller's row do not reach
  // the step.
  return {LoweredTileStep::Exchange{phase, 0, std::make_shared<const std::vector<std::uint32_t>>(row)}};
}

inline LoweredTileStep idle_exchange(std::uint64_t phase) { return exchange(phase, kIdleRow); }

inline LoweredComputeCommand command(std::string operation, std::uint32_t output, std::vector<std::uint32_t> inputs,
                                     std::vector<std::uint32_t> arguments = {}, std::uint64_t phase = 0) {
  LoweredComputeCommand c;
  c.phase = phase;
  c.output_address = output;
  c.input_addresses = std::move(inputs);
  c.arguments = std::move(arguments);
  c.specialization.operation = std::move(operation);
  return c;
}

inline LoweredTileStep compute(LoweredComputeCommand c) { return {LoweredTileStep::Compute{std::move(c)}}; }

inline LoweredTileStep compute(std::uint64_t phase, std::string operation, std::uint32_t output,
                               std::vector<std::uint32_t> inputs, std::vector<std::uint32_t> arguments = {}) {
  return compute(command(std::move(operation), output, std::move(inputs), std::move(arguments), phase));
}

inline LoweredTileStep idle_compute(std::uint64_t phase) {
  // The op id is built from the phase, so idle steps of different phases get different ids.
  return {LoweredTileStep::IdleCompute{ryn_compiler::OpId{phase}, phase}};
}

// Tile number 5 unless one is given.
inline LoweredTileProgram program(std::vector<LoweredTileStep> steps, std::uint16_t tile = 5) {
  return LoweredTileProgram{tile, std::move(steps)};
}

}  // namespace ryn_runtime::static_codegen::testing_programs
