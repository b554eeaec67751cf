#pragma once
// Structured logging shared by every namespace: events with a target (the emitting
// namespace), a level, a fixed message and named fields.
//
// Use RYN_EVENT so that fields are only built when the event will be written:
//   RYN_EVENT(Level::Debug, "ryn_exchange", "multicast plan", {"receivers", n});

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ryn_support::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One field value. Integers keep their signedness; texts are owned.
struct Value {
  std::variant<bool, std::int64_t, std::uint64_t, double, std::string> data;

  Value(bool v) : data(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : data(widen(v)) {}
  Value(double v) : data(v) {}
  Value(std::string v) : data(std::move(v)) {}
  Value(std::string_view v) : data(std::string(v)) {}
  Value(const char* v) : data(std::string(v)) {}

  bool operator==(const Value&) const = default;
  // The value as the text output shows it.
  std::string to_text() const;

 private:
  // Integers keep their sign in 64 bits; built directly into the variant.
  template <std::integral T>
  static std::variant<bool, std::int64_t, std::uint64_t, double, std::string> widen(T v) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
};

struct Field {
  std::string name;
  Value value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The field of that name, or null.
  const Value* field(std::string_view name) const;
};

// A level filter: an optional default level and per-target levels. A target directive
// applies to its target and to every target below it ("a" covers "a::b"); the longest
// matching directive wins. No level (nullopt) means off.
struct Filter {
  std::optional<Level> default_level;
  std::vector<std::pair<std::string, std::optional<Level>>> directives;

  bool allows(Level level, std::string_view target) const;
  std::optional<Level> max_level() const;
};

// Parses "level" and "target=level" directives separated by commas or any whitespace.
// Levels are error, warn, info, debug, trace and off, in any letter case. Nothing when
// invalid.
std::optional<Filter> parse_filter(std::string_view text);

// The filter named by the environment variable, "info" when unset or invalid.
Filter filter_from_env(const char* variable = "RYN_LOG");

enum class Format { Text, Json };

// Writes events to standard output, and ERROR events to standard error (where a failing
// program's message goes), one whole line per event, without the target.
void install_standard_streams(Format format, Filter filter);

// Removes any output; events are dropped.
void uninstall();

// Cheap test whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes an event if enabled. Prefer RYN_EVENT, which skips building fields.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Event event);

// The text line or JSON object of an event at a given time (microseconds since the
// Unix epoch), without the trailing newline.
std::string format_text(const Event& event, std::int64_t unix_micros);
std::string format_json(const Event& event, std::int64_t unix_micros);

// Collects events in memory while it lives, for tests; restores the previous output
// when it goes. Thread-safe.
class Capture {
 public:
  explicit Capture(Filter filter = Filter{Level::Trace, {}});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events with this message, in order.
  std::vector<Event> with_message(std::string_view message) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<void> previous_;
};

}  // namespace ryn_support::log

#define RYN_EVENT(level, target, message, ...)                                  \
  do {                                                                          \
    if (::ryn_support::log::enabled((level), (target))) {                       \
      ::ryn_support::log::emit((level), (target), (message), {__VA_ARGS__});    \
    }                                                                           \
  } while (0)
