// The simulated device's own parts: lazily allocated tile memory and the trace.

#include <gtest/gtest.h>

#include "ryn_sim/simulator.hpp"

namespace ryn_sim {
namespace {

TEST(TileMemory, AllocatesOnlyWhatHoldsNonZeroBytes) {
  TileMemory memory;
  EXPECT_EQ(memory.read_word(0x4C000), 0u);
  memory.write(0x4C000, std::vector<std::uint8_t>(0x3000, 0));
  EXPECT_EQ(memory.allocated_chunks(), 0u);
  // A write across a chunk boundary allocates both chunks and reads back whole.
  std::vector<std::uint8_t> bytes(0x20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  memory.write(0x4CFF0, bytes);
  EXPECT_EQ(memory.allocated_chunks(), 2u);
  EXPECT_EQ(memory.bytes(0x4CFF0, 0x20), bytes);
  EXPECT_EQ(memory.read_word(0x4CFFC), 0x100F0E0Du);
  memory.write_word(0xE7FFC, 0xA1B2C3D4);
  EXPECT_EQ(memory.read_word(0xE7FFC), 0xA1B2C3D4u);

  EXPECT_TRUE(TileMemory::contains(0x4C000, 0x9C000));
  EXPECT_TRUE(TileMemory::contains(0xE8000, 0));
  EXPECT_FALSE(TileMemory::contains(0xE7FFC, 8));
  EXPECT_FALSE(TileMemory::contains(0x4BFFC, 4));
  EXPECT_FALSE(TileMemory::contains(0xFFFFFFFC, 0x10));
}

TEST(Trace, DescribesEachKind) {
  EXPECT_EQ(describe({TraceKind::Read, 0x2068, 0x100, {}}), "read 0x2068 = 0x100");
  EXPECT_EQ(describe({TraceKind::Write, 0x302C, 1, {}}), "write 0x302c = 0x1");
  EXPECT_EQ(describe({TraceKind::Request, 0xED12, 0, {}}), "request 0xed12 0x0");
  EXPECT_EQ(describe({TraceKind::Request, 0xC008ED0B, 0, {0, 4096}}), "request 0xc008ed0b [0x0, 0x1000]");
  EXPECT_EQ(describe({TraceKind::MarkConsumed, 0x3030, 1, {}}), "consumed 0x3030 mark 1");
}

}  // namespace
}  // namespace ryn_sim
