// Host buffers, attachments and the host exchange session against the simulated device.

#include <cstring>
#include <ctime>
#include <unordered_map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ryn_driver/host.hpp"
#include "ryn_support/log.hpp"
#include "sim_device.hpp"

namespace ryn_driver {
namespace {

using ::testing::ElementsAre;
using ryn_package::HostCall;
using ryn_package::HostExchange;
using ryn_package::HostPage;
using ryn_package::HostSlice;
using testing::open_sim;

// Copies a view so it can be compared after the pages change.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

// n bytes, each set to value.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

// Command word in page 0; inputs in page 1; outputs in page 2.
HostExchange two_in_two_out(std::uint32_t phases) {
  // Slices are {page, page offset, file offset, size}. Input bytes 0..16 go to page 1 at 0, and
  // 16..24 to page 1 at 4096. Output bytes 0..12 come from page 2 at 0, and 12..16 from page 2 at
  // 64.
  HostCall graph{"graph", 0x77, phases,
                 {HostSlice{1, 0, 0, 16}, HostSlice{1, 4096, 16, 8}},
                 {HostSlice{2, 0, 0, 12}, HostSlice{2, 64, 12, 4}}, 1};
  // Startup mark 23, with the command word at offset 8 of page 0. Pages 0, 1 and 2 hold 64, 8192
  // and 4096 bytes, and are attached in the order 2, 0, 1.
  return HostExchange{23, 0, 8, {HostPage{0, 64}, HostPage{1, 8192}, HostPage{2, 4096}}, {2, 0, 1}, {graph}};
}

// The device lives on the heap: the session borrows it by address.
struct Started {
  // Held by pointer so the device's address stays put when Started is moved.
  std::unique_ptr<testing::SimDevice> opened;
  HostSession session;
};

Started started(HostExchange protocol) {
  auto opened = std::make_unique<testing::SimDevice>(open_sim(64));
  opened->sim->assume_loaded();
  auto session = HostSession::create(opened->device, std::move(protocol));
  if (!session) {
    ADD_FAILURE() << session.error().display();
    // A failed create leaves no session to return, so the test process stops. A failed start is
    // only recorded.
    std::abort();
  }
  auto r = session->start();
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return Started{std::move(opened), std::move(*session)};
}

TEST(HostBuffer, ZeroedAndRefusedWhenEmpty) {
  auto buffer = HostBuffer::create(10000);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->size(), 10000u);
  // The buffer is zero-filled.
  EXPECT_TRUE(std::all_of(buffer->bytes().begin(), buffer->bytes().end(), [](auto b) { return b == 0; }));
  auto empty = HostBuffer::create(0);
  ASSERT_FALSE(empty);
  // A zero size fails in the allocation with EINVAL.
  EXPECT_EQ(empty.error().display(), "allocate pinned host buffer: Invalid argument (os error 22)");
}

TEST(HostBuffer, AttachmentDetachesWhenReleased) {
  auto [sim, device] = open_sim(64);
  auto buffer = HostBuffer::create(4096);
  {
    auto attachment = BufferAttachment::create(device, 3, buffer->data(), buffer->size());
    ASSERT_TRUE(attachment);
    EXPECT_EQ(sim->host_buffer(3).data(), buffer->data());
  }
  EXPECT_TRUE(sim->attachments().empty());
  EXPECT_EQ(BufferAttachment::create(device, 3, buffer->data(), 0).error().display(),
            "invalid device data: empty host buffer");
}

TEST(HostSession, PagesStartOnSystemPageBoundaries) {
  auto [sim, device] = open_sim(64);
  const std::uint64_t ps = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    std::vector<HostPage> pages;
    std::vector<std::pair<std::uint32_t, HostPageRange>> ranges;
    std::uint64_t arena;
  };
  // Each page starts at the next system-page boundary, in list order, and the arena ends where the
  // last page ends. Case two: page 5 takes 0..100, page 2 takes ps..2ps. With no pages the arena
  // still holds 1 byte.
  const std::vector<Case> cases = {
      {{{0, ps}, {1, ps}}, {{0, {0, ps}}, {1, {ps, ps}}}, 2 * ps},
      {{{5, 100}, {2, ps}}, {{5, {0, 100}}, {2, {ps, ps}}}, 2 * ps},
      {{{0, 100}, {0, 50}}, {{0, {ps, 50}}}, ps + 50},  // a repeated index replaces the first record
      {{}, {}, 1},
  };
  for (const Case& c : cases) {
    auto session = HostSession::create(device, HostExchange{0, 0, 0, c.pages, {}, {}});
    ASSERT_TRUE(session);
    EXPECT_EQ(session->storage().size(), c.arena);
    for (const auto& [index, range] : c.ranges) EXPECT_EQ(session->page_range(index), range);
  }
  // Rounding the end of the first page up to a page boundary overflows 64 bits, which is what is
  // refused.
  auto huge = HostSession::create(device, HostExchange{0, 0, 0, {{0, ~std::uint64_t{0} - 10}, {1, 1}}, {}, {}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(), "invalid device data: host page arena is too large");
}

// The device attaches at most 2^32 - 1 bytes a page: a larger page to attach is refused
// before the session allocates and pre-faults its arena.
TEST(HostSession, PagesTooLargeToAttachAreRefusedBeforeAllocating) {
  auto [sim, device] = open_sim(64);
  // 2^32 is one byte over the attach limit. Page 1 is in the attach order, so both sizes are
  // refused.
  for (std::uint64_t size : {std::uint64_t{1} << 40, std::uint64_t{1} << 32}) {
    auto session = HostSession::create(device, HostExchange{0, 0, 0, {{0, 64}, {1, size}}, {0, 1}, {}});
    ASSERT_FALSE(session) << size;
    EXPECT_EQ(session.error().display(), "invalid device data: host buffer too large");
  }
}

// Page indexes chosen to share one bucket of a hash map keyed by the indexes
// themselves; the session's layout and lookups must stay near-linear.
TEST(HostSession, CraftedPageIndexesInNearLinearTime) {
  constexpr std::uint32_t count = 42'000;
  std::unordered_map<std::uint32_t, HostPageRange> probe;
  for (std::uint32_t i = 0; i < count; ++i) probe[i] = {};
  // With the identity hash of the standard library and bucket = hash % bucket_count, every
  // multiple of the bucket count lands in bucket 0.
  const auto stride = static_cast<std::uint32_t>(probe.bucket_count());
  // Every crafted index must fit in 32 bits.
  ASSERT_LT(std::uint64_t{stride} * count, std::uint64_t{1} << 32);
  HostExchange protocol;
  for (std::uint32_t i = 0; i < count; ++i) protocol.pages.push_back(HostPage{(i + 1) * stride, 0});

  auto [sim, device] = open_sim(64);
  std::clock_t start = std::clock();
  auto session = HostSession::create(device, protocol);
  ASSERT_TRUE(session);
  for (std::uint32_t i = 0; i < count; ++i) ASSERT_TRUE(session->page_range((i + 1) * stride));
  double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  // An index between the crafted ones is not found.
  EXPECT_FALSE(session->page_range(stride + 1));
  // Chained lookups take seconds here; sorted ones a few milliseconds.
  EXPECT_LT(seconds, 1.0);
}

TEST(HostSession, StartRendezvousAndAttachOrder) {
  ryn_support::log::Capture capture;
  auto [opened, session] = started(two_in_two_out(7));
  auto& sim = *opened->sim;
  EXPECT_EQ(capture.with_message("starting host exchange session").at(0).field("startup_mark")->to_text(), "23");
  EXPECT_EQ(capture.with_message("attaching host exchange pages").at(0).field("pages")->to_text(), "3");
  EXPECT_EQ(capture.with_message("host exchange session started").size(), 1u);
  EXPECT_THAT(session.attached_pages(), ElementsAre(2u, 0u, 1u));
  // Page 1 is attached at its offset inside the session's arena, not as a copy.
  EXPECT_EQ(sim.host_buffer(1).data(), session.storage().data() + session.page_range(1)->offset);
  EXPECT_EQ(sim.host_buffer(1).size(), 8192u);
  EXPECT_EQ(sim.startup_marks(), 1u);
  EXPECT_EQ(sim.acknowledgements(), 1u);
  auto marks = testing::described(sim, [](const ryn_sim::TraceEntry& e) {
    return (e.kind == ryn_sim::TraceKind::Write && (e.a == 0x302C || e.a == 0x3030 || e.a == 0x3044)) ||
           (e.kind == ryn_sim::TraceKind::Request && e.a != request::detach_all_buffers);
  });
  // Start writes 1 to 0x302C, then attaches pages 2, 0 and 1 with sizes 0x1000, 0x40 and 0x2000,
  // each preceded by a 0x3044 write. It ends by writing 1 to 0x3030. Detach-all requests are
  // filtered out.
  EXPECT_THAT(marks, ElementsAre("write 0x3044 = 0x800", "write 0x302c = 0x1", "write 0x3044 = 0x800",
                                 "request 0xc008ed0b [0x2, 0x1000]", "write 0x3044 = 0x800",
                                 "request 0xc008ed0b [0x0, 0x40]", "write 0x3044 = 0x800",
                                 "request 0xc008ed0b [0x1, 0x2000]", "write 0x3030 = 0x1"));
  EXPECT_TRUE(sim.violations().empty());
}

// Host phases of a call with two inputs and two outputs: inputs are in their pages by
// the acknowledgement of their even phase; output 0 is captured at phase 6, after the
// device's last change to it; output 1 is left to `collect`.
TEST(HostSession, PhaseTable) {
  for (std::uint32_t phases : {7u, 8u}) {
    SCOPED_TRACE(phases);
    auto [opened, session] = started(two_in_two_out(phases));
    auto& sim = *opened->sim;
    std::vector<std::string> seen;  // per call phase: which inputs were in their pages
    std::uint32_t command = 0;
    auto page = [&](std::uint32_t index) { return sim.host_buffer(index); };
    for (std::uint32_t p = 0; p < phases; ++p) {
      // Acknowledgement 1 belongs to the startup, so phase p is acknowledgement 1 + p.
      sim.at_acknowledgement(1 + p, [&, p](ryn_sim::Simulator&) {
        bool in0 = page(1)[0] == 0xA1, in1 = page(1)[4096] == 0xB2;
        seen.push_back(fmt::format("{}:{}{}", p, in0 ? "i0" : "", in1 ? "i1" : ""));
        // The command word is read from the command offset, 8, in page 0.
        if (p == 0) std::memcpy(&command, page(0).data() + 8, 4);
        if (p == 4) std::memset(page(2).data(), 0x0A, 12);  // output 0 in progress
        if (p == 5) std::memset(page(2).data(), 0x0B, 12);  // output 0 final
        if (p == 6) {
          std::memset(page(2).data(), 0x0C, 12);  // the tiles move on
          std::memset(page(2).data() + 64, 0x0D, 4);  // output 1
        }
      });
    }
    std::vector<std::uint8_t> input = filled(16, 0xA1);
    // 16 bytes 0xA1 fill the first slice and 8 bytes 0xB2 the second, which lands at page 1 offset
    // 4096.
    input.resize(24, 0xB2);
    ryn_support::log::Capture capture;
    auto call = session.invoke_streaming_deferred("graph", input);
    ASSERT_TRUE(call) << call.error().display();
    EXPECT_EQ(command, 0x77u);
    // Only the first 7 phases are compared, since the loop also runs with 8.
    EXPECT_THAT(std::vector<std::string>(seen.begin(), seen.begin() + 7),
                ElementsAre("0:i0", "1:i0", "2:i0i1", "3:i0i1", "4:i0i1", "5:i0i1", "6:i0i1"));
    EXPECT_EQ(sim.acknowledgements(), 1u + phases);
    auto invoked = capture.with_message("invoking streaming host exchange call");
    ASSERT_EQ(invoked.size(), 1u);
    EXPECT_EQ(invoked[0].field("call")->to_text(), "graph");
    EXPECT_EQ(invoked[0].field("phases")->to_text(), std::to_string(phases));

    auto output = session.collect(*call);
    ASSERT_TRUE(output);
    std::vector<std::uint8_t> expected = filled(12, 0x0B);
    expected.resize(16, 0x0D);
    // Output 0 holds the 0x0B captured before phase 6's callback overwrote it. Output 1 holds the
    // page's 0x0D.
    EXPECT_EQ(*output, expected);
    // Collected again, every output is read afresh from the pages.
    std::vector<std::uint8_t> again = filled(12, 0x0C);
    again.resize(16, 0x0D);
    // The second collect reads page 2 again, so output 0 now shows the 0x0C written at phase 6.
    EXPECT_EQ(session.collect(*call).value(), again);
    EXPECT_TRUE(sim.violations().empty());
  }
}

TEST(HostSession, InitializeCallWithoutOutputs) {
  HostExchange protocol = two_in_two_out(7);
  protocol.calls.insert(protocol.calls.begin(),
                        HostCall{"initialize", 5, 4, {HostSlice{1, 32, 0, 4}, HostSlice{1, 36, 4, 4}}, {}, 1});
  auto [opened, session] = started(protocol);
  auto call = session.invoke_streaming_deferred("initialize", filled(8, 9));
  ASSERT_TRUE(call);
  // The startup's acknowledgement plus the call's 4 phases.
  EXPECT_EQ(opened->sim->acknowledgements(), 5u);
  EXPECT_EQ(bytes_of(opened->sim->host_buffer(1).subspan(32, 8)), filled(8, 9));
  EXPECT_TRUE(session.collect(*call).value().empty());
}

TEST(HostSession, RefusedCalls) {
  struct Case {
    const char* name;
    void (*edit)(HostExchange&);
    std::size_t input;
    const char* error;
  };
  // In each case the call is refused before any device access or page copy. For example, 8190 + 8
  // passes page 1's 8192 bytes, file offset ~0 - 4 plus size 8 wraps, and a 4-byte command word at
  // 61 passes page 0's 64 bytes.
  const std::vector<Case> cases = {
      {"unknown", [](HostExchange&) {}, 0, "invalid device data: unknown host call other"},
      {"longer input", [](HostExchange&) {}, 25, "invalid device data: graph expects 24 bytes"},
      {"shorter input", [](HostExchange&) {}, 23, "invalid device data: graph expects 24 bytes"},
      {"no inputs", [](HostExchange& p) {
         p.calls[0].inputs.clear();
         p.calls[0].phases = 4;
       },
       1, "invalid device data: graph expects 0 bytes"},
      {"too many phases", [](HostExchange& p) { p.calls[0].phases = 11; }, 24,
       "invalid device data: host call graph has 11 phases; 2 input and 2 output slices allow at most 10"},
      {"input outside page", [](HostExchange& p) { p.calls[0].inputs[1].page_offset = 8190; }, 24,
       "invalid device data: host call graph slice exceeds host page 1"},
      {"output outside page", [](HostExchange& p) { p.calls[0].outputs[1].size = ~std::uint64_t{0}; }, 24,
       "invalid device data: host call graph slice exceeds host page 2"},
      {"slice end overflows", [](HostExchange& p) { p.calls[0].inputs[1].file_offset = ~std::uint64_t{0} - 4; }, 24,
       "invalid device data: host call graph slice range overflows"},
      {"command word outside page", [](HostExchange& p) { p.command_offset = 61; }, 24,
       "invalid device data: host command word exceeds its page"},
      {"missing command page", [](HostExchange& p) { p.command_page = 9; }, 24,
       "invalid device data: missing command page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostExchange protocol = two_in_two_out(7);
    c.edit(protocol);
    auto [opened, session] = started(protocol);
    auto before = opened->sim->trace().size();
    // Only the "unknown" case uses a call name the protocol lacks.
    auto r = session.invoke_streaming_deferred(std::string(c.name) == "unknown" ? "other" : "graph",
                                               filled(c.input, 0x55));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    // Nothing reached the device or the pages.
    EXPECT_EQ(opened->sim->trace().size(), before);
    auto pages = session.storage().bytes();
    // None of the 0x55 input bytes reached the pages.
    EXPECT_TRUE(std::none_of(pages.begin(), pages.end(), [](auto b) { return b == 0x55; }));
  }
}

// Output bytes beyond what the slices send would be allocated for nothing: a slice at
// 2^31 is refused before the session or the output takes any memory.
TEST(HostSession, RefusesOutputsLargerThanTheirSlicesSend) {
  // Output 1 now ends at 2^31 + 4 = 2147483652 bytes, while its slices send 12 + 4 = 16.
  const char* error =
      "invalid device data: host call graph output of 2147483652 bytes is larger than the 16 bytes its output "
      "slices send";
  HostExchange protocol = two_in_two_out(7);
  protocol.calls[0].outputs[1].file_offset = std::uint64_t{1} << 31;
  auto opened = open_sim(64);
  auto refused = HostSession::create(opened.device, protocol);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), error);

  // A call handed to `collect` is checked the same way.
  auto [sim, session] = started(two_in_two_out(7));
  EXPECT_EQ(session.collect(protocol.calls[0]).error().display(), error);
  // Slices that overlap send no less than an extent they cover.
  HostCall overlapping = two_in_two_out(7).calls[0];
  // Output 1 now covers bytes 8..12, inside output 0's 0..12, so the output is 12 bytes.
  overlapping.outputs[1].file_offset = 8;
  auto output = session.collect(overlapping);
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_EQ(output->size(), 12u);
}

// A call whose slices are all empty has empty input and output: nothing is copied, not
// even zero bytes from or to a buffer that does not exist.
TEST(HostSession, EmptySlicesCopyNothing) {
  HostExchange protocol = two_in_two_out(4);
  protocol.calls[0].inputs = {HostSlice{1, 16, 0, 0}};
  protocol.calls[0].outputs = {HostSlice{2, 8, 0, 0}};
  auto [opened, session] = started(protocol);
  // Both slices are empty, so the expected input is 0 bytes.
  auto call = session.invoke_streaming_deferred("graph", {});
  ASSERT_TRUE(call) << call.error().display();
  auto output = session.collect(*call);
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_TRUE(output->empty());
}

TEST(HostSession, MissingPagesAreNamed) {
  struct Case {
    void (*edit)(HostExchange&);
    const char* error;
  };
  // Page 9 is not in the protocol. The error says whether an input or an output slice named it.
  for (Case c : {Case{[](HostExchange& p) { p.calls[0].inputs[1].page = 9; }, "invalid device data: missing input page"},
                 Case{[](HostExchange& p) { p.calls[0].outputs[0].page = 9; },
                      "invalid device data: missing output page"}}) {
    HostExchange protocol = two_in_two_out(8);
    c.edit(protocol);
    auto [opened, session] = started(protocol);
    auto r = session.invoke_streaming_deferred("graph", filled(24, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  HostExchange protocol = two_in_two_out(7);
  // Page 7 appears only in the attach order, so start refuses it.
  protocol.attach_order.push_back(7);
  auto opened = open_sim(64);
  opened.sim->assume_loaded();
  auto session = HostSession::create(opened.device, protocol);
  EXPECT_EQ(session->start().error().display(), "invalid device data: missing host page 7");
}

TEST(HostSession, NotAttachedBeforeStart) {
  auto [sim, device] = open_sim(64);
  auto session = HostSession::create(device, two_in_two_out(7));
  // The attach order is not empty and start was never called, so the call is refused.
  EXPECT_EQ(session->invoke_streaming_deferred("graph", filled(24, 0)).error().display(),
            "invalid device data: host session not attached");
  // With nothing to attach the check passes.
  HostExchange bare = two_in_two_out(7);
  bare.attach_order.clear();
  auto unattached = HostSession::create(device, bare);
  EXPECT_EQ(unattached->invoke_streaming_deferred("graph", filled(3, 0)).error().display(),
            "invalid device data: graph expects 24 bytes");
}

TEST(HostSession, RefusedAttachLeavesNoPageAttached) {
  HostExchange protocol = two_in_two_out(7);
  protocol.pages.push_back(HostPage{4, 0});
  // Page 4 has size 0, so attaching it is refused after pages 2 and 0 are attached, and those two
  // are detached again.
  protocol.attach_order = {2, 0, 4, 1};
  auto opened = open_sim(64);
  opened.sim->assume_loaded();
  auto session = HostSession::create(opened.device, protocol);
  auto r = session->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid device data: empty host buffer");
  EXPECT_TRUE(session->attached_pages().empty());
  EXPECT_TRUE(opened.sim->attachments().empty());
}

TEST(HostSession, ReleaseDetachesLastAttachedFirst) {
  auto opened = open_sim(64);
  opened.sim->assume_loaded();
  {
    auto session = HostSession::create(opened.device, two_in_two_out(7));
    ASSERT_TRUE(session->start());
    opened.sim->clear_trace();
  }
  // Releasing the session issues 0xc008ed0c for each page in reverse attach order: 1, 0, 2.
  EXPECT_THAT(testing::described(*opened.sim),
              ElementsAre("request 0xc008ed0c 0x1", "request 0xc008ed0c 0x0", "request 0xc008ed0c 0x2"));
}

TEST(HostSession, TimeOuts) {
  // The device never takes the acknowledgement of phase 3 (acknowledgement 4).
  {
    auto [opened, session] = started(two_in_two_out(7));
    opened->sim->faults.stalled_acknowledgement = 4;
    auto start = opened->sim->now();
    auto r = session.invoke_streaming_deferred("graph", filled(24, 1));
    ASSERT_FALSE(r);
    // The phase error wraps the wait's timeout, whose mark_timeout bounds the elapsed time to
    // 10..11 s.
    EXPECT_EQ(r.error().display(),
              "device timeout: host call graph phase 3/7: device timeout: HSP register 0x3030: expected 0, observed 1");
    EXPECT_GE(opened->sim->now() - start, 10'000'000'000);
    EXPECT_LT(opened->sim->now() - start, 11'000'000'000);
  }
  // A device that holds GS2 before a phase: the wait's own error passes through.
  {
    auto [opened, session] = started(two_in_two_out(7));
    // The low half, 2, never clears. The error comes straight from the wait, without the phase
    // prefix.
    opened->sim->faults.forced_registers[0x3030] = 0x10002;
    auto r = session.invoke_streaming_deferred("graph", filled(24, 1));
    EXPECT_EQ(r.error().display(), "device timeout: HSP register 0x3030: expected 0, observed 2");
  }
  // The start-up rendezvous.
  for (std::uint64_t stalled : {0u}) {
    auto opened = open_sim(64);
    opened.sim->assume_loaded();
    // Stalling acknowledgement 0 makes start time out while waiting on 0x3030.
    opened.sim->faults.stalled_acknowledgement = stalled;
    auto session = HostSession::create(opened.device, two_in_two_out(7));
    EXPECT_EQ(session->start().error().display(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  }
}

TEST(HostSession, WriteJitter) {
  // Runs one call with the given jitter and returns the delay logged for each host synchronization
  // write, in order.
  auto delays = [](std::uint64_t seed, Duration max, std::int64_t* elapsed) {
    auto [opened, session] = started(two_in_two_out(7));
    session.set_write_jitter(seed, max);
    ryn_support::log::Capture capture;
    auto start = opened->sim->now();
    EXPECT_TRUE(session.invoke_streaming_deferred("graph", filled(24, 1)));
    if (elapsed) *elapsed = opened->sim->now() - start;
    std::vector<std::string> out;
    for (const auto& e : capture.with_message("delaying host synchronization write")) {
      out.push_back(e.field("delay_micros")->to_text());
    }
    return out;
  };
  // A zero maximum logs no delay.
  EXPECT_TRUE(delays(1, Duration::zero(), nullptr).empty());
  auto one = delays(7, std::chrono::microseconds(1), nullptr);
  // One delay for each of the call's 7 phases, each between 0 and the 1 µs maximum.
  ASSERT_EQ(one.size(), 7u);
  for (const auto& d : one) EXPECT_TRUE(d == "0" || d == "1") << d;
  auto a = delays(42, std::chrono::milliseconds(5), nullptr);
  std::int64_t elapsed = 0;
  // The same seed repeats the same delays, while another seed gives different ones.
  EXPECT_EQ(delays(42, std::chrono::milliseconds(5), &elapsed), a);
  EXPECT_NE(delays(43, std::chrono::milliseconds(5), nullptr), a);
  // The delays were slept on the device's clock.
  std::int64_t total = 0;
  // Logged microseconds times 1000 gives the simulator's nanoseconds.
  for (const auto& d : a) total += std::stoll(d) * 1000;
  EXPECT_GE(elapsed, total);
}

}  // namespace
}  // namespace ryn_driver
