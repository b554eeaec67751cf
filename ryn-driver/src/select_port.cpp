// The table of device path prefixes: other device implementations (the simulated
// device registers "sim:") are chosen by path without the driver depending on them.

#include <algorithm>
#include <mutex>
#include <vector>

#include "ryn_driver/device.hpp"

namespace ryn_driver {

namespace {

std::mutex table_mutex;

std::vector<PortPrefix>& table() {
  static std::vector<PortPrefix> entries;
  return entries;
}

}  // namespace

void register_port(PortPrefix entry) {
  std::lock_guard lock(table_mutex);
  auto& entries = table();
  std::erase_if(entries, [&](const PortPrefix& e) { return e.prefix == entry.prefix; });
  entries.push_back(std::move(entry));
}

void unregister_port(std::string_view prefix) {
  std::lock_guard lock(table_mutex);
  std::erase_if(table(), [&](const PortPrefix& e) { return e.prefix == prefix; });
}

Port select_port(std::string_view path) {
  Port (*make)() = nullptr;
  {
    std::lock_guard lock(table_mutex);
    std::size_t longest = 0;
    for (const PortPrefix& e : table()) {
      if (e.make && path.starts_with(e.prefix) && (make == nullptr || e.prefix.size() > longest)) {
        make = e.make;
        longest = e.prefix.size();
      }
    }
  }
  return make ? make() : linux_port();
}

}  // namespace ryn_driver
