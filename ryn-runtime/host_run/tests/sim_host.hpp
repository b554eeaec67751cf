#pragma once
// A hand-made package with a host exchange of two inputs and two outputs, one of tiles
// alone, the simulated device they run on, and the expected texts of its device-state
// summaries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ryn_driver/device.hpp"
#include "ryn_package/application.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_sim/simulator.hpp"
#include "sample_package.hpp"

namespace ryn_runtime::testing {

using ryn_package::Application;
using ryn_package::Binding;
using ryn_package::HostCall;
using ryn_package::HostSlice;
using ryn_package::RegionSlice;

inline constexpr std::uint32_t package_tiles = 64;
inline constexpr std::uint32_t diagnostic_address = 0x50200;
inline constexpr std::uint32_t data_address = 0xA0000;
// Host pages: the command word, the inputs, the outputs.
inline constexpr std::uint32_t command_page = 0;
inline constexpr std::uint32_t input_page = 1;
inline constexpr std::uint32_t output_page = 2;
// Where the call slices sit in their pages.
inline constexpr std::size_t right_in_page = 4096;
inline constexpr std::size_t weights_in_page = 6000;
inline constexpr std::size_t tail_in_page = 64;
inline constexpr std::uint32_t graph_phases = 7;
inline constexpr std::uint32_t initialize_phases = 4;

// Graph inputs "left" (16 bytes) and "right" (8 bytes); outputs "output" (12 bytes) and
// "tail" (4 bytes); the completion word on tile 0. Every tile has its entry stub and a
// zeroed host runtime block holding its completion word and milestone.
inline Application exchange_package(std::uint32_t invocations = 1) {
  Application app;
  const std::uint64_t stub = app.add_blob(ryn_driver::testing::pattern(8, 1));
  for (std::uint32_t t = 0; t < package_tiles; ++t) {
    const ryn_package::Segment entry{0x4C010, 8, stub, 0, 8, 5};
    const ryn_package::Segment host_block{diagnostic_address, 0x6E0, stub, 0, 0, 7};
    app.tiles.push_back(ryn_package::TileImage{t, 0x4C010, 0x50160, diagnostic_address, {entry, host_block}});
  }
  app.inputs = {Binding{"left", "u8", {16}, {RegionSlice{1, data_address, 0, 16}}},
                Binding{"right", "u8", {8}, {RegionSlice{2, data_address, 0, 8}}}};
  app.outputs = {Binding{"output", "u8", {12}, {RegionSlice{3, data_address, 0, 12}}},
                 Binding{"tail", "u8", {4}, {RegionSlice{4, data_address, 0, 4}}},
                 Binding{"runtime-completion", "u32", {1}, {RegionSlice{0, diagnostic_address, 0, 4}}}};
  HostCall graph{"graph", 0x77, graph_phases,
                 {HostSlice{input_page, 0, 0, 16}, HostSlice{input_page, right_in_page, 16, 8}},
                 {HostSlice{output_page, 0, 0, 12}, HostSlice{output_page, tail_in_page, 12, 4}}, invocations};
  app.host_exchange = ryn_package::HostExchange{
      7, command_page, 8, {{command_page, 64}, {input_page, 8192}, {output_page, 4096}}, {2, 0, 1}, {graph}};
  app.device_config_writes = {{0x7004, 2}};
  return app;
}

// Tiles 0..n-1 with their completion words at the diagnostic address, the completion
// binding on tile 0.
inline Application tiles_package(std::uint32_t tiles) {
  Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    app.tiles.push_back(ryn_package::TileImage{t, 0x4C010, 0x50160, diagnostic_address, {}});
  }
  app.outputs = {Binding{"runtime-completion", "u32", {1}, {RegionSlice{0, diagnostic_address, 0, 4}}}};
  return app;
}

// Adds 8 resident bytes "weights" and the "initialize" call that streams them.
inline void add_weights(Application& app) {
  app.weights = {Binding{"weights", "u8", {8}, {RegionSlice{5, data_address, 0, 8}}}};
  app.host_exchange.calls.insert(app.host_exchange.calls.begin(),
                                 HostCall{"initialize", 0x55, initialize_phases,
                                          {HostSlice{input_page, weights_in_page, 0, 8}}, {}, 1});
}

inline std::vector<std::uint8_t> config_image() {
  std::vector<std::uint8_t> bytes = {'R', 'Y', 'N', 'C', 'F', 'G', '1', 0, 1, 0, 0, 0};
  for (std::uint32_t word : {0x7000u, 1u}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

inline std::vector<std::uint8_t> bootloader() { return ryn_driver::testing::bootloader_elf(1024); }

// A protocol-mode simulator reachable as "sim:<name>" while the value lives.
struct SimHost {
  explicit SimHost(std::string name, std::uint32_t tiles = package_tiles)
      : sim(std::make_shared<ryn_sim::Simulator>(tiles)), path("sim:" + name), name_(std::move(name)) {
    ryn_driver::register_port(ryn_sim::port_prefix());
    ryn_sim::register_simulator(name_, sim);
  }
  ~SimHost() { ryn_sim::unregister_simulator(name_); }
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  std::shared_ptr<ryn_sim::Simulator> sim;
  std::string path;

 private:
  std::string name_;
};

// A device opened straight onto a simulator with every tile loaded and running.
struct LoadedDevice {
  std::shared_ptr<ryn_sim::Simulator> sim;
  ryn_driver::Device device;
};

inline LoadedDevice loaded_device(std::uint32_t tiles) {
  auto sim = std::make_shared<ryn_sim::Simulator>(tiles);
  auto device = ryn_driver::Device::open_with(ryn_sim::port(sim), "sim:q450");
  if (!device) std::abort();
  sim->assume_loaded();
  sim->clear_trace();
  return LoadedDevice{sim, std::move(*device)};
}

// The run changes its thread's signal mask while it drives the device: it gets a
// thread of its own.
template <class F>
auto on_own_thread(F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  std::thread thread(std::move(task));
  thread.join();
  return result.get();
}

// The supervisor summary of a package's first `tiles` tiles, all running with nothing
// trapped, the milestones reading `milestone`.
inline std::string running_summary(std::uint32_t tiles, std::uint32_t milestone = 0) {
  std::vector<std::string> listed, active, milestones;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    if (t < 8) listed.push_back(std::to_string(t));
    active.push_back(fmt::format(R"("{}:[1, 0, 0, 0, 0, 0, 0]/[]")", t));
    if (t < 8) milestones.push_back(fmt::format(R"("{}:0x{:x}")", t, milestone));
  }
  return fmt::format("0=0 [], 1={} [{}], 2=0 [], 3=0 [], errors=0, supervisor_exceptions=[], active_contexts=[{}], "
                     "milestones=[{}]",
                     tiles, fmt::join(listed, ", "), fmt::join(active, ", "), fmt::join(milestones, ", "));
}

}  // namespace ryn_runtime::testing
