#pragma once
// The driver port onto simulated devices.

#include <memory>
#include <string>
#include <string_view>

#include "ryn_driver/port.hpp"
#include "ryn_sim/simulator.hpp"

namespace ryn_sim {

// The path prefix of simulated devices.
inline constexpr std::string_view path_prefix = "sim:";

// A port for "sim:<name>" paths: a simulator registered under <name>, else for
// "sim:q450" a fresh simulated Q450 in executing mode; any other name is a missing
// device (ENOENT).
ryn_driver::Port port();
// The entry for the driver's table of device path prefixes: "sim:" opens through `port()`.
// The program and tests register it at start-up: ryn_driver::register_port(ryn_sim::port_prefix()).
ryn_driver::PortPrefix port_prefix();
// A port onto this simulator, whatever path is opened through it.
ryn_driver::Port port(std::shared_ptr<Simulator> simulator);

// Makes a simulator reachable as "sim:<name>" until it is unregistered.
void register_simulator(std::string name, std::shared_ptr<Simulator> simulator);
void unregister_simulator(std::string_view name);

}  // namespace ryn_sim
