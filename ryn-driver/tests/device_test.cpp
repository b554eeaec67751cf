// Device access: open and initialize, control requests, registers, marks and waits.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ryn_support/log.hpp"
#include "sim_device.hpp"

namespace ryn_driver {
namespace {

using ::testing::ElementsAre;
using testing::described;
using testing::open_sim;

TEST(DeviceOpen, OpenAndInitializeIssueTheRequestsInOrder) {
  auto sim = std::make_shared<ryn_sim::Simulator>();
  ryn_support::log::Capture capture;
  {
    auto device = Device::open_with(ryn_sim::port(sim), "sim:q450");
    ASSERT_TRUE(device) << device.error().display();
    ASSERT_TRUE(device->initialize());
  }
  EXPECT_THAT(described(*sim), ElementsAre("open flags=0x80002", "map 0x80000 at 0x0", "request 0xc008ed0a 0x0",
                                           "request 0xc008ed0e 0x0", "request 0xed22 0x0",
                                           "request 0xc008ed1f [0x4078020e, 0x0, 0x0, 0x0, 0x0]",
                                           "request 0xed23 0x0", "request 0xed24 0x0", "request 0x4004ed2d 0x0",
                                           "request 0x4008ed2f [0x0]", "unmap", "close"));
  std::vector<std::string> messages;
  // Only events whose target is "ryn_driver" are compared.
  for (const auto& e : capture.events()) {
    if (e.target == "ryn_driver") messages.push_back(e.message);
  }
  EXPECT_THAT(messages, ElementsAre("opening RYN device", "RYN device attached", "initializing RYN device",
                                    "RYN device initialized"));
  EXPECT_EQ(capture.with_message("RYN device attached").at(0).field("path")->to_text(), "sim:q450");
}

TEST(DeviceOpen, PathSelectsTheSimulatedDevice) {
  // Until the simulator's prefix is registered, a "sim:" path is a device node.
  unregister_port(ryn_sim::path_prefix);
  // With the prefix unregistered, the path goes to the OS, which finds no such node and reports
  // ENOENT.
  auto node = Device::open("sim:q450");
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().display(), "open RYN device: No such file or directory (os error 2)");

  register_port(ryn_sim::port_prefix());
  auto sim = std::make_shared<ryn_sim::Simulator>(64);
  // Registers the simulator under the name used after "sim:", so the next open reaches this
  // instance and shows up in its trace.
  ryn_sim::register_simulator("device-test", sim);
  {
    auto device = Device::open("sim:device-test");
    ASSERT_TRUE(device);
  }
  // Unregistered only after the device's scope has closed it.
  ryn_sim::unregister_simulator("device-test");
  EXPECT_EQ(described(*sim).front(), "open flags=0x80002");

  EXPECT_TRUE(Device::open("sim:q450"));
  // A name with no simulator behind it reports the same ENOENT as a missing node.
  auto unknown = Device::open("sim:q999");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "open RYN device: No such file or directory (os error 2)");
}

TEST(DeviceOpen, LinuxPortReportsAMissingNode) {
  auto device = Device::open("/dev/ryn-missing-node-for-tests");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(), "open RYN device: No such file or directory (os error 2)");
  // The debug form nests the failed operation and the OS source. The cause carries the OS text
  // alone.
  EXPECT_EQ(device.error().debug(),
            "Io { operation: \"open RYN device\", source: Os { code: 2, message: \"No such file or directory\" } }");
  ASSERT_TRUE(device.error().cause());
  EXPECT_EQ(device.error().cause()->display, "No such file or directory (os error 2)");
}

TEST(DeviceOpen, LinuxPortMapsANodeAndReportsARefusedRequest) {
  // /dev/zero maps like a device but knows no control requests.
  auto device = Device::open("/dev/zero");
  // The open and the mapping succeed, so the first control request, attach, is what fails.
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(), "attach RYN: Inappropriate ioctl for device (os error 25)");
}

TEST(DeviceOpen, NulInPathOpensNothing) {
  auto sim = std::make_shared<ryn_sim::Simulator>(64);
  // The explicit length 10 keeps the embedded NUL and the trailing 'x'; built from the literal
  // alone, the view would end at the NUL. The path is refused before the port is used.
  auto device = Device::open_with(ryn_sim::port(sim), std::string_view("sim:q450\0x", 10));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(), "invalid device data: NUL in path");
  EXPECT_TRUE(sim->trace().empty());
}

// Each case injects one fault and checks the end of the trace. After a failed mapping, only close
// follows. After a refused request, unmap comes before close.
TEST(DeviceOpen, FailuresReleaseWhatWasOpened) {
  struct Case {
    const char* name;
    void (*inject)(ryn_sim::Faults&);
    const char* display;
    std::vector<std::string> trace_tail;
  };
  const std::vector<Case> cases = {
      {"open", [](ryn_sim::Faults& f) { f.open_errno = EACCES; }, "open RYN device: Permission denied (os error 13)",
       {"open flags=0x80002"}},
      // The close's own error must not replace the mapping's.
      {"map", [](ryn_sim::Faults& f) { f.map_errno = ENOMEM; f.close_errno = EIO; },
       "map configuration BAR: Cannot allocate memory (os error 12)", {"map 0x80000 at 0x0", "close"}},
      {"attach", [](ryn_sim::Faults& f) { f.refused_requests[request::attach] = EPERM; },
       "attach RYN: Operation not permitted (os error 1)", {"request 0xc008ed0a 0x0", "unmap", "close"}},
      {"set id", [](ryn_sim::Faults& f) { f.refused_requests[request::set_id] = EINVAL; },
       "set RYN ID: Invalid argument (os error 22)", {"request 0xc008ed0e 0x0", "unmap", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = std::make_shared<ryn_sim::Simulator>(64);
    c.inject(sim->faults);
    auto device = Device::open_with(ryn_sim::port(sim), "sim:q450");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().display(), c.display);
    auto trace = described(*sim);
    // Only the tail is compared, because the steps before the failure differ from case to case.
    ASSERT_GE(trace.size(), c.trace_tail.size());
    EXPECT_EQ(std::vector<std::string>(trace.end() - static_cast<long>(c.trace_tail.size()), trace.end()),
              c.trace_tail);
  }
}

// Each refused request stops initialize at that request, with an error that names the step. In the
// second part, only replies whose first word has upper half 0x4078 are accepted, whatever its low
// half or the other four words hold.
TEST(DeviceInitialize, RefusedRequestsAndBadResetReplies) {
  struct Case {
    std::uint64_t request;
    const char* display;
  };
  const std::vector<Case> refused = {
      {request::stop_monitoring, "stop monitoring: Input/output error (os error 5)"},
      {request::mailbox, "ZEL mailbox transaction: Input/output error (os error 5)"},
      {request::start_monitoring, "start monitoring: Input/output error (os error 5)"},
      {request::accumulate_errors, "accumulate errors: Input/output error (os error 5)"},
      {request::notify_reset, "notify reset: Input/output error (os error 5)"},
      {request::set_secondary_id, "set secondary RYN ID: Input/output error (os error 5)"},
  };
  for (const Case& c : refused) {
    auto [sim, device] = open_sim(64);
    sim->faults.refused_requests[c.request] = EIO;
    auto r = device.initialize();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    // Nothing after the failing request is issued.
    EXPECT_EQ(sim->trace().back().a, c.request);
  }

  struct Reply {
    std::uint32_t first;
    std::uint32_t other;
    bool accepted;
  };
  for (Reply reply : {Reply{0x40780000, 0, true}, Reply{0x4078FFFF, 0xDEADBEEF, true}, Reply{0x40790000, 0, false},
                      Reply{0xC0780000, 0, false}, Reply{0x0000020E, 0, false}}) {
    auto [sim, device] = open_sim(64);
    // All five words of the mailbox reply are forced; the last four take the same value.
    sim->faults.mailbox_reply = MailboxMessage{{reply.first, reply.other, reply.other, reply.other, reply.other}};
    auto r = device.initialize();
    EXPECT_EQ(r.has_value(), reply.accepted) << std::hex << reply.first;
    if (!reply.accepted) {
      EXPECT_EQ(r.error().display(), "invalid device data: unexpected ZEL reset response");
    }
  }
}

TEST(DeviceRegisters, OffsetsAreCheckedBeforeAnyAccess) {
  // Offsets must be 4-byte aligned and below 0x80000, the size mapped at open. 0x7FFFC is the last
  // word; 0x2 is misaligned.
  EXPECT_TRUE(Device::check_offset(0x7FFFC));
  EXPECT_TRUE(Device::check_offset(0));
  EXPECT_EQ(Device::check_offset(0x80000).error().display(), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(Device::check_offset(0x2).error().display(), "invalid device data: configuration offset 0x2");

  auto [sim, device] = open_sim(64);
  EXPECT_FALSE(device.read_config(0x80000));
  EXPECT_FALSE(device.write_config(0x7FFFE, 1));
  // Refused offsets never reach the simulator.
  EXPECT_TRUE(sim->trace().empty());
  ASSERT_TRUE(device.write_config(0x7FFFC, 0xABCD));
  EXPECT_EQ(device.read_config(0x7FFFC).value(), 0xABCDu);
}

// The mark must fit in 16 bits (0xFFFF passes, 0x10000 does not), and the register must be 0x302C
// or 0x3030. The mark is checked first, so 0x3044 with 0x10000 reports the mark error.
TEST(DeviceMarks, WriteSyncMarkChecksMarkThenRegister) {
  struct Case {
    std::uint32_t reg, mark;
    const char* error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {0x302C, 0xFFFF, nullptr},
      {0x3030, 1, nullptr},
      {0x302C, 0x10000, "invalid device data: HSP mark out of range"},
      {0x3044, 1, "invalid device data: 0x3044 is not an HSP synchronization control register"},
      {0x3044, 0x10000, "invalid device data: HSP mark out of range"},
  };
  for (const Case& c : cases) {
    auto [sim, device] = open_sim(64);
    auto r = device.write_sync_mark(c.reg, c.mark);
    if (c.error == nullptr) {
      ASSERT_TRUE(r);
      // A write followed by one read of the same register.
      EXPECT_THAT(described(*sim), ElementsAre(fmt::format("write {:#x} = {:#x}", c.reg, c.mark),
                                               fmt::format("read {:#x} = {:#x}", c.reg, c.mark)));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_TRUE(sim->trace().empty());
    }
  }
}

TEST(DeviceMarks, WaitMarkComparesTheLowHalfAndTimesOutOnTheDeviceClock) {
  auto [sim, device] = open_sim(64);
  sim->poke(0x3030, 0xABCD0000);
  // Only the low 16 bits are compared, so 0xABCD0000 matches mark 0 on the first read.
  EXPECT_TRUE(device.wait_mark(0x3030, 0, Duration::zero()));
  EXPECT_EQ(sim->trace().size(), 1u);

  sim->poke(0x3030, 1);
  auto start = sim->now();
  // Register 0x3030 keeps reading 1, so the wait runs until mark_timeout on the simulator's clock,
  // measured here in nanoseconds.
  auto r = device.wait_mark(0x3030, 0, mark_timeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_EQ(r.error().debug(), "Timeout(\"HSP register 0x3030: expected 0, observed 1\")");
  // The wait ran its ten virtual seconds, overrunning by at most one poll.
  EXPECT_GE(sim->now() - start, 10'000'000'000);
  EXPECT_LE(sim->now() - start, 10'000'000'000 + 200'000);

  // A zero timeout reads once and then gives up.
  sim->clear_trace();
  // Even this call, which fails, reads the register once first.
  EXPECT_FALSE(device.wait_mark(0x302C, 0x10000, Duration::zero()));
  EXPECT_EQ(sim->trace().size(), 1u);
}

TEST(DeviceMarks, WaitMarkSleepsUntilTheDeviceAnswers) {
  auto [sim, device] = open_sim(64);
  sim->assume_loaded();
  // With polls 100 µs apart, the device changes its answer between the fifth and the sixth poll.
  sim->timing.mark_latency = 450'000;  // the device takes 450 µs
  ryn_support::log::Capture capture;
  ASSERT_TRUE(device.set_mark(1));
  ASSERT_TRUE(device.wait_mark(0x302C, 0, mark_timeout));
  auto reads = described(*sim, [](const auto& e) { return e.kind == ryn_sim::TraceKind::Read; });
  EXPECT_EQ(reads.size(), 1 + 6u);  // the read back, then five polls 100 µs apart that see 1, and one that sees 0
  EXPECT_EQ(reads.back(), "read 0x302c = 0x0");
  auto waiting = capture.with_message("waiting for HSP mark");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].field("register")->to_text(), "0x302c");
  // mark_timeout is logged in milliseconds: 10 s gives 10000.
  EXPECT_EQ(waiting[0].field("timeout_ms")->to_text(), "10000");
  EXPECT_EQ(capture.with_message("observed HSP mark").at(0).field("observed")->to_text(), "0");
}

// The clear writes zero to 0x302C and then to 0x3030, checking the low half of each. A failure at
// 0x302C stops before the 0x3030 write, so only one write is counted. Forcing the unrelated
// 0x7FFFC changes nothing.
TEST(DeviceMarks, ClearHostSyncMarks) {
  struct Case {
    std::uint32_t forced_reg, forced_value;
    const char* error;
    std::size_t writes;
  };
  const std::vector<Case> cases = {
      {0x7FFFC, 0, nullptr, 2},
      {0x302C, 0x50000, nullptr, 2},  // only the low half must be 0
      {0x302C, 0x10005, "invalid device data: HSP register 0x302c did not clear: observed 5", 1},
      {0x3030, 1, "invalid device data: HSP register 0x3030 did not clear: observed 1", 2},
  };
  for (const Case& c : cases) {
    auto [sim, device] = open_sim(64);
    sim->faults.forced_registers[c.forced_reg] = c.forced_value;
    auto r = device.clear_host_sync_marks();
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_EQ(testing::writes(*sim).size(), c.writes);
  }
}

TEST(DeviceMarks, AutoloaderWait) {
  auto [sim, device] = open_sim(64);
  EXPECT_TRUE(device.wait_autoloader(autoloader_timeout));
  // The stuck autoloader makes the wait run out. The elapsed check shows at least 2 s passed on
  // the simulator's clock.
  sim->faults.autoloader_stuck = true;
  auto start = sim->now();
  auto r = device.wait_autoloader(autoloader_timeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "device timeout: hardware autoloader");
  EXPECT_GE(sim->now() - start, 2'000'000'000);
}

TEST(DeviceBuffers, AttachChecksTheSizeFirst) {
  auto [sim, device] = open_sim(64);
  std::vector<std::uint8_t> memory(64);
  // A size of 0 or 2^32 is refused before the device is touched. 0xFFFFFFFF, the largest 32-bit
  // size, passes.
  EXPECT_EQ(device.attach_buffer(1, memory.data(), 0).error().display(), "invalid device data: empty host buffer");
  EXPECT_EQ(device.attach_buffer(1, memory.data(), std::size_t{1} << 32).error().display(),
            "invalid device data: host buffer too large");
  EXPECT_TRUE(sim->trace().empty());
  // The largest size still reaches the kernel driver.
  ASSERT_TRUE(device.attach_buffer(1, memory.data(), 0xFFFFFFFF));
  EXPECT_THAT(described(*sim), ElementsAre("request 0xc008ed0b [0x1, 0xffffffff]"));
  // Index 1 is still attached, so the simulated kernel driver answers EBUSY.
  EXPECT_EQ(device.attach_buffer(1, memory.data(), 64).error().display(),
            "attach host buffer: Device or resource busy (os error 16)");
  device.detach_buffer(1);
  device.detach_buffer(1);  // refused by the kernel driver, and ignored
  EXPECT_TRUE(sim->attachments().empty());
  ASSERT_TRUE(device.attach_buffer(2, memory.data(), 64));
  // Detaches everything in one request. The later refusal of that request is passed up with its OS
  // error.
  ASSERT_TRUE(device.detach_all_buffers());
  EXPECT_TRUE(sim->attachments().empty());
  sim->faults.refused_requests[request::detach_all_buffers] = EIO;
  EXPECT_EQ(device.detach_all_buffers().error().display(), "detach all host buffers: Input/output error (os error 5)");
}

TEST(DeviceSignals, BlockEverySignalOfTheCallingThreadOnly) {
  // On a thread of its own: the mask stays blocked after the call.
  bool all_blocked = false;
  std::thread worker([&] {
    // The mask is changed for the calling thread only, so it is read inside the worker. SIGRTMAX
    // checks the top of the real-time range.
    ASSERT_TRUE(block_device_interrupt_signals());
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    all_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                  sigismember(&mask, SIGUSR1) == 1 && sigismember(&mask, SIGRTMAX) == 1;
  });
  worker.join();
  EXPECT_TRUE(all_blocked);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  // The main thread's mask is untouched.
  EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

TEST(DriverErrorForms, DisplayDebugAndCause) {
  // Wrapping a package error prefixes "package error: ", and the cause keeps the inner display
  // text.
  auto package = DriverError(ryn_package::PackageError::invalid("application has no tiles"));
  EXPECT_EQ(package.display(), "package error: invalid package: application has no tiles");
  EXPECT_EQ(package.cause()->display, "invalid package: application has no tiles");
  // The debug form escapes quotes inside the text.
  EXPECT_EQ(DriverError::invalid("a \"quoted\" text").debug(), "Invalid(\"a \\\"quoted\\\" text\")");
  EXPECT_FALSE(DriverError::timeout("x").cause());
  EXPECT_EQ(DriverError::invalid("x"), DriverError::invalid("x"));
  // Errors with the same text but different kinds are not equal.
  EXPECT_NE(DriverError::invalid("x"), DriverError::timeout("x"));
}

}  // namespace
}  // namespace ryn_driver
