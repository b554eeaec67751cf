// Barrier generations and the exchange fabric: the chip-wide units that act between
// rounds of tile steps, and the loop that runs the tiles of one call into the device.
//
// Barriers. Each arrival (an odd `sync` or `sans`) goes to the tile's next generation;
// generations release in order. Membership is fixed: a generation releases only when
// every started tile has arrived, and a tile that completed or stopped with an
// exception never arrives again. So a tile that arrives once less than the others
// leaves them waiting (the host's time-outs report it), and one that arrives once more
// waits alone: once nothing else can move, tiles waiting at a generation that fewer of
// them reach than the tiles that completed stop with the surplus-arrival exception. A
// generation is host-gated when an arrival was `sync 7` or `sync 15`; a gated
// generation also takes one pending GS2 acknowledgement. At the release every waiting
// tile's cycle counter becomes the latest arrival's.
//
// Follower fast path. A tile in the host-phase follower loop arrives at two
// generations per phase (sans 1, then sync 1) with words whose cost is fixed, so it
// is parked: its first iteration's two arrivals are recorded as usual, every later
// generation counts it as arrived with cycle R(g-1) + 6 (its sans) or R(g-2) + 7 (its
// sync) by the parity of the generation, and the release of its last generation
// restores the state stepping would have left. A parked tile's arrivals are committed
// when it parks: a debug stop holds it from its next word after the loop.
//
// Exchange. A fabric send word k leaves at its start cycle + k and reaches receiver R
// at that cycle + time_to_mux(S, R), when its direction is 3 or direction(S, R). A
// receive window runs from one selection (cycle t0) to the next; the word that reaches
// the mux at cycle t of the window is written at its destination + 4·(t − t0), and a
// cycle without a word writes nothing. Windows are resolved as interval intersections,
// one copy each, receivers in parallel. Two windows writing the same words of one
// receiver, a window that receives without a destination or outside the exchange
// window [0x50000, 0x58000), a receive into words the same tile sends in the same
// exchange, and a receive into words the tile's pending worker work uses stop the
// receiver with the matching exception; it then receives nothing.
//
// Bounds. One call into the device releases at most `generation_limit` generations;
// then every tile still running stops with the runaway exception (a tile that runs
// `cycle_limit` cycles without waiting stops by itself, tile_core.cpp).
//
// Tile exceptions. Each one raised is logged as an ERROR event with its explanation,
// serially and in tile order: at the join for a tile that raised it while stepping, when
// a chip unit stops the tile otherwise. A run logs the first `logged_exceptions`; each
// call into the device that raised more ends with one event counting them.

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "chip.hpp"
#include "log_target.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_sim/costs.hpp"
#include "ryn_support/log.hpp"

namespace ryn_sim::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Fewer tiles than this step on the calling thread. Nearly all rounds are the one to
// four tiles active in a host phase (about 38,000 of the default GEMM's 39,000): handing
// them to the pool costs more than their few words, and each fork waits for the worker
// that took a share.
constexpr std::size_t kParallelTiles = 16;

// Runs body(i) for i in [0, n), on the task pool when allowed and worth it.
template <class Body>
void for_each_index(bool parallel, std::size_t n, const Body& body) {
  if (!parallel || n < kParallelTiles) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
  });
}

void add(Statistics& total, const Statistics& part) {
  total.words += part.words;
  total.native_calls += part.native_calls;
  total.kernel_calls += part.kernel_calls;
  total.multiply_adds += part.multiply_adds;
}

// Follower-loop costs (see costs.hpp): a sans arrives 6 words after the previous
// release, the sync one word later.
constexpr std::uint64_t kParkedSans = 6 * costs::word;
constexpr std::uint64_t kParkedSync = 7 * costs::word;

// Receive windows write only into the exchange window.
constexpr std::uint32_t kExchangeWindowBase = 0x50000;
constexpr std::uint32_t kExchangeWindowEnd = 0x58000;

}  // namespace

Chip::Chip(Simulator& sim) : sim_(sim), runs_(sim.tile_count()), parked_(sim.tile_count()) {}

void Chip::reset() {
  const std::size_t n = sim_.tile_count();
  runs_.assign(n, TileRun{});
  parked_.assign(n, std::nullopt);
  ready_.clear();
  held_.clear();
  paused_.clear();
  host_waiting_.clear();
  exchange_tiles_.clear();
  host_tiles_.clear();
  late_units_.clear();
  phase_tiles_.clear();
  current_ = 0;
  generations_.clear();
  members_.clear();
  completed_ = 0;
  faulted_ = 0;
  release_cycle_[0] = release_cycle_[1] = sim_.options_.cycle_start;
  ack_pending_ = false;
  last_release_gated_ = false;
  released_in_call_ = 0;
  logged_ = 0;
  unlogged_ = 0;
  steady_[0] = steady_[1] = 0;
  steady_changes_[0].clear();
  steady_changes_[1].clear();
  unpark_at_.clear();
  named_.clear();
  namings_.clear();
  stats_ = {};
  times_ = {};
}

void Chip::start(std::span<const std::uint32_t> tiles) {
  reset();
  for (std::uint32_t t : tiles) {
    Tile& tile = sim_.tiles_[t];
    tile.core = Core{};
    tile.core.pc = ryn_driver::loading::secondary_loader_address;
    tile.core.cycles = sim_.options_.cycle_start;
    tile.contexts = {};
    tile.contexts[0].state = running;
    runs_[t].wait_cycles = tile.core.cycles;
    members_.push_back(t);
    make_ready(t);
  }
  run_until_quiescent();
}

void Chip::acknowledge() {
  ack_pending_ = true;
  run_until_quiescent();
}

void Chip::resume(std::uint32_t tile) {
  auto it = std::find(held_.begin(), held_.end(), tile);
  if (it == held_.end()) return;
  held_.erase(it);
  ready_.push_back(tile);
  run_until_quiescent();
}

bool Chip::waiting_for_host() const {
  if (generations_.empty() || members_.empty()) return false;
  const Generation& gen = generations_.front();
  return gen.gated && !ack_pending_ && arrived(gen) >= members_.size();
}

std::uint64_t Chip::arrived(const Generation& gen) const {
  return gen.arrivals + static_cast<std::uint64_t>(steady_[0] + steady_[1]);
}

bool Chip::halted(std::uint32_t tile) const { return sim_.tiles_[tile].core.state == CoreState::Halted; }

void Chip::make_ready(std::uint32_t tile) {
  Tile& t = sim_.tiles_[tile];
  if (t.core.state == CoreState::Halted) return;
  t.core.state = CoreState::Ready;
  if (t.contexts[0].state == running) {
    ready_.push_back(tile);
  } else {
    held_.push_back(tile);
  }
}

void Chip::stop(std::uint32_t tile, Violation violation) {
  if (halted(tile)) {
    sim_.violation(std::move(violation.text));
    return;
  }
  raise_exception(sim_.tiles_[tile], violation.code);
  runs_[tile].workers.clear();
  ++faulted_;
  std::erase(host_waiting_, tile);
  std::erase(held_, tile);
  log_exception(tile, violation.text);
  sim_.violation(std::move(violation.text));
}

void Chip::log_exception(std::uint32_t tile, std::string_view explanation) {
  using ryn_support::log::Level;
  if (logged_ >= sim_.options_.logged_exceptions) {
    ++unlogged_;
    return;
  }
  ++logged_;
  const Context& context = sim_.tiles_[tile].contexts[0];
  RYN_EVENT(Level::Error, kLogTarget, "tile exception", {"tile", tile},
            {"exception", ryn_driver::architecture_name(ryn_driver::exception_from_status(context.status))},
            {"pc", fmt::format("0x{:x}", context.program_counter)}, {"explanation", explanation});
}

void Chip::log_unlogged() {
  using ryn_support::log::Level;
  if (unlogged_ == 0) return;
  RYN_EVENT(Level::Error, kLogTarget, "tile exceptions not logged", {"count", unlogged_});
  unlogged_ = 0;
}

void Chip::run_until_quiescent() {
  released_in_call_ = 0;
  for (;;) {
    if (!ready_.empty()) {
      step_round();
      continue;
    }
    if (!late_units_.empty()) {
      land_late_units();
      continue;
    }
    if (!exchange_tiles_.empty()) {
      resolve_exchange();
      std::vector<std::uint32_t> paused;
      paused.swap(paused_);
      for (std::uint32_t t : paused) make_ready(t);
      continue;
    }
    if ((!host_tiles_.empty() || !host_waiting_.empty()) && serve_host_link()) continue;
    if (release_ready()) continue;
    if (stop_surplus_arrivals()) continue;
    if (stop_unclosed_transfers()) continue;
    log_unlogged();
    return;
  }
}

void Chip::step_round() {
  const auto begin = Clock::now();
  // The round takes the ready list, which takes the last round's emptied buffer: nearly
  // every round is a few tiles of a host phase, and neither list allocates again.
  std::vector<std::uint32_t>& round = round_;
  round.clear();
  round.swap(ready_);
  std::sort(round.begin(), round.end());
  const StepEnv base{0, sim_.tile_count(), sim_.options_.cycle_limit, sim_.options_.follower_fast_path};
  for_each_index(sim_.options_.parallel, round.size(), [&](std::size_t i) {
    StepEnv env = base;
    env.tile = round[i];
    run_core(sim_.tiles_[env.tile], runs_[env.tile], env);
  });
  for (std::uint32_t t : round) join(t);
  const auto spent = Clock::now() - begin;
  times_.stepping += spent;
  if (last_release_gated_) times_.host_phase_stepping += spent;
}

Generation& Chip::generation_at(std::uint64_t g) {
  const std::uint64_t index = g - current_;
  while (generations_.size() <= index) generations_.emplace_back();
  return generations_[index];
}

void Chip::join(std::uint32_t t) {
  TileRun& run = runs_[t];
  Tile& tile = sim_.tiles_[t];
  for (const Arrival& a : run.arrivals) {
    Generation& gen = generation_at(a.generation);
    ++gen.arrivals;
    gen.latest = std::max(gen.latest, a.cycle);
    gen.gated = gen.gated || a.gated;
    if (a.waits) gen.waiters.push_back(t);
  }
  run.arrivals.clear();
  if (run.park) {
    const Park& p = *run.park;
    const unsigned parity = p.first_generation % 2;
    if (p.iterations >= 2) {
      steady_changes_[parity][p.first_generation + 2] += 1;
      steady_changes_[parity][p.first_generation + 2 * std::uint64_t{p.iterations}] -= 1;
    }
    unpark_at_[p.first_generation + 2 * std::uint64_t{p.iterations} - 1].push_back(t);
    parked_[t] = p;
    run.park.reset();
  }
  switch (tile.core.state) {
    case CoreState::HostUnits: host_waiting_.push_back(t); break;
    case CoreState::Paused: paused_.push_back(t); break;
    case CoreState::Halted:
      if (run.completed) {
        ++completed_;
      } else {
        ++faulted_;
        log_exception(t, run.explanation);
        run.explanation.clear();
      }
      break;
    default: break;
  }
  if (run.exchange_pending() && !run.on_exchange_list) {
    run.on_exchange_list = true;
    exchange_tiles_.push_back(t);
  }
  if ((run.host_read < run.host_words.size() || !run.mask.empty()) && !run.on_host_list) {
    run.on_host_list = true;
    host_tiles_.push_back(t);
  }
  add(stats_, run.stats);
  run.stats = {};
  times_.kernels += run.kernel_time;
  run.kernel_time = {};
  for (std::string& v : run.violations) sim_.violation(std::move(v));
  run.violations.clear();
}

void Chip::count_parked_steady(std::uint64_t g, Generation& gen) const {
  // Parked tiles whose first generation has g's parity are at their sans.
  if (steady_[g % 2] > 0) gen.latest = std::max(gen.latest, release_cycle_[0] + kParkedSans);
  if (steady_[1 - g % 2] > 0) gen.latest = std::max(gen.latest, release_cycle_[1] + kParkedSync);
}

bool Chip::release_ready() {
  if (members_.empty()) return false;
  Generation& gen = generation_at(current_);
  if (arrived(gen) < members_.size()) return false;
  if (gen.gated && !ack_pending_) return false;
  if (released_in_call_ >= sim_.options_.generation_limit) {
    stop_runaway_chip();
    return false;
  }
  if (gen.gated) {
    ack_pending_ = false;
    ++stats_.gated_generations;
    sim_.consume_mark(ryn_driver::reg::gs2, 1);
  }
  const auto begin = Clock::now();
  Generation released = std::move(gen);
  generations_.pop_front();
  release(std::move(released));
  ++released_in_call_;
  times_.barriers += Clock::now() - begin;
  return true;
}

void Chip::release(Generation gen) {
  const std::uint64_t g = current_;
  count_parked_steady(g, gen);
  const std::uint64_t cycle = gen.latest;
  for (std::uint32_t t : gen.waiters) {
    if (halted(t)) continue;
    Core& core = sim_.tiles_[t].core;
    core.cycles = cycle;
    core.exchange_cycle = 0;
    core.pc += 4;  // the sync word retires
    runs_[t].wait_cycles = cycle;
    make_ready(t);
  }
  if (auto it = unpark_at_.find(g); it != unpark_at_.end()) {
    for (std::uint32_t t : it->second) unpark(t, cycle);
    unpark_at_.erase(it);
  }
  if (gen.gated) close_host_phase();
  last_release_gated_ = gen.gated;
  ++stats_.generations;
  release_cycle_[1] = release_cycle_[0];
  release_cycle_[0] = cycle;
  ++current_;
  for (unsigned parity = 0; parity < 2; ++parity) {
    if (auto it = steady_changes_[parity].find(current_); it != steady_changes_[parity].end()) {
      steady_[parity] += it->second;
      steady_changes_[parity].erase(it);
    }
  }
}

void Chip::unpark(std::uint32_t t, std::uint64_t release_cycle) {
  const Park p = *parked_[t];
  parked_[t].reset();
  if (halted(t)) return;
  Core& core = sim_.tiles_[t].core;
  core.cycles = release_cycle;
  core.exchange_cycle = 0;
  core.pc = p.stub + 8;
  core.registers[p.count_register] = 0;
  core.registers[p.return_register] = p.loop;
  // Every word from the first brz (counted when it parked) to the last sync.
  const std::uint64_t words = 7 * std::uint64_t{p.iterations} - 2;
  core.words += words;
  stats_.words += words;
  stats_.parked_iterations += p.iterations;
  runs_[t].wait_cycles = release_cycle;
  make_ready(t);
}

bool Chip::stop_surplus_arrivals() {
  if (completed_ == 0 || faulted_ > 0) return false;
  // Only when every tile that has not halted waits for a generation: then none of
  // them can ever be released.
  std::vector<std::uint32_t> waiting;
  for (std::uint32_t t : members_) {
    if (halted(t)) continue;
    if (sim_.tiles_[t].core.state != CoreState::Barrier && !parked_[t]) return false;
    waiting.push_back(t);
  }
  if (waiting.empty() || waiting.size() >= completed_) return false;
  for (std::uint32_t t : waiting) {
    stop(t, TileException::BarrierSurplus,
         fmt::format("barrier: tile {} waits at generation {}, which the {} tiles that completed never reach", t,
                     current_, completed_));
  }
  return true;
}

void Chip::stop_runaway_chip() {
  for (std::uint32_t t : members_) {
    if (halted(t)) continue;
    stop(t, TileException::Runaway,
         fmt::format("chip: tile {} still runs after {} barrier generations released within one call into the device",
                     t, released_in_call_));
  }
}

// ---- exchange ----

namespace {

// The first fault of a receiver's copies (sorted by destination): overlapping words,
// words it sends itself, words its worker work still uses.
std::optional<Violation> receive_fault(std::uint32_t r, std::span<const Copy> sorted, const TileRun& run) {
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    if (sorted[k - 1].to + 4 * sorted[k - 1].words > sorted[k].to) {
      return Violation{TileException::ExchangeOverlap,
                       fmt::format("exchange: tile {} receives overlapping words at 0x{:x}", r, sorted[k].to)};
    }
  }
  for (const Copy& copy : sorted) {
    const MemoryRange written{copy.to, 4 * copy.words};
    for (const FabricSend& send : run.sends) {
      if (written.overlaps({send.address, 4 * send.words})) {
        return Violation{TileException::ExchangeIntoSentWords,
                         fmt::format("exchange: tile {} receives into words it sends in the same exchange at 0x{:x}",
                                     r, copy.to)};
      }
    }
    if (!run.workers.empty() && worker_conflicts(run, written, true) != 0) {
      return worker_hazard(r, "receives into", written);
    }
  }
  return std::nullopt;
}

// Receiver r's windows as copies from its senders' memory, with the counts of windows
// and words they receive; or the first fault of the program they show, and no copies.
Receive receive_windows(std::uint32_t r, std::span<const TileRun> runs, std::uint32_t tile_count) {
  const auto& selections = runs[r].selections;
  Receive out;
  for (std::size_t w = 0; w < selections.size() && !out.violation; ++w) {
    const Selection& selection = selections[w];
    const std::uint64_t open = selection.cycle;
    const std::uint64_t close =
        w + 1 < selections.size() ? selections[w + 1].cycle : std::numeric_limits<std::uint64_t>::max();
    const std::uint32_t s = selection.source;
    if (open >= close || s >= tile_count) continue;
    const auto& sends = runs[s].sends;
    if (sends.empty()) continue;
    const std::int64_t mux = ryn_exchange::time_to_mux(s, r);
    const std::uint32_t direction = ryn_exchange::direction(s, r);
    std::uint64_t received = 0;
    for (const FabricSend& send : sends) {
      if (send.direction != 3 && send.direction != direction) continue;
      // Arrival cycles at R's mux: [first, first + words).
      const std::int64_t first = static_cast<std::int64_t>(send.cycle) + mux;
      const std::int64_t lo = std::max<std::int64_t>(first, static_cast<std::int64_t>(open));
      const std::int64_t hi = close == std::numeric_limits<std::uint64_t>::max()
                                  ? first + send.words
                                  : std::min<std::int64_t>(first + send.words, static_cast<std::int64_t>(close));
      if (lo >= hi) continue;
      if (!selection.destination) {
        out.violation = Violation{TileException::ExchangeWithoutDestination,
                                  fmt::format("exchange: tile {} receives from tile {} in a window without a "
                                              "destination",
                                              r, s)};
        break;
      }
      // Placed by cycle: the word at cycle t goes to the destination + 4·(t − t0).
      const std::uint64_t to =
          *selection.destination + 4 * static_cast<std::uint64_t>(lo - static_cast<std::int64_t>(open));
      const auto words = static_cast<std::uint64_t>(hi - lo);
      if (to + 4 * words > kExchangeWindowEnd || to < kExchangeWindowBase) {
        out.violation = Violation{TileException::ExchangeOutsideWindow,
                                  fmt::format("exchange: tile {} receives {} words at 0x{:x}, outside the exchange "
                                              "window",
                                              r, words, to)};
        break;
      }
      out.copies.push_back(Copy{s, send.address + static_cast<std::uint32_t>(4 * (lo - first)),
                                static_cast<std::uint32_t>(to), static_cast<std::uint32_t>(words)});
      received += words;
    }
    if (received > 0) {
      ++out.windows;
      out.words += received;
    }
  }
  if (!out.violation) {
    std::vector<Copy> sorted = out.copies;
    std::sort(sorted.begin(), sorted.end(), [](const Copy& a, const Copy& b) { return a.to < b.to; });
    out.violation = receive_fault(r, sorted, runs[r]);
  }
  if (out.violation) out.copies.clear();
  return out;
}

}  // namespace

void Chip::resolve_exchange() {
  const auto begin = Clock::now();
  std::vector<std::uint32_t> tiles;
  tiles.swap(exchange_tiles_);
  std::sort(tiles.begin(), tiles.end());
  std::vector<Receive> receives(tiles.size());

  // Windows into copies; each receiver reserves its destinations, so that the copies
  // below allocate nothing while other receivers read its memory.
  for_each_index(sim_.options_.parallel, tiles.size(), [&](std::size_t i) {
    const std::uint32_t r = tiles[i];
    if (halted(r)) return;
    Receive& out = receives[i];
    out = receive_windows(r, runs_, sim_.tile_count());
    if (out.violation) return;
    for (const Copy& copy : out.copies) sim_.tiles_[r].memory.reserve(copy.to, 4 * copy.words);
  });

  stop_faulty_receivers(tiles, receives);
  copy_received_words(tiles, receives);

  for (std::uint32_t t : tiles) {
    runs_[t].sends.clear();
    runs_[t].selections.clear();
    runs_[t].on_exchange_list = false;
  }
  ++stats_.exchange_rounds;
  times_.exchange += Clock::now() - begin;
}

void Chip::stop_faulty_receivers(std::span<const std::uint32_t> tiles, std::span<Receive> receives) {
  // Faults of the program, in tile order.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    Receive& in = receives[i];
    if (in.violation) {
      stop(tiles[i], std::move(*in.violation));
      continue;
    }
    stats_.exchange_windows += in.windows;
    stats_.exchange_words += in.words;
  }
}

void Chip::copy_received_words(std::span<const std::uint32_t> tiles, std::span<const Receive> receives) {
  for_each_index(sim_.options_.parallel, tiles.size(), [&](std::size_t i) {
    Tile& receiver = sim_.tiles_[tiles[i]];
    for (const Copy& copy : receives[i].copies) {
      receiver.memory.copy_from(sim_.tiles_[copy.sender].memory, copy.from, copy.to, 4 * copy.words);
    }
  });
}

}  // namespace ryn_sim::detail
