// Host exchange packets, the split of a transfer into packets, and the short tile
// programs of a host phase.

#include "ryn_exchange/host.hpp"

#include <algorithm>

#include "ryn_exchange/instruction.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_exchange {

namespace {

// A tile id below 2048 shifted left by 15 fills at most bits 15-25 (2047 << 15 = 0x3FFF8000). This
// keeps it clear of the host-to-tile kind bits, which start at bit 26. The window index in bits
// 0-8 and kind bit 9 sit below it.
constexpr std::uint32_t kHostPacketTileLimit = 2048;  // t << 15 must stay below bit 26
// In both directions the Long and Short kinds differ only in bit 29: 0xEC against 0xCC, and 0xA0
// against 0x80. Only the host-to-tile kinds carry bits 26, 27 and 30 and bit 9.
constexpr std::uint32_t kHostToTileLong = 0xEC000200u;
constexpr std::uint32_t kHostToTileShort = 0xCC000200u;
constexpr std::uint32_t kTileToHostLong = 0xA0000000u;
constexpr std::uint32_t kTileToHostShort = 0x80000000u;
// 24 usable bits in mask word 0 plus 32 in word 1 give 56 indexes, 0 to 55.
constexpr std::uint32_t kMaxMaskIndex = 56;     // word 0 bits 0-23, word 1 bits 0-31
constexpr std::uint32_t kMaskWord0Bits = 24;
constexpr std::uint32_t kMuxAfterHostPhase = 1600;
// These are sync_word(7), sync_word(15) and sync_word(0). kTargetSync is both the target's entry
// sync and the exit sync of every wrapper.
constexpr std::uint32_t kTargetSync = 0x41800007u;
constexpr std::uint32_t kXreqSync = 0x4180000Fu;
constexpr std::uint32_t kCloseSync = 0x41800000u;
// Every send these programs encode uses this direction operand.
constexpr std::uint32_t kAllDirections = 3;
// Header word 0 of every packet but the last of a host-to-tile program: bits 26 and 27
// cleared, so the packets continue one another.
constexpr std::uint32_t kContinuedHeaderMask = 0xF3FFFFFFu;

std::unexpected<ExchangeError> host_packet() { return std::unexpected(ExchangeError::host_packet()); }

// A host-to-tile or zero-byte-read address: inside the window, 32-byte aligned.
bool is_host_window_address(std::uint32_t tile_address) {
  // A window address maps to header index (address - 0x50000) / 32, which is 0 to 511. For
  // example, 0x50020 is accepted as index 1, 0x50010 fails the alignment test, and 0x54000 fails
  // because the end is exclusive.
  return tile_address >= kHostWindowBase && tile_address % 32 == 0 && tile_address < kHostWindowEnd;
}

std::expected<void, ExchangeError> validate_header_tile(std::uint16_t physical_tile) {
  // This is stricter than validate_host_tile's limit of 4095. Only the host-to-tile and
  // zero-byte-read headers call it; tile_to_host_packet does not.
  if (physical_tile >= kHostPacketTileLimit) return host_packet();
  return {};
}

// The two words that put $m8 into a special register.
void push_special(std::vector<std::uint32_t>& out, std::uint8_t special, std::uint32_t value) {
  // Overwrites $m8. setzi_m does not mask, so `value` must fit its 20-bit immediate. The values
  // used here are at most 1600, or bytes / 4 of a window-sized transfer.
  out.push_back(setzi_m(8, value));
  out.push_back(put_special_from_m8(special));
}

bool ends_in_return(std::span<const std::uint32_t> operation) {
  // An empty operation counts as not ending in the return word.
  return !operation.empty() && operation.back() == kReturnWord;
}

// The send of two header words at a byte address. An address beyond 32 bits is beyond
// any address a send word can hold.
std::expected<std::uint32_t, ExchangeError> send_header(std::uint64_t byte_address) {
  // The send moves two words from the word address byte_address / 4; for example, 0x51000 becomes
  // word 0x14400. encode_send can still refuse a word address its base field cannot hold, with a
  // Schedule error.
  if (byte_address > 0xFFFFFFFFu) return std::unexpected(ExchangeError::schedule(ScheduleReason::SendInstructionOperand));
  return encode_send(1, kAllDirections, static_cast<std::uint32_t>(byte_address / 4));
}

// Cuts a transfer into packets in host-offset order and advances the tile address and host offset
// together. It first caps each packet at the rest of the current 4 KiB host page. A 64-aligned
// offset with at least 64 bytes left takes the largest multiple of 64 up to long_max_bytes.
// Otherwise the packet takes all that is left if that is at most 60 bytes, else 32. For example,
// offset 0xFC0 and 200 bytes, host to tile, give packets of 64, 128 and 8 bytes. A failing header
// ends the plan with that error.
template <class PacketFn>
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(std::uint32_t tile_address,
                                                                                std::uint32_t host_offset,
                                                                                std::uint32_t bytes,
                                                                                std::uint32_t long_max_bytes,
                                                                                PacketFn packet) {
  std::vector<HostTransferChunk> chunks;
  while (bytes > 0) {
    // A value from 1 to 4096. With a 4-aligned offset, as both callers require, it is a multiple
    // of 4, so every count stays a multiple of 4 and each step removes at least 4 bytes.
    const std::uint32_t page_bytes = kHostPageBytes - (host_offset & (kHostPageBytes - 1));
    const std::uint32_t available = std::min(bytes, page_bytes);
    std::uint32_t count;
    if (host_offset % 64 == 0 && available >= 64) {
      count = std::min(available, long_max_bytes) & ~63u;
    } else {
      // A misaligned offset with more than 60 bytes left is served 32 bytes (one Short packet) at
      // a time.
      count = available <= 60 ? available : 32;
    }
    RYN_TRY_LET(header, packet(tile_address, host_offset, count));
    chunks.push_back({tile_address, host_offset, count, header});
    const auto next_tile = ryn_support::checked_add(tile_address, count);
    const auto next_host = ryn_support::checked_add(host_offset, count);
    // The sums are checked so that the next packet cannot wrap to a small address or offset.
    if (!next_tile || !next_host) return host_packet();
    tile_address = *next_tile;
    host_offset = *next_host;
    bytes -= count;
  }
  return chunks;
}

}  // namespace

std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile) {
  // 4095 is kMaxHostTile: the largest id validate_host_tile accepts, and the limit on the ids that
  // reach host_route_word0.
  if (physical_tile > kMaxHostTile) return host_packet();
  return {};
}

std::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile) {
  RYN_TRY(validate_host_tile(target_physical_tile));
  // Masking with 0x3D keeps bits 0 and 2-5 and clears bit 1 and bits 6 and up, giving row 0 and
  // side 0 of the same column. For example, 454 (0x1C6) maps to xreq tile 4.
  return HostHierarchy{static_cast<std::uint16_t>(target_physical_tile & 0x3D), target_physical_tile};
}

std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(std::uint16_t physical_tile) {
  RYN_TRY(validate_host_tile(physical_tile));
  // Uses the same mask as host_hierarchy, so every tile served by one xreq tile gets the same
  // value, in the range 1536 to 1597.
  return 1536u + (physical_tile & 0x3Du);
}

std::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes) {
  // The two classes cannot overlap, since Short ends at 60 bytes. A 64-byte packet at an offset
  // that is only 4-aligned, such as 4, fits neither and fails.
  if (bytes >= 4 && bytes <= 60 && bytes % 4 == 0 && host_offset % 4 == 0) return HostPacketSize::Short;
  if (bytes >= 64 && bytes <= 1024 && bytes % 64 == 0 && host_offset % 64 == 0) return HostPacketSize::Long;
  return host_packet();
}

std::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                                                HostPacketSize size) {
  // In 64 bits: a 32-bit shift would drop the high offset bits and pass the check below.
  const unsigned shift = size == HostPacketSize::Long ? 6 : 2;
  // For example, Long with 1024 bytes gives length 0, while Short with 8 bytes gives 2.
  const std::uint64_t length = (bytes >> shift) & 0xF;  // 1024 bytes Long is length 0
  const std::uint64_t field = (static_cast<std::uint64_t>(host_offset) >> shift) << 4 | length;
  // Bit 31 of word 1 holds the tile's column parity, so the field must stay below it. A Long field
  // always fits. A Short field fails from host offset 0x20000000 up; for example, offset 0x10 with
  // 8 bytes gives 0x42.
  if (field > 0x7FFFFFFFu) return host_packet();
  return static_cast<std::uint32_t>(field);
}

namespace {

// The size class of a packet and its address-length field, checked in that order.
struct SizedPacket {
  // The class chosen by host_packet_size.
  HostPacketSize size;
  // The word-1 field host_address_length builds for that class.
  std::uint32_t address_length;
};

std::expected<SizedPacket, ExchangeError> sized_packet(std::uint32_t host_offset, std::uint32_t bytes) {
  RYN_TRY_LET(size, host_packet_size(host_offset, bytes));
  RYN_TRY_LET(field, host_address_length(host_offset, bytes, size));
  return SizedPacket{size, field};
}

}  // namespace

// Word 0 is tile << 15, then the kind, then the window index; word 1 is the parity bit, then the
// address-length field. For example, tile 5, address 0x50040, offset 0 and 64 bytes give
// 0xEC028202 and 0x80000001.
std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t tile_address,
                                                                   std::uint32_t host_offset, std::uint32_t bytes) {
  RYN_TRY(validate_host_tile(physical_tile));
  // Needed because the tile bits would otherwise reach bit 26, which this kind already sets.
  RYN_TRY(validate_header_tile(physical_tile));
  if (!is_host_window_address(tile_address)) return host_packet();
  RYN_TRY_LET(sized, sized_packet(host_offset, bytes));
  const std::uint32_t kind = sized.size == HostPacketSize::Long ? kHostToTileLong : kHostToTileShort;
  return HostPacketHeader{host_route_word0(physical_tile) | kind | (tile_address - kHostWindowBase) / 32,
                          host_route_word1(physical_tile) | sized.address_length};
}

// Carries no tile address, so any tile up to 4095 is accepted. The data itself follows as a
// separate send in the target program.
std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t host_offset, std::uint32_t bytes) {
  RYN_TRY(validate_host_tile(physical_tile));
  RYN_TRY_LET(sized, sized_packet(host_offset, bytes));
  const std::uint32_t kind = sized.size == HostPacketSize::Long ? kTileToHostLong : kTileToHostShort;
  return HostPacketHeader{host_route_word0(physical_tile) | kind,
                          host_route_word1(physical_tile) | sized.address_length};
}

std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(std::uint16_t physical_tile,
                                                                     std::uint32_t dummy_tile_address) {
  RYN_TRY(validate_host_tile(physical_tile));
  RYN_TRY(validate_header_tile(physical_tile));
  if (!is_host_window_address(dummy_tile_address)) return host_packet();
  // A Short host-to-tile header whose address-length field is zero, so word 1 holds only the
  // parity bit.
  return HostPacketHeader{
      host_route_word0(physical_tile) | kHostToTileShort | (dummy_tile_address - kHostWindowBase) / 32,
      host_route_word1(physical_tile)};
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t physical_tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_offset,
                                                                               std::uint32_t bytes) {
  // Only the first tile address and the sizes are checked here. Window bounds and alignment are
  // checked on each packet by host_to_tile_packet.
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 32 != 0 || host_offset % 4 != 0) return host_packet();
  return plan_host_transfer(tile_address, host_offset, bytes, kMaxHostToTilePacketBytes,
                            [&](std::uint32_t address, std::uint32_t offset, std::uint32_t count) {
                              return host_to_tile_packet(physical_tile, address, offset, count);
                            });
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t physical_tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_offset,
                                                                               std::uint32_t bytes) {
  // The tile address only needs 4-byte alignment here, because tile-to-host headers name no window
  // address.
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0) return host_packet();
  return plan_host_transfer(tile_address, host_offset, bytes, kMaxTileToHostPacketBytes,
                            [&](std::uint32_t, std::uint32_t offset, std::uint32_t count) {
                              return tile_to_host_packet(physical_tile, offset, count);
                            });
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint16_t physical_tile,
                                                                             std::span<const std::uint32_t> operation,
                                                                             std::uint32_t entry_sync) {
  // The operation's own return word is dropped, and one return word closes the wrapped program.
  if (!ends_in_return(operation)) return std::unexpected(ExchangeError::schedule(ScheduleReason::HostTargetOperationReturn));
  RYN_TRY_LET(mux, host_mux_for_tile(physical_tile));
  std::vector<std::uint32_t> out;
  // The program is the operation without its return, plus six words: two mux set-up words, the
  // entry sync, the exit sync, two mux reset words and the return. A 3-word operation therefore
  // becomes 8 words.
  out.reserve(operation.size() + 7);
  push_special(out, kHostMuxSpecial, mux);
  out.push_back(entry_sync);
  out.insert(out.end(), operation.begin(), operation.end() - 1);
  // The same exit sync is used whether the entry was the xreq or the target sync.
  out.push_back(kTargetSync);
  push_special(out, kHostMuxSpecial, kMuxAfterHostPhase);
  out.push_back(kReturnWord);
  return out;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, kXreqSync);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, kTargetSync);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation, std::uint32_t xreq_packet_address) {
  if (!ends_in_return(operation)) return std::unexpected(ExchangeError::schedule(ScheduleReason::LocalHostOperationReturn));
  // The first two words and the return need at least three words. The xreq mask is a two-word
  // packet, so its address must be 8-aligned.
  if (operation.size() < 3 || xreq_packet_address % 8 != 0) {
    return std::unexpected(ExchangeError::schedule(ScheduleReason::LocalHostOperationPrefix));
  }
  RYN_TRY_LET(mux, host_mux_for_tile(physical_tile));
  RYN_TRY_LET(xreq_send, send_header(xreq_packet_address));
  std::vector<std::uint32_t> out;
  out.reserve(operation.size() + 8);
  push_special(out, kHostMuxSpecial, mux);
  out.push_back(kXreqSync);
  // The xreq send goes after the operation's first two words, so those two run before the mask is
  // sent.
  out.insert(out.end(), operation.begin(), operation.begin() + 2);
  out.push_back(xreq_send);
  out.insert(out.end(), operation.begin() + 2, operation.end() - 1);
  out.push_back(kTargetSync);
  push_special(out, kHostMuxSpecial, kMuxAfterHostPhase);
  out.push_back(kReturnWord);
  return out;
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                                           std::uint32_t packet_address) {
  RYN_TRY(validate_host_tile(target_physical_tile));
  if (packet_address % 8 != 0) return host_packet();
  // One mask bit per row and side of the column: 2 * row + side.
  const std::uint32_t index = (target_physical_tile / 64u) * 2u + ((target_physical_tile >> 1) & 1u);
  // Rejects rows from 28 up, which means tile ids 1792 and above.
  if (index >= kMaxMaskIndex) return host_packet();
  std::vector<std::uint32_t> mask(2, 0);
  if (index < kMaskWord0Bits) {
    mask[0] = 1u << index;
  } else {
    mask[1] = 1u << (index - kMaskWord0Bits);
  }
  RYN_TRY_LET(send, send_header(packet_address));
  // The program is one two-word send of the mask from packet_address, then the return. The mask
  // words must therefore be stored at packet_address.
  return TileToHostProgram{{send, kReturnWord}, std::move(mask)};
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(std::uint16_t physical_tile,
                                                                                     std::uint32_t tile_address,
                                                                                     std::uint32_t host_offset,
                                                                                     std::uint32_t bytes,
                                                                                     std::uint32_t packet_address) {
  RYN_TRY_LET(chunks, plan_host_to_tile(physical_tile, tile_address, host_offset, bytes));
  if (packet_address % 8 != 0) return host_packet();
  RYN_TRY_LET(first, send_header(packet_address));

  TileToHostProgram program;
  // bytes / 4 fits the setzi immediate: the window holds at most 16 KiB.
  push_special(program.instructions, kHostWordCountSpecial, bytes / 4);
  program.instructions.push_back(first);
  // Each further header follows where the previous send ended.
  for (std::size_t i = 1; i < chunks.size(); ++i) program.instructions.push_back(send_off(1, kAllDirections, 0));
  program.instructions.push_back(kCloseSync);
  program.instructions.push_back(kReturnWord);

  program.packet_words.reserve(chunks.size() * 2);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& header = chunks[i].header;
    const bool last = i + 1 == chunks.size();
    // For example, 0xEC028202 becomes 0xE0028202; only the last header keeps bits 26 and 27.
    program.packet_words.push_back(last ? header.word0 : header.word0 & kContinuedHeaderMask);
    program.packet_words.push_back(header.word1);
  }
  return program;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t packet_address, std::uint32_t command_address) {
  RYN_TRY_LET(chunks, plan_tile_to_host(physical_tile, tile_address, host_offset, bytes));
  if (packet_address % 8 != 0) return host_packet();

  TileToHostProgram program;
  // Two header words per packet, plus the two words of the closing zero-byte read.
  program.packet_words.reserve(chunks.size() * 2 + 2);
  for (const auto& chunk : chunks) {
    program.packet_words.push_back(chunk.header.word0);
    program.packet_words.push_back(chunk.header.word1);
  }
  // The closing header follows the packet headers. For example, packet_address 0x51000 with three
  // packets gives a close at 0x51018.
  const std::uint64_t close_address = std::uint64_t{packet_address} + 4 * std::uint64_t{program.packet_words.size()};
  if (close_address > 0xFFFFFFFFu) return host_packet();
  // command_address must be a 32-aligned window address, and the tile must be below 2048.
  RYN_TRY_LET(close, zero_byte_read_packet(physical_tile, command_address));
  program.packet_words.push_back(close.word0);
  program.packet_words.push_back(close.word1);

  RYN_TRY_LET(instructions,
              tile_to_host_target_instructions(chunks, packet_address, static_cast<std::uint32_t>(close_address)));
  program.instructions = std::move(instructions);
  return program;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address, std::uint32_t close_address) {
  // Each header pair is read at packet_address + 8 * i, so the headers must be stored back to back
  // in chunk order.
  if (chunks.empty() || packet_address % 8 != 0) return host_packet();
  std::vector<std::uint32_t> out;
  out.reserve(chunks.size() * 2 + 6);
  // The word-count register is set to 1 here, whatever the transfer size.
  push_special(out, kHostWordCountSpecial, 1);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    RYN_TRY_LET(header, send_header(std::uint64_t{packet_address} + 8 * std::uint64_t{i}));
    // Chunks from plan_tile_to_host hold 4 to 256 bytes, so the count is 0 to 63, within
    // encode_send's limit of 64 words. The data is sent from the chunk's tile word address.
    RYN_TRY_LET(data, encode_send(chunks[i].bytes / 4 - 1, kAllDirections, chunks[i].tile_address / 4));
    out.push_back(header);
    out.push_back(data);
  }
  RYN_TRY_LET(close, send_header(close_address));
  // delay(1) puts 1 in the cycles field, which instruction_advance counts as two cycles.
  out.push_back(delay(1));
  out.push_back(close);
  out.push_back(kCloseSync);
  out.push_back(kReturnWord);
  return out;
}

}  // namespace ryn_exchange
