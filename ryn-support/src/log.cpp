// The structured logger: the filter, the text and JSON line formats, and the output
// shared by every namespace.

#include "ryn_support/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ryn_support/environment.hpp"
#include "ryn_support/error.hpp"

namespace ryn_support::log {

// Events a Capture collects. The installed State shares this sink: write() appends under the mutex
// while Capture's readers copy or clear under it.
struct Capture::Sink {
  mutable std::mutex mutex;
  std::vector<Event> events;
};

namespace {

// One snapshot of the logger's configuration, never changed once installed. swap_state replaces it
// whole, and readers hold their own shared_ptr, so a snapshot in use outlives its replacement.
struct State {
  Filter filter;
  // The format of the standard streams' lines, when events go there.
  std::optional<Format> stream_format;
  // When set, every event that passes the filter is also appended here, in addition to any stream
  // output.
  std::shared_ptr<Capture::Sink> capture;
};

// emit and enabled compare a level's integer value with this before taking the state lock. It is 0
// when nothing is installed, when the state has no output, or when the filter allows no level.
std::atomic<int> g_max_level{0};
// Guards g_state: swap_state takes it exclusively and current_state takes it shared.
std::shared_mutex g_state_mutex;
std::shared_ptr<const State> g_state;
// Held only around the write, so a line from one thread never interleaves with another's on the
// same stream.
std::mutex g_stream_mutex;

// A state with no stream and no capture writes nothing, so its level is 0 whatever its filter
// says.
int max_level_of(const State* state) {
  if (state == nullptr || (!state->stream_format && !state->capture)) return 0;
  auto level = state->filter.max_level();
  return level ? static_cast<int>(*level) : 0;
}

// The cached level is stored while the lock is still held, so it always matches the installed
// state. The previous state is returned so that Capture can put it back.
std::shared_ptr<const State> swap_state(std::shared_ptr<const State> next) {
  std::unique_lock lock(g_state_mutex);
  auto previous = std::move(g_state);
  g_state = std::move(next);
  g_max_level.store(max_level_of(g_state.get()), std::memory_order_release);
  return previous;
}

// Copies the pointer under the shared lock; the copy keeps the snapshot alive after the lock is
// released.
std::shared_ptr<const State> current_state() {
  std::shared_lock lock(g_state_mutex);
  return g_state;
}

// A parsed level word; `off` parses to no level.
struct LevelWord {
  bool valid = false;
  std::optional<Level> level;
};

// Only ASCII letters are lowered, so "WaRn" becomes "warn" and parses to Warn. An unknown word
// returns valid=false, which is different from "off".
LevelWord parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"error", Level::Error}, {"warn", Level::Warn}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : names) {
    if (lower == name) return {true, level};
  }
  if (lower == "off") return {true, std::nullopt};
  return {};
}

// A directive matches the whole target or a prefix that ends at "::". For example, "net" matches
// "net" and "net::tcp" but not "network".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// UTC with six digits of microseconds. For example, 1500000 becomes 1970-01-01T00:00:01.500000Z.
std::string timestamp(std::int64_t unix_micros) {
  std::time_t seconds = static_cast<std::time_t>(unix_micros / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unix_micros % 1000000);
}

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each alternative of the variant goes straight to its JSON counterpart, so numbers stay numbers
// rather than text.
nlohmann::ordered_json to_json(const Value& value) {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value.data);
}

// Writes a whole line to a standard stream, in as many calls as it takes. A line that
// cannot be written (a closed pipe, a full disk) is dropped: logging never changes what
// the program does, and no part of it is left behind to join the next line.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure; otherwise the loop could spin forever.
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Stream output and capture are independent, and one event may go to both. The event is moved into
// the capture last, after formatting has read it.
void write(const State& state, Event event) {
  if (state.stream_format) {
    // The timestamp is taken at write time, after the filter has passed, not when the Event was
    // built.
    std::int64_t micros = now_micros();
    std::string line = *state.stream_format == Format::Json ? format_json(event, micros)
                                                            : format_text(event, micros);
    line.push_back('\n');
    // An ERROR event says why the program fails: it goes beside the failure's message.
    const int fd = event.level == Level::Error ? STDERR_FILENO : STDOUT_FILENO;
    // Formatting happens before the lock, so the stream mutex covers only the system calls.
    std::lock_guard lock(g_stream_mutex);
    write_line(fd, line);
  }
  if (state.capture) {
    std::lock_guard lock(state.capture->mutex);
    state.capture->events.push_back(std::move(event));
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// A string stays bare only if it is non-empty and has no byte at or below space, no quote, no
// backslash and no '='. Any other string goes through debug_str, so " key=value" pairs stay
// splittable. For example, "a b" is quoted.
std::string Value::to_text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          bool plain = !v.empty();
          for (char c : v) plain = plain && c > ' ' && c != '"' && c != '\\' && c != '=';
          return plain ? v : debug_str(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      data);
}

// Returns the first field with that name, or nullptr if there is none.
const Value* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// The longest matching directive wins, and with >= an equal-length later one replaces an earlier
// one. For example, with "net=debug" and "net::tcp=warn", the target "net::tcp::conn" gets Warn.
// With no match the default applies, and an empty limit ("off") rejects every level.
bool Filter::allows(Level level, std::string_view target) const {
  std::optional<Level> limit = default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [name, directive_level] : directives) {
    if (target_matches(name, target) && (!matched || name.size() >= best)) {
      matched = true;
      best = name.size();
      limit = directive_level;
    }
  }
  return limit && level <= *limit;
}

// "off" entries are skipped, so the result is empty only when the default and every directive are
// off.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> max = default_level;
  for (const auto& [name, level] : directives) {
    if (level && (!max || *level > *max)) max = level;
  }
  return max;
}

// One bad directive rejects the whole text, and so does text with no directive at all. A bare
// level sets the default, and the last one given wins.
std::optional<Filter> parse_filter(std::string_view text) {
  // Commas and every whitespace character separate directives, so a value spread over
  // lines reads like one written on a line.
  constexpr std::string_view separators = ", \t\n\v\f\r";
  Filter filter;
  bool any = false;
  while (true) {
    std::size_t start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    std::size_t end = std::min(text.find_first_of(separators), text.size());
    std::string_view part = text.substr(0, end);
    text.remove_prefix(end);
    // The split is at the first '='. For "a=b=c" the level text is "b=c", which is invalid.
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      LevelWord word = parse_level(part);
      if (!word.valid) return std::nullopt;
      filter.default_level = word.level;
    } else {
      std::string_view target = part.substr(0, eq);
      LevelWord word = parse_level(part.substr(eq + 1));
      if (target.empty() || !word.valid) return std::nullopt;
      filter.directives.emplace_back(std::string(target), word.level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

// An unset or unparseable variable falls back to Info everywhere with no directives; a bad value
// is not reported.
Filter filter_from_env(const char* variable) {
  if (const auto value = environment::raw(variable)) {
    if (auto filter = parse_filter(*value)) return *filter;
  }
  return Filter{Level::Info, {}};
}

// Replaces whatever state is installed, including one installed by a live Capture.
void install_standard_streams(Format format, Filter filter) {
  auto state = std::make_shared<State>();
  state->filter = std::move(filter);
  state->stream_format = format;
  swap_state(std::move(state));
}

void uninstall() { swap_state(nullptr); }

// The cheap atomic check rejects most disabled levels before the shared lock and the directive
// scan.
bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return false;
  auto state = current_state();
  return state && state->filter.allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

// The snapshot fetched here is the one the filter checks and the one the write uses, even if
// another thread swaps the state in between.
void emit(Event event) {
  if (static_cast<int>(event.level) > g_max_level.load(std::memory_order_acquire)) return;
  auto state = current_state();
  if (!state || !state->filter.allows(event.level, event.target)) return;
  write(*state, std::move(event));
}

// {:>5} right-aligns the level in five columns, so "INFO" becomes " INFO" and messages line up
// with "ERROR" ones.
std::string format_text(const Event& event, std::int64_t unix_micros) {
  std::string line = fmt::format("{} {:>5} {}", timestamp(unix_micros), level_name(event.level), event.message);
  for (const auto& f : event.fields) {
    line += fmt::format(" {}={}", f.name, f.value.to_text());
  }
  return line;
}

// "message" is the first key of "fields". A field named "message", or a repeated field name,
// replaces the earlier value in place.
std::string format_json(const Event& event, std::int64_t unix_micros) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = event.message;
  for (const auto& f : event.fields) fields[f.name] = to_json(f.value);
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["timestamp"] = timestamp(unix_micros);
  object["level"] = level_name(event.level);
  object["fields"] = std::move(fields);
  // Invalid UTF-8 in a field is replaced rather than failing the whole event.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Installs a state with capture only, so captured events do not reach the streams. The state it
// replaced is kept for the destructor.
Capture::Capture(Filter filter) : sink_(std::make_shared<Sink>()) {
  auto state = std::make_shared<State>();
  state->filter = std::move(filter);
  state->capture = sink_;
  previous_ = std::const_pointer_cast<State>(swap_state(std::move(state)));
}

// Restores the state that was installed at construction, which may be empty (uninstalled). Nested
// captures must be destroyed in reverse order for each to restore correctly.
Capture::~Capture() {
  swap_state(std::static_pointer_cast<const State>(std::static_pointer_cast<State>(previous_)));
}

// Returns a copy taken under the sink's lock, so the caller never sees a vector that another
// thread is appending to.
std::vector<Event> Capture::events() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->events;
}

std::vector<Event> Capture::with_message(std::string_view message) const {
  std::vector<Event> out;
  std::lock_guard lock(sink_->mutex);
  for (const auto& e : sink_->events) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->events.clear();
}

}  // namespace ryn_support::log
