// Fuzzes Application::read with arbitrary files, and small ones also as a stream. On a
// first run with an empty corpus directory it seeds the corpus with valid packages
// written by the writer, up to one shaped and sized like a packaged GEMM on all 1,472
// tiles (16 MB; run with a maximum length above that, so the fuzzer can cut and grow it).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ryn_package/application.hpp"
#include "ryn_support/log.hpp"
#include "realistic_package.hpp"
#include "sample.hpp"

namespace {

int memory_fd() {
  static int fd = memfd_create("ryn_package_read_fuzz", MFD_CLOEXEC);
  return fd;
}

void write_seed(const std::filesystem::path& path, const ryn_package::Application& app) {
  auto file = ryn_package::File::create(path);
  if (file) (void)app.write(std::move(*file));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  ryn_support::log::uninstall();
  // The first argument that is not a flag is the corpus directory.
  for (int i = 1; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    if (arg.starts_with("-")) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(arg, ec) || !std::filesystem::is_empty(arg, ec)) break;
    using ryn_package::testing::sample_application;
    ryn_package::Application app = sample_application();
    write_seed(std::filesystem::path(arg) / "seed-sample", app);
    app.host_exchange.calls.clear();
    app.inputs.clear();
    app.weights.clear();
    write_seed(std::filesystem::path(arg) / "seed-no-calls", app);
    write_seed(std::filesystem::path(arg) / "seed-realistic-64", ryn_package::testing::realistic_package(64));
    write_seed(std::filesystem::path(arg) / "seed-realistic-1472", ryn_package::testing::realistic_package(1472));
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memory_fd();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    __builtin_trap();
  }
  auto result = ryn_package::Application::read(ryn_package::File(dup(fd)));
  // The same bytes as a stream, whose size the reader cannot know beforehand (inputs
  // that fit the pipe's buffer, written before it is read): it reads the same package.
  int ends[2];
  if (size <= 65536 && pipe2(ends, O_CLOEXEC) == 0) {
    const bool whole = size == 0 || write(ends[1], data, size) == static_cast<ssize_t>(size);
    close(ends[1]);
    auto streamed = ryn_package::Application::read(ryn_package::File(ends[0]), "stream");
    if (whole && result && !(streamed && *streamed == *result)) __builtin_trap();
  }
  if (result) {
    // Whatever reads back must be a package that writes and reads again unchanged.
    int out = memfd_create("ryn_package_read_fuzz_out", MFD_CLOEXEC);
    if (!result->write(ryn_package::File(dup(out)))) __builtin_trap();
    lseek(out, 0, SEEK_SET);
    auto again = ryn_package::Application::read(ryn_package::File(out));
    if (!again || !(*again == *result)) __builtin_trap();
    for (const auto& tile : result->tiles) (void)result->tile_image(tile.physical_tile);
  } else {
    (void)result.error().display();
    (void)result.error().debug();
  }
  return 0;
}
