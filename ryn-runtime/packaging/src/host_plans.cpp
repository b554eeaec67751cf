// Host phase code and the static host plans of every tile.

#include "ryn_runtime/host_plans.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "ryn_runtime/tile_memory.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime {

namespace {

using ryn_exchange::ExchangeError;
using ryn_exchange::HostHierarchy;
using ryn_exchange::TileToHostProgram;
using Words = std::vector<std::uint32_t>;

// The words of one phase on tile `tile` once the target program and the hierarchy are
// known (both are the same for every tile).
std::expected<HostPhaseInstructions, Error> phase_words(std::uint16_t tile, const StaticHostTransfer& transfer,
                                                        const TileToHostProgram& target, const HostHierarchy& hierarchy,
                                                        std::uint32_t packet_address) {
  // Picks the phase's words for `tile` in four cases. If the target and xreq tiles are the same
  // and this is that tile, it uses the combined operation. If this is only the xreq tile, it uses
  // an xreq program. A tile that is neither gets the follower stub with no packets. The target
  // tile, when the xreq tile differs, gets the wrapped target program.
  const std::uint16_t target_tile = hierarchy.target_physical_tile;
  const std::uint16_t xreq_tile = hierarchy.xreq_physical_tile;
  if (xreq_tile == target_tile && tile == target_tile) {
    RYN_TRY_LET(instructions,
                ryn_exchange::wrap_combined_host_operation(target_tile, target.instructions, packet_address));
    // The combined packet starts with these two words, which take 8 bytes, so the target packet
    // words that follow land at packet_address + 8. That is where host_phase_instructions and
    // build_host_phase_code assemble the target program.
    Words packets{1, 0};
    packets.insert(packets.end(), target.packet_words.begin(), target.packet_words.end());
    return HostPhaseInstructions{std::move(instructions), std::move(packets)};
  }
  if (tile == xreq_tile) {
    // The xreq program is assembled for the transfer's own physical tile and uses packet_address
    // itself, not the +8 address the target program uses.
    RYN_TRY_LET(xreq, ryn_exchange::assemble_host_xreq_program(transfer.physical_tile, packet_address));
    RYN_TRY_LET(instructions, ryn_exchange::wrap_host_xreq_operation(tile, xreq.instructions));
    return HostPhaseInstructions{std::move(instructions), std::move(xreq.packet_words)};
  }
  if (tile != target_tile)
    return HostPhaseInstructions{Words(kFollowerStub.begin(), kFollowerStub.end()), std::nullopt};
  RYN_TRY_LET(instructions, ryn_exchange::wrap_host_target_operation(tile, target.instructions));
  // The packet words are copied from `target`, because the same target program is shared by every
  // tile passed to this function.
  return HostPhaseInstructions{std::move(instructions), target.packet_words};
}

std::expected<std::uint32_t, Error> target_packet_address(std::uint32_t packet_address) {
  // The result is the address the target packet starts at, 8 bytes past the two-word prefix of the
  // combined case. The sum is checked so an address near the top of the 32-bit range fails and
  // does not wrap.
  auto address = ryn_support::checked_add<std::uint32_t>(packet_address, 8);
  if (!address) return std::unexpected(ExchangeError::host_packet());
  return *address;
}

// The position of the first entry at or after `phase`.
std::vector<ActiveHostPhase>::const_iterator lower_phase(const std::vector<ActiveHostPhase>& active,
                                                         std::size_t phase) {
  // This is a binary search, so `active` must be sorted by ascending phase; plan_tile_host_phases
  // builds it in that order.
  return std::lower_bound(active.begin(), active.end(), phase,
                          [](const ActiveHostPhase& entry, std::size_t p) { return entry.phase < p; });
}

// Which group (weights 0, inputs 1, outputs 2) a phase belongs to.
int phase_group(const HostPhaseCode& code, std::size_t phase) {
  // Transfers are laid out as weights, then inputs, then outputs. For example, with weight_count 3
  // and input_count 2, phases 0–2 give 0, phases 3–4 give 1, and phase 5 onward gives 2.
  if (phase < code.weight_count) return 0;
  if (phase < code.weight_count + code.input_count) return 1;
  return 2;
}

// Claims `bytes` bytes at the cursor aligned to `alignment`; nothing on overflow.
std::optional<TileRange> claim(std::uint64_t& cursor, std::uint64_t alignment, std::uint64_t bytes) {
  // The work is done in 64 bits so the bound check cannot wrap. For example, cursor 10, alignment
  // 8 and 12 bytes give the range [16, 28) and move the cursor to 28. When the check fails, the
  // cursor is left unchanged.
  const std::uint64_t start = align_up(cursor, alignment);
  const std::uint64_t end = start + bytes;
  if (end > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  cursor = end;
  return TileRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
}

}  // namespace

// ---- TileHostPlans ----------------------------------------------------------------------

const ActiveHostPhase* TileHostPlans::active_phase(std::size_t phase) const {
  auto it = lower_phase(active, phase);
  // Returns nullptr when the phase has no entry, which means this tile does not take part in that
  // phase.
  return it != active.end() && it->phase == phase ? &*it : nullptr;
}

std::uint32_t TileHostPlans::address(std::size_t phase) const {
  const ActiveHostPhase* entry = active_phase(phase);
  // Phases this tile does not take part in all jump to the one shared follower stub.
  return entry ? entry->address : follower;
}

std::optional<HostPacketCopy> TileHostPlans::packet_copy(std::size_t phase) const {
  const ActiveHostPhase* entry = active_phase(phase);
  if (!entry) return std::nullopt;
  return entry->packet_copy;
}

std::optional<std::uint32_t> TileHostPlans::run_table(std::size_t phase) const {
  const ActiveHostPhase* entry = active_phase(phase);
  // Only the first phase of each run carries a table; every later phase in the run reads nullopt
  // here.
  return entry ? entry->run_table : std::nullopt;
}

// ---- Phase code -------------------------------------------------------------------------

bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer) {
  // A transfer whose hierarchy cannot be resolved is treated as inactive on every tile.
  auto hierarchy = ryn_exchange::host_hierarchy(transfer.physical_tile);
  return hierarchy &&
         (physical_tile == hierarchy->target_physical_tile || physical_tile == hierarchy->xreq_physical_tile);
}

std::expected<TileToHostProgram, Error> host_target_program(const StaticHostTransfer& transfer,
                                                            std::uint32_t packet_address) {
  // The direction selects the assembler; only the to-host program is also given
  // kReadCommandAddress.
  std::expected<TileToHostProgram, ExchangeError> program =
      transfer.direction == HostDirection::ToHost
          ? ryn_exchange::assemble_tile_to_host_target_program(transfer.physical_tile, transfer.tile_address,
                                                               transfer.host_offset, transfer.bytes, packet_address,
                                                               kReadCommandAddress)
          : ryn_exchange::assemble_host_to_tile_target_program(transfer.physical_tile, transfer.tile_address,
                                                               transfer.host_offset, transfer.bytes, packet_address);
  // An assembler failure returns early, before anything is built from the program.
  RYN_TRY_LET(assembled, std::move(program));
  return assembled;
}

std::expected<HostPhaseInstructions, Error> host_phase_instructions(std::uint16_t physical_tile,
                                                                    const StaticHostTransfer& transfer,
                                                                    std::uint32_t packet_address) {
  // The target program is placed 8 bytes past packet_address, so the prefix of the combined case
  // fits in front of it.
  RYN_TRY_LET(target_address, target_packet_address(packet_address));
  RYN_TRY_LET(target, host_target_program(transfer, target_address));
  RYN_TRY_LET(hierarchy, ryn_exchange::host_hierarchy(transfer.physical_tile));
  // This is the same assembly the pool performs in build_host_phase_code, but here it runs for one
  // tile and a packet address the caller chooses.
  return phase_words(physical_tile, transfer, target, hierarchy, packet_address);
}

std::expected<std::array<std::uint32_t, 3>, Error> host_run_descriptor(std::optional<std::uint32_t> copy_destination,
                                                                       std::uint32_t bytes,
                                                                       const HostPacketCopy& copy) {
  // When there is no copy destination, the copy count is 0. Otherwise the count is bytes / 4,
  // truncating any remainder.
  const std::uint32_t copy_words = copy_destination ? bytes / 4 : 0;
  // The packed word holds the copy count in bits 0–22, the buffer select bit in bit 23 and the
  // packet word count in bits 24–31. These bounds keep each value inside its field.
  if (copy_words >= 0x800000 || copy.words > 255) return fail("host descriptor copy count exceeds packed field");
  std::uint32_t select = 0;
  if (copy.destination == kTargetPacketBuffer) {
    select = 1;
  } else if (copy.destination != kXreqPacketBuffer) {
    return fail("host packet destination is not encodable");
  }
  // For example, with a destination, 64 bytes, the target buffer and 5 packet words, the word is
  // 16 | 1 << 23 | 5 << 24 = 92274704. The destination word is 0 when there is no destination.
  return std::array<std::uint32_t, 3>{copy_destination.value_or(0), copy_words | select << 23 | copy.words << 24,
                                      copy.source};
}

// These three spans rely on transfers having been concatenated in weight, input, output order by
// build_host_phase_code.
std::span<const StaticHostTransfer> HostPhaseCode::weights() const { return std::span(transfers).first(weight_count); }

std::span<const StaticHostTransfer> HostPhaseCode::inputs() const {
  return std::span(transfers).subspan(weight_count, input_count);
}

std::span<const StaticHostTransfer> HostPhaseCode::outputs() const {
  return std::span(transfers).subspan(weight_count + input_count);
}

std::span<const std::uint32_t> HostPhaseCode::active_phases(std::uint16_t physical_tile) const {
  // A tile past the end of the table has no active phases and gets an empty span.
  if (physical_tile >= active_by_tile.size()) return {};
  return active_by_tile[physical_tile];
}

std::expected<HostPhaseWords, Error> HostPhaseCode::words(std::uint16_t physical_tile, std::size_t phase) const {
  const auto key = static_cast<std::uint32_t>(phase);
  // A phase-wide failure is reported to every tile, including tiles that would otherwise run only
  // the follower.
  if (auto it = phase_errors.find(key); it != phase_errors.end()) return std::unexpected(it->second);
  // `at` throws for a phase index past the last transfer.
  const Phase& entry = phases.at(phase);
  // The target check comes first, so when the target and xreq tiles are the same, that tile gets
  // the combined words recorded on the target side.
  if (physical_tile == entry.target_tile) {
    if (auto it = target_errors.find(key); it != target_errors.end()) return std::unexpected(it->second);
    return HostPhaseWords{blocks[entry.target_instructions],
                          std::span<const std::uint32_t>(blocks[entry.target_packets]), entry.target_instructions,
                          entry.target_packets};
  }
  if (physical_tile == entry.xreq_tile) {
    if (auto it = xreq_errors.find(key); it != xreq_errors.end()) return std::unexpected(it->second);
    return HostPhaseWords{blocks[entry.xreq_instructions], std::span<const std::uint32_t>(blocks[entry.xreq_packets]),
                          entry.xreq_instructions, entry.xreq_packets};
  }
  // Id 0 is the follower stub, because build_host_phase_code interns it before any phase block.
  return HostPhaseWords{blocks[0], std::nullopt, 0, 0};
}

std::expected<HostPhaseCode, Error> build_host_phase_code(const StaticHostLayout& host) {
  HostPhaseCode code;
  // Concatenating the three lists makes each phase index equal to the transfer's position in
  // weights, inputs, outputs order.
  code.transfers.reserve(host.weights.size() + host.inputs.size() + host.outputs.size());
  for (const auto* list : {&host.weights, &host.inputs, &host.outputs}) {
    code.transfers.insert(code.transfers.end(), list->begin(), list->end());
  }
  code.weight_count = host.weights.size();
  code.input_count = host.inputs.size();
  // Fails when there are more transfers than fit in 32 bits, because phase ids are stored as
  // std::uint32_t.
  RYN_TRY_LET(count, ryn_support::narrow<std::uint32_t>(code.transfers.size()));

  // Every phase's code on its two active tiles, assembled on the pool.
  struct Assembled {
    std::optional<Error> error;
    std::optional<std::expected<HostPhaseInstructions, Error>> target;
    std::optional<std::expected<HostPhaseInstructions, Error>> xreq;
    std::optional<HostHierarchy> hierarchy;
  };
  // Each parallel iteration writes only its own slot, so the slots need no locking.
  std::vector<Assembled> assembled(count);
  tbb::parallel_for(std::uint32_t{0}, count, [&](std::uint32_t i) {
    const StaticHostTransfer& transfer = code.transfers[i];
    Assembled& slot = assembled[i];
    auto hierarchy = ryn_exchange::host_hierarchy(transfer.physical_tile);
    // The hierarchy is kept even when assembly fails, so the phase still gets its tiles and
    // active-list entries and the error then surfaces from words().
    if (hierarchy) slot.hierarchy = *hierarchy;
    // This uses the same +8 layout as host_phase_instructions, with the shared kHostPacketAddress.
    auto target = host_target_program(transfer, kHostPacketAddress + 8);
    // A target assembly error takes precedence over a hierarchy error for the same phase.
    if (!target) {
      slot.error = std::move(target).error();
      return;
    }
    if (!hierarchy) {
      slot.error = Error(hierarchy.error());
      return;
    }
    // When the xreq tile equals the target tile, this call takes the combined branch of
    // phase_words, so no separate xreq entry is needed.
    slot.target = phase_words(hierarchy->target_physical_tile, transfer, *target, *hierarchy, kHostPacketAddress);
    if (hierarchy->xreq_physical_tile != hierarchy->target_physical_tile) {
      slot.xreq = phase_words(hierarchy->xreq_physical_tile, transfer, *target, *hierarchy, kHostPacketAddress);
    }
  });

  // Intern every distinct word list once; tiles then compare ids.
  std::unordered_map<Words, std::uint32_t, WordListHash> ids;
  // Keyed by contents, each distinct list gets the next index on its first sighting and is copied
  // into blocks. Later identical lists reuse that id, so tiles can compare ids instead of word
  // lists.
  auto intern = [&](Words words) {
    auto [it, inserted] = ids.try_emplace(std::move(words), static_cast<std::uint32_t>(code.blocks.size()));
    if (inserted) code.blocks.push_back(it->first);
    return it->second;
  };
  // Interning the stub first fixes its id at 0, which words() depends on for inactive tiles.
  intern(Words(kFollowerStub.begin(), kFollowerStub.end()));

  code.phases.resize(count);
  std::uint32_t tile_limit = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    Assembled& slot = assembled[i];
    HostPhaseCode::Phase& phase = code.phases[i];
    if (slot.hierarchy) {
      phase.has_hierarchy = true;
      phase.target_tile = slot.hierarchy->target_physical_tile;
      phase.xreq_tile = slot.hierarchy->xreq_physical_tile;
      // tile_limit ends up one past the highest target tile seen.
      tile_limit = std::max<std::uint32_t>(tile_limit, phase.target_tile + 1u);
    }
    if (slot.error) {
      code.phase_errors.emplace(i, std::move(*slot.error));
      // A phase-wide error leaves this phase's block ids at their defaults.
      continue;
    }
    auto record = [&](std::expected<HostPhaseInstructions, Error>& words, std::uint32_t& instructions,
                      std::uint32_t& packets, std::map<std::uint32_t, Error>& errors) {
      if (!words) {
        // A failure for only one tile is stored per phase and tile side, and the other side can
        // still succeed.
        errors.emplace(i, std::move(words).error());
        return;
      }
      instructions = intern(std::move(words->instructions));
      // Every non-follower branch of phase_words sets packets, so this dereference only sees
      // assembled target or xreq results.
      packets = intern(std::move(*words->packets));
    };
    // slot.target is always set when slot.error is empty, since both the hierarchy and the target
    // program succeeded.
    record(*slot.target, phase.target_instructions, phase.target_packets, code.target_errors);
    if (slot.xreq) record(*slot.xreq, phase.xreq_instructions, phase.xreq_packets, code.xreq_errors);
  }

  code.active_by_tile.resize(tile_limit);
  // Phases are appended in ascending order, so each tile's list is sorted as lower_phase and the
  // run detection need. Phases with errors are listed too, and they fail later in code.words.
  for (std::uint32_t i = 0; i < count; ++i) {
    const HostPhaseCode::Phase& phase = code.phases[i];
    if (!phase.has_hierarchy) continue;
    code.active_by_tile[phase.target_tile].push_back(i);
    if (phase.xreq_tile != phase.target_tile) code.active_by_tile[phase.xreq_tile].push_back(i);
  }
  return code;
}

// ---- Host-plan stage --------------------------------------------------------------------

std::expected<TileHostPlans, Error> plan_tile_host_phases(std::uint16_t logical_tile, std::uint32_t exchange_plan_end,
                                                          const ryn_exchange::Topology& topology,
                                                          const HostPhaseCode& code) {
  RYN_TRY_LET(tile, topology.physical(logical_tile));
  // The follower stub goes at the first follower-aligned address past the exchange plan, and it is
  // the first executable object of every tile.
  const std::uint64_t follower = align_up(exchange_plan_end, kFollowerAlignment);
  const std::uint64_t follower_end = follower + kFollowerStubBytes;
  if (follower_end > std::numeric_limits<std::uint32_t>::max()) return fail("static host plan address overflow");

  TileHostPlans plans;
  plans.start = static_cast<std::uint32_t>(follower);
  plans.follower = plans.start;
  plans.phase_count = static_cast<std::uint32_t>(code.transfers.size());
  plans.executable_objects.push_back({plans.start, static_cast<std::uint32_t>(follower_end)});
  // With no transfers, the cursor stays at exchange_plan_end, so `end` reports no space used
  // beyond the exchange plan.
  std::uint64_t cursor = code.transfers.empty() ? exchange_plan_end : follower_end;

  // Code and packet blocks already placed on this tile, by interned id.
  std::unordered_map<std::uint32_t, std::uint32_t> code_addresses;
  std::unordered_map<std::uint32_t, std::uint32_t> packet_addresses;
  const std::span<const std::uint32_t> active = code.active_phases(tile);
  plans.active.reserve(active.size());
  for (std::uint32_t phase : active) {
    RYN_TRY_LET(words, code.words(tile, phase));
    // Only the follower lacks packets, and words() returns the follower only for tiles outside the
    // phase's hierarchy.
    if (!words.packets) return fail("active host phase has no packet");

    // Placement is deduplicated by interned id, so active phases with identical instruction lists
    // share one 8-byte-aligned code address on this tile.
    auto code_it = code_addresses.find(words.instruction_id);
    if (code_it == code_addresses.end()) {
      auto range = claim(cursor, 8, std::uint64_t{4} * words.instructions.size());
      if (!range) return fail("static host plan address overflow");
      plans.executable_objects.push_back(*range);
      code_it = code_addresses.emplace(words.instruction_id, range->start).first;
    }
    RYN_TRY_LET(packet_words, ryn_support::narrow<std::uint32_t>(words.packets->size()));
    auto packet_it = packet_addresses.find(words.packet_id);
    if (packet_it == packet_addresses.end()) {
      const std::uint64_t bytes = std::uint64_t{4} * packet_words;
      // Packet blocks are deduplicated the same way, but aligned to 4 bytes.
      if (bytes > std::numeric_limits<std::uint32_t>::max()) return fail("host packet size overflow");
      auto range = claim(cursor, 4, bytes);
      if (!range) return fail("static host packet address overflow");
      plans.data_objects.push_back(*range);
      packet_it = packet_addresses.emplace(words.packet_id, range->start).first;
    }
    const HostPhaseCode::Phase& entry = code.phases[phase];
    // The target buffer is chosen only when this tile is the target and a separate xreq tile
    // exists. The combined tile and the xreq tile both use the xreq buffer.
    const bool target_only = tile == entry.target_tile && entry.xreq_tile != entry.target_tile;
    // run_table is filled in by the run pass below, and only for the first phase of each run.
    plans.active.push_back({phase,
                            code_it->second,
                            {packet_it->second, target_only ? kTargetPacketBuffer : kXreqPacketBuffer, packet_words},
                            std::nullopt});
  }

  // Runs: consecutive phases of one group with one code address share a table.
  for (std::size_t first = 0; first < plans.active.size();) {
    std::size_t last = first + 1;
    // A run grows while phases stay consecutive, keep one code address and stay in one group. For
    // example, phases 4, 5 and 6 with one address, all inputs, plus phase 9 form runs [4..6] and
    // [9]. The first run's table holds 3 descriptors.
    while (last < plans.active.size() && plans.active[last].phase == plans.active[last - 1].phase + 1 &&
           plans.active[last].address == plans.active[first].address &&
           phase_group(code, plans.active[last].phase) == phase_group(code, plans.active[first].phase)) {
      ++last;
    }
    const std::uint64_t bytes = std::uint64_t{kRunDescriptorBytes} * (last - first);
    if (bytes > std::numeric_limits<std::uint32_t>::max()) return fail("static host run descriptor size overflow");
    auto range = claim(cursor, 4, bytes);
    if (!range) return fail("static host run descriptor address overflow");
    plans.data_objects.push_back(*range);
    plans.active[first].run_table = range->start;
    first = last;
  }
  // `end` is one past the last byte claimed for code, packets or run tables.
  plans.end = static_cast<std::uint32_t>(cursor);
  return plans;
}

std::vector<static_codegen::HostPhaseCall> host_phase_calls(const TileHostPlans& plans, std::size_t offset,
                                                            std::span<const StaticHostTransfer> transfers) {
  // The plans hold an entry for exactly the phases host_phase_is_active accepts for
  // their tile, so every other phase is the follower; asking the predicate instead
  // would cost a hierarchy look-up for each of the thousands of phases of every tile.
  std::vector<static_codegen::HostPhaseCall> calls;
  // `next` is the first phase not yet covered by a call.
  std::size_t next = offset;
  auto follow_up_to = [&](std::size_t phase) {
    if (phase > next) {
      // One follower call covers a whole gap of inactive phases, and its last field is the gap
      // length.
      calls.push_back({plans.follower, false, std::nullopt, static_cast<std::uint32_t>(phase - next)});
    }
  };
  for (auto entry = lower_phase(plans.active, offset);
       entry != plans.active.end() && entry->phase < offset + transfers.size(); ++entry) {
    follow_up_to(entry->phase);
    // An active call has count 1 and carries the run table only if the phase starts a run. For
    // example, with offset 10, 5 transfers and active phases 12 and 13, the calls are: follower
    // ×2, 12, 13, follower ×1.
    calls.push_back({entry->address, true, entry->run_table, 1});
    next = entry->phase + 1;
  }
  follow_up_to(offset + transfers.size());
  return calls;
}

// ---- Writer -----------------------------------------------------------------------------

std::expected<void, Error> write_static_host_plans(std::uint16_t physical_tile, const StaticHostPacketLayout& layout,
                                                   std::span<TileBytes> regions) {
  const HostPhaseCode& code = layout.code;
  const TileHostPlans& plans = layout.plans;
  const std::span<const std::uint32_t> active = code.active_phases(physical_tile);
  const std::size_t phase_count = code.transfers.size();

  // The follower stub is written once, at the first phase the tile does not take part in.
  std::size_t first_inactive = 0;
  // Because active is sorted, this finds the smallest phase not in it. For example, active {0, 1,
  // 3} gives first_inactive 2.
  for (std::uint32_t phase : active) {
    if (phase != first_inactive) break;
    ++first_inactive;
  }

  auto write_words = [&](std::uint32_t address, std::span<const std::uint32_t> words) {
    return write_sparse_region_bytes(regions, address, words_to_bytes(words));
  };
  // For an inactive phase, words() returns the stub with no packets and address() returns the
  // follower, so this writes the stub once at the follower address.
  auto write_phase = [&](std::size_t phase) -> std::expected<void, Error> {
    RYN_TRY_LET(words, code.words(physical_tile, phase));
    RYN_TRY(write_words(plans.address(phase), words.instructions));
    if (!words.packets) return {};
    auto copy = plans.packet_copy(phase);
    if (!copy) return fail("active host phase has no packet copy");
    // The packet copy count recorded in the plan must still match the assembled packet words.
    if (copy->words != words.packets->size()) return fail("host packet copy size changed after layout");
    return write_words(copy->source, *words.packets);
  };

  // When every phase is active, there is no inactive phase, so no stub is written.
  bool follower_written = first_inactive >= phase_count;
  for (std::uint32_t phase : active) {
    // The stub is written in phase order, just before the first active phase past first_inactive.
    if (!follower_written && first_inactive < phase) {
      RYN_TRY(write_phase(first_inactive));
      follower_written = true;
    }
    RYN_TRY(write_phase(phase));
  }
  // This covers the cases where there are no active phases, or where every inactive phase comes
  // after the last active one.
  if (!follower_written) RYN_TRY(write_phase(first_inactive));

  // Run tables: a table covers its phase and the following active phases up to the
  // next table.
  for (std::size_t position = 0; position < active.size(); ++position) {
    const std::optional<std::uint32_t> table = plans.run_table(active[position]);
    if (!table) continue;
    std::vector<std::uint32_t> descriptors;
    for (std::size_t k = position; k < active.size(); ++k) {
      const std::uint32_t phase = active[k];
      // The writer stops at a gap or at the next table start. The plan starts a new table at every
      // address or group change, so these break points match the runs the plan sized.
      if (k > position && (phase != active[k - 1] + 1 || plans.run_table(phase))) break;
      const StaticHostTransfer& transfer = code.transfers[phase];
      const std::optional<std::uint32_t> copy_destination =
          physical_tile == transfer.physical_tile ? transfer.copy_destination : std::nullopt;
      const std::optional<HostPacketCopy> copy = plans.packet_copy(phase);
      if (!copy) return fail("active host run has no packet copy");
      RYN_TRY_LET(descriptor, host_run_descriptor(copy_destination, transfer.bytes, *copy));
      descriptors.insert(descriptors.end(), descriptor.begin(), descriptor.end());
    }
    // The table receives three words per phase of its run, written at the address the plan
    // reserved.
    RYN_TRY(write_words(*table, descriptors));
  }
  return {};
}

}  // namespace ryn_runtime
