// The driver's operations in the order a host run calls them, on a device opened by
// path, with the simulated device playing the tiles' side of the host exchange.

#include <cstring>

#include <gtest/gtest.h>

#include "ryn_driver/host.hpp"
#include "ryn_driver/loader.hpp"
#include "sample_package.hpp"
#include "sim_device.hpp"

namespace ryn_driver {
namespace {

std::vector<std::uint8_t> config_image() {
  std::vector<std::uint8_t> bytes = {'R', 'Y', 'N', 'C', 'F', 'G', '1', 0, 3, 0, 0, 0};
  for (std::uint32_t word : {0x2000u, 0xE06u, 0x302Cu, 9u, 0x7000u, 1u}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

TEST(RunSequence, OpenInitializeReplayLoadStreamAndCollect) {
  register_port(ryn_sim::port_prefix());
  auto sim = std::make_shared<ryn_sim::Simulator>(128);
  ryn_sim::register_simulator("run-sequence", sim);
  auto app = testing::sample_package(128);
  app.host_exchange = ryn_package::HostExchange{
      7, 0, 0, {{0, 64}, {1, 4096}}, {1, 0},
      {ryn_package::HostCall{"graph", 1, 4, {{1, 0, 0, 32}}, {{1, 1024, 0, 16}}, 1}}};
  app.device_config_writes = {{0x7004, 2}};
  std::vector<std::uint8_t> input(32, 0x11);

  // The tiles' side: at the acknowledgement of phase 0 read the input and answer with
  // its bytes plus one in the output area, which `collect` captures.
  sim->at_acknowledgement(1, [](ryn_sim::Simulator& s) {
    auto page = s.host_buffer(1);
    for (int i = 0; i < 16; ++i) page[1024 + i] = static_cast<std::uint8_t>(page[i] + 1);
  });

  std::vector<std::uint8_t> output;
  {
    auto device = Device::open("sim:run-sequence");
    ASSERT_TRUE(device) << device.error().display();
    ASSERT_TRUE(device->initialize());
    ASSERT_TRUE(device->replay_configuration(config_image()));
    auto loader = Loader::create(*device, testing::bootloader_elf(1024));
    ASSERT_TRUE(loader) << loader.error().display();
    auto loaded = loader->load(app, app.host_exchange.startup_mark);
    ASSERT_TRUE(loaded) << loaded.error().display();
    for (const auto& write : app.device_config_writes) ASSERT_TRUE(device->write_config(write.offset, write.value));
    auto session = HostSession::create(*device, app.host_exchange);
    ASSERT_TRUE(session);
    auto started = session->start();
    ASSERT_TRUE(started) << started.error().display();
    auto call = session->invoke_streaming_deferred("graph", input);
    ASSERT_TRUE(call) << call.error().display();
    auto collected = session->collect(*call);
    ASSERT_TRUE(collected);
    output = *collected;
    // Tile memory stays readable through the debug registers after the run.
    EXPECT_EQ(device->read_tile_word(127, 0x4C010).value(), sim->tile(127).memory.read_word(0x4C010));
  }
  ryn_sim::unregister_simulator("run-sequence");

  EXPECT_EQ(output, std::vector<std::uint8_t>(16, 0x12));
  EXPECT_EQ(sim->initial_mark(), 7u);
  EXPECT_EQ(sim->startup_marks(), 1u);
  EXPECT_EQ(sim->acknowledgements(), 5u);  // the rendezvous and four phases
  EXPECT_EQ(sim->peek(0x7004), 2u);
  EXPECT_TRUE(sim->attachments().empty());
  EXPECT_TRUE(sim->violations().empty()) << sim->violations().front();
}

}  // namespace
}  // namespace ryn_driver
