// Fuzzes device configuration replay on the simulated device. The image is decoded
// here independently; the register writes that reach the device must be exactly its
// pairs in order, without the HSP registers, then the two HSP clears; a refused image
// writes only the pairs before the one refused.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ryn_driver/device.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_sim/simulator.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/log.hpp"

namespace {

using Write = std::pair<std::uint64_t, std::uint64_t>;

struct Expected {
  bool ok = false;
  std::vector<Write> writes;
};

Expected expected_replay(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t magic[8] = {'R', 'Y', 'N', 'C', 'F', 'G', '1', 0};
  Expected e;
  if (size < 12 || std::memcmp(data, magic, 8) != 0) return e;
  std::uint64_t count = ryn_support::load_le32(data + 8);
  if (12 + 8 * count != size) return e;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t offset = ryn_support::load_le32(data + 12 + 8 * i);
    std::uint32_t value = ryn_support::load_le32(data + 16 + 8 * i);
    if (offset == ryn_driver::reg::gs1 || offset == ryn_driver::reg::gs2) continue;
    if (offset % 4 != 0 || offset > ryn_driver::reg::last_offset) return e;
    e.writes.emplace_back(offset, value);
  }
  e.ok = true;
  e.writes.emplace_back(ryn_driver::reg::gs1, 0);
  e.writes.emplace_back(ryn_driver::reg::gs2, 0);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ryn_support::log::uninstall();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sim = std::make_shared<ryn_sim::Simulator>(64);
  auto device = ryn_driver::Device::open_with(ryn_sim::port(sim), "sim:q450");
  if (!device) __builtin_trap();
  sim->clear_trace();

  auto replayed = device->replay_configuration(std::span<const std::uint8_t>(data, size));
  Expected expected = expected_replay(data, size);

  std::vector<Write> writes;
  for (const ryn_sim::TraceEntry& entry : sim->trace()) {
    if (entry.kind == ryn_sim::TraceKind::Write) writes.emplace_back(entry.a, entry.b);
  }
  if (replayed.has_value() != expected.ok || writes != expected.writes) __builtin_trap();
  if (!replayed) (void)replayed.error().display();
  return 0;
}
