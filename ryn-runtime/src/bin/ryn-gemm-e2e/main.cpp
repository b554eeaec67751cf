// The process entry of ryn-gemm-e2e. It makes "sim:" device paths open the simulated
// Q450, then runs the program. Every stop, including an exception that escaped a
// library, is a message on standard error and exit status 101, never an abort; a stop
// signal is status 128 + its number.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>

#include "program.hpp"
#include "ryn_driver/device.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_support/error.hpp"
#include "stop_signals.hpp"

namespace {

// Descriptors 0, 1 and 2 opened on /dev/null where they are closed, so that no file the
// program opens becomes its standard output and takes in its log lines.
bool open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return false;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return true;
}

}  // namespace

int main() {
  if (!open_standard_descriptors()) {
    std::fprintf(stderr, "Error: /dev/null: %s\n", ryn_support::os_error_text(errno).c_str());
    return ryn_gemm_e2e::stop_status;
  }
  // Before any thread starts, so that every thread inherits the block and the stop
  // signals go only to the thread that waits for them.
  ryn_gemm_e2e::hold_stop_signals();
  // A write past the file-size limit then fails with an error the program reports,
  // instead of the signal ending the process in the middle of a package or profile; a
  // write to a closed pipe fails too, and a log line that cannot be written is dropped.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // The tools are waited for: started with SIGCHLD ignored (by a parent that ignores it),
  // the program would have them reaped unseen and every wait fail. The tools then start
  // with SIGCHLD at its default too, the one setting the program was started with that
  // they do not get: a signal ignored at the start keeps the setting it has when a tool
  // starts.
  std::signal(SIGCHLD, SIG_DFL);
  // A fixed threshold for mapping large blocks: the allocator otherwise raises it each
  // time such a block is freed, and every later run's large buffers (outputs, tile
  // images) come from the heaps of the threads that allocate them, where they stay
  // fragmented; peak memory then grew with the number of runs.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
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
  ryn_gemm_e2e::end_here();
  return ryn_gemm_e2e::stop_status;
}
