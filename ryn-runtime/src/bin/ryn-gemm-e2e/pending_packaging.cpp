/*
 * Graph packaging that always fails with "graph packaging is unavailable", whatever graph and
 * objects it is given.
 */
#include "pending_packaging.hpp"

namespace ryn_runtime {

std::expected<ryn_package::Application, Error> package_graph(const ExecutableGraph&,
                                                             std::span<const std::vector<std::uint8_t>>) {
  return std::unexpected(Error::message("graph packaging is unavailable"));
}

}  // namespace ryn_runtime
