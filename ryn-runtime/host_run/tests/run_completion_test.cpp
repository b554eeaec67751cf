// The completion handshake and the device-state summaries on a simulated device whose
// tiles are put into the states under test directly.

#include "ryn_runtime/run_completion.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ryn_driver/tile_exception.hpp"

#include "sim_host.hpp"

namespace ryn_runtime {
namespace {

using namespace testing;

// Tests drive the run-completion functions against a simulated device whose tile states and memory
// words are set directly before each call, then check the returned error text, the simulator trace
// and the device clock. finish_host_graph is checked for how many GS2 acknowledgements it writes
// and when it gives up. verify_runtime_completion is checked for how it waits for the completion
// trap, checks the completion word and then checks each application tile. supervisor_state_summary
// and host_source_summary are checked for their exact text, including how failed reads are written
// into it, and for leaving tiles as they were found.
constexpr std::uint32_t gs2 = 0x3030;

// Counts trace entries that write the value 1 to the gs2 register; the acknowledgement test
// compares this count against the simulator's own count of acknowledgements.
std::size_t gs2_writes(const ryn_sim::Simulator& sim) {
  std::size_t n = 0;
  // The bool adds 1 for each matching entry, so writes of any other value, or to any other
  // register, are not counted.
  for (const auto& e : sim.trace()) n += e.kind == ryn_sim::TraceKind::Write && e.a == gs2 && e.b == 1;
  return n;
}

// The device after the host exchange session has started (GS2 acknowledgements allowed).
LoadedDevice started_device(std::uint32_t tiles) {
  LoadedDevice loaded = loaded_device(tiles);
  loaded.sim->write_register(0x302C, 1);  // the session's start-up mark
  // Clearing after the start-up write leaves the trace holding only what the test's own calls do,
  // so an empty trace shows nothing touched the device.
  loaded.sim->clear_trace();
  return loaded;
}

TEST(RunCompletion, MissingCompletionBindingFailsBeforeTouchingTheDevice) {
  auto [sim, device] = started_device(64);
  Application app = tiles_package(64);
  // Each edit removes the completion binding in a different way: no outputs, an output with no
  // slices, or the output renamed to "completion", which shows the binding must carry its exact
  // name.
  for (auto edit : {+[](Application& a) { a.outputs.clear(); },
                    +[](Application& a) { a.outputs[0].slices.clear(); },
                    +[](Application& a) { a.outputs[0].name = "completion"; }}) {
    // Each edit works on a copy, so the next edit starts from the unchanged package.
    Application edited = app;
    edit(edited);
    EXPECT_EQ(finish_host_graph(device, edited).error().display(), "application has no runtime completion binding");
    EXPECT_EQ(verify_runtime_completion(device, edited).error().display(),
              "application has no runtime completion binding");
  }
  // Both functions must reject the package before any read or write reaches the simulator.
  EXPECT_TRUE(sim->trace().empty());
}

TEST(RunCompletion, FinalAcknowledgement) {
  struct Case {
    std::string name;
    std::function<void(ryn_sim::Simulator&)> script;
    std::optional<std::string> error;
    std::size_t acknowledgements;
  };
  // The expected counts trace the handshake: if the tile is already trapped, no acknowledgement is
  // written; if it traps at the first, one is written; if it never traps, both are consumed and
  // the call still succeeds. A stalled first acknowledgement passes if completion arrives while it
  // waits, and fails only after the time-out.
  const std::vector<Case> cases = {
      {"completion already reached", [](ryn_sim::Simulator& s) { s.tile(0).contexts[0].state = ryn_sim::trapped; },
       std::nullopt, 0},
      {"completion at the first acknowledgement",
       [](ryn_sim::Simulator& s) {
         s.at_acknowledgement(0, [](ryn_sim::Simulator& t) { t.tile(0).contexts[0].state = ryn_sim::trapped; });
       },
       std::nullopt, 1},
      {"both consumed without completion", [](ryn_sim::Simulator&) {}, std::nullopt, 2},
      {"completion while the acknowledgement is pending",
       [](ryn_sim::Simulator& s) {
         // Stalling acknowledgement 0 keeps the host waiting on it, so a trap set from its hook
         // must still be noticed during that wait.
         s.faults.stalled_acknowledgement = 0;
         s.at_acknowledgement(0, [](ryn_sim::Simulator& t) { t.tile(0).contexts[0].state = ryn_sim::trapped; });
       },
       std::nullopt, 1},
      {"never consumed", [](ryn_sim::Simulator& s) { s.faults.stalled_acknowledgement = 0; },
       "host graph did not consume its final acknowledgement", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sim, device] = started_device(64);
    c.script(*sim);
    // The difference on the device clock measures how long the call waited before returning.
    const auto before = device.now();
    auto r = finish_host_graph(device, tiles_package(64));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), *c.error);
      // One second on the device's clock, measured by polls of 100 µs.
      EXPECT_GE(device.now() - before, completion_timeout);
      // The 10 ms margin bounds any overshoot: with 100 µs polls, the wait must stop within a few
      // polls of the time-out.
      EXPECT_LT(device.now() - before, completion_timeout + std::chrono::milliseconds(10));
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
    EXPECT_EQ(gs2_writes(*sim), c.acknowledgements);
    EXPECT_EQ(sim->acknowledgements(), c.acknowledgements);
  }
}

TEST(RunCompletion, VerifyWaitsForTheTrapAndChecksTheWord) {
  // Builds a script that stores the given completion word on tile 0 and then traps supervisor
  // context 0 on all 64 tiles.
  auto trap_later = [](std::uint32_t word) {
    return [word](ryn_sim::Simulator& s) {
      s.tile(0).memory.write_word(diagnostic_address, word);
      for (std::uint32_t t = 0; t < 64; ++t) s.tile(t).contexts[0].state = ryn_sim::trapped;
    };
  };
  struct Case {
    std::uint32_t word;
    std::optional<std::string> error;
  };
  // Only the word 1 counts as completion; 0 and 2 give the same error, so a value is not accepted
  // just for being non-zero.
  for (const Case& c : std::vector<Case>{{1, std::nullopt},
                                         {0, "host graph reached its completion trap before storing completion"},
                                         {2, "host graph reached its completion trap before storing completion"}}) {
    auto [sim, device] = started_device(64);
    trap_later(c.word)(*sim);
    auto r = verify_runtime_completion(device, tiles_package(64));
    // Mapping success to an empty optional lets one comparison cover both success and failure.
    EXPECT_EQ(r ? std::optional<std::string>() : r.error().display(), c.error);
  }

  // Not yet trapped: the time-out names both HSP registers and both summaries.
  auto [sim, device] = started_device(64);
  // GS1 is set to 5 but no tile traps, so the wait runs to the time-out and the message reports
  // the raw register reads and an empty output list.
  sim->poke(0x302C, 5);
  const auto before = device.now();
  auto r = verify_runtime_completion(device, tiles_package(64));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "host graph did not complete; HSP GS1=Ok(5) GS2=Ok(0); supervisor states: " +
                                     running_summary(64) + "; device outputs: ");
  EXPECT_GE(device.now() - before, completion_timeout);
  EXPECT_LT(device.now() - before, completion_timeout + std::chrono::milliseconds(10));
}

// Once the completion word is in, every application tile's supervisor must be in its
// completion trap too: a tile that faulted after its last barrier, or one that never
// gets there, fails the run.
TEST(RunCompletion, VerifyFailsUnlessEveryApplicationTileCompleted) {
  struct Case {
    std::string name;
    std::function<void(ryn_sim::Simulator&)> states;
    std::optional<std::string> error;  // its head, before the summary
  };
  // Puts tiles 1 to 9 into the trapped state with status 0 at a shared pc, which these cases treat
  // as a clean completion; tile 0 is set up in the loop.
  auto all_completed = [](ryn_sim::Simulator& s) {
    for (std::uint32_t t = 1; t < 10; ++t) s.tile(t).contexts[0] = {ryn_sim::trapped, 0, 0x4C100};
  };
  const std::vector<Case> cases = {
      {"every tile completed", all_completed, std::nullopt},
      {"a tile trapped with an exception",
       [&](ryn_sim::Simulator& s) {
         all_completed(s);
         // Status 0x80 on a trapped tile is reported by exception name, together with the tile's
         // pc.
         s.tile(9).contexts[0] = {ryn_sim::trapped, 0x80, 0x4C104};
       },
       "application tiles faulted after completion: 9:TEXCPT_INVALID_ADDR@0x4c104"},
      {"a tile stopped by a check of the simulated device, another still running",
       [&](ryn_sim::Simulator& s) {
         all_completed(s);
         // Running tile 3 is left out of the message: when a tile has faulted, the fault is
         // reported and not the incomplete tiles.
         s.tile(3).contexts[0] = {ryn_sim::running, 0, 0x4C200};
         s.tile(4).contexts[0] = {ryn_sim::trapped, ryn_driver::status_of(ryn_driver::TileException::WorkerHazard),
                                  0x4C108};
       },
       "application tiles faulted after completion: 4:TEXCPT_SIM_WORKER_HAZARD@0x4c108"},
      {"a tile left waiting",
       [&](ryn_sim::Simulator& s) {
         all_completed(s);
         // A tile not yet complete is listed as tile:state@pc, here running state 1, and is only
         // reported after the completion time-out.
         s.tile(5).contexts[0] = {ryn_sim::running, 0, 0x4C300};
       },
       "application tiles not complete after completion: 5:1@0x4c300"},
      {"tiles running or stopped without an exception: the first 8 listed",
       [](ryn_sim::Simulator& s) {
         // Nine tiles are incomplete, but the message lists only the first eight in tile order;
         // stopped tile 2 shows state 2.
         for (std::uint32_t t = 1; t < 10; ++t) s.tile(t).contexts[0] = {ryn_sim::running, 0, 0x4C200 + 4 * t};
         s.tile(2).contexts[0].state = ryn_sim::stopped;
       },
       "application tiles not complete after completion: 1:1@0x4c204, 2:2@0x4c208, 3:1@0x4c20c, 4:1@0x4c210, "
       "5:1@0x4c214, 6:1@0x4c218, 7:1@0x4c21c, 8:1@0x4c220"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sim, device] = started_device(64);
    // Tile 0 carries the completion word and is trapped, so each case varies only tiles 1 to 9.
    sim->tile(0).memory.write_word(diagnostic_address, 1);
    sim->tile(0).contexts[0].state = ryn_sim::trapped;
    c.states(*sim);
    // The package has 10 tiles, so device tiles 10 to 63 are not checked even though they are left
    // running.
    const Application app = tiles_package(10);
    const auto before = device.now();
    auto r = verify_runtime_completion(device, app);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r);
    // Every failure message ends with the package's full supervisor-state summary.
    EXPECT_EQ(r.error().display(), *c.error + "; supervisor states: " + supervisor_state_summary(device, app));
    // A tile not yet complete gets the completion time-out to get there.
    if (c.error->starts_with("application tiles not complete")) {
      EXPECT_GE(device.now() - before, completion_timeout);
    }
  }
}

TEST(RunCompletion, CompletionTileMustFitSixteenBits) {
  auto [sim, device] = started_device(64);
  Application app = tiles_package(64);
  // 0x10000 is one past the largest 16-bit value, so the checked conversion of the tile number
  // fails with its own error text.
  app.outputs[0].slices[0].tile = 0x10000;
  EXPECT_EQ(verify_runtime_completion(device, app).error().display(),
            "out of range integral type conversion attempted");
}

TEST(SupervisorSummary, EmptyPackage) {
  // An empty package still yields four state buckets, zero errors and empty lists, and reads
  // nothing from the device.
  auto [sim, device] = loaded_device(64);
  EXPECT_EQ(supervisor_state_summary(device, Application{}),
            "0=0 [], 1=0 [], 2=0 [], 3=0 [], errors=0, supervisor_exceptions=[], active_contexts=[], milestones=[]");
  EXPECT_EQ(host_source_summary(device, Application{}), "");
  EXPECT_TRUE(sim->trace().empty());
}

TEST(SupervisorSummary, EveryRunningTileOfTheChip) {
  auto [sim, device] = loaded_device(ryn_sim::q450_tiles);
  for (std::uint32_t t = 0; t < 8; ++t) sim->tile(t).memory.write_word(diagnostic_address + 4, 0xC0DE);
  EXPECT_EQ(supervisor_state_summary(device, tiles_package(ryn_sim::q450_tiles)),
            running_summary(ryn_sim::q450_tiles, 0xC0DE));
  // The reads stopped and resumed supervisors: every tile is left as it was found.
  for (std::uint32_t t = 0; t < ryn_sim::q450_tiles; ++t) {
    // Checking the break mask as well as the state catches a tile that was resumed with a break
    // still set.
    ASSERT_EQ(sim->tile(t).contexts[0].state, ryn_sim::running) << t;
    ASSERT_EQ(sim->tile(t).debug.break_mask, 0u) << t;
  }
}

// Tile 0 running, 1 inactive, 2 stopped, 5 and 6 trapped, 7 running with trapped workers.
ryn_sim::Simulator& mixed_states(ryn_sim::Simulator& sim) {
  sim.tile(1).contexts[0].state = ryn_sim::inactive;
  sim.tile(2).contexts[0].state = ryn_sim::stopped;
  sim.tile(5).contexts[0] = ryn_sim::Context{ryn_sim::trapped, 0xA0, 0x4C100};
  sim.tile(6).contexts[0] = ryn_sim::Context{ryn_sim::trapped, 0x00, 0x4C200};
  // Tile 7's supervisor stays running while workers 2 and 5 are trapped and worker 1 runs; these
  // show up in its active_contexts array and worker list.
  sim.tile(7).contexts[2] = ryn_sim::Context{ryn_sim::trapped, 0x80, 0x4C3A0};
  sim.tile(7).contexts[5] = ryn_sim::Context{ryn_sim::trapped, 0xC0, 0x4C3B0};
  sim.tile(7).contexts[1].state = ryn_sim::running;
  // The milestone word sits one word past the completion word; the values 0x10+t let each
  // milestone entry be matched to its tile.
  for (std::uint32_t t = 0; t < 8; ++t) sim.tile(t).memory.write_word(diagnostic_address + 4, 0x10 + t);
  return sim;
}

TEST(SupervisorSummary, ExceptionsWorkersAndMilestones) {
  auto [sim, device] = loaded_device(64);
  mixed_states(*sim);
  Application app = tiles_package(10);
  // 0xFFFFFFFC is the last word address, so adding the milestone offset overflows and tile 3's
  // entry becomes an error instead of a read.
  app.tiles[3].diagnostic_address = 0xFFFFFFFC;  // no milestone address
  // Buckets follow the state codes 0 inactive, 1 running, 2 stopped and 3 trapped. Status 0xA0
  // names an invalid pc, and trapped tile 6 is listed with TEXCPT_NONE even though its status is
  // 0.
  EXPECT_EQ(
      supervisor_state_summary(device, app),
      "0=1 [1], 1=6 [0, 3, 4, 7, 8, 9], 2=1 [2], 3=2 [5, 6], errors=0, "
      R"~(supervisor_exceptions=["5:TEXCPT_INVALID_PC@0x4c100", "6:TEXCPT_NONE@0x4c200"], )~"
      R"~(active_contexts=["0:[1, 0, 0, 0, 0, 0, 0]/[]", "3:[1, 0, 0, 0, 0, 0, 0]/[]", "4:[1, 0, 0, 0, 0, 0, 0]/[]", )~"
      R"~("7:[1, 1, 3, 0, 0, 3, 0]/[\"c2:TEXCPT_INVALID_ADDR@0x4c3a0\", \"c5:TEXCPT_INVALID_INSTR@0x4c3b0\"]", )~"
      R"~("8:[1, 0, 0, 0, 0, 0, 0]/[]", "9:[1, 0, 0, 0, 0, 0, 0]/[]"], )~"
      R"~(milestones=["0:0x10", "1:0x11", "2:0x12", "3:error(milestone address overflow)", "4:0x14", "5:0x15", )~"
      R"~("6:0x16", "7:0x17"])~");
  // Reading worker states leaves tile 7's running worker running and the inactive supervisor
  // inactive.
  EXPECT_EQ(sim->tile(7).contexts[1].state, ryn_sim::running);
  EXPECT_EQ(sim->tile(1).contexts[0].state, ryn_sim::inactive);
}

TEST(SupervisorSummary, FailingReadsAreWrittenIntoTheText) {
  auto [sim, device] = loaded_device(64);
  mixed_states(*sim);
  sim->faults.debug_status = 0x5;  // every debug instruction fails; run states still read
  Application app = tiles_package(8);
  // Beyond the configuration window, and beyond 16 bits: their state reads fail.
  app.tiles[4].physical_tile = 5200;
  app.tiles[6].physical_tile = 70000;
  // Debug reads fail, so every status, pc and milestone entry is an error text, while the run
  // states still sort tiles into buckets.
  const std::string failed = "error(invalid device data: TDI instruction failed with status 0x5)";
  // Quoted once as a worker entry, then again as the tile's entry.
  const std::string failed_debug = R"~(Err(Invalid(\\\"TDI instruction failed with status 0x5\\\")))~";
  // Tiles 4 and 6 drop out of the buckets and make up the two errors; their milestone entries are
  // listed under their physical numbers, 5200 and 70000.
  EXPECT_EQ(supervisor_state_summary(device, app),
            "0=1 [1], 1=3 [0, 3, 7], 2=1 [2], 3=1 [5], errors=2, "
            "supervisor_exceptions=[\"5:status=" + failed + ",pc=" + failed + "\"], "
            R"~(active_contexts=["0:[1, 0, 0, 0, 0, 0, 0]/[]", "3:[1, 0, 0, 0, 0, 0, 0]/[]", )~"
            R"~("7:[1, 1, 3, 0, 0, 3, 0]/[\"c2:status=)~" + failed_debug + ",pc=" + failed_debug +
                R"~(\", \"c5:status=)~" + failed_debug + ",pc=" + failed_debug + R"~(\"]"], )~"
            "milestones=[\"0:" + failed + "\", \"1:" + failed + "\", \"2:" + failed + "\", \"3:" + failed +
                "\", \"5200:error(invalid device data: configuration offset 0x81400)\", \"5:" + failed +
                "\", \"70000:error(out of range integral type conversion attempted)\", \"7:" + failed + "\"]");
}

TEST(HostSourceSummary, FirstSixteenSlicesWithoutTheCompletionBinding) {
  auto [sim, device] = loaded_device(64);
  sim->tile(5).memory.write_word(0xA0000, 0x3F800000);
  // Tile 6 is inactive, but its memory is still read for the output slices.
  sim->tile(6).contexts[0].state = ryn_sim::inactive;
  sim->tile(6).memory.write_word(0xA0010, 0xBEEF);
  Application app;
  app.inputs = {Binding{"left", "f32", {1}, {RegionSlice{5, 0xA0000, 0, 4}}}};
  app.outputs = {Binding{"runtime-completion", "u32", {1}, {RegionSlice{0, diagnostic_address, 0, 4}}},
                 Binding{"out", "f32", {20}, {}}};
  for (std::uint32_t i = 0; i < 20; ++i) app.outputs[1].slices.push_back(RegionSlice{6, 0xA0000 + 4 * i, 4 * i, 4});
  // The weights point at the same memory as the input but do not appear in the summary, which
  // lists inputs and outputs.
  app.weights = {Binding{"weights", "f32", {1}, {RegionSlice{5, 0xA0000, 0, 4}}}};
  std::string expected = "left@5:0xa0000=0x3f800000";
  // There are twenty out slices, but the summary stops at sixteen entries: the input plus 15 out
  // slices, with the completion binding skipped; slice 4 picks up 0xBEEF at 0xA0010.
  for (std::uint32_t i = 0; i < 15; ++i) {
    expected += fmt::format(", out@6:{:#x}=0x{:08x}", 0xA0000 + 4 * i, i == 4 ? 0xBEEF : 0);
  }
  EXPECT_EQ(host_source_summary(device, app), expected);

  sim->faults.debug_status = 0x5;
  // Only the completion binding remains among the outputs, and it is skipped, so the summary lists
  // just the two inputs.
  app.outputs.resize(1);
  // Physical tile 5200 lies outside the configuration window, so its read fails with the offset
  // error rather than the debug status.
  app.inputs.push_back(Binding{"far", "f32", {1}, {RegionSlice{5200, 0xA0000, 0, 4}}});
  EXPECT_EQ(host_source_summary(device, app),
            "left@5:0xa0000=error(invalid device data: TDI instruction failed with status 0x5), "
            "far@5200:0xa0000=error(invalid device data: configuration offset 0x81400)");
}

}  // namespace
}  // namespace ryn_runtime
