#pragma once
// Host exchange packets (two-word headers naming tile, direction, size class, host
// buffer place and, host to tile, the place in the tile's window), the split of one
// transfer into packets, and the short tile programs of a host phase: the target
// program on the tile whose memory the data enters or leaves, the xreq program on the
// column's xreq tile, and the wrappers that set up the multiplexer and sync words.
//
// Every tile here is a physical tile id. Every failure is ExchangeError::HostPacket,
// except malformed operations and send operands (ExchangeError::Schedule).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ryn_exchange/error.hpp"

namespace ryn_exchange {

inline constexpr std::uint16_t kMaxHostTile = 4095;
// Host-to-tile packets write tile addresses 0x50000 up to 0x54000, 32-byte aligned.
inline constexpr std::uint32_t kHostWindowBase = 0x50000;
inline constexpr std::uint32_t kHostWindowEnd = 0x54000;
inline constexpr std::uint32_t kHostPageBytes = 4096;
inline constexpr std::uint32_t kMaxHostToTilePacketBytes = 1024;
inline constexpr std::uint32_t kMaxTileToHostPacketBytes = 256;
// Special registers of a host phase: the multiplexer (the tile's host mux while the
// phase runs, 1600 after it) and the transfer's word count.
inline constexpr std::uint8_t kHostMuxSpecial = 160;
inline constexpr std::uint8_t kHostWordCountSpecial = 166;

struct HostPacketHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
  bool operator==(const HostPacketHeader&) const = default;
};

// Short: 4 to 60 bytes, byte count and host offset multiples of 4.
// Long: 64 to 1024 bytes, byte count and host offset multiples of 64.
enum class HostPacketSize : std::uint8_t { Short = 0, Long = 1 };

// One packet of a transfer.
struct HostTransferChunk {
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  HostPacketHeader header;
  bool operator==(const HostTransferChunk&) const = default;
};

// The two tiles of a host exchange: the xreq tile (same column, row 0, side 0) sends the
// exchange request; the target's memory is read or written.
struct HostHierarchy {
  std::uint16_t xreq_physical_tile = 0;
  std::uint16_t target_physical_tile = 0;
  bool operator==(const HostHierarchy&) const = default;
};

// A host-side program of one tile: its instructions (ending in the return word) and the
// packet words they send, stored at the packet address the program was assembled for.
struct TileToHostProgram {
  std::vector<std::uint32_t> instructions;
  std::vector<std::uint32_t> packet_words;
  bool operator==(const TileToHostProgram&) const = default;
};

// ---- Tiles and headers ----------------------------------------------------------------

std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile);
std::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile);
// 1536 + (tile & 0x3D): the multiplexer setting of the tile's column.
std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(std::uint16_t physical_tile);
constexpr std::uint32_t host_route_word0(std::uint16_t physical_tile) {
  return static_cast<std::uint32_t>(physical_tile) << 15;
}
constexpr std::uint32_t host_route_word1(std::uint16_t physical_tile) {
  return static_cast<std::uint32_t>(physical_tile & 1u) << 31;
}

std::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes);
// (host_offset >> s) << 4 | length, s = 6 (Long) or 2 (Short); must leave bit 31 free.
std::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                                                HostPacketSize size);
// Tiles 2048 and above are refused: their id would reach the header's fixed bits.
std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t tile_address,
                                                                   std::uint32_t host_offset, std::uint32_t bytes);
std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t host_offset, std::uint32_t bytes);
// The packet that closes a tile-to-host transfer; tiles 2048 and above are refused.
std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(std::uint16_t physical_tile,
                                                                     std::uint32_t dummy_tile_address);

// ---- Transfers ------------------------------------------------------------------------

// Packets of at most 1024 bytes that never cross a 4 KiB host page.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t physical_tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_offset,
                                                                               std::uint32_t bytes);
// Packets of at most 256 bytes that never cross a 4 KiB host page.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t physical_tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_offset,
                                                                               std::uint32_t bytes);

// ---- Host phase programs --------------------------------------------------------------

// Brackets an operation (ending in the return word) with the tile's multiplexer set-up,
// `entry_sync` before it and the exit sync and multiplexer reset after it.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint16_t physical_tile,
                                                                             std::span<const std::uint32_t> operation,
                                                                             std::uint32_t entry_sync);
// Entry sync 0x4180000F.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);
// Entry sync 0x41800007.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);
// For a target that is its own xreq tile: the xreq bracket, with the send of the xreq
// mask at `xreq_packet_address` after the operation's first two words.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation, std::uint32_t xreq_packet_address);

// The xreq tile's program: sends the two-word mask naming the target.
std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                                           std::uint32_t packet_address);
std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(std::uint16_t physical_tile,
                                                                                     std::uint32_t tile_address,
                                                                                     std::uint32_t host_offset,
                                                                                     std::uint32_t bytes,
                                                                                     std::uint32_t packet_address);
// `command_address` is the window address the closing zero-byte read names.
std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t packet_address, std::uint32_t command_address);
// The instruction part of the tile-to-host target program: each packet's header and
// data, then the closing header at `close_address`.
std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address, std::uint32_t close_address);

}  // namespace ryn_exchange
