/*
 * Replays one lowered exchange phase from its tile programs and compares what each receiver takes
 * in with what the phase's groups scheduled. walk turns a tile's instruction words into timed
 * sends and receive selections. check_exchange_windows maps physical tiles back to logical ones
 * and builds the expected copies from the groups and the staging allocations. It then crosses each
 * selection's window with every matching send of the selected sender, shifted by the fabric delay,
 * to get the received copies. Both sides pass through merged before an exact comparison, so a
 * transfer split over adjacent sends still counts as one copy.
 */
#include "exchange_windows.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "ryn_exchange/instruction.hpp"

namespace ryn_compiler::testing_support {
namespace {

namespace format = ryn_exchange::format;

// A selection of this source opens no window and takes no words, but it still closes the window of
// the selection before it.
constexpr std::uint32_t kNoSender = 1600;
// Marks a window that no later selection closes, and an address that was not found; an expected
// copy holding it is reported as not received whole.
constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();

// words is the send's instruction advance, one word per cycle; address is in bytes.
struct Send {
  std::uint64_t cycle = 0;
  std::uint32_t words = 0;
  std::uint64_t address = 0;
  std::uint32_t direction = 0;
};

// cycle is when the window opens; destination stays empty until a later PIC delay fills it.
struct Selection {
  std::uint64_t cycle = 0;
  std::uint32_t source = 0;  // physical tile, or kNoSender
  std::optional<std::uint64_t> destination;
};

struct TileActivity {
  std::vector<Send> sends;
  std::vector<Selection> selections;
};

// One tile's program from the phase's start: a send's word k leaves at its start + k; a
// selection holds from the last cycle of its XPIC delay; a PIC delay gives the selections
// before it that have none their destination.
TileActivity walk(std::span<const std::uint32_t> words) {
  TileActivity out;
  std::uint64_t cycle = 0;
  std::uint64_t last_send_end = 0;
  for (std::uint32_t w : words) {
    const std::uint32_t advance = ryn_exchange::instruction_advance(w);
    if (format::Send.matches(w) || format::SendOff.matches(w)) {
      // A SendOff's base counts from the end of the previous send, so consecutive SendOff words
      // continue one run; a leading SendOff counts from address 0.
      const std::uint64_t address = format::Send.matches(w)
                                        ? 4 * std::uint64_t{format::Send_base_word.get(w)}
                                        : last_send_end + 4 * std::uint64_t{format::SendOff_base_word.get(w)};
      const std::uint32_t direction =
          format::Send.matches(w) ? format::Send_direction.get(w) : format::SendOff_direction.get(w);
      out.sends.push_back(Send{cycle, advance, address, direction});
      last_send_end = address + 4 * std::uint64_t{advance};
    } else if (format::DelayXpic.matches(w)) {
      // Example: a delay at cycle 100 that advances 5 opens its window at cycle 104.
      out.selections.push_back(Selection{cycle + advance - 1, format::DelayXpic_operand.get(w), std::nullopt});
    } else if (format::DelayPic.matches(w)) {
      // Only the operand's low 13 bits are used, as a word index added to 0x50000.
      const std::uint64_t destination = 0x50000 + 4 * std::uint64_t{format::DelayPic_operand.get(w) & 0x1FFF};
      // Walks back only over the trailing selections that have no destination, so destinations set
      // by an earlier PIC delay are kept.
      for (auto it = out.selections.rbegin(); it != out.selections.rend() && !it->destination; ++it) {
        it->destination = destination;
      }
    }
    cycle += advance;
  }
  return out;
}

struct Copy {
  std::uint16_t sender = 0;  // logical
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t words = 0;
  // The key orders by sender, then destination, so the pieces of one run sort next to each other;
  // equality compares all four fields.
  auto key() const { return std::tie(sender, to, from, words); }
  bool operator==(const Copy& other) const { return key() == other.key(); }
};

std::string describe(std::uint16_t receiver, const Copy& c) {
  return fmt::format("tile {} from tile {}: {} words from 0x{:x} to 0x{:x}", receiver, c.sender, c.words, c.from, c.to);
}

// Consecutive pieces of one sender's run (a send and its long send) as one copy.
std::vector<Copy> merged(std::vector<Copy> copies) {
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.key() < b.key(); });
  std::vector<Copy> out;
  for (const Copy& c : copies) {
    if (!out.empty()) {
      Copy& last = out.back();
      // Example: 30 words from 0xA0000 to 0x50000, then 34 words from 0xA0078 to 0x50078, become
      // one 64-word copy.
      if (last.sender == c.sender && last.to + 4 * last.words == c.to && last.from + 4 * last.words == c.from) {
        last.words += c.words;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Only the first Send word counts; a row of SendOff words alone gives kOpenEnd.
std::uint64_t sent_from(const ryn_exchange::Row& sender) {
  for (std::uint32_t w : sender) {
    if (format::Send.matches(w)) return 4 * std::uint64_t{format::Send_base_word.get(w)};
  }
  return kOpenEnd;
}

}  // namespace

WindowReport check_exchange_windows(const LoweredExchangePhase& phase, const ryn_exchange::Topology& topology,
                                    const AllocationIndex& index) {
  WindowReport report;
  // Only the front epoch is read, and a phase with no epochs reports nothing.
  if (phase.epochs.empty()) return report;
  const LoweredExchangeEpoch& epoch = phase.epochs.front();

  // Physical ids index this table directly; its 4096 size is also the bound that selected sources
  // are checked against.
  std::vector<std::optional<std::uint16_t>> logical_of(4096);
  for (std::size_t l = 0; l < topology.tile_count(); ++l) {
    logical_of[topology.logical_to_physical[l]] = static_cast<std::uint16_t>(l);
  }
  std::vector<TileActivity> activity(topology.tile_count());
  for (const auto& [tile, words] : epoch.tile_rows) activity[tile] = walk(*words);

  std::vector<std::vector<Copy>> expected(topology.tile_count());
  for (const LoweredExchangeGroup& group : epoch.groups) {
    for (std::uint16_t destination : group.destination_tiles) {
      std::uint64_t to = kOpenEnd;
      // The tensor's staging allocation for this phase on the destination gives the expected
      // address; without one, the copy keeps kOpenEnd.
      for (const Allocation& a : index.at(group.tensor, destination)) {
        if (a.kind.tag == AllocationKind::Tag::ExchangeStaging && a.kind.phase == phase.phase) {
          to = a.address;
          break;
        }
      }
      expected[destination].push_back(Copy{group.source_tile, sent_from(group.sender), to, group.bytes / 4});
    }
  }

  for (const auto& [receiver, words] : epoch.tile_rows) {
    // r is the receiver's physical id, which the delay and direction functions take.
    const std::uint16_t r = topology.logical_to_physical[receiver];
    const auto& selections = activity[receiver].selections;
    std::vector<Copy> received;
    for (std::size_t w = 0; w < selections.size(); ++w) {
      const Selection& selection = selections[w];
      const std::uint64_t open = selection.cycle;
      const std::uint64_t close = w + 1 < selections.size() ? selections[w + 1].cycle : kOpenEnd;
      // Two selections in the same cycle leave an empty window that takes nothing.
      if (selection.source == kNoSender || open >= close) continue;
      if (selection.source >= logical_of.size() || !logical_of[selection.source]) {
        report.faults.push_back(fmt::format("tile {} selects {}, which is no tile", receiver, selection.source));
        continue;
      }
      const std::uint16_t sender = *logical_of[selection.source];
      const std::int64_t mux = ryn_exchange::time_to_mux(selection.source, r);
      const std::uint32_t direction = ryn_exchange::direction(selection.source, r);
      bool took_words = false;
      for (const Send& send : activity[sender].sends) {
        // A send in direction 3 is taken whatever the route; any other send must match the
        // direction from the sender to this receiver.
        if (send.direction != 3 && send.direction != direction) continue;
        // first is when word 0 reaches the multiplexer. Example: a 64-word send at cycle 10 with
        // mux 8 arrives over cycles 18..82; a window open from 20 to 50 gives lo 20 and hi 50, so
        // it takes 30 words, reading from the send's address + 8 into destination + 0.
        const std::int64_t first = static_cast<std::int64_t>(send.cycle) + mux;
        const std::int64_t lo = std::max<std::int64_t>(first, static_cast<std::int64_t>(open));
        const std::int64_t hi = close == kOpenEnd
                                    ? first + send.words
                                    : std::min<std::int64_t>(first + send.words, static_cast<std::int64_t>(close));
        if (lo >= hi) continue;
        if (!selection.destination) {
          report.faults.push_back(fmt::format("tile {} receives from tile {} without a destination", receiver, sender));
          // A missing destination ends the scan of this selection's sends, and the window is not
          // counted.
          break;
        }
        const auto skipped = static_cast<std::uint64_t>(lo - first);
        received.push_back(
            Copy{sender, send.address + 4 * skipped,
                 *selection.destination + 4 * static_cast<std::uint64_t>(lo - static_cast<std::int64_t>(open)),
                 static_cast<std::uint64_t>(hi - lo)});
        // words counts pieces before merging; windows counts each selection that took any word.
        report.words += static_cast<std::uint64_t>(hi - lo);
        took_words = true;
      }
      if (took_words) ++report.windows;
    }

    // Partial reception shows twice: as an unscheduled piece and as a transfer not received whole.
    const std::vector<Copy> got = merged(std::move(received));
    const std::vector<Copy> wanted = merged(std::move(expected[receiver]));
    for (const Copy& c : got) {
      if (std::find(wanted.begin(), wanted.end(), c) == wanted.end()) {
        report.faults.push_back(fmt::format("phase {}: unscheduled words into {}", phase.phase, describe(receiver, c)));
      }
    }
    for (const Copy& c : wanted) {
      if (std::find(got.begin(), got.end(), c) == got.end()) {
        report.faults.push_back(
            fmt::format("phase {}: transfer not received whole, {}", phase.phase, describe(receiver, c)));
      }
    }
  }
  return report;
}

}  // namespace ryn_compiler::testing_support
