#pragma once
// The packaging input: a compiled schedule with the host bindings that feed it and the
// static initial contents of tile memory.

#include <cstdint>
#include <vector>

#include "ryn_compiler/schedule.hpp"
#include "ryn_package/application.hpp"

namespace ryn_runtime {

// Static initial contents of tile memory: `words` stored little-endian from `address`.
struct InitialBuffer {
  std::uint16_t tile = 0;  // logical tile
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
  bool operator==(const InitialBuffer&) const = default;
};

// Slices of the bindings name physical tiles; `file_offset` is relative to the start of
// the binding's bytes in its host file.
struct ExecutableGraph {
  ryn_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  // Device outputs, listed ahead of the host outputs and not streamed by the host.
  std::vector<ryn_package::Binding> outputs;
  // Resident tensors streamed once by the "initialize" call.
  std::vector<ryn_package::Binding> host_weights;
  // Streamed to the tiles by every "graph" invocation.
  std::vector<ryn_package::Binding> host_inputs;
  // Streamed back by every "graph" invocation.
  std::vector<ryn_package::Binding> host_outputs;
};

}  // namespace ryn_runtime
