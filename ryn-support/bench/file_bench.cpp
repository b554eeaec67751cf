// Writing a large output (the size of a step-granularity cycle profile of a 4096 GEMM
// is about 690 MB; 512 MiB here) into a file of the temporary directory with
// write_all, at several piece sizes and as one write: the pieces that keep a stop from
// waiting on the write must not slow the write down.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ryn_support/file.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t output_bytes = std::size_t{512} << 20;

void BM_WriteAll(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> bytes(output_bytes, 0x5A);
  const fs::path path = ryn_support::system_temp_dir() / ("ryn-support-write-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !ryn_support::write_all(fd, bytes, piece)) state.SkipWithError("write failed");
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_bytes));
}
// 1, 4 (write_piece_bytes) and 16 MiB pieces, and the whole output in one write.
BENCHMARK(BM_WriteAll)
    ->Arg(1 << 20)
    ->Arg(static_cast<std::int64_t>(ryn_support::write_piece_bytes))
    ->Arg(16 << 20)
    ->Arg(static_cast<std::int64_t>(output_bytes))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace
