// The process entry of ryn-gemm-e2e. Every stop, including an exception that escaped a
// library, is a message on standard error and exit status 101, never an abort.

#include <cstdio>
#include <exception>

#include "program.hpp"

int main() {
  try {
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
