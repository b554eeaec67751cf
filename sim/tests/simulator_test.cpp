// The simulated device's own parts: lazily allocated tile memory and the trace.

#include <cerrno>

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

namespace ryn_sim {
namespace {

namespace rd = ryn_driver;

// A device opened and mapped the way the driver does it.
struct Opened {
  Simulator sim{64};
  int fd = sim.open("sim:test", rd::device_open_flags);
};

TEST(Protocol, AutoloaderFifoMustBeDrained) {
  Opened o;
  o.sim.write_register(rd::reg::autoloader_control, 0);
  for (int i = 0; i < 33; ++i) o.sim.write_register(rd::reg::autoloader_data, 0);
  ASSERT_EQ(o.sim.violations().size(), 1u);
  EXPECT_EQ(o.sim.violations()[0], "autoloader data FIFO overrun");
  EXPECT_NE(o.sim.read_register(rd::reg::autoloader_control) & rd::reg::autoloader_busy, 0u);
}

TEST(Protocol, MalformedBatchIsNotTaken) {
  Opened o;
  o.sim.write_register(rd::reg::autoloader_control, 0);
  for (int i = 0; i < 256; ++i) {
    o.sim.write_register(rd::reg::autoloader_data, 0);
    if (i % 32 == 31) o.sim.read_register(rd::reg::autoloader_control);
  }
  o.sim.write_register(rd::reg::autoloader_descriptor, 1 << 10 | rd::loading::first_descriptor_zone);
  o.sim.write_register(rd::reg::autoloader_control, 0x3F | rd::loading::first_command_bits);
  o.sim.sleep(1'000'000);
  o.sim.write_register(rd::reg::autoloader_descriptor, 1 | rd::loading::second_descriptor_bits);
  o.sim.write_register(rd::reg::autoloader_control, 0x3F | 63 << 9 | 0x100);
  ASSERT_TRUE(o.sim.violations().empty());
  EXPECT_EQ(o.sim.stage(), Stage::Batches);

  // A transport whose first descriptor points into the descriptor area.
  std::vector<std::uint8_t> transport(0x2000, 0);
  rd::AttachBufferData attach{0, static_cast<std::uint32_t>(transport.size()),
                              reinterpret_cast<std::uintptr_t>(transport.data())};
  ASSERT_EQ(o.sim.control(o.fd, rd::request::attach_buffer, reinterpret_cast<std::uintptr_t>(&attach)), 0);
  o.sim.write_register(rd::reg::gs1, 1);
  ASSERT_EQ(o.sim.violations().size(), 1u);
  EXPECT_EQ(o.sim.violations()[0], "loader batch 0: slot 0 descriptor (0x0, 0) does not follow at 0x1000");
  EXPECT_EQ(o.sim.read_register(rd::reg::gs1), 1u);  // never taken
  EXPECT_EQ(o.sim.batches_taken(), 0u);
}

TEST(Protocol, AcknowledgementBeforeStartupMark) {
  Opened o;
  o.sim.assume_loaded();
  o.sim.write_register(rd::reg::gs2, 1);
  EXPECT_EQ(o.sim.read_register(rd::reg::gs2), 1u);
  ASSERT_EQ(o.sim.violations().size(), 1u);
  o.sim.write_register(rd::reg::gs1, 1);
  o.sim.write_register(rd::reg::gs2, 1);
  EXPECT_EQ(o.sim.read_register(rd::reg::gs2), 0u);
  EXPECT_EQ(o.sim.acknowledgements(), 1u);
}

TEST(Protocol, DebugInstructionsNeedArmingAndAStoppedContext) {
  Opened o;
  const std::uint32_t tile = 3;
  auto reg = [&](std::uint32_t r) { return rd::tdr::offset(tile, r); };
  o.sim.tile(tile).contexts[0].state = running;
  o.sim.write_register(reg(rd::tdr::instruction), rd::tdr::get_status);
  EXPECT_EQ(o.sim.read_register(reg(rd::tdr::status)), debug_error::not_armed);
  o.sim.write_register(reg(rd::tdr::control), 6);
  o.sim.write_register(reg(rd::tdr::instruction), rd::tdr::get_status);
  EXPECT_EQ(o.sim.read_register(reg(rd::tdr::status)), debug_error::context_running);
  o.sim.write_register(reg(rd::tdr::break_mask), 1);
  EXPECT_EQ(o.sim.read_register(reg(rd::tdr::run_states)), std::uint32_t{stopped});
  o.sim.write_register(reg(rd::tdr::control), 6);
  o.sim.write_register(reg(rd::tdr::instruction), 0x12345678);
  EXPECT_EQ(o.sim.read_register(reg(rd::tdr::status)), debug_error::unknown_instruction);
  o.sim.write_register(reg(rd::tdr::data), 0x4C002);
  for (std::uint32_t instruction : {rd::tdr::take_data, rd::tdr::load_word}) {
    o.sim.write_register(reg(rd::tdr::control), 6);
    o.sim.write_register(reg(rd::tdr::instruction), instruction);
  }
  EXPECT_EQ(o.sim.read_register(reg(rd::tdr::status)), debug_error::bad_address);
  // Resuming needs the break bit cleared first.
  o.sim.write_register(reg(rd::tdr::resume), 1);
  EXPECT_EQ(o.sim.tile(tile).contexts[0].state, std::uint32_t{stopped});
  o.sim.write_register(reg(rd::tdr::break_mask), 0);
  o.sim.write_register(reg(rd::tdr::resume), 1);
  EXPECT_EQ(o.sim.tile(tile).contexts[0].state, std::uint32_t{running});
}

TEST(Protocol, RequestsAKernelDriverWouldRefuse) {
  Opened o;
  errno = 0;
  EXPECT_EQ(o.sim.control(o.fd, 0xED99, 0), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(o.sim.control(o.fd + 1, rd::request::attach, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(o.sim.control(o.fd, rd::request::detach_buffer, 4), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(o.sim.map(o.fd, 0x1000, 3, 1, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace ryn_sim
