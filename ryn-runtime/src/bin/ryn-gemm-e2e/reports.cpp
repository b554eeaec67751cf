#include "reports.hpp"

#include <cstdlib>

namespace ryn_gemm_e2e {

// This build writes neither report: naming an output file stops the program before any
// packaging or run, rather than ending without the file that was asked for.

std::expected<void, Error> write_memory_profile(const ryn_runtime::ExecutableGraph&) {
  if (std::getenv("RYN_MEMORY_PROFILE_OUTPUT") == nullptr) return {};
  return std::unexpected(Error::message("allocator memory profile reports are unavailable"));
}

std::expected<ProfiledApplication, Error> package_graph_profiled(const ryn_runtime::ExecutableGraph&,
                                                                 std::span<const std::vector<std::uint8_t>>) {
  return std::unexpected(Error::message("cycle profile reports are unavailable"));
}

std::expected<void, Error> write_cycle_profile(const CycleProfiling&, const std::filesystem::path&, std::uint16_t,
                                               std::span<const std::uint8_t>) {
  return std::unexpected(Error::message("cycle profile reports are unavailable"));
}

}  // namespace ryn_gemm_e2e
