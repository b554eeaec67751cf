#pragma once
// Runs the real ryn-gemm-e2e as a user would: a child process with exactly the
// environment given, its standard output and standard error captured in files.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ryn_gemm_e2e::testing {

namespace fs = std::filesystem;

// Variables of the child; nothing else is inherited except the sanitizers' options.
using Environment = std::map<std::string, std::string>;

// The environment of the run script's main job (the default GEMM on the simulated
// Q450), with JSON log lines and a kernel cache and temporary directory inside `dir`.
inline Environment default_run_environment(const fs::path& sdk, const fs::path& configuration,
                                           const fs::path& dir) {
  return {
      {"KELVAR_SDK_ENABLED", sdk.string()},
      {"RYN_CONFIG", configuration.string()},
      {"RYN_DEVICE", "sim:q450"},
      {"RYN_KERNEL_CACHE", (dir / "kernels").string()},
      {"RYN_LOG_FORMAT", "json"},
      {"TMPDIR", (dir / "tmp").string()},
  };
}

struct ProgramRun {
  int status = -1;      // the exit status, or 128 + the signal that ended it
  int end_signal = 0;   // the signal that ended it, 0 when it exited
  long peak_rss_kib = 0;  // its largest resident set
  pid_t pid = 0;
  std::string out;
  std::string err;

  // Every line of standard output that is a JSON object (RYN_LOG_FORMAT=json), with its
  // members in their written order.
  std::vector<nlohmann::ordered_json> events() const {
    std::vector<nlohmann::ordered_json> parsed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!event.is_discarded() && event.is_object()) parsed.push_back(std::move(event));
    }
    return parsed;
  }

  // The lines of standard output that are not JSON objects.
  std::vector<std::string> other_lines() const {
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::ordered_json::parse(line, nullptr, false);
      if (event.is_discarded() || !event.is_object()) found.push_back(line);
    }
    return found;
  }

  // The fields of the events with this message, in order.
  std::vector<nlohmann::ordered_json> fields_of(std::string_view message) const {
    std::vector<nlohmann::ordered_json> found;
    for (const auto& event : events()) {
      if (event.contains("fields") && event["fields"].value("message", "") == message) found.push_back(event["fields"]);
    }
    return found;
  }
};

// A fresh directory of this process's own, removed when the value goes, so that test
// runs of several builds at once never share (or remove) each other's files.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string_view name)
      : path_(fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // In blocks: a character at a time, the SDK's tools take seconds under the sanitizers.
  std::string text;
  std::array<char, 1 << 16> block;
  while (in.read(block.data(), block.size()) || in.gcount() > 0) text.append(block.data(), in.gcount());
  return text;
}

// How the child starts, beside its environment.
struct Launch {
  // Every file the child writes is limited to this many bytes, as on a full disk.
  std::optional<rlim_t> file_size_limit = std::nullopt;
  // Descriptors 0 to 2 of the child where they are not the "stdout" and "stderr" files
  // of the run's directory (and the parent's standard input): a descriptor of this
  // process to pass on, or `closed`.
  std::optional<int> stdin_fd = std::nullopt;
  std::optional<int> stdout_fd = std::nullopt;
  std::optional<int> stderr_fd = std::nullopt;
  // The one CPU the child may run on.
  std::optional<int> cpu = std::nullopt;
  // What follows the program's name on its command line.
  std::vector<std::string> arguments = {};
  // The child's working directory; this process's when unset.
  std::optional<fs::path> cwd = std::nullopt;
  // Signals the child starts ignoring (a stop signal as under nohup); the stop signals
  // not among them start at their defaults, as a shell starts a program, whatever this
  // process does with them.
  std::vector<int> ignored = {};
  // A process group of the child's own, led by it, as a shell starts a job: a signal to
  // the group reaches everything of the child's that stayed in it.
  bool own_group = false;
};

inline constexpr int closed = -1;

// A child that was started and not yet waited for.
struct Started {
  ProgramRun run;
  fs::path dir;
};

inline Started start_program(const fs::path& program, const Environment& environment, const fs::path& dir,
                             const Launch& launch = {}) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value != nullptr && !environment.contains(name)) {
      entries.push_back(std::string(name) + "=" + value);
    }
  }
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::vector<std::string> arguments = launch.arguments;
  std::vector<char*> argv = {program_text.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const fs::path out = dir / "stdout";
  const fs::path err = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto stream = [&](int child_fd, const std::optional<int>& given, const fs::path* file) {
    if (given && *given == closed) {
      posix_spawn_file_actions_addclose(&actions, child_fd);
    } else if (given) {
      posix_spawn_file_actions_adddup2(&actions, *given, child_fd);
    } else if (file != nullptr) {
      posix_spawn_file_actions_addopen(&actions, child_fd, file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
  };
  stream(0, launch.stdin_fd, nullptr);
  stream(1, launch.stdout_fd, &out);
  stream(2, launch.stderr_fd, &err);
  if (launch.cwd) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd->c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  for (int signal : launch.ignored) sigdelset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | (launch.own_group ? POSIX_SPAWN_SETPGROUP : 0));
  Started started{{}, dir};
  // The child inherits the limit and the CPU; this process gets its own back.
  struct rlimit saved_limit {};
  if (launch.file_size_limit) {
    getrlimit(RLIMIT_FSIZE, &saved_limit);
    struct rlimit limit = saved_limit;
    limit.rlim_cur = *launch.file_size_limit;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // An ignored signal stays ignored across the exec; this process gets its own back.
  using Action = struct sigaction;
  std::vector<std::pair<int, Action>> saved_actions;
  for (int signal : launch.ignored) {
    Action ignore{};
    ignore.sa_handler = SIG_IGN;
    saved_actions.emplace_back(signal, Action{});
    sigaction(signal, &ignore, &saved_actions.back().second);
  }
  cpu_set_t saved_cpus;
  CPU_ZERO(&saved_cpus);
  if (launch.cpu) {
    sched_getaffinity(0, sizeof saved_cpus, &saved_cpus);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*launch.cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  const int spawned =
      posix_spawn(&started.run.pid, program_text.c_str(), &actions, &attributes, argv.data(), envp.data());
  if (launch.file_size_limit) setrlimit(RLIMIT_FSIZE, &saved_limit);
  if (launch.cpu) sched_setaffinity(0, sizeof saved_cpus, &saved_cpus);
  for (const auto& [signal, action] : saved_actions) sigaction(signal, &action, nullptr);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    started.run.pid = 0;
    started.run.err = "cannot start " + program.string() + ": " + std::to_string(spawned);
  }
  return started;
}

// Whether the child has ended; it is not reaped.
inline bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Whether the child ends within `limit`.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Names under `dir` that look like a temporary file or build directory left behind.
inline std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.find(".build-") != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Waits for the child's end and reads what it wrote.
inline ProgramRun finish_program(Started started) {
  ProgramRun run = std::move(started.run);
  if (run.pid == 0) return run;
  int status = 0;
  struct rusage usage {};
  while (wait4(run.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + run.end_signal;
  run.peak_rss_kib = usage.ru_maxrss;
  run.out = read_text(started.dir / "stdout");
  run.err = read_text(started.dir / "stderr");
  return run;
}

inline ProgramRun run_program(const fs::path& program, const Environment& environment, const fs::path& dir,
                              const Launch& launch) {
  return finish_program(start_program(program, environment, dir, launch));
}

// With `file_size_limit`, every file the child writes is limited to that many bytes, as
// on a full disk.
inline ProgramRun run_program(const fs::path& program, const Environment& environment, const fs::path& dir,
                              std::optional<rlim_t> file_size_limit = std::nullopt) {
  return run_program(program, environment, dir, Launch{.file_size_limit = file_size_limit});
}

// The configuration image of a device without register writes.
inline void write_empty_configuration(const fs::path& path) {
  std::ofstream(path, std::ios::binary).write("RYNCFG1\0\0\0\0\0", 12);
}

// Every run's streams, for a failing test's message.
inline std::string describe(const ProgramRun& run) {
  return "status " + std::to_string(run.status) + "\n--- stderr\n" + run.err + "--- stdout\n" + run.out;
}

}  // namespace ryn_gemm_e2e::testing
