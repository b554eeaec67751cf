// The driver port onto simulated devices, and the names under which tests make a
// simulator reachable by path.

#include "ryn_sim/port.hpp"

#include <cerrno>
#include <map>
#include <mutex>

namespace ryn_sim {

namespace {

// Guards the name registry below; registration, removal and the lookup in resolve each take this
// lock, so calls from different threads do not race on the map.
std::mutex registry_mutex;
// The map is a function-local static, so it is built on first use. std::less<> lets find take a
// string_view without building a std::string.
std::map<std::string, std::shared_ptr<Simulator>, std::less<>>& registry() {
  static std::map<std::string, std::shared_ptr<Simulator>, std::less<>> simulators;
  return simulators;
}

// One device handle's view: the simulator it opened (fixed, or found by path).
struct Binding {
  // Stays null until sim_open resolves a path, unless the port was made with a fixed simulator.
  // The shared_ptr keeps a simulator alive after its name is unregistered.
  std::shared_ptr<Simulator> simulator;
};

// Every callback after open goes through here and dereferences the bound simulator, so a
// successful open must come first.
Simulator& sim(void* context) { return *static_cast<Binding*>(context)->simulator; }

// A path without the prefix yields null. A registered name wins over the built-in "q450" fallback.
std::shared_ptr<Simulator> resolve(std::string_view path) {
  if (!path.starts_with(path_prefix)) return nullptr;
  std::string_view name = path.substr(path_prefix.size());
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(name);
    if (it != registry().end()) return it->second;
  }
  // Each open of this name that finds nothing registered builds a new simulator, so two such ports
  // share no state.
  if (name == "q450") return std::make_shared<Simulator>(Options{.tiles = q450_tiles, .mode = Mode::Executing});
  return nullptr;
}

int sim_open(void* context, const char* path, int flags) {
  auto* binding = static_cast<Binding*>(context);
  // A fixed or already resolved simulator is kept, so later opens on the same port do not look the
  // path up again.
  if (!binding->simulator) binding->simulator = resolve(path);
  // Unknown paths fail the way open(2) does: -1 with ENOENT.
  if (!binding->simulator) {
    errno = ENOENT;
    return -1;
  }
  return binding->simulator->open(path, flags);
}

void* sim_map(void* context, int fd, std::size_t length, int protection, int flags, std::uint64_t offset) {
  return sim(context).map(fd, length, protection, flags, offset);
}

int sim_unmap(void* context, void* window, std::size_t length) { return sim(context).unmap(window, length); }
int sim_close(void* context, int fd) { return sim(context).close(fd); }
int sim_control(void* context, int fd, std::uint64_t request, std::uint64_t argument) {
  return sim(context).control(fd, request, argument);
}
// The window pointer is ignored; the simulator addresses registers by offset alone.
std::uint32_t sim_read32(void* context, void*, std::uint32_t offset) { return sim(context).read_register(offset); }
void sim_write32(void* context, void*, std::uint32_t offset, std::uint32_t value) {
  sim(context).write_register(offset, value);
}
std::int64_t sim_now(void* context) { return sim(context).now(); }
void sim_sleep(void* context, std::int64_t nanoseconds) { sim(context).sleep(nanoseconds); }
// Frees the Binding and drops its reference to the simulator.
void sim_release(void* context) { delete static_cast<Binding*>(context); }

ryn_driver::Port make_port(std::shared_ptr<Simulator> simulator) {
  ryn_driver::Port port;
  // The port owns this Binding until its release callback runs.
  port.context = new Binding{std::move(simulator)};
  port.open = sim_open;
  port.map = sim_map;
  port.unmap = sim_unmap;
  port.close = sim_close;
  port.control = sim_control;
  port.read32 = sim_read32;
  port.write32 = sim_write32;
  port.now = sim_now;
  port.sleep = sim_sleep;
  port.release = sim_release;
  return port;
}

}  // namespace

// No simulator is bound yet, so the first open picks one by path.
ryn_driver::Port port() { return make_port(nullptr); }

ryn_driver::Port port(std::shared_ptr<Simulator> simulator) { return make_port(std::move(simulator)); }

ryn_driver::PortPrefix port_prefix() {
  // The factory hands the driver a fresh path-resolving port for paths under this prefix.
  return ryn_driver::PortPrefix{std::string(path_prefix), [] { return port(); }};
}

void register_simulator(std::string name, std::shared_ptr<Simulator> simulator) {
  std::lock_guard lock(registry_mutex);
  // Any simulator already under this name is replaced.
  registry()[std::move(name)] = std::move(simulator);
}

void unregister_simulator(std::string_view name) {
  std::lock_guard lock(registry_mutex);
  // Unknown names are ignored. Ports that already opened a simulator keep it.
  if (auto it = registry().find(name); it != registry().end()) registry().erase(it);
}

}  // namespace ryn_sim
