// The one place that names the simulated device: a "sim:" path selects it.

#include "ryn_driver/device.hpp"
#include "ryn_sim/port.hpp"

namespace ryn_driver {

Port select_port(std::string_view path) {
  if (path.starts_with("sim:")) return ryn_sim::port();
  return linux_port();
}

}  // namespace ryn_driver
