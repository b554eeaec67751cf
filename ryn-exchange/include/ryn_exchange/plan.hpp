#pragma once
// Exchange plans (the instruction rows that sender and receivers run at the same moment
// of the phase schedule), the patches exchange lowering applies to them, and the
// per-tile builder that merges a tile's rows of one phase into its exchange program.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ryn_exchange/error.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/topology.hpp"

namespace ryn_exchange {

// Nine words: the entry word, at most seven instructions, the return word (at index 8 at
// the latest), then zeros.
inline constexpr std::size_t kRowWords = 9;
using Row = std::array<std::uint32_t, kRowWords>;

// The row of a tile without a role in an exchange phase.
inline constexpr Row kIdleRow = {sans(0), sync_word(1), kReturnWord, 0, 0, 0, 0, 0, 0};

// The exchange window receivers write into: byte addresses 0x50000 up to 0x58000.
inline constexpr std::uint32_t kExchangeWindowBase = 0x50000;
inline constexpr std::uint32_t kExchangeWindowEnd = 0x58000;

struct Plan {
  Row sender;
  // Word 0 is the patch index (always 1), then the first eight words of the receiver
  // row; finalize_point_receiver turns it into the executable row.
  Row receiver;

  bool operator==(const Plan&) const = default;
};

struct MulticastPlan {
  Row sender;
  // One executable row per receiver, in the order the receivers were given.
  std::vector<Row> receivers;

  bool operator==(const MulticastPlan&) const = default;
};

// Delays a row by `cycles` cycles by inserting a delay word after its entry word. Zero
// cycles leave any row untouched. On failure the row is unchanged.
std::expected<void, ExchangeError> offset_plan(Row& row, std::uint32_t cycles);

// Writes the source byte address into the row's first send word (long sends do not count).
std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address);

// Writes the destination byte address (inside the exchange window) into the row's first
// PIC delay word.
std::expected<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t byte_address);

// The executable receiver row of a point-to-point plan's `receiver` field, naming the
// sender's physical tile.
std::expected<Row, ExchangeError> finalize_point_receiver(const Row& row, std::uint16_t source_physical);

// Clears the address of the first send word so that rows differing only in the sender's
// address become equal; returns its index and its value before the change, or nothing
// (and leaves the row alone) when the row has no send word.
std::optional<std::pair<std::uint64_t, std::uint32_t>> normalize_sender_instruction(std::span<std::uint32_t> row);

// Merges one tile's scheduled rows of one exchange phase into its exchange program.
// Rows are written against the start of the phase; each appended row's first timed
// event is made relative to the end of the events already in the program, so rows must
// arrive in schedule order and must not overlap.
struct PlanProgramBuilder {
  std::vector<std::uint32_t> words{kRowEntryWord};
  // The advance of `words`.
  std::uint32_t event_cycles = 0;

  // On a failure of the row checks the builder is unchanged; on an event-cycle overflow
  // the body is appended but event_cycles is stale, and the builder must be dropped.
  std::expected<void, ExchangeError> append_scheduled_row(std::span<const std::uint32_t> row);

  // The program, padded with delay words so that it lasts exactly `horizon` cycles and
  // closed by the return word.
  std::expected<std::vector<std::uint32_t>, ExchangeError> finish(std::uint32_t horizon) &&;
};

}  // namespace ryn_exchange
