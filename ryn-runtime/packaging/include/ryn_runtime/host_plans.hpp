#pragma once
// Host phase code and static host plans.
//
// Every host transfer of the static host layout is one host phase that all tiles pass
// through together. A tile takes part in a phase when it is the transfer's tile (the
// target) or that tile's xreq tile; every other tile runs the 12-byte follower stub.
// For the phases a tile takes part in, its host plans hold the address of the phase's
// code, where the packet words the code sends are stored (and which packet buffer of
// the exchange window they are copied to), and the run-descriptor tables handed to the
// static runtime's host-run routine.
//
// A phase's code depends only on the transfer and the tile's role in it, so the code of
// every phase is assembled once per packaging (`HostPhaseCode`) and shared read-only by
// every tile. Host plans are sparse: the follower address plus the phases the tile takes
// part in, in phase order; the accessors give the per-phase values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "ryn_exchange/host.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/host_layout.hpp"
#include "ryn_runtime/segments.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"
#include "ryn_runtime/tile_memory.hpp"
#include "ryn_runtime/tile_range.hpp"

namespace ryn_runtime {

// The words of the follower stub: `sans` 1, the sync word 0x41800001, the return word.
inline constexpr std::array<std::uint32_t, 3> kFollowerStub = {ryn_exchange::sans(1), ryn_exchange::sync_word(1),
                                                               ryn_exchange::kReturnWord};
inline constexpr std::uint32_t kFollowerStubBytes = 12;
// The follower stub lies at the exchange plan end aligned up to this.
inline constexpr std::uint32_t kFollowerAlignment = 64;
// Host phase code is assembled for packets at the xreq packet buffer; the target's
// packets follow it.
inline constexpr std::uint32_t kHostPacketAddress = kXreqPacketBuffer;
// Bytes of one run descriptor.
inline constexpr std::uint32_t kRunDescriptorBytes = 12;

// Where one phase's packet words are stored and where the runtime copies them before
// the phase runs.
struct HostPacketCopy {
  // Tile address of the stored packet words.
  std::uint32_t source = 0;
  // 0x50000 or 0x50008: the packet buffer the phase's instructions address.
  std::uint32_t destination = 0;
  std::uint32_t words = 0;
  bool operator==(const HostPacketCopy&) const = default;
};

// One host phase the tile takes part in.
struct ActiveHostPhase {
  // Index in the host transfer list (weights, inputs, outputs).
  std::uint32_t phase = 0;
  // The phase's code.
  std::uint32_t address = 0;
  HostPacketCopy packet_copy;
  // The run-descriptor table of the run this phase starts; absent inside a run.
  std::optional<std::uint32_t> run_table;
  bool operator==(const ActiveHostPhase&) const = default;
};

// The host plans of one tile.
struct TileHostPlans {
  // The lowest address of the plans: the follower stub as laid out; the lowest packed
  // range once the pipeline has packed them.
  std::uint32_t start = 0;
  // The follower stub first, then every distinct code block in order of first use.
  std::vector<TileRange> executable_objects;
  // Empty as laid out; the pipeline adds the host runtime's worker-sync block.
  std::vector<TileRange> ordinary_data_objects;
  // Every distinct packet block in order of first use, then every run table in order.
  std::vector<TileRange> data_objects;
  // The follower stub, called in every phase the tile does not take part in.
  std::uint32_t follower = 0;
  // The number of host phases.
  std::uint32_t phase_count = 0;
  // Ascending by phase.
  std::vector<ActiveHostPhase> active;
  // The first free address after the plans as laid out; the highest packed end once
  // packed.
  std::uint32_t end = 0;

  // The entry of `phase`, or null when the tile does not take part in it.
  const ActiveHostPhase* active_phase(std::size_t phase) const;
  // The address of the phase's code: the follower for a phase the tile does not take
  // part in.
  std::uint32_t address(std::size_t phase) const;
  // Present exactly for the phases the tile takes part in.
  std::optional<HostPacketCopy> packet_copy(std::size_t phase) const;
  // Present at the first phase of each run.
  std::optional<std::uint32_t> run_table(std::size_t phase) const;

  bool operator==(const TileHostPlans&) const = default;
};

// Instruction words of one phase on one tile and the packet words they send (absent for
// the follower stub).
struct HostPhaseInstructions {
  std::vector<std::uint32_t> instructions;
  std::optional<std::vector<std::uint32_t>> packets;
  bool operator==(const HostPhaseInstructions&) const = default;
};

// Whether `physical_tile` is the transfer's tile or its xreq tile. A transfer whose tile
// has no host hierarchy makes no tile active.
bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer);

// The transfer's target program with its packets at `packet_address`; tile-to-host
// transfers close with a read of the command address 0x50160.
std::expected<ryn_exchange::TileToHostProgram, Error> host_target_program(const StaticHostTransfer& transfer,
                                                                          std::uint32_t packet_address);

// The phase's words on `physical_tile`. The target program is assembled at
// `packet_address` + 8 in every case, so a transfer the fabric cannot encode fails even
// on an uninvolved tile; then the hierarchy. A tile that is its own xreq tile runs the
// combined code (xreq packet words 1, 0 ahead of the target's); an xreq tile the xreq
// code; the transfer's tile the target code; every other tile the follower stub.
std::expected<HostPhaseInstructions, Error> host_phase_instructions(std::uint16_t physical_tile,
                                                                    const StaticHostTransfer& transfer,
                                                                    std::uint32_t packet_address);

// One run descriptor: the copy destination (0 without a copy), the copy word count with
// the packet buffer select (bit 23) and the packet word count (bits 24-31), the packet
// source. Fails with "host descriptor copy count exceeds packed field" (copy words from
// 0x800000, or more than 255 packet words) and "host packet destination is not
// encodable" (a destination other than 0x50000 and 0x50008).
std::expected<std::array<std::uint32_t, 3>, Error> host_run_descriptor(std::optional<std::uint32_t> copy_destination,
                                                                       std::uint32_t bytes, const HostPacketCopy& copy);

// The words of one phase on one tile, pointing into a HostPhaseCode.
struct HostPhaseWords {
  std::span<const std::uint32_t> instructions;
  // Absent for the follower stub.
  std::optional<std::span<const std::uint32_t>> packets;
  // Equal ids mean equal word lists (within one HostPhaseCode).
  std::uint32_t instruction_id = 0;
  std::uint32_t packet_id = 0;
};

// The host transfers of a packaging with the code of every phase, assembled once and
// shared read-only by every tile.
struct HostPhaseCode {
  // Weights, then inputs, then outputs: index i is host phase i.
  std::vector<StaticHostTransfer> transfers;
  std::size_t weight_count = 0;
  std::size_t input_count = 0;

  struct Phase {
    // Ids in `blocks` of the words of the transfer's tile (target or combined code) and
    // of its xreq tile when that is another tile.
    std::uint32_t target_instructions = 0;
    std::uint32_t target_packets = 0;
    std::uint32_t xreq_instructions = 0;
    std::uint32_t xreq_packets = 0;
    std::uint16_t target_tile = 0;
    std::uint16_t xreq_tile = 0;
    bool has_hierarchy = false;
  };
  std::vector<Phase> phases;
  // Every distinct word list, the follower stub first.
  std::vector<std::vector<std::uint32_t>> blocks;
  // Failures of host_phase_instructions, by phase: on every tile (target program,
  // hierarchy), on the transfer's tile, on its xreq tile.
  std::map<std::uint32_t, Error> phase_errors;
  std::map<std::uint32_t, Error> target_errors;
  std::map<std::uint32_t, Error> xreq_errors;
  // Per physical tile, the phases it takes part in, ascending.
  std::vector<std::vector<std::uint32_t>> active_by_tile;

  std::span<const StaticHostTransfer> weights() const;
  std::span<const StaticHostTransfer> inputs() const;
  std::span<const StaticHostTransfer> outputs() const;

  // The phases `physical_tile` takes part in, ascending.
  std::span<const std::uint32_t> active_phases(std::uint16_t physical_tile) const;

  // host_phase_instructions(physical_tile, transfers[phase], 0x50000), looked up.
  std::expected<HostPhaseWords, Error> words(std::uint16_t physical_tile, std::size_t phase) const;
};

// Assembles the code of every host phase of the layout (on the worker pool). Fails only
// when the transfer count does not fit 32 bits.
std::expected<HostPhaseCode, Error> build_host_phase_code(const StaticHostLayout& host);

// The host plans of one tile: the follower stub at the exchange plan end aligned up to
// 64, then (from there, or from the plan end when there are no host phases) the
// distinct code blocks (8-aligned), the distinct packet blocks (4-aligned) and one
// run-descriptor table per run of consecutive phases with one code address inside one
// group (weights, inputs, outputs).
std::expected<TileHostPlans, Error> plan_tile_host_phases(std::uint16_t logical_tile, std::uint32_t exchange_plan_end,
                                                          const ryn_exchange::Topology& topology,
                                                          const HostPhaseCode& code);

// The HostPhaseCalls of the transfers in order: for transfer k the plans' entry
// `offset` + k, active when the plans' tile takes part in it (host_phase_is_active; the
// plans hold an entry for exactly those phases). Each active phase has a call of its
// own; each run of inactive phases between them is one call to the follower.
std::vector<static_codegen::HostPhaseCall> host_phase_calls(const TileHostPlans& plans, std::size_t offset,
                                                            std::span<const StaticHostTransfer> transfers);

// What write_static_host_plans reads: the transfers with their code and one tile's plans.
struct StaticHostPacketLayout {
  const HostPhaseCode& code;
  const TileHostPlans& plans;
};

// Writes the tile's host phase code, packets and run tables into its packed regions:
// the code of every phase it takes part in and, once, the follower stub at the address
// of the first phase it does not.
std::expected<void, Error> write_static_host_plans(std::uint16_t physical_tile, const StaticHostPacketLayout& layout,
                                                   std::span<TileBytes> regions);

}  // namespace ryn_runtime
