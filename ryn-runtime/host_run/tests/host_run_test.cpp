// The host run on the simulated device: the tiles' side of the host exchange is scripted
// at the acknowledgements, which write the outputs into the host pages.

#include "ryn_runtime/host_run.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ryn_support/log.hpp"
#include "sim_host.hpp"

namespace ryn_runtime {
namespace {

using ::testing::ElementsAre;
using namespace testing;

using Bytes = std::vector<std::uint8_t>;

// n bytes counting up from first and wrapping at 256: counting(4, 0x10) is 0x10, 0x11, 0x12, 0x13.
Bytes counting(std::size_t n, std::uint8_t first) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The tiles' computation: output = left + 1 and also in tile 3's memory; tail = right
// XOR the resident weights.
void write_output(ryn_sim::Simulator& s) {
  // Adds one to each of the first 12 input bytes of the host page and writes them both to the
  // output page and to tile 3's memory at data_address, where the inspector and the device source
  // summary read them.
  auto in = s.host_buffer(input_page);
  auto out = s.host_buffer(output_page);
  for (std::size_t i = 0; i < 12; ++i) out[i] = static_cast<std::uint8_t>(in[i] + 1);
  s.tile(3).memory.write(data_address, Bytes(out.begin(), out.begin() + 12));
}

// The four tail bytes are the right bytes XOR the weights bytes, both taken from the input page.
void write_tail(ryn_sim::Simulator& s) {
  auto in = s.host_buffer(input_page);
  auto out = s.host_buffer(output_page);
  for (std::size_t i = 0; i < 4; ++i) out[tail_in_page + i] = in[right_in_page + i] ^ in[weights_in_page + i];
}

// Word 1 in tile 0's memory is the completion word that verification expects before it accepts the
// trap.
void store_completion(ryn_sim::Simulator& s) { s.tile(0).memory.write_word(diagnostic_address, 1); }
// Every tile's supervisor reaches its completion trap.
void trap_supervisor(ryn_sim::Simulator& s) {
  // Context 0 is set to trapped on every tile, which both the completion check and the check of
  // all application tiles accept.
  for (std::uint32_t t = 0; t < s.tile_count(); ++t) s.tile(t).contexts[0].state = ryn_sim::trapped;
}

// Completion needs both steps; the failure cases use trap_supervisor alone to show the trap
// without the word.
void complete(ryn_sim::Simulator& s) {
  store_completion(s);
  trap_supervisor(s);
}

// Acknowledgement 0 is the start-up rendezvous, then one per call phase, then the final
// acknowledgement after the last invocation.
constexpr std::uint64_t final_acknowledgement = 1 + graph_phases;

// Runs the whole host run on a thread of its own with the test's bootloader and configuration
// image, returning its result.
std::expected<Bytes, Error> run(const SimHost& host, const Application& app, const Bytes& input,
                                const HostRunOptions& options = {}, const HostInspector& inspector = {}) {
  return on_own_thread([&] {
    return run_host_impl(app, bootloader(), config_image(), host.path, input, options, inspector);
  });
}

// Returns an empty string when the event has no such field; std::get throws if the field is not
// text.
std::string text_field(const ryn_support::log::Event& event, std::string_view name) {
  const auto* value = event.field(name);
  return value ? std::get<std::string>(value->data) : "";
}

// The device was closed last, after everything attached had been detached.
void expect_closed_after_release(const ryn_sim::Simulator& sim) {
  // Checks that nothing is left attached, that the last two traced events are an unmap followed by
  // the close, and that the simulator saw no protocol violation.
  EXPECT_TRUE(sim.attachments().empty());
  const auto& trace = sim.trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2].kind, ryn_sim::TraceKind::Unmap);
  EXPECT_EQ(trace.back().kind, ryn_sim::TraceKind::Close);
  // The streamed message is evaluated only when the expectation fails, so front is read only when
  // the list is not empty.
  EXPECT_TRUE(sim.violations().empty()) << sim.violations().front();
}

TEST(HostRun, StreamsInputsAndReturnsOutputsAfterCompletion) {
  SimHost host("host-run-one");
  auto& sim = *host.sim;
  // Output 0 is captured by phase 6; the tail only appears with completion, so it is in
  // the result only if completion is awaited before the outputs are collected.
  sim.at_acknowledgement(6, write_output);
  sim.at_acknowledgement(final_acknowledgement, write_tail);
  sim.at_acknowledgement(final_acknowledgement, complete);

  const Bytes left = counting(16, 0x10), right = counting(8, 0x20);
  struct Seen {
    bool called = false;
    bool pages_detached = false;
    std::uint32_t tile_word = 0;
    std::size_t trace_at = 0;
  } seen;
  // Records what the device looked like while the inspector ran: pages already detached, the tile
  // word still readable, and how long the trace was.
  HostInspector inspector = [&](const ryn_driver::Device& device, std::span<const std::uint8_t> output) {
    seen.called = true;
    seen.pages_detached = sim.attachments().empty();
    seen.tile_word = device.read_tile_word(3, data_address).value();
    seen.trace_at = sim.trace().size();
    EXPECT_EQ(output.size(), 16u);
    return std::expected<void, Error>{};
  };
  ryn_support::log::Capture capture;
  const HostRunOptions options{HostWriteJitter{42, std::chrono::microseconds(50)}};
  auto output = run(host, exchange_package(), concat({left, right}), options, inspector);
  ASSERT_TRUE(output) << output.error().display();

  // left = 0x10.. becomes 0x11.., twelve bytes; the tail is right's first four bytes unchanged, so
  // the weights bytes XORed in are zero here; 16 bytes in all.
  EXPECT_EQ(*output, concat({counting(12, 0x11), Bytes{0x20, 0x21, 0x22, 0x23}}));
  EXPECT_TRUE(seen.called);
  EXPECT_TRUE(seen.pages_detached);
  // 0x14131211 is the first four output bytes 0x11, 0x12, 0x13, 0x14 read as a little-endian word.
  EXPECT_EQ(seen.tile_word, 0x14131211u);
  // Acknowledgements are numbered from 0, so reaching the final one means final_acknowledgement +
  // 1 of them.
  EXPECT_EQ(sim.acknowledgements(), final_acknowledgement + 1);
  EXPECT_EQ(sim.initial_mark(), 7u);
  EXPECT_EQ(sim.peek(0x7000), 1u);  // configuration image
  EXPECT_EQ(sim.peek(0x7004), 2u);  // the package's own write
  expect_closed_after_release(sim);
  // The trace grew after the inspector returned, so the unmap and close came after it.
  EXPECT_GT(sim.trace().size(), seen.trace_at);

  auto jitter = capture.with_message("enabling host acknowledgement jitter");
  ASSERT_EQ(jitter.size(), 1u);
  EXPECT_EQ(jitter[0].field("seed")->to_text(), "42");
  EXPECT_EQ(jitter[0].field("max_delay_us")->to_text(), "50");
  auto states = capture.with_message("host exchange supervisor states");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_THAT(text_field(states[0], "states"),
              ::testing::StartsWith("0=0 [], 1=0 [], 2=0 [], 3=64 [0, 1, 2, 3, 4, 5, 6, 7], errors=0, "
                                    "supervisor_exceptions=[\"0:TEXCPT_NONE@0x4c010\", \"1:TEXCPT_NONE@0x4c010\", "));
  EXPECT_THAT(text_field(states[0], "states"), ::testing::HasSubstr("active_contexts=[], "));
  auto sources = capture.with_message("host exchange device sources");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(text_field(sources[0], "sources"),
            "left@1:0xa0000=0x00000000, right@2:0xa0000=0x00000000, output@3:0xa0000=0x14131211, "
            "tail@4:0xa0000=0x00000000");
}

// Two graph invocations plus eight resident weights: 2 × 24 + 8 = 56 input bytes, with the weights
// last.
TEST(HostRun, TwoInvocationsStreamResidentBytesOnce) {
  SimHost host("host-run-two");
  auto& sim = *host.sim;
  Application app = exchange_package(2);
  add_weights(app);
  // Rendezvous, 4 phases of "initialize", 7 of each "graph", the final acknowledgement.
  const std::uint64_t acknowledgements = 1 + initialize_phases + 2 * graph_phases + 1;
  // Every acknowledgement rewrites output and tail from the current input page, so each collection
  // sees the bytes of its own invocation.
  for (std::uint64_t n = 0; n < acknowledgements; ++n) {
    sim.at_acknowledgement(n, write_output);
    sim.at_acknowledgement(n, write_tail);
  }
  sim.at_acknowledgement(acknowledgements - 1, complete);

  const Bytes weights = {1, 2, 4, 8, 16, 32, 64, 128};
  const Bytes input = concat({counting(16, 0x10), counting(8, 0x20), counting(16, 0x40), counting(8, 0x50), weights});
  ryn_support::log::Capture capture;
  auto output = run(host, app, input);
  ASSERT_TRUE(output) << output.error().display();

  // Tails: 0x20^1, 0x21^2, 0x22^4, 0x23^8 = 0x21, 0x23, 0x26, 0x2B, and for the second invocation
  // 0x50.. XOR the same weights gives 0x51, 0x53, 0x56, 0x5B.
  EXPECT_EQ(*output, concat({counting(12, 0x11), Bytes{0x21, 0x23, 0x26, 0x2B}, counting(12, 0x41),
                             Bytes{0x51, 0x53, 0x56, 0x5B}}));
  std::vector<std::string> calls;
  for (const auto& event : capture.with_message("invoking streaming host exchange call")) {
    calls.push_back(text_field(event, "call"));
  }
  // initialize runs once, before the two graph calls, so the resident bytes are streamed only
  // once.
  EXPECT_THAT(calls, ElementsAre("initialize", "graph", "graph"));
  EXPECT_EQ(sim.acknowledgements(), acknowledgements);
  EXPECT_TRUE(capture.with_message("enabling host acknowledgement jitter").empty());
  expect_closed_after_release(sim);
}

TEST(HostRun, InspectorErrorIsTheRunsErrorAndTheDeviceStillCloses) {
  struct Case {
    Error error;
    bool driver_error;
  };
  // A message error and a driver error, so the test shows both text and type come back unchanged.
  const std::vector<Case> cases = {
      {Error::message("GEMM result mismatch"), false},
      {ryn_driver::DriverError::invalid("SRAM block unreadable"), true},
  };
  for (const Case& c : cases) {
    SimHost host("host-run-inspector");
    host.sim->at_acknowledgement(final_acknowledgement, complete);
    auto output = run(host, exchange_package(), Bytes(24), {},
                      [&](const ryn_driver::Device&, std::span<const std::uint8_t>) -> std::expected<void, Error> {
                        return std::unexpected(c.error);
                      });
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().display(), c.error.display());
    // as<DriverError> is non-null only for the driver error, so the inspector's error keeps its
    // type.
    EXPECT_EQ(output.error().as<ryn_driver::DriverError>() != nullptr, c.driver_error);
    expect_closed_after_release(*host.sim);
  }
}

// The device source summary when no tile has written an output, used in the expected errors below.
const std::string zero_outputs =
    "left@1:0xa0000=0x00000000, right@2:0xa0000=0x00000000, output@3:0xa0000=0x00000000, tail@4:0xa0000=0x00000000";

// `count` output slices, each a whole output page, one after another.
std::vector<ryn_package::HostSlice> output_pages(std::uint32_t count) {
  std::vector<ryn_package::HostSlice> slices;
  slices.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) slices.push_back({output_page, 0, i * 4096, 4096});
  return slices;
}

// A change to the exchange package, its device or its input, the run's error and the
// acknowledgements the device saw before it.
struct FailureCase {
  std::string name;
  std::function<void(Application&, ryn_sim::Simulator&, Bytes&)> edit;
  std::string error;
  std::uint64_t acknowledgements;
};

// running is the supervisor summary of the package's tiles while they run, and it appears in the
// expected errors of the stalls and time-outs.
std::vector<FailureCase> failure_cases() {
  const std::string running = running_summary(package_tiles);
  return {
      {"no host calls", [](Application& app, ryn_sim::Simulator&, Bytes&) { app.host_exchange.calls.clear(); },
       "application has no generated host graph call", 0},
      {"no graph call",
       [](Application& app, ryn_sim::Simulator&, Bytes&) { app.host_exchange.calls[0].name = "initialize"; },
       "application has no generated graph call", 1},
      {"input one byte short", [](Application&, ryn_sim::Simulator&, Bytes& input) { input.pop_back(); },
       "application expects 24 input bytes (1 invocations of 24 bytes, 0 resident), got 23", 1},
      {"input one byte long", [](Application&, ryn_sim::Simulator&, Bytes& input) { input.push_back(0); },
       "application expects 24 input bytes (1 invocations of 24 bytes, 0 resident), got 25", 1},
      {"input of several invocations and weights one byte short",
       [](Application& app, ryn_sim::Simulator&, Bytes& input) {
         // 2 × 24 + 8 resident bytes = 56 expected, so 55 fails.
         app.host_exchange.calls[0].invocations = 2;
         add_weights(app);
         input.resize(55);
       },
       "application expects 56 input bytes (2 invocations of 24 bytes, 8 resident), got 55", 1},
      {"bindings shorter than the call's input range",
       [](Application& app, ryn_sim::Simulator&, Bytes& input) {
         // The bindings now total 20 bytes, so the input layout accepts 20, but the call's input
         // slices still cover 24, so call_input refuses.
         app.inputs[1].slices[0].size = 4;
         input.resize(20);
       },
       "host input is shorter than generated call range", 1},
      {"call output range beyond 64 bits",
       [](Application& app, ryn_sim::Simulator&, Bytes&) {
         // An offset two short of the 64-bit limit plus the slice's size passes the limit.
         app.host_exchange.calls[0].outputs[1].file_offset = ~std::uint64_t{0} - 2;
       },
       "host call graph slice range overflow", 1},
      // The driver refuses an output extent beyond what the slices send, so these outputs
      // are made of 2^20 (and one more) whole output pages, one after another.
      {"outputs of every invocation beyond 64 bits",
       [](Application& app, ryn_sim::Simulator&, Bytes& input) {
         app.inputs.clear();
         app.host_exchange.calls[0].inputs.clear();
         // (2^20 + 1) × 4096 bytes, about 4 GiB, times 0xFFFFFFFF invocations passes 64 bits.
         app.host_exchange.calls[0].outputs = output_pages((1u << 20) + 1);
         app.host_exchange.calls[0].invocations = ~std::uint32_t{0};
         input.clear();
       },
       "host output size overflow", 1},
      {"outputs of every invocation beyond what a process can hold",
       [](Application& app, ryn_sim::Simulator&, Bytes& input) {
         app.inputs.clear();
         app.host_exchange.calls[0].inputs.clear();
         // 2^20 × 4096 = 2^32 bytes per invocation times 2^31 invocations = 2^63, the number in
         // the expected message.
         app.host_exchange.calls[0].outputs = output_pages(1u << 20);
         app.host_exchange.calls[0].invocations = 1u << 31;
         input.clear();
       },
       "host output of 9223372036854775808 bytes cannot be allocated", 1},
      {"stalled acknowledgement at the start-up rendezvous",
       [](Application&, ryn_sim::Simulator& sim, Bytes&) { sim.faults.stalled_acknowledgement = 0; },
       "generated host startup rendezvous: device timeout: HSP register 0x3030: expected 0, observed 1; "
       "supervisor states: " + running + "; device outputs: " + zero_outputs,
       1},
      {"stalled acknowledgement at a phase",
       [](Application&, ryn_sim::Simulator& sim, Bytes&) { sim.faults.stalled_acknowledgement = 3; },
       "generated host call graph: device timeout: host call graph phase 2/7: device timeout: HSP register 0x3030: "
       "expected 0, observed 1; supervisor states: " + running + "; device outputs: " + zero_outputs,
       4},
      {"completion never reached", [](Application&, ryn_sim::Simulator&, Bytes&) {},
       "host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); supervisor states: " + running +
           "; device outputs: " + zero_outputs,
       final_acknowledgement + 2},
      {"final acknowledgement never consumed",
       [](Application&, ryn_sim::Simulator& sim, Bytes&) {
         // The final acknowledgement is never cleared, so the wait for it times out after it has
         // been counted once.
         sim.faults.stalled_acknowledgement = final_acknowledgement;
       },
       "host graph did not consume its final acknowledgement", final_acknowledgement + 1},
      {"completion trap without the completion word",
       [](Application&, ryn_sim::Simulator& sim, Bytes&) {
         sim.at_acknowledgement(final_acknowledgement, trap_supervisor);
       },
       "host graph reached its completion trap before storing completion", final_acknowledgement + 1},
      {"no runtime completion binding",
       [](Application& app, ryn_sim::Simulator& sim, Bytes&) {
         // The last output binding is the completion binding; without it the completion word is
         // looked up before the final acknowledgement is sent, so only final_acknowledgement
         // acknowledgements are seen.
         app.outputs.pop_back();
         sim.at_acknowledgement(final_acknowledgement, complete);
       },
       "application has no runtime completion binding", final_acknowledgement},
  };
}

// Every case gets a fresh simulated device and the default 24 zero bytes of input, and each error
// must be a message error.
TEST(HostRun, Failures) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    SimHost host("host-run-failure");
    Application app = exchange_package();
    Bytes input(24);
    c.edit(app, *host.sim, input);
    auto output = run(host, app, input);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().display(), c.error);
    EXPECT_TRUE(output.error().is_message());
    EXPECT_EQ(host.sim->acknowledgements(), c.acknowledgements);
    // The first case fails before the device is opened, so its trace stays empty.
    if (c.acknowledgements == 0) {
      EXPECT_TRUE(host.sim->trace().empty());  // the device was never touched
    } else {
      expect_closed_after_release(*host.sim);
    }
  }
}

// An output slice far beyond the others would have the host allocate 1 TiB for the
// few bytes the tiles send: the session refuses it before anything is allocated.
TEST(HostRun, AnOutputBeyondWhatItsSlicesSendIsRefused) {
  SimHost host("host-run-far-output");
  Application app = exchange_package();
  app.host_exchange.calls[0].outputs[1].file_offset = std::uint64_t{1} << 40;
  auto output = run(host, app, Bytes(24));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().display(),
            "invalid device data: host call graph output of 1099511627780 bytes is larger than the 16 bytes its output "
            "slices send");
  EXPECT_EQ(host.sim->acknowledgements(), 0u);
}

TEST(HostRun, DriverErrorsPassThroughUnchanged) {
  SimHost host("host-run-driver");
  // The refused request makes the run fail with a driver error, which must reach the caller with
  // its type and errno kept and still leave the device closed.
  host.sim->faults.refused_requests[ryn_driver::request::stop_monitoring] = EIO;
  auto output = run(host, exchange_package(), Bytes(24));
  ASSERT_FALSE(output);
  const auto* error = output.error().as<ryn_driver::DriverError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, ryn_driver::DriverError::io("stop monitoring", EIO));
  expect_closed_after_release(*host.sim);

  // A path with no simulated device fails in open, with the operating system's error text.
  auto missing = on_own_thread([] {
    return run_host_with_inspector(exchange_package(), bootloader(), config_image(), "sim:nowhere", Bytes(24), {},
                                   [](const ryn_driver::Device&, std::span<const std::uint8_t>) {
                                     return std::expected<void, Error>{};
                                   });
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "open RYN device: No such file or directory (os error 2)");
}

// Written by the signal handler; zero means nothing has been delivered yet.
std::atomic<int> g_delivered{0};

// Signals are blocked only while the run drives the device; the thread's own mask comes
// back on every path, and a signal sent meanwhile is delivered then.
TEST(HostRun, BlocksSignalsOnlyWhileItDrivesTheDevice) {
  // The previous SIGUSR1 action is saved and put back at the end of the test.
  struct sigaction record {};
  record.sa_handler = [](int signal) { g_delivered = signal; };
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &record, &saved), 0);
  struct Case {
    const char* name;
    bool completes;         // else the device refuses a request after it opened
    bool inspector_passes;  // else the inspector fails the run
  };
  // Success, a failing inspector, and a driver error after the device has opened; the mask must
  // come back in all three.
  const Case cases[] = {{"success", true, true}, {"inspector error", true, false}, {"driver error", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHost host("host-run-signals");
    if (c.completes) {
      host.sim->at_acknowledgement(final_acknowledgement, complete);
    } else {
      host.sim->faults.refused_requests[ryn_driver::request::stop_monitoring] = EIO;
    }
    g_delivered = 0;
    struct Masks {
      bool all_blocked_in_inspector = false;
      bool delivered_in_inspector = false;
      bool own_mask_after = false;
    };
    const Masks masks = on_own_thread([&] {
      // The thread's own mask: SIGUSR2 blocked, everything else open.
      sigset_t own;
      // The thread starts with only SIGUSR2 blocked, so the restored mask can be told apart from
      // an empty one.
      sigemptyset(&own);
      sigaddset(&own, SIGUSR2);
      pthread_sigmask(SIG_SETMASK, &own, nullptr);
      Masks seen;
      auto output = run_host_impl(
          exchange_package(), bootloader(), config_image(), host.path, Bytes(24), {},
          [&](const ryn_driver::Device&, std::span<const std::uint8_t>) -> std::expected<void, Error> {
            sigset_t now;
            pthread_sigmask(SIG_BLOCK, nullptr, &now);
            seen.all_blocked_in_inspector = sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
                                            sigismember(&now, SIGUSR1) == 1;
            // Sent while the run blocks SIGUSR1, so it stays pending and the handler must not have
            // run yet.
            pthread_kill(pthread_self(), SIGUSR1);
            seen.delivered_in_inspector = g_delivered != 0;
            if (c.inspector_passes) return {};
            return std::unexpected(Error::message("GEMM result mismatch"));
          });
      EXPECT_EQ(output.has_value(), c.completes && c.inspector_passes);
      sigset_t after;
      pthread_sigmask(SIG_BLOCK, nullptr, &after);
      // After the run SIGINT, SIGTERM and SIGUSR1 are open again and SIGUSR2 is still blocked: the
      // thread's own mask.
      seen.own_mask_after = sigismember(&after, SIGINT) == 0 && sigismember(&after, SIGTERM) == 0 &&
                            sigismember(&after, SIGUSR1) == 0 && sigismember(&after, SIGUSR2) == 1;
      return seen;
    });
    EXPECT_TRUE(masks.own_mask_after);
    if (c.completes) {
      EXPECT_TRUE(masks.all_blocked_in_inspector);
      EXPECT_FALSE(masks.delivered_in_inspector);
      // The pending SIGUSR1 was delivered once the run restored the mask.
      EXPECT_EQ(g_delivered, SIGUSR1);
    }
  }
  sigaction(SIGUSR1, &saved, nullptr);
}

TEST(CallInput, CutsTheInputToTheCallsRange) {
  // Input slices (offset 8, size 4) and (offset 0, size 6) end at 12 and 6, so the extent is 12.
  const HostCall call{"graph", 1, 2, {HostSlice{1, 0, 8, 4}, HostSlice{1, 16, 0, 6}}, {}, 1};
  const Bytes input = counting(16, 0);
  EXPECT_EQ(call_input_extent(call).value(), 12u);
  auto prefix = call_input(call, input);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(Bytes(prefix->begin(), prefix->end()), counting(12, 0));
  EXPECT_EQ(call_input(call, counting(11, 0)).error().display(), "host input is shorter than generated call range");
  // A call without input slices has extent 0; an output slice at offset ~0 with size 1 passes 64
  // bits.
  EXPECT_EQ(call_input_extent(HostCall{"graph", 1, 0, {}, {}, 1}).value(), 0u);
  EXPECT_EQ(call_output_extent(HostCall{"x", 1, 0, {}, {HostSlice{0, 0, ~std::uint64_t{0}, 1}}, 1}).error().display(),
            "host call x slice range overflow");
}

}  // namespace
}  // namespace ryn_runtime
