#pragma once
// The driver port onto simulated devices.

#include <memory>
#include <string>
#include <string_view>

#include "ryn_driver/port.hpp"
#include "ryn_sim/simulator.hpp"

namespace ryn_sim {

// A port for "sim:<name>" paths: a simulator registered under <name>, else for
// "sim:q450" a fresh simulated Q450; any other name is a missing device (ENOENT).
ryn_driver::Port port();
// A port onto this simulator, whatever path is opened through it.
ryn_driver::Port port(std::shared_ptr<Simulator> simulator);

// Makes a simulator reachable as "sim:<name>" until it is unregistered.
void register_simulator(std::string name, std::shared_ptr<Simulator> simulator);
void unregister_simulator(std::string_view name);

}  // namespace ryn_sim
