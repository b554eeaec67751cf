#pragma once
// The static host exchange layout: every host binding cut into transfers of at most one
// host page, each through the start of the data page; host-to-tile transfers that end
// above the host-to-tile limit staged through one buffer in the exchange window; and the
// package's host exchange description with its "initialize" and "graph" calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ryn_exchange/host.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/executable_graph.hpp"

namespace ryn_runtime {

inline constexpr std::uint32_t kHostPageSize = ryn_exchange::kHostPageBytes;
// Page 0 holds the command word, page 1 the data of every transfer.
inline constexpr std::uint32_t kHostCommandPage = 0;
inline constexpr std::uint32_t kHostDataOffset = kHostPageSize;
inline constexpr std::uint32_t kHostStartupMark = 23;

enum class HostDirection : std::uint8_t { ToTile = 0, ToHost = 1 };

// "ToTile" or "ToHost".
std::string_view host_direction_name(HostDirection direction);

// One host page's worth of one slice.
struct StaticHostTransfer {
  HostDirection direction = HostDirection::ToTile;
  std::uint16_t physical_tile = 0;
  // For a staged transfer, the staging address.
  std::uint32_t tile_address = 0;
  // Page * 4096 + offset in the page; always the start of the data page.
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  // For a staged transfer, where the tile copies the staged bytes to.
  std::optional<std::uint32_t> copy_destination;
  bool operator==(const StaticHostTransfer&) const = default;
};

struct StaticHostLayout {
  // In binding order, then slice order, then ascending tile address within a slice.
  std::vector<StaticHostTransfer> weights;
  std::vector<StaticHostTransfer> inputs;
  std::vector<StaticHostTransfer> outputs;
  // 0 when nothing is staged.
  std::uint32_t staging_address = 0;
  ryn_package::HostExchange protocol;
  bool operator==(const StaticHostLayout&) const = default;
};

// The layout of the graph's host weights, inputs and outputs for `invocations` graph
// invocations per run.
std::expected<StaticHostLayout, Error> build_static_host_layout(const ExecutableGraph& graph,
                                                                std::uint32_t invocations);

// Cuts the bindings into transfers, laying them back to back in their host file from
// `file_cursor` on; appends the transfers and one host call per transfer ("host-input-{}"
// or "host-output-{}" with the transfer's index) holding its host slices, and advances
// `file_cursor` past the bindings.
std::expected<void, Error> append_host_bindings(std::span<const ryn_package::Binding> bindings,
                                                HostDirection direction, std::uint64_t& file_cursor,
                                                std::vector<StaticHostTransfer>& transfers,
                                                std::vector<ryn_package::HostCall>& calls);

// Splits the host byte range [host_offset, host_offset + size) at page boundaries.
std::expected<void, Error> append_host_slices(std::vector<ryn_package::HostSlice>& slices, std::uint32_t host_offset,
                                              std::uint64_t file_offset, std::uint64_t size);

// Host phases of one invocation with `transfers` transfers: 2 per transfer less one.
std::expected<std::uint32_t, Error> host_transfer_phase_count(std::uint32_t transfers);

// Every slice of the host weights must lie inside one Home allocation that lives from
// the first phase to the end.
std::expected<void, Error> validate_resident_host_bindings(const ExecutableGraph& graph,
                                                           const ryn_exchange::Topology& topology);

}  // namespace ryn_runtime
