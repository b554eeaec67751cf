// Tests of host exchange packets, transfer splits and host phase programs.

#include "ryn_exchange/host.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

#include <vector>

#include "ryn_exchange/instruction.hpp"

namespace ryn_exchange {
namespace {

using Words = std::vector<std::uint32_t>;
// Every host packet refusal compares equal to this one value, whatever input caused it.
const auto kHostPacket = std::unexpected(ExchangeError::host_packet());
// Builds the expected failure for a schedule reason, so cases can tell schedule refusals from host
// packet refusals.
std::unexpected<ExchangeError> fails(ScheduleReason reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

// A 64-byte packet is long at offset 0 but refused at offset 32. Lengths of 0, 2, 100 and 1088
// bytes are refused at offset 0, as is an offset of 2. Accepted short packets here run from 4 to
// 60 bytes and long ones from 64 to 1024.
TEST(HostPacketTest, SizeClasses) {
  struct Case {
    std::uint32_t host_offset, bytes;
    std::expected<HostPacketSize, ExchangeError> size;
  };
  const Case cases[] = {
      {0, 60, HostPacketSize::Short}, {0, 64, HostPacketSize::Long},   {4, 8, HostPacketSize::Short},
      {0, 4, HostPacketSize::Short},  {64, 1024, HostPacketSize::Long}, {32, 64, kHostPacket},
      {0, 1088, kHostPacket},         {0, 2, kHostPacket},              {0, 0, kHostPacket},
      {2, 8, kHostPacket},            {0, 96 + 4, kHostPacket},         {0, 1024 + 64, kHostPacket},
  };
  for (const auto& c : cases) EXPECT_EQ(host_packet_size(c.host_offset, c.bytes), c.size) << c.host_offset << "+" << c.bytes;
}

// Short packets count in 4-byte units and long ones in 64-byte units, with the offset in units
// shifted left four bits and the length in the low four. For 4000 and 32 bytes, 4000 / 4 = 0x3E8
// gives 0x3E80, and ORing in 32 / 4 = 8 gives 0x3E88. For 4032 and 64 bytes, 63 << 4 | 1 gives
// 0x3F1. The short offset 0x20000000 would need 0x80000000, one bit past the largest accepted
// field, 0x7FFFFFF1.
TEST(HostPacketTest, AddressLengthField) {
  struct Case {
    std::uint32_t host_offset, bytes;
    HostPacketSize size;
    std::expected<std::uint32_t, ExchangeError> field;
  };
  const Case cases[] = {
      {4096, 1024, HostPacketSize::Long, 0x400},  // length 0 stands for 16 blocks
      {4032, 64, HostPacketSize::Long, 0x3F1},
      {4000, 32, HostPacketSize::Short, 0x3E88},
      {0x1FFFFFFC, 4, HostPacketSize::Short, 0x7FFFFFF1},
      {0xFFFFFFC0, 64, HostPacketSize::Long, 0x3FFFFFF1},
      {0x20000000, 4, HostPacketSize::Short, kHostPacket},
      // In 32 bits the shifted offset would wrap to 0 and pass.
      {0x40000000, 4, HostPacketSize::Short, kHostPacket},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_address_length(c.host_offset, c.bytes, c.size), c.field) << std::hex << c.host_offset;
  }
}

// In the tile-131 headers, word 0 contains host_route_word0(131), 0x418000. Word 1 is
// host_route_word1(131), 0x80000000, ORed with the address-length field, for example 25 << 4 | 2
// for offset 100 and 8 bytes. In every header shown, bit 29 of word 0 is set for long packets and
// clear for short ones.
TEST(HostPacketTest, Headers) {
  using Header = std::expected<HostPacketHeader, ExchangeError>;
  // Tile addresses from 0x50000 to 0x53FE0 are accepted, while 0x4FFE0, 0x54000 and 0x50010 (off
  // the 32-byte grid) are refused. Host-to-tile and zero-byte read packets refuse tile 2048, while
  // tile-to-host packets accept up to 4095.
  const std::pair<Header, Header> cases[] = {
      {host_to_tile_packet(130, 0x50040, 4096, 1024), HostPacketHeader{0xEC410202, 0x400}},
      {host_to_tile_packet(131, 0x53FE0, 100, 8), HostPacketHeader{0xCC4183FF, 0x80000000 | 25 << 4 | 2}},
      {host_to_tile_packet(2047, 0x50000, 0, 4), HostPacketHeader{0xCFFF8200, 0x80000001}},
      {host_to_tile_packet(130, 0x4FFE0, 0, 64), kHostPacket},
      {host_to_tile_packet(130, 0x50010, 0, 64), kHostPacket},
      {host_to_tile_packet(130, 0x54000, 0, 64), kHostPacket},
      {host_to_tile_packet(130, 0x50000, 32, 64), kHostPacket},
      {host_to_tile_packet(130, 0x50000, 0x20000000, 4), kHostPacket},
      // Tile ids from 2048 reach bit 26 of word 0, a fixed bit of the header.
      {host_to_tile_packet(2048, 0x50000, 0, 4), kHostPacket},
      {host_to_tile_packet(4096, 0x50000, 0, 4), kHostPacket},
      {zero_byte_read_packet(131, 0x50160), HostPacketHeader{0xCC41820B, 0x80000000}},
      {zero_byte_read_packet(2048, 0x50160), kHostPacket},
      {zero_byte_read_packet(131, 0x50170), kHostPacket},
      {zero_byte_read_packet(131, 0x54000), kHostPacket},
      {tile_to_host_packet(131, 100, 32), HostPacketHeader{0x80418000, 0x80000000 | 25 << 4 | 8}},
      {tile_to_host_packet(130, 256, 256), HostPacketHeader{0xA0410000, 0x44}},
      {tile_to_host_packet(4095, 0, 64), HostPacketHeader{0xA7FF8000, 0x80000001}},
      {tile_to_host_packet(4096, 0, 64), kHostPacket},
      {tile_to_host_packet(130, 4, 64), kHostPacket},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

// Tiles 130 and 1471 give host mux 1536 and 1597, which differ by 61. That is the first hierarchy
// field of tile 1471, against 0 for tile 130. The hierarchy and mux functions accept tile 4095 and
// refuse 4096.
TEST(HostPacketTest, HierarchyAndMux) {
  EXPECT_EQ(host_hierarchy(130), (HostHierarchy{0, 130}));
  EXPECT_EQ(host_hierarchy(1471), (HostHierarchy{61, 1471}));
  EXPECT_EQ(host_hierarchy(4095), (HostHierarchy{61, 4095}));
  EXPECT_EQ(host_hierarchy(4096), kHostPacket);
  EXPECT_EQ(host_mux_for_tile(1471), 1597u);
  EXPECT_EQ(host_mux_for_tile(130), 1536u);
  EXPECT_EQ(host_mux_for_tile(4096), kHostPacket);
  EXPECT_TRUE(validate_host_tile(4095).has_value());
  // 0x418000 is 131 shifted left by 15 bits, the same bits found in word 0 of the tile-131
  // headers.
  EXPECT_EQ(host_route_word0(131), 0x418000u);
  EXPECT_EQ(host_route_word1(131), 0x80000000u);
}

// A piece is an expected chunk without its header. The header is rebuilt from the piece by the
// single-packet builders and compared with the chunk's.
struct Piece {
  std::uint32_t tile_address, host_offset, bytes;
};

// From host offset 4000, a 32-byte short packet reaches 4032, a 64-byte long one ends at the 4096
// page edge, another 64 follows and the last 40 bytes go short, 200 in all. The tile address
// advances with them. The two 1088-byte cases show that host-to-tile packets reach 1024 bytes and
// tile-to-host ones 256.
TEST(HostTransferTest, Splits) {
  struct Case {
    bool to_tile;
    std::uint16_t tile;
    std::uint32_t tile_address, host_offset, bytes;
    std::vector<Piece> pieces;
  };
  std::vector<Piece> odd_offset;
  // From host offset 100 the expected to-host split is eight 32-byte pieces covering 100 to 355,
  // then a 44-byte tail, 300 bytes in all, with tile addresses stepping by 32 from 0x80000.
  for (std::uint32_t i = 0; i < 8; ++i) odd_offset.push_back({0x80000 + 32 * i, 100 + 32 * i, 32});
  odd_offset.push_back({0x80100, 356, 44});
  const Case cases[] = {
      {true, 130, 0x50000, 4000, 200, {{0x50000, 4000, 32}, {0x50020, 4032, 64}, {0x50060, 4096, 64}, {0x500A0, 4160, 40}}},
      {true, 130, 0x50000, 64, 1024, {{0x50000, 64, 1024}}},
      {true, 130, 0x50000, 0, 1088, {{0x50000, 0, 1024}, {0x50400, 1024, 64}}},
      {false, 131, 0x80000, 0, 1088,
       {{0x80000, 0, 256}, {0x80100, 256, 256}, {0x80200, 512, 256}, {0x80300, 768, 256}, {0x80400, 1024, 64}}},
      {false, 131, 0x80000, 100, 300, odd_offset},
      {false, 131, 0x80004, 4092, 8, {{0x80004, 4092, 4}, {0x80008, 4096, 4}}},  // never crosses a page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.to_tile ? "to tile " : "to host ") << c.host_offset << "+" << c.bytes);
    // The to-host header is built from host offset and length alone, while the to-tile header also
    // takes the tile address.
    const auto chunks = c.to_tile ? plan_host_to_tile(c.tile, c.tile_address, c.host_offset, c.bytes)
                                  : plan_tile_to_host(c.tile, c.tile_address, c.host_offset, c.bytes);
    // Printing the debug text shows which refusal stopped the plan, and the assert ends the case
    // before the chunk list is indexed.
    ASSERT_TRUE(chunks.has_value()) << chunks.error().debug();
    ASSERT_EQ(chunks->size(), c.pieces.size());
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const auto& chunk = (*chunks)[i];
      const auto& piece = c.pieces[i];
      EXPECT_EQ(chunk.tile_address, piece.tile_address) << i;
      EXPECT_EQ(chunk.host_offset, piece.host_offset) << i;
      EXPECT_EQ(chunk.bytes, piece.bytes) << i;
      const auto header = c.to_tile ? host_to_tile_packet(c.tile, piece.tile_address, piece.host_offset, piece.bytes)
                                    : tile_to_host_packet(c.tile, piece.host_offset, piece.bytes);
      EXPECT_EQ(chunk.header, header) << i;
    }
  }
}

// The uncommented refusals are: empty and 6-byte lengths, tile addresses off the grid (0x50010,
// 0x80002), a host offset of 2, and tile ids past each direction's limit, 2048 towards the tile
// and 4096 towards the host.
TEST(HostTransferTest, Refusals) {
  using Chunks = std::expected<std::vector<HostTransferChunk>, ExchangeError>;
  const Chunks cases[] = {
      // 8 bytes fill the host page; the next packet would start off the 32-byte grid.
      plan_host_to_tile(130, 0x50000, 4088, 64),
      plan_host_to_tile(130, 0x50000, 0, 0),
      plan_host_to_tile(130, 0x50000, 0, 6),
      plan_host_to_tile(130, 0x50010, 0, 64),
      plan_host_to_tile(130, 0x50000, 2, 64),
      plan_host_to_tile(130, 0x53FE0, 0, 96),  // the second packet starts past the window
      plan_host_to_tile(2048, 0x50000, 0, 64),
      plan_tile_to_host(131, 0x80002, 0, 64),
      plan_tile_to_host(131, 0x80000, 2, 64),
      plan_tile_to_host(131, 0x80000, 0, 0),
      plan_tile_to_host(4096, 0x80000, 0, 64),
      plan_tile_to_host(131, 0xFFFFFF00, 0, 256),  // the tile address would pass 2^32
      plan_tile_to_host(131, 0x80000, 0xFFFFFF00, 256),
      plan_tile_to_host(131, 0x80000, 0x20000004, 8),  // the address-length field overflows
  };
  // Every plan refusal is the host packet error, never a schedule reason.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i], kHostPacket) << "case " << i;
}

// Each program ends with setzi_m(8, 1600), put_special_from_m8(160) and 0x43A00000, the first two
// as the encoder test pins them. The first word changes with the tile: 0x19800600 for tile 130 and
// 0x1980063D for 1471 carry 0x600 and 0x63D, the host mux values 1536 and 1597. The body's closing
// return is dropped, and its other words sit between the three-word head and 0x41800007. The third
// head word is 0x41800007 for target operations, 0x4180000F for xreq and the given word for
// wrap_host_operation.
TEST(HostProgramTest, Wrappers) {
  const std::uint32_t a = 0x11111111, b = 0x22222222, c = 0x33333333;
  const Words ret{kReturnWord};
  const Words body{a, b, c, kReturnWord};
  using Result = std::expected<Words, ExchangeError>;
  // The combined wrapper inserts 0x782A0403, the send word the xreq program builds for 0x50200,
  // after the first two body words. A body with fewer than two words before its return fails with
  // LocalHostOperationPrefix, and one without a return fails with LocalHostOperationReturn.
  const std::pair<Result, Result> cases[] = {
      {wrap_host_target_operation(130, ret),
       Words{0x19800600, 0x438080A0, 0x41800007, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}},
      {wrap_host_xreq_operation(1471, Words{a, kReturnWord}),
       Words{0x1980063D, 0x438080A0, 0x4180000F, a, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}},
      {wrap_host_operation(130, body, 0x41800003),
       Words{0x19800600, 0x438080A0, 0x41800003, a, b, c, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}},
      {wrap_combined_host_operation(1, body, 0x50200),
       Words{0x19800601, 0x438080A0, 0x4180000F, a, b, 0x782A0403, c, 0x41800007, 0x19800640, 0x438080A0,
             0x43A00000}},
      {wrap_combined_host_operation(1, Words{a, b, kReturnWord}, 0x50200),
       Words{0x19800601, 0x438080A0, 0x4180000F, a, b, 0x782A0403, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}},
      {wrap_host_target_operation(130, Words{}), fails(ScheduleReason::HostTargetOperationReturn)},
      {wrap_host_xreq_operation(130, Words{a}), fails(ScheduleReason::HostTargetOperationReturn)},
      {wrap_host_target_operation(4096, Words{a}), fails(ScheduleReason::HostTargetOperationReturn)},
      {wrap_host_target_operation(4096, ret), kHostPacket},
      {wrap_combined_host_operation(1, Words{a, b}, 0x50200), fails(ScheduleReason::LocalHostOperationReturn)},
      {wrap_combined_host_operation(1, Words{a, kReturnWord}, 0x50200), fails(ScheduleReason::LocalHostOperationPrefix)},
      {wrap_combined_host_operation(1, body, 0x50204), fails(ScheduleReason::LocalHostOperationPrefix)},
      {wrap_combined_host_operation(1, body, 0x100000), fails(ScheduleReason::SendInstructionOperand)},
      {wrap_combined_host_operation(4096, body, 0x50200), kHostPacket},
  };
  // For tile 4096 the return check comes first: a body without a return reports
  // HostTargetOperationReturn, and only a well-formed body reaches the host packet refusal.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

// Every accepted case yields the same two program words for send address 0x50200. Only the
// two-word mask changes with the tile, with one bit set in one word. A send address of 4 is a host
// packet refusal, while 0x100000 fails as a send operand.
TEST(HostProgramTest, XreqProgram) {
  using Result = std::expected<TileToHostProgram, ExchangeError>;
  const Words send{0x782A0403, kReturnWord};
  const std::pair<Result, Result> cases[] = {
      {assemble_host_xreq_program(1409, 0x50200), TileToHostProgram{send, {0, 1u << 20}}},  // index 44
      {assemble_host_xreq_program(66, 0x50200), TileToHostProgram{send, {1u << 3, 0}}},     // index 3
      {assemble_host_xreq_program(0, 0x50200), TileToHostProgram{send, {1, 0}}},
      {assemble_host_xreq_program(1791, 0x50200), TileToHostProgram{send, {0, 1u << 31}}},  // index 55
      {assemble_host_xreq_program(1792, 0x50200), kHostPacket},  // index 56: beyond both mask words
      {assemble_host_xreq_program(4096, 0x50200), kHostPacket},
      {assemble_host_xreq_program(66, 4), kHostPacket},
      {assemble_host_xreq_program(66, 0x100000), fails(ScheduleReason::SendInstructionOperand)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

// The first case uses the split traced in the Splits test. Its address-length fields are 0x3E88
// and 0x3F1, then 0x401 (4096 / 64 = 64 shifted left four, ORed with 1) and 0x410A (4160 / 4 =
// 0x410 shifted, ORed with 40 / 4 = 10). The low bits of the first program word, 0x32 and 0x100,
// are the byte counts 200 and 1024 divided by four. The one-packet header equals
// host_to_tile_packet(130, 0x50040, 4096, 1024) from the Headers test.
TEST(HostProgramTest, HostToTileTargetProgram) {
  using Result = std::expected<TileToHostProgram, ExchangeError>;
  const std::pair<Result, Result> cases[] = {
      // Four packets: the first three headers continue (bits 26 and 27 cleared).
      {assemble_host_to_tile_target_program(130, 0x50000, 4000, 200, 0x50200),
       TileToHostProgram{{0x19800032, 0x438080A6, 0x782A0403, 0x70200003, 0x70200003, 0x70200003, 0x41800000,
                          0x43A00000},
                         {0xC0410200, 0x3E88, 0xE0410201, 0x3F1, 0xE0410203, 0x401, 0xCC410205, 0x410A}}},
      // One packet: no long send, the header keeps its bits.
      {assemble_host_to_tile_target_program(130, 0x50040, 4096, 1024, 0x50200),
       TileToHostProgram{{0x19800100, 0x438080A6, 0x782A0403, 0x41800000, 0x43A00000}, {0xEC410202, 0x400}}},
      {assemble_host_to_tile_target_program(130, 0x50000, 0, 64, 4), kHostPacket},
      {assemble_host_to_tile_target_program(130, 0x50000, 0, 0, 0x50200), kHostPacket},
      {assemble_host_to_tile_target_program(130, 0x50000, 0, 64, 0x100000),
       fails(ScheduleReason::SendInstructionOperand)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

// The five data chunks follow the 1088-byte split of the Splits test, and the final header pair is
// zero_byte_read_packet(131, 0x50160). Header sends step by 0x10 from 0x782A0403 to 0x782A0453,
// one per header pair including the close, and the low bits of the data sends between them step by
// 0x200. Tile 2048 is refused although tile_to_host_packet accepts up to 4095, matching the
// zero-byte read packet's limit.
TEST(HostProgramTest, TileToHostTargetProgram) {
  using Result = std::expected<TileToHostProgram, ExchangeError>;
  const std::pair<Result, Result> cases[] = {
      // 256, 256, 256, 256 and 64 bytes, each header then its data, then the close.
      {assemble_tile_to_host_target_program(131, 0x80000, 0, 1088, 0x50200, 0x50160),
       TileToHostProgram{{0x19800001, 0x438080A6, 0x782A0403, 0x7FF00003, 0x782A0413, 0x7FF00203, 0x782A0423,
                          0x7FF00403, 0x782A0433, 0x7FF00603, 0x782A0443, 0x79F00803, 0x40A00001, 0x782A0453,
                          0x41800000, 0x43A00000},
                         {0xA0418000, 0x80000004, 0xA0418000, 0x80000044, 0xA0418000, 0x80000084, 0xA0418000,
                          0x800000C4, 0xA0418000, 0x80000101, 0xCC41820B, 0x80000000}}},
      {assemble_tile_to_host_target_program(131, 0x80000, 0, 64, 4, 0x50160), kHostPacket},
      {assemble_tile_to_host_target_program(131, 0x80000, 0, 64, 0x50200, 0x50170), kHostPacket},
      {assemble_tile_to_host_target_program(2048, 0x80000, 0, 64, 0x50200, 0x50160), kHostPacket},
      {assemble_tile_to_host_target_program(131, 0x80000, 0, 64, 0xFFFFFFF8, 0x50160), kHostPacket},
      {assemble_tile_to_host_target_program(131, 0x80000, 0, 64, 0x100000, 0x50160),
       fails(ScheduleReason::SendInstructionOperand)},
      {assemble_tile_to_host_target_program(131, 0x100000, 0, 64, 0x50200, 0x50160),
       fails(ScheduleReason::SendInstructionOperand)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;

  // The instruction builder alone refuses an empty chunk list and send address 0x50204, and a read
  // address of 0x100000 fails as a send operand.
  EXPECT_EQ(tile_to_host_target_instructions({}, 0x50200, 0x50210), kHostPacket);
  const auto chunks = plan_tile_to_host(131, 0x80000, 0, 64);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(tile_to_host_target_instructions(*chunks, 0x50204, 0x50210), kHostPacket);
  EXPECT_EQ(tile_to_host_target_instructions(*chunks, 0x50200, 0x100000), fails(ScheduleReason::SendInstructionOperand));
}

}  // namespace
}  // namespace ryn_exchange
