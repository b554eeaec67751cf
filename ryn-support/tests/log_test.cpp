// Tests of the log filter, event capture and the line formats.

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ryn_support/log.hpp"

namespace ryn_support::log {
namespace {

// A bare level sets the default and target=level directives override it; a target matches itself
// and its "::" children, so ryn_exchange::plans gets trace while ryn_exchanger falls back to warn.
TEST(Filter, ParsesDirectivesAndFallsBackToInfo) {
  auto f = parse_filter("warn,ryn_exchange=trace,ryn_driver=off");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->allows(Level::Warn, "ryn_package"));
  EXPECT_FALSE(f->allows(Level::Info, "ryn_package"));
  EXPECT_TRUE(f->allows(Level::Trace, "ryn_exchange"));
  EXPECT_TRUE(f->allows(Level::Trace, "ryn_exchange::plans"));
  // off denies every level, even Error.
  EXPECT_FALSE(f->allows(Level::Error, "ryn_driver"));
  EXPECT_FALSE(f->allows(Level::Trace, "ryn_exchanger"));
  // max_level is the most verbose level that the default or any directive allows, here trace from
  // ryn_exchange.
  EXPECT_EQ(f->max_level(), Level::Trace);

  // An empty text, an unknown level, a missing level or target, and a list holding any bad
  // directive all fail as a whole.
  for (const char* bad : {"", "loud", "a=", "=debug", "info,,x=nope"}) {
    EXPECT_FALSE(parse_filter(bad)) << bad;
  }
  // An unparseable variable does not fail: filter_from_env falls back to an info default, so Info
  // passes and Debug does not.
  setenv("RYN_LOG_TEST_FILTER", "verbose", 1);
  Filter fallback = filter_from_env("RYN_LOG_TEST_FILTER");
  EXPECT_TRUE(fallback.allows(Level::Info, "x"));
  EXPECT_FALSE(fallback.allows(Level::Debug, "x"));
}

// Every whitespace character separates directives like a comma: a value spread over
// lines must not turn into a directive for a target no event has, which would leave
// every event filtered out.
TEST(Filter, EveryWhitespaceSeparatesDirectives) {
  // Each text must parse to the same default level and directives as its comma form.
  const std::pair<const char*, const char*> same[] = {
      {"info\nryn_driver=trace", "info,ryn_driver=trace"},
      {"\nryn_driver=debug", "ryn_driver=debug"},
      {"warn\r\n", "warn"},
      {"\tdebug\v\f", "debug"},
      {"info ryn_exchange=trace\tryn_driver=off", "info,ryn_exchange=trace,ryn_driver=off"},
      {"error,\n  ryn_package=info,\n", "error,ryn_package=info"},
  };
  for (const auto& [text, commas] : same) {
    auto f = parse_filter(text);
    auto g = parse_filter(commas);
    ASSERT_TRUE(f) << text;
    ASSERT_TRUE(g) << commas;
    EXPECT_EQ(f->default_level, g->default_level) << text;
    EXPECT_EQ(f->directives, g->directives) << text;
  }
  // Text made only of whitespace holds no directive and is refused, like the empty text.
  EXPECT_FALSE(parse_filter(" \n\t\r"));
  setenv("RYN_LOG_TEST_FILTER", "info\nryn_driver=trace", 1);
  Filter from_env = filter_from_env("RYN_LOG_TEST_FILTER");
  EXPECT_TRUE(from_env.allows(Level::Info, "ryn_package"));
  EXPECT_TRUE(from_env.allows(Level::Trace, "ryn_driver"));
  EXPECT_FALSE(from_env.allows(Level::Debug, "ryn_package"));
}

// RYN_EVENT checks level and target before it evaluates its fields, so expensive() runs for the
// one event the filter allows.
TEST(Capture, RecordsOnlyEnabledEventsAndSkipsFieldBuilding) {
  Capture capture(*parse_filter("info,ryn_compiler=debug"));
  int built = 0;
  auto expensive = [&] {
    ++built;
    return std::string("rows");
  };
  // ryn_exchange has no directive, so Debug falls to the info default and the fields are never
  // built.
  RYN_EVENT(Level::Debug, "ryn_exchange", "skipped", {"field", expensive()});
  RYN_EVENT(Level::Debug, "ryn_compiler", "kept", {"field", expensive()}, {"tile", 5u}, {"delta", -3});
  EXPECT_EQ(built, 1);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "kept");
  // Unsigned integers are stored as uint64 values and signed ones as int64, whatever width they
  // were written with.
  EXPECT_EQ(*events[0].field("tile"), Value(std::uint64_t{5}));
  EXPECT_EQ(*events[0].field("delta"), Value(std::int64_t{-3}));
  EXPECT_EQ(events[0].field("missing"), nullptr);
}

// Each Capture takes over the output while alive; ending the inner one gives it back to the outer,
// which then sees only later events.
TEST(Capture, NestedCapturesRestoreThePreviousOutput) {
  Capture outer;
  {
    Capture inner;
    emit(Level::Info, "t", "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  emit(Level::Info, "t", "outer");
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

// 8 threads of 500 events each give 4000, so none may be lost when threads emit at once.
TEST(Capture, ConcurrentEventsAreAllKept) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) RYN_EVENT(Level::Info, "t", "tick", {"thread", t}, {"i", i});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.events().size(), 4000u);
}

// t counts microseconds, shown as the six fraction digits 123456; the level is right-aligned to
// five characters, which makes two spaces after the timestamp for INFO.
TEST(Format, TextAndJsonLines) {
  Event e{Level::Info, "ryn_driver", "loaded tiles", {{"tiles", 1472u}, {"path", "a b"}, {"address", "0x4c010"}}};
  std::int64_t t = 1797082294123456;  // 2026-12-12T13:31:34.123456Z
  // The field with a space is quoted and the others are written bare.
  EXPECT_EQ(format_text(e, t), "2026-12-12T13:31:34.123456Z  INFO loaded tiles tiles=1472 path=\"a b\" address=0x4c010");
  auto j = nlohmann::json::parse(format_json(e, t));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["timestamp"], "2026-12-12T13:31:34.123456Z");
  // JSON puts the message among the fields and leaves the target out.
  EXPECT_EQ(j["fields"]["message"], "loaded tiles");
  EXPECT_EQ(j["fields"]["tiles"], 1472);
  EXPECT_FALSE(j.contains("target"));
}

// The bytes written to a descriptor of this process while `body` runs.
struct Redirected {
  // Both strings hold bytes written to the descriptors themselves, so output that bypasses the C
  // streams is caught too.
  std::string out;
  std::string err;
};
// Pending C buffers are flushed first so earlier text is not captured, then descriptors 1 and 2
// point at temporary files while body runs and are restored from the dup copies afterwards.
Redirected redirect_standard_streams(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(::fileno(out), STDOUT_FILENO);
  ::dup2(::fileno(err), STDERR_FILENO);
  body();
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  // The read position sits at the end after the writes, so it is rewound before reading; fclose
  // removes the temporary file.
  auto text = [](std::FILE* file) {
    std::rewind(file);
    std::string bytes;
    for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<char>(c));
    std::fclose(file);
    return bytes;
  };
  return {text(out), text(err)};
}

// ERROR events say why a program fails: they go to standard error, beside the failure's
// message; every other event goes to standard output.
TEST(StandardStreams, ErrorEventsGoToStandardErrorAndTheRestToStandardOutput) {
  // A Debug default with no directives drops only the Trace event; uninstall runs while the
  // descriptors still point at the temporary files.
  const Redirected written = redirect_standard_streams([] {
    install_standard_streams(Format::Json, Filter{Level::Debug, {}});
    RYN_EVENT(Level::Info, "ryn_sim", "started");
    RYN_EVENT(Level::Error, "ryn_sim", "tile exception", {"tile", 3});
    RYN_EVENT(Level::Warn, "ryn_sim", "slow");
    RYN_EVENT(Level::Trace, "ryn_sim", "filtered out");
    uninstall();
  });
  auto messages = [](const std::string& lines) {
    std::vector<std::string> found;
    std::istringstream in(lines);
    // Every line must be one JSON object with its message under fields.
    for (std::string line; std::getline(in, line);) found.push_back(nlohmann::json::parse(line)["fields"]["message"]);
    return found;
  };
  // Info and Warn keep their order on standard output; only Error goes to standard error.
  EXPECT_EQ(messages(written.out), (std::vector<std::string>{"started", "slow"}));
  EXPECT_EQ(messages(written.err), (std::vector<std::string>{"tile exception"}));
}

}  // namespace
}  // namespace ryn_support::log
