// The simulated device's own parts: lazily allocated tile memory, its storage, and the
// trace.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "ryn_driver/device.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_sim/simulator.hpp"

namespace ryn_sim {
namespace {

// Memory nobody has written reads as zero, and writing only zeros allocates nothing; chunks come
// into being only for bytes that differ from the fill.
TEST(TileMemory, AllocatesOnlyWhatHoldsNonZeroBytes) {
  TileMemory memory;
  EXPECT_EQ(memory.read_word(0x4C000), 0u);
  // 0x3000 zero bytes from 0x4C000 cover whole chunks, so nothing is allocated.
  memory.write(0x4C000, std::vector<std::uint8_t>(0x3000, 0));
  EXPECT_EQ(memory.allocated_chunks(), 0u);
  // A write across a chunk boundary allocates both chunks and reads back whole.
  std::vector<std::uint8_t> bytes(0x20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  // The 0x20 bytes from 0x4CFF0 run past 0x4D000, so they touch two chunks.
  memory.write(0x4CFF0, bytes);
  EXPECT_EQ(memory.allocated_chunks(), 2u);
  EXPECT_EQ(memory.bytes(0x4CFF0, 0x20), bytes);
  // The word at 0x4CFFC is bytes 12 to 15 of the pattern, 0x0D, 0x0E, 0x0F and 0x10, read
  // little-endian as 0x100F0E0D.
  EXPECT_EQ(memory.read_word(0x4CFFC), 0x100F0E0Du);
  // 0xE7FFC is the last whole word below 0xE8000.
  memory.write_word(0xE7FFC, 0xA1B2C3D4);
  EXPECT_EQ(memory.read_word(0xE7FFC), 0xA1B2C3D4u);

  // contains(address, size) accepts exactly [0x4C000, 0xE8000): 0x4C000 + 0x9C000 ends on 0xE8000,
  // and an empty range at the end still counts. A word starting 4 bytes below the start is
  // rejected, and so is a range whose 32-bit end would wrap past zero.
  EXPECT_TRUE(TileMemory::contains(0x4C000, 0x9C000));
  EXPECT_TRUE(TileMemory::contains(0xE8000, 0));
  EXPECT_FALSE(TileMemory::contains(0xE7FFC, 8));
  EXPECT_FALSE(TileMemory::contains(0x4BFFC, 4));
  EXPECT_FALSE(TileMemory::contains(0xFFFFFFFC, 0x10));
}

TEST(TileMemory, PoisonedMemoryReadsANaNUntilWritten) {
  TileMemory memory(TileMemory::Fill::poison);
  // With poison fill, untouched memory reads poison_word, and the second check shows that word is
  // a float NaN.
  EXPECT_EQ(memory.read_word(0x4C000), TileMemory::poison_word);
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(memory.read_word(0xE7FFC))));
  // Whole chunks of zeros or poison stay shared; anything else allocates.
  memory.write(0x4D000, std::vector<std::uint8_t>(0x2000, 0));
  EXPECT_EQ(memory.allocated_chunks(), 0u);
  EXPECT_EQ(memory.read_word(0x4EFFC), 0u);
  // Eight zero bytes at 0x50004 fill only part of a chunk. That one chunk is allocated, and its
  // other words keep the poison it read as.
  memory.write(0x50004, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(memory.allocated_chunks(), 1u);
  EXPECT_EQ(memory.read_word(0x50000), TileMemory::poison_word);
  EXPECT_EQ(memory.read_word(0x50008), 0u);
  EXPECT_EQ(memory.read_word(0x5000C), TileMemory::poison_word);
  // Copies carry poison like any other bytes.
  TileMemory other(TileMemory::Fill::zero);
  // The 16-byte copy takes 0x50000 to 0x5000F, so the zero-filled target gets poison at 0x60000
  // and zero at 0x60008.
  other.copy_from(memory, 0x50000, 0x60000, 16);
  EXPECT_EQ(other.read_word(0x60000), TileMemory::poison_word);
  EXPECT_EQ(other.read_word(0x60008), 0u);
  // clear drops every chunk, so the words zeroed above read poison again.
  memory.clear();
  EXPECT_EQ(memory.read_word(0x50008), TileMemory::poison_word);
  EXPECT_EQ(memory.allocated_chunks(), 0u);
  // Zeroing a span (as the loader does under an image) shares whole chunks.
  memory.zero(0x4C010, 0x3000);
  EXPECT_EQ(memory.allocated_chunks(), 2u);  // the span's first and last chunks
  // The word just below the span and the word just past its end keep the poison; 0x4F00C is the
  // span's last word.
  EXPECT_EQ(memory.read_word(0x4C00C), TileMemory::poison_word);
  EXPECT_EQ(memory.read_word(0x4C010), 0u);
  EXPECT_EQ(memory.read_word(0x4E000), 0u);
  EXPECT_EQ(memory.read_word(0x4F00C), 0u);
  EXPECT_EQ(memory.read_word(0x4F010), TileMemory::poison_word);
}

// Spans hand out the memory's own bytes, allocating any chunk they cover. Memory built on a
// TileStorage never shows what an earlier memory left in the same pages.
TEST(TileMemory, SpansWorkInPlaceAndReusedStorageShowsNoOldBytes) {
  constexpr std::uint32_t kWord = 0x4CFFC;
  {
    // tile(1) of a two-tile storage backs the memory; the block scope ends both before the second
    // storage is made.
    TileStorage storage(2);
    TileMemory memory(TileMemory::Fill::poison, storage.tile(1));
    // A span across a chunk boundary allocates both chunks and reads what they held.
    const std::span<std::uint8_t> span = memory.span(0x4CFF0, 0x20);
    EXPECT_EQ(memory.allocated_chunks(), 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(span.begin(), span.end()), memory.bytes(0x4CFF0, 0x20));
    EXPECT_EQ(memory.read_word(kWord), TileMemory::poison_word);
    // Writes through the span are the memory's own bytes.
    std::fill(span.begin(), span.end(), std::uint8_t{0x5A});
    EXPECT_EQ(memory.read_word(kWord), 0x5A5A5A5Au);
    EXPECT_EQ(memory.read_word(0x4D00C), 0x5A5A5A5Au);
    // Copies between allocated ranges, overlapping ones within the tile included.
    memory.write_word(0x4D010, 0x01020304);
    // The copy is from 0x4CFF0 to 0x4CFF4 over 0x24 bytes, an overlap within one memory. The
    // result matches copying as if the source were read first: 0x4D014 gets 0x01020304 from
    // 0x4D010, and 0x4D010 gets the 0x5A word from 0x4D00C.
    memory.copy_from(memory, 0x4CFF0, 0x4CFF4, 0x24);
    EXPECT_EQ(memory.read_word(0x4D010), 0x5A5A5A5Au);
    EXPECT_EQ(memory.read_word(0x4D014), 0x01020304u);
  }
  // The next storage of the same size may take the same pages: a chunk it allocates
  // holds what the chunk read as, never what an earlier memory left there.
  TileStorage storage(2);
  TileMemory memory(TileMemory::Fill::poison, storage.tile(1));
  EXPECT_EQ(memory.read_word(kWord), TileMemory::poison_word);
  // Writing one word allocates the chunk at 0x4C000, and the span allocates the one at 0x4D000.
  // The checks show both read poison apart from the written word, not the earlier 0x5A bytes.
  memory.write_word(0x4C000, 7);
  memory.span(0x4D000, 4);
  EXPECT_EQ(memory.read_word(kWord), TileMemory::poison_word);
  EXPECT_EQ(memory.read_word(0x4D00C), TileMemory::poison_word);
  EXPECT_EQ(memory.read_word(0x4C000), 7u);
}

// Register traces print the address and value in lowercase hex after "=". A request with a range
// prints it bracketed instead of its value, and a consumed mark prints the mark number.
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
  // The constructor argument is the tile count; the 128-tile test below relies on it.
  Simulator sim{64};
  int fd = sim.open("sim:test", rd::device_open_flags);
};

// 32 data words fit without a control read between them. The 33rd write is a single overrun
// violation and leaves the busy bit set.
TEST(Protocol, AutoloaderFifoMustBeDrained) {
  Opened o;
  o.sim.write_register(rd::reg::autoloader_control, 0);
  for (int i = 0; i < 33; ++i) o.sim.write_register(rd::reg::autoloader_data, 0);
  ASSERT_EQ(o.sim.violations().size(), 1u);
  EXPECT_EQ(o.sim.violations()[0], "autoloader data FIFO overrun");
  EXPECT_NE(o.sim.read_register(rd::reg::autoloader_control) & rd::reg::autoloader_busy, 0u);
}

// A well-formed batch of 64 one-frame tiles, slot s naming physical tile s.
std::vector<std::uint8_t> one_frame_batch() {
  namespace ld = rd::loading;
  // The buffer holds the descriptor area followed by batch_tiles frames of frame_size bytes, all
  // zeroed first.
  std::vector<std::uint8_t> transport(ld::descriptor_area + ld::batch_tiles * ld::frame_size, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) transport[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  for (std::uint32_t s = 0; s < ld::batch_tiles; ++s) {
    std::size_t frame = ld::descriptor_area + s * ld::frame_size;
    // Slot s's 8-byte descriptor gives its frame's offset in the buffer, then a frame count of 1.
    put(8 * s, static_cast<std::uint32_t>(frame));
    put(8 * s + 4, 1);
    // Each frame names physical tile s at +4 and carries last_frame_flag at +8; the bytes from
    // frame_tail to its end are 0xFF.
    put(frame + 4, s);
    put(frame + 8, ld::last_frame_flag);
    std::fill_n(transport.begin() + static_cast<long>(frame + ld::frame_tail), ld::frame_size - ld::frame_tail, 0xFF);
  }
  return transport;
}

// Installs a 1 KiB bootloader on all 64 tiles, ready for the first batch.
void install_bootloader(Simulator& sim) {
  // Sends 256 data words (1 KiB), reading the control register after every 32nd word so the
  // 32-word FIFO never overruns.
  sim.write_register(rd::reg::autoloader_control, 0);
  for (int i = 0; i < 256; ++i) {
    sim.write_register(rd::reg::autoloader_data, 0);
    if (i % 32 == 31) sim.read_register(rd::reg::autoloader_control);
  }
  sim.write_register(rd::reg::autoloader_descriptor, 1 << 10 | rd::loading::first_descriptor_zone);
  sim.write_register(rd::reg::autoloader_control, 0x3F | rd::loading::first_command_bits);
  // Lets the first command finish before the second descriptor is written.
  sim.sleep(1'000'000);
  sim.write_register(rd::reg::autoloader_descriptor, 1 | rd::loading::second_descriptor_bits);
  sim.write_register(rd::reg::autoloader_control, 0x3F | 63 << 9 | 0x100);
}

// Each case runs on a fresh device with the bootloader installed. A well-formed batch is taken and
// gs1 reads back 0; a malformed one raises exactly one violation, is not taken and leaves gs1 at
// 1.
TEST(Protocol, MalformedBatchIsNotTaken) {
  // A well-formed batch, one whose first descriptor points into the descriptor area, and
  // one that names tile 0 in two slots.
  std::vector<std::uint8_t> twice = one_frame_batch();
  // Slot 1's frame names tile 0 instead of 1, so tile 0 appears in two slots.
  twice[rd::loading::descriptor_area + rd::loading::frame_size + 4] = 0;
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {one_frame_batch(), nullptr},
      {std::vector<std::uint8_t>(0x2000, 0), "loader batch 0: slot 0 descriptor (0x0, 0) does not follow at 0x1000"},
      {twice, "loader batch 0: slot 1 names tile 0 twice or outside the device"},
  };
  for (const auto& [transport, violation] : cases) {
    SCOPED_TRACE(violation ? violation : "well-formed");
    Opened o;
    install_bootloader(o.sim);
    ASSERT_TRUE(o.sim.violations().empty());
    EXPECT_EQ(o.sim.stage(), Stage::Batches);

    rd::AttachBufferData attach{0, static_cast<std::uint32_t>(transport.size()),
                                reinterpret_cast<std::uintptr_t>(transport.data())};
    ASSERT_EQ(o.sim.control(o.fd, rd::request::attach_buffer, reinterpret_cast<std::uintptr_t>(&attach)), 0);
    // Writing 1 to gs1 offers the attached buffer as a batch; once the batch is taken, gs1 reads
    // back 0.
    o.sim.write_register(rd::reg::gs1, 1);
    if (violation == nullptr) {
      EXPECT_TRUE(o.sim.violations().empty());
      EXPECT_EQ(o.sim.read_register(rd::reg::gs1), 0u);
      EXPECT_EQ(o.sim.batches_taken(), 1u);
      EXPECT_TRUE(o.sim.tile(63).loaded);
      continue;
    }
    ASSERT_EQ(o.sim.violations().size(), 1u);
    EXPECT_EQ(o.sim.violations()[0], violation);
    EXPECT_EQ(o.sim.read_register(rd::reg::gs1), 1u);  // never taken
    EXPECT_EQ(o.sim.batches_taken(), 0u);
    EXPECT_FALSE(o.sim.tile(0).loaded);
  }
}

// The tile numbers are checked against the tiles the bootloader was installed on, not against the
// device's size.
TEST(Protocol, ABatchNamingTilesBeyondTheInstalledBootloaderIsNotTaken) {
  // The bootloader runs on the first 64 tiles of a 128-tile device; the batch names
  // tiles 64 to 127.
  Simulator sim{128};
  const int fd = sim.open("sim:test", rd::device_open_flags);
  install_bootloader(sim);
  std::vector<std::uint8_t> transport = one_frame_batch();
  for (std::uint32_t s = 0; s < rd::loading::batch_tiles; ++s) {
    const std::size_t frame = rd::loading::descriptor_area + s * rd::loading::frame_size;
    // Tiles 64 to 127 each fit in the low byte of the frame's tile word.
    transport[frame + 4] = static_cast<std::uint8_t>(64 + s);
  }
  rd::AttachBufferData attach{0, static_cast<std::uint32_t>(transport.size()),
                              reinterpret_cast<std::uintptr_t>(transport.data())};
  ASSERT_EQ(sim.control(fd, rd::request::attach_buffer, reinterpret_cast<std::uintptr_t>(&attach)), 0);
  sim.write_register(rd::reg::gs1, 1);
  EXPECT_EQ(sim.installed_tiles(), 64u);
  ASSERT_EQ(sim.violations().size(), 1u);
  EXPECT_EQ(sim.violations()[0],
            "loader batch 0: slot 0 names tile 64 beyond the 64 tiles the bootloader was installed for");
  EXPECT_EQ(sim.read_register(rd::reg::gs1), 1u);  // never taken
  EXPECT_FALSE(sim.tile(64).loaded);
}

// An acknowledgement on gs2 before any startup mark on gs1 is a violation and stays unconsumed.
// After gs1 is marked, the same write is consumed, gs2 reads 0 and one acknowledgement is counted.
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

// Errors appear in a set order: not_armed before arming, context_running while context 0 runs,
// and, once it is stopped through the break mask, unknown_instruction and bad_address.
TEST(Protocol, DebugInstructionsNeedArmingAndAStoppedContext) {
  Opened o;
  const std::uint32_t tile = 3;
  auto reg = [&](std::uint32_t r) { return rd::tdr::offset(tile, r); };
  o.sim.tile(tile).contexts[0].state = running;
  o.sim.write_register(reg(rd::tdr::instruction), rd::tdr::get_status);
  EXPECT_EQ(o.sim.read_register(reg(rd::tdr::status)), debug_error::not_armed);
  // Writing 6 to control arms the debug interface; the test arms it again before every
  // instruction.
  o.sim.write_register(reg(rd::tdr::control), 6);
  o.sim.write_register(reg(rd::tdr::instruction), rd::tdr::get_status);
  EXPECT_EQ(o.sim.read_register(reg(rd::tdr::status)), debug_error::context_running);
  o.sim.write_register(reg(rd::tdr::break_mask), 1);
  EXPECT_EQ(o.sim.read_register(reg(rd::tdr::run_states)), std::uint32_t{stopped});
  o.sim.write_register(reg(rd::tdr::control), 6);
  o.sim.write_register(reg(rd::tdr::instruction), 0x12345678);
  EXPECT_EQ(o.sim.read_register(reg(rd::tdr::status)), debug_error::unknown_instruction);
  // 0x4C002 lies inside the tile memory range but is not a multiple of four; take_data then
  // load_word on it reports bad_address.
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

// Each malformed call returns -1 and sets errno: ENOTTY for an unknown request, EBADF for an
// unopened descriptor, EINVAL for a bad detach argument or map, and EFAULT for a mailbox argument
// with one field zero.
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
  // A mailbox argument without its messages.
  rd::MailboxMessage message;
  for (rd::MailboxArgument argument : {rd::MailboxArgument{0, reinterpret_cast<std::uintptr_t>(&message)},
                                       rd::MailboxArgument{reinterpret_cast<std::uintptr_t>(&message), 0}}) {
    EXPECT_EQ(o.sim.control(o.fd, rd::request::mailbox, reinterpret_cast<std::uintptr_t>(&argument)), -1);
    EXPECT_EQ(errno, EFAULT);
  }
}

// Requires the configuration image built at RYN_SIM_CONFIG. It is replayed through the real driver
// over the simulator port and its register effects are checked.
TEST(ConfigurationImage, TheBuiltImageReplaysOntoTheDevice) {
  std::ifstream in(RYN_SIM_CONFIG, std::ios::binary);
  ASSERT_TRUE(in) << RYN_SIM_CONFIG;
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), {}};
  auto sim = std::make_shared<Simulator>(64);
  // Seeds ccsr with 0 and gs2 with 5 so that the replay's writes, including clearing gs2, can be
  // seen.
  sim->poke(rd::reg::ccsr, 0);
  sim->poke(rd::reg::gs2, 5);
  {
    // The device is closed at the end of this scope, before the registers are peeked.
    auto device = rd::Device::open_with(port(sim), "sim:test");
    ASSERT_TRUE(device);
    auto replayed = device->replay_configuration(image);
    ASSERT_TRUE(replayed) << replayed.error().display();
  }
  // 12 + 8 * 20 = 172 bytes.
  EXPECT_EQ(image.size(), 12u + 8 * 20);
  EXPECT_EQ(sim->peek(rd::reg::ccsr), 0xE06u);
  // Each rd::xb address i holds rd::xb::control(i / 8), so eight consecutive addresses share one
  // value.
  for (std::uint32_t i = 0; i < rd::xb::count; ++i) EXPECT_EQ(sim->peek(rd::xb::address(i)), rd::xb::control(i / 8));
  EXPECT_EQ(sim->peek(rd::reg::host_exchange_setup), 0x800u);
  EXPECT_EQ(sim->peek(rd::reg::gs1), 0u);
  EXPECT_EQ(sim->peek(rd::reg::gs2), 0u);
  EXPECT_TRUE(sim->violations().empty());
}

}  // namespace
}  // namespace ryn_sim
