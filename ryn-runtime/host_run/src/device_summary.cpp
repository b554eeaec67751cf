// Device-state summaries for error messages and debug events. They never fail: a read
// that fails is written into the text and the summary goes on.

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device_reads.hpp"
#include "ryn_driver/device_interface.hpp"
#include "ryn_driver/tile_exception.hpp"
#include "ryn_runtime/run_completion.hpp"
#include "ryn_support/error.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime {

namespace {

using detail::Read;
using detail::result_form;
using detail::running;
using detail::supervisor;
using detail::trapped;

// Context 1 is the first context after the supervisor (context 0); it starts the worker scan and
// serves as the reading context when the supervisor is inactive.
constexpr std::uint32_t first_worker = 1;
// Entries listed per state, exception entries and milestones; host slices.
constexpr std::size_t listed_tiles = 8;
// Caps host_source_summary at 16 entries across inputs and outputs together, not 16 per binding.
constexpr std::size_t listed_slices = 16;

// A failed read appears inside a summary as "error(<display text>)" rather than stopping it.
std::string error_text(const Error& error) { return fmt::format("error({})", error.display()); }

template <class T>
std::string number_list(const std::vector<T>& values) {
  // Values {3, 7} give "[3, 7]"; no values give "[]".
  return fmt::format("[{}]", fmt::join(values, ", "));
}

// Each text quoted with escapes, as the debug form of a list of texts.
std::string text_list(const std::vector<std::string>& texts) {
  // Each text goes through debug_str, so a nested entry's quotes and separators stay distinct from
  // the outer list.
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += ryn_support::debug_str(texts[i]);
  }
  out += "]";
  return out;
}

Read supervisor_state(const ryn_driver::Device& device, std::uint32_t tile) {
  // Fails when the package tile number does not fit 16 bits, before the device is asked.
  return detail::context_state(device, tile, supervisor);
}

// A word of tile memory: through the supervisor, or through worker 1 as an inactive
// context when the supervisor is inactive (a stopped supervisor cannot run the read).
Read tile_word(const ryn_driver::Device& device, std::uint32_t tile, std::uint32_t address) {
  // The state read also proves the tile fits 16 bits, so the cast below loses nothing.
  RYN_TRY_LET(state, supervisor_state(device, tile));
  const auto id = static_cast<std::uint16_t>(tile);  // narrowed by the state read
  // Only state 0 goes through worker 1; every other state, including trapped, reads through the
  // supervisor.
  if (state != 0) return detail::pass(device.read_tile_word(id, address));
  return detail::pass(device.read_tile_word_from_inactive_context(id, first_worker, address));
}

std::string milestone_entry(const ryn_driver::Device& device, const ryn_package::TileImage& image) {
  const std::uint32_t tile = image.physical_tile;
  // The milestone is the word after the diagnostic address: 0x1000 reads 0x1004. An address that
  // would pass 32 bits is reported, not wrapped.
  auto address = ryn_support::checked_add<std::uint32_t>(image.diagnostic_address, 4);
  if (!address) return fmt::format("{}:error(milestone address overflow)", tile);
  Read word = tile_word(device, tile, *address);
  // Gives, for example, "12:0x2a", or "12:error(...)" when the read failed.
  return fmt::format("{}:{}", tile, word ? fmt::format("0x{:x}", *word) : error_text(word.error()));
}

// As for `exception_entry`, the tile's state read succeeded.
std::string active_entry(const ryn_driver::Device& device, std::uint32_t tile) {
  // All context states are read first; one failed read replaces the whole entry with
  // "tile:error(...)".
  std::array<std::uint32_t, ryn_driver::tile_contexts> states{};
  for (std::uint32_t c = 0; c < states.size(); ++c) {
    Read state = detail::context_state(device, tile, c);
    if (!state) return fmt::format("{}:{}", tile, error_text(state.error()));
    states[c] = *state;
  }
  const auto id = static_cast<std::uint16_t>(tile);
  std::vector<std::string> workers;
  // Only worker contexts in run state 3 are examined; the supervisor is covered by
  // exception_entry.
  for (std::uint32_t c = first_worker; c < states.size(); ++c) {
    if (states[c] != trapped) continue;
    Read status = detail::pass(device.read_tile_worker_status(id, c));
    Read pc = detail::pass(device.read_tile_program_counter(id, c));
    if (status && pc) {
      workers.push_back(fmt::format("c{}:{}@0x{:x}", c, ryn_driver::exception_from_status(*status), *pc));
    } else {
      // When either read fails, both raw results are shown, for example
      // "c2:status=Ok(5),pc=Err(...)".
      workers.push_back(fmt::format("c{}:status={},pc={}", c, result_form(status), result_form(pc)));
    }
  }
  // The tile, every context's state in context order, then the trapped workers' texts.
  return fmt::format("{}:[{}]/{}", tile, fmt::join(states, ", "), text_list(workers));
}

}  // namespace

std::string supervisor_state_summary(const ryn_driver::Device& device, const ryn_package::Application& app) {
  // One slot per supervisor run state 0 to 3: a count and the first 8 tiles in package order.
  std::array<std::size_t, 4> counts{};
  std::array<std::vector<std::uint32_t>, 4> listed;
  // A tile whose state read fails is counted here and in no state slot.
  std::size_t errors = 0;
  for (const ryn_package::TileImage& image : app.tiles) {
    Read state = supervisor_state(device, image.physical_tile);
    if (!state) {
      ++errors;
      continue;
    }
    ++counts[*state];
    if (listed[*state].size() < listed_tiles) listed[*state].push_back(image.physical_tile);
  }

  // Every pass reads the device afresh: tiles may change state between passes.
  std::vector<std::string> exceptions;
  for (const ryn_package::TileImage& image : app.tiles) {
    // Stops after 8 trapped supervisors; tiles in other states are skipped.
    if (exceptions.size() == listed_tiles) break;
    Read state = supervisor_state(device, image.physical_tile);
    if (state && *state == trapped) exceptions.push_back(detail::exception_entry(device, image.physical_tile));
  }

  std::vector<std::string> milestones;
  // The first 8 package tiles, whatever their state.
  for (std::size_t i = 0; i < app.tiles.size() && i < listed_tiles; ++i) {
    milestones.push_back(milestone_entry(device, app.tiles[i]));
  }

  // Unbounded: a hang wants every tile that is still running.
  std::vector<std::string> active;
  for (const ryn_package::TileImage& image : app.tiles) {
    Read state = supervisor_state(device, image.physical_tile);
    if (state && *state == running) active.push_back(active_entry(device, image.physical_tile));
  }

  // Counts and lists appear in state order 0 to 3; list fields are quoted text lists.
  return fmt::format(
      "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, supervisor_exceptions={}, active_contexts={}, milestones={}",
      counts[0], number_list(listed[0]), counts[1], number_list(listed[1]), counts[2], number_list(listed[2]),
      counts[3], number_list(listed[3]), errors, text_list(exceptions), text_list(active), text_list(milestones));
}

std::string host_source_summary(const ryn_driver::Device& device, const ryn_package::Application& app) {
  std::vector<std::string> entries;
  // Inputs come first, so outputs are listed only while fewer than 16 input slices were read.
  for (const auto* bindings : {&app.inputs, &app.outputs}) {
    for (const ryn_package::Binding& binding : *bindings) {
      if (binding.name == runtime_completion_binding) continue;
      for (const ryn_package::RegionSlice& slice : binding.slices) {
        // The limit is checked before the read, so at most 16 device reads are made.
        if (entries.size() == listed_slices) return fmt::format("{}", fmt::join(entries, ", "));
        Read word = tile_word(device, slice.tile, slice.tile_address);
        // For example "left@23:0x80000=0x0000002a", the word zero-padded to 8 hex digits.
        entries.push_back(fmt::format("{}@{}:{:#x}={}", binding.name, slice.tile, slice.tile_address,
                                      word ? fmt::format("0x{:08x}", *word) : error_text(word.error())));
      }
    }
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

// Called only for tiles whose state read succeeded, so the tile number fits 16 bits.
std::string detail::exception_entry(const ryn_driver::Device& device, std::uint32_t tile) {
  const auto id = static_cast<std::uint16_t>(tile);
  // Both reads are made even when one fails, so the entry reports each result separately.
  auto status = device.read_tile_context_status(id, supervisor);
  auto pc = device.read_tile_program_counter(id, supervisor);
  std::string pc_text = pc ? fmt::format("0x{:x}", *pc) : error_text(pc.error());
  if (status) return fmt::format("{}:{}@{}", tile, ryn_driver::exception_from_status(*status), pc_text);
  return fmt::format("{}:status={},pc={}", tile, error_text(status.error()), pc_text);
}

std::string detail::device_state_text(const ryn_driver::Device& device, const ryn_package::Application& app) {
  // The supervisor summary is read before the host words; each reads the device on its own.
  std::string states = supervisor_state_summary(device, app);
  std::string sources = host_source_summary(device, app);
  return fmt::format("supervisor states: {}; device outputs: {}", states, sources);
}

}  // namespace ryn_runtime
