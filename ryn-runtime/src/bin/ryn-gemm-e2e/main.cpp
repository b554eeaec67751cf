// The process entry of ryn-gemm-e2e. It makes "sim:" device paths open the simulated
// Q450, then runs the program. Every stop, including an exception that escaped a
// library, is a message on standard error and exit status 101, never an abort.

#include <csignal>
#include <cstdio>
#include <exception>

#include "program.hpp"
#include "ryn_driver/device.hpp"
#include "ryn_sim/port.hpp"

int main() {
  // A write past the file-size limit then fails with an error the program reports,
  // instead of the signal ending the process in the middle of a package or profile.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    ryn_driver::register_port(ryn_sim::port_prefix());
    return ryn_gemm_e2e::main();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    std::fflush(stdout);
    std::fputs("Error: unknown exception\n", stderr);
  }
  return ryn_gemm_e2e::stop_status;
}
