// The simulated device executing whatever a package puts in tile memory: the input is
// cut into the programs of four tiles, which run with a host page attached through the
// start-up rendezvous and a few host acknowledgements. Nothing may crash or read or
// write outside the simulator's own memory, whatever the words.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ryn_driver/device_interface.hpp"
#include "ryn_sim/simulator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rd = ryn_driver;
  constexpr std::uint32_t tiles = 4;
  ryn_sim::Simulator sim(ryn_sim::Options{
      .tiles = tiles, .mode = ryn_sim::Mode::Executing, .cycle_limit = 1 << 16, .generation_limit = 1 << 12});
  const std::size_t share = size / tiles;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    const std::size_t take = std::min<std::size_t>(share, rd::tile_memory_end - rd::loading::secondary_loader_address);
    sim.load_tile(t, rd::loading::secondary_loader_address, {data + t * share, take});
  }
  std::vector<std::uint8_t> page(4096, 0x5A);
  const int fd = sim.open("sim:fuzz", rd::device_open_flags);
  rd::AttachBufferData attach{1, static_cast<std::uint32_t>(page.size()), reinterpret_cast<std::uintptr_t>(page.data())};
  sim.control(fd, rd::request::attach_buffer, reinterpret_cast<std::uintptr_t>(&attach));
  sim.start_loaded_tiles();
  sim.write_register(rd::reg::gs1, 1);
  for (int ack = 0; ack < 8; ++ack) sim.write_register(rd::reg::gs2, 1);
  return 0;
}
