#pragma once
// A GEMM application package for the simulator's end-to-end tests and benchmarks,
// built from the compiler's planner and lowering, the code generator's emitter, the
// exchange layer's host programs and the tile-side sources (assembled and linked with
// the stand-in SDK), laid out in tile memory with a small fixed map. It stands in for
// graph packaging until that is in the tree; the tests run its packages through the
// driver as the host run does.
//
// Tile memory map: entry stub 0x4C010; exchange plans and compact-run tables from
// 0x58000, host plans after them; the worker block with the completion word at
// 0x6F000; the linked static runtime and kernels in [0x70000, 0x78000); the control
// program from 0x78000. The builder checks that no compiler allocation meets them.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ryn_compiler/gemm.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_package/application.hpp"
#include "ryn_sim/simulator.hpp"

namespace ryn_sim::testing {

struct GemmShape {
  std::uint16_t rows = 0;
  std::uint16_t inner = 0;
  std::uint16_t columns = 0;
  std::uint16_t inner_block = 64;
  std::uint16_t row_block = 0;  // 0: the planner's preferred row block
  std::uint16_t tiles = 64;
};

inline constexpr std::uint32_t kProgramBase = 0x78000;
inline constexpr std::uint32_t kCompletionAddress = 0x6F000;
inline constexpr std::uint32_t kPlanBase = 0x58000;

// One tile's generated parts, for tests that change a package.
struct TileParts {
  std::uint16_t logical = 0;
  std::uint16_t physical = 0;
  std::vector<std::uint32_t> plan_addresses;
  std::uint32_t plan_end = 0;
  std::vector<std::uint8_t> program;
};

struct GemmPackage {
  GemmShape shape;
  ryn_exchange::Topology topology;
  ryn_compiler::BlockedGemmPlan plan;
  ryn_package::Application app;
  // Per logical tile.
  std::vector<TileParts> tiles;
  // The "graph" call's input: the left blocks, then the right blocks, each in its
  // blocked element order.
  std::vector<std::uint8_t> input;
};

// Builds the package of a GEMM of `shape` on the tiles of `topology`.
std::expected<GemmPackage, std::string> build_gemm_package(const GemmShape& shape,
                                                          const ryn_exchange::Topology& topology);

// The output the package must produce: every output block in its element order, in
// placement order, each element the FP32 sum of its products in inner order.
std::vector<std::uint8_t> reference_output(const GemmPackage& package);

// The topology of the first `tiles` physical tiles in order (logical = physical).
ryn_exchange::Topology identity_topology(std::uint16_t tiles);

// Runs a package on `sim` through the driver as the host run does: initialise, replay
// the build's configuration image, load with the SDK's bootloader, stream the graph
// call, hand over the final acknowledgement, check the completion word and collect.
std::expected<std::vector<std::uint8_t>, std::string> run_package(const std::shared_ptr<Simulator>& sim,
                                                                 const ryn_package::Application& app,
                                                                 std::span<const std::uint8_t> input);

}  // namespace ryn_sim::testing
