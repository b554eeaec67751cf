// Writes the device configuration image of the simulated Q450 that the run command
// replays before loading: the configuration registers as the device comes out of
// reset with its exchange enabled. The image format is "RYNCFG1\0", the number of
// writes, then (register offset, value) pairs, all little-endian. It also carries the
// two HSP registers cleared, as captured images do; replay skips and counts those.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include "ryn_driver/device_interface.hpp"
#include "ryn_support/bytes.hpp"

namespace {

namespace rd = ryn_driver;

std::vector<std::pair<std::uint32_t, std::uint32_t>> q450_writes() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  writes.emplace_back(rd::reg::ccsr, 0xE06);
  for (std::uint32_t i = 0; i < rd::xb::count; ++i) writes.emplace_back(rd::xb::address(i), rd::xb::control(i / 8));
  writes.emplace_back(rd::reg::host_exchange_setup, rd::reg::host_exchange_setup_value);
  writes.emplace_back(rd::reg::gs1, 0);
  writes.emplace_back(rd::reg::gs2, 0);
  return writes;
}

void put(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.resize(out.size() + 4);
  ryn_support::store_le32(out.data() + out.size() - 4, value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_config <output.rcfg>\n", stderr);
    return 1;
  }
  const auto writes = q450_writes();
  std::vector<std::uint8_t> image = {'R', 'Y', 'N', 'C', 'F', 'G', '1', 0};
  put(image, static_cast<std::uint32_t>(writes.size()));
  for (const auto& [offset, value] : writes) {
    put(image, offset);
    put(image, value);
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_config: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
