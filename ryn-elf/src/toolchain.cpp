// The tile tools: locating and running them, the content-addressed kernel cache of their
// outputs, and inspection of kernel objects.

#include "ryn_elf/toolchain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ryn_elf/link.hpp"
#include "ryn_support/environment.hpp"
#include "ryn_support/file.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/stop.hpp"
#include "ryn_support/temporaries.hpp"
#include "ryn_support/try.hpp"

extern char** environ;

namespace ryn_elf {

namespace fs = std::filesystem;
using ryn_support::log::Level;

namespace {

std::unexpected<ElfError> io_error(int errnum) { return std::unexpected(ElfError::io_errno(errnum)); }

std::unexpected<ElfError> io_error(const std::error_code& code) { return io_error(code.value()); }

// A file descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<std::vector<std::uint8_t>, ElfError> read_file(const fs::path& path) {
  auto bytes = ryn_support::read_file(path, kKernelFileLimit);
  if (!bytes) return std::unexpected(ElfError::io(std::move(bytes).error()));
  return std::move(*bytes);
}

template <std::size_t N>
void feed_le(ryn_support::Sha256& digest, std::uint64_t value) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  digest.update(bytes);
}

const std::string_view kZero("\0", 1);

bool has_optimisation_flag(std::span<const std::string> flags) {
  return std::any_of(flags.begin(), flags.end(), [](const std::string& f) { return f.starts_with("-O"); });
}

bool regular_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The file in an entry that records the SHA-256 of the three others, one line each in
// the form the sha256sum tool writes and checks: "{digest}  {file name}".
constexpr std::string_view kDigestFile = "kernel.sha256";

KernelArtifact artifact_in(const fs::path& directory) {
  return KernelArtifact{directory / "kernel.gp", directory / "kernel.o", directory / "kernel.json"};
}

// The digest record of the artifact's files as they are now, and the object's bytes,
// read once for both the record and the inspection.
struct EntryContents {
  std::string record;
  std::vector<std::uint8_t> object;
};

std::expected<EntryContents, ElfError> entry_contents(const KernelArtifact& artifact) {
  EntryContents contents;
  for (const fs::path* file : {&artifact.gp, &artifact.object, &artifact.metadata}) {
    RYN_TRY_LET(bytes, read_file(*file));
    contents.record += fmt::format("{}  {}\n", ryn_support::hex_string(ryn_support::sha256(bytes)),
                                   file->filename().string());
    if (file == &artifact.object) contents.object = std::move(bytes);
  }
  return contents;
}

// Whether the entry holds its three files, unchanged since they were published, and an
// object that passes inspection. An entry without a digest record (written before
// entries had one) is not whole either.
bool entry_is_whole(const KernelArtifact& artifact) {
  if (!regular_file(artifact.object) || !regular_file(artifact.metadata) || !regular_file(artifact.gp)) return false;
  auto recorded = ryn_support::read_file(artifact.gp.parent_path() / kDigestFile, kKernelFileLimit);
  if (!recorded) return false;
  auto contents = entry_contents(artifact);
  return contents && std::string_view(reinterpret_cast<const char*>(recorded->data()), recorded->size()) ==
                         contents->record &&
         inspect_object(contents->object).has_value();
}

// The file in a build directory that its build holds locked (`flock`) for the build's
// whole life. A lock, unlike the process id in the directory's name, is seen by every
// process that shares the cache: in another pid namespace (a second container on the
// same volume) and, on a file system that passes locks on, on another host.
constexpr std::string_view kBuildLockFile = "build.lock";

// A directory of this build's own next to the entry, where the tools write; removed with
// whatever it holds when the value goes (nothing is left once it became the entry, which
// keeps the lock file). Its lock file is held locked while the value lives, and its name
// carries this process's id, so that a later build can tell one left by a process that
// was killed (see `remove_abandoned_builds`).
class BuildDirectory {
 public:
  static std::expected<BuildDirectory, ElfError> create(const fs::path& entry) {
    static std::atomic<std::uint64_t> counter{0};
    std::random_device random;
    int last_error = EEXIST;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::uint64_t unique = (std::uint64_t{random()} << 32) ^ random() ^ counter.fetch_add(1);
      fs::path path = entry.parent_path() / fmt::format(".{}.build-{}-{:016x}", entry.filename().string(),
                                                        ::getpid(), unique);
      // Listed as it is made, for a process that ends without unwinding to remove it.
      const ryn_support::temporaries::Made made =
          ryn_support::temporaries::make_listed(path, [&] { return ::mkdir(path.c_str(), 0777); });
      if (made.result != 0) {
        if (made.error != EEXIST) return io_error(made.error);
        continue;
      }
      BuildDirectory build(std::move(path));
      const int locked = build.lock();
      if (locked == 0) return build;
      // Removed by another build's cleaner before its lock was taken: another name.
      if (locked != ENOENT && locked != EWOULDBLOCK) return io_error(locked);
      last_error = locked;
    }
    return io_error(last_error);
  }
  BuildDirectory(BuildDirectory&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)) {}
  BuildDirectory(const BuildDirectory&) = delete;
  BuildDirectory& operator=(const BuildDirectory&) = delete;
  BuildDirectory& operator=(BuildDirectory&&) = delete;
  ~BuildDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    ryn_support::temporaries::forget(path_);
    // Given up only once the directory is gone.
    if (lock_ >= 0) ::close(lock_);
  }

  const fs::path& path() const { return path_; }

 private:
  explicit BuildDirectory(fs::path path) : path_(std::move(path)) {}

  // Creates the lock file and takes its lock: 0, or an error number. ENOENT and
  // EWOULDBLOCK: a cleaner that judged the directory by its name removed it, or is about
  // to. A file system without locks leaves the directory unlocked: cleaners then leave
  // it alone.
  int lock() {
    const fs::path file = path_ / kBuildLockFile;
    lock_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (lock_ < 0) return errno;
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EWOULDBLOCK : 0;
    // A cleaner may have opened the file before the lock was taken, and removed the
    // directory while it held the lock: the lock is then on a file no longer there.
    struct stat held {};
    struct stat named {};
    if (::fstat(lock_, &held) != 0) return errno;
    if (::stat(file.c_str(), &named) != 0) return errno;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? 0 : ENOENT;
  }

  fs::path path_;
  int lock_ = -1;
};

// Whether a build directory's lock shows its build still running.
enum class BuildLock {
  Taken,      // by this cleaner, at once: no build holds it
  Held,       // a build holds it
  Missing,    // no lock file: a build of an earlier version, or one not yet locked
  Untestable  // the lock cannot be taken or tested: left alone
};

// Tests the lock of the build directory `path`; when it is Taken, `held` keeps it.
BuildLock test_build_lock(const fs::path& path, int& held) {
  held = ::open((path / kBuildLockFile).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (held < 0) return errno == ENOENT ? BuildLock::Missing : BuildLock::Untestable;
  struct stat info {};
  BuildLock lock = BuildLock::Untestable;
  if (::fstat(held, &info) == 0 && S_ISREG(info.st_mode)) {
    if (::flock(held, LOCK_EX | LOCK_NB) == 0) return BuildLock::Taken;
    if (errno == EWOULDBLOCK) lock = BuildLock::Held;
  }
  ::close(held);
  held = -1;
  return lock;
}

// Removes the build directories in the cache root that no build is using any more: a
// build killed before it finished leaves its own behind. A build holds the lock file in
// its directory locked, and a directory is removed only when its lock can be taken at
// once; one whose lock cannot be tested is left alone. A directory without a lock file
// (of a build of an earlier version, or of one in the instant between making its
// directory and locking it, which then makes another) is judged by the process id in
// its name: removed when no such process exists here. Every name not of a build
// directory is left alone.
void remove_abandoned_builds(const fs::path& root) {
  std::error_code code;
  for (fs::directory_iterator it(root, code), end; !code && it != end; it.increment(code)) {
    const std::optional<pid_t> owner = build_directory_owner(it->path().filename().native());
    if (!owner) continue;
    std::error_code ignored;
    if (it->symlink_status(ignored).type() != fs::file_type::directory) continue;
    int held = -1;
    const BuildLock lock = test_build_lock(it->path(), held);
    if (lock == BuildLock::Held || lock == BuildLock::Untestable) continue;
    if (lock == BuildLock::Missing && (::kill(*owner, 0) == 0 || errno != ESRCH)) continue;
    // Removed with the lock held, so that no build takes the directory meanwhile; another
    // cleaner may remove it at the same time: whoever is first does.
    const bool removed = fs::remove_all(it->path(), ignored) > 0;
    if (held >= 0) ::close(held);
    if (removed) {
      RYN_EVENT(Level::Info, kLogTarget, "removed abandoned kernel build directory", {"path", it->path().string()});
    }
  }
}

// Moves the finished build to the entry's place with one rename, so that a reader sees
// the whole entry or none. When another build published the same key first, its entry
// is kept and this one dropped; a damaged entry in the way is swapped out in one step
// and removed.
std::expected<void, ElfError> publish(BuildDirectory& build, const KernelArtifact& artifact) {
  const fs::path entry = artifact.gp.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::rename(build.path().c_str(), entry.c_str()) == 0) return {};
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR) return io_error(errno);
    if (entry_is_whole(artifact)) return {};
    // The damaged entry takes the build directory's place and goes with it.
    if (::renameat2(AT_FDCWD, build.path().c_str(), AT_FDCWD, entry.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno == ENOENT) continue;  // removed meanwhile: publish again
    if (errno != EINVAL && errno != ENOSYS) return io_error(errno);
    // A file system that cannot swap: move the damaged entry aside first.
    RYN_TRY_LET(aside, BuildDirectory::create(entry));
    if (::rename(entry.c_str(), (aside.path() / "damaged").c_str()) != 0 && errno != ENOENT) return io_error(errno);
  }
  return io_error(EBUSY);
}

}  // namespace

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* abbreviation = sigabbrev_np(signal);
    std::string name = abbreviation != nullptr ? fmt::format(" (SIG{})", abbreviation) : std::string();
    return fmt::format("signal: {}{}{}", signal, name, WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return fmt::format("wait status: {}", status);
}

std::expected<void, ElfError> run(const Command& command, std::string_view name) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return io_error(rc);
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> guard(
      &actions, posix_spawn_file_actions_destroy);
  if (command.stdout_fd >= 0) {
    if (int rc = posix_spawn_file_actions_adddup2(&actions, command.stdout_fd, STDOUT_FILENO); rc != 0) {
      return io_error(rc);
    }
  }
  // The child starts with the signal mask this process was started with, in a session
  // of its own, so that a stop reaches it through this process (see ryn_support::stop).
  // A signal this process was started ignoring keeps the setting it has now (still
  // ignored, unless this process set it back, as the program does SIGCHLD); every other
  // signal starts at its default, whatever this process changed since.
  posix_spawnattr_t attributes;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) return io_error(rc);
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attributes_guard(&attributes,
                                                                                   posix_spawnattr_destroy);
  sigset_t defaults;
  sigfillset(&defaults);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&ryn_support::stop::ignored_at_start(), signal) == 1) sigdelset(&defaults, signal);
  }
  posix_spawnattr_setsigmask(&attributes, &ryn_support::stop::start_mask());
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<std::string> strings;
  strings.reserve(command.arguments.size() + 1);
  strings.push_back(command.program.native());
  strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const ryn_support::stop::Started started = ryn_support::stop::start_listed([&](pid_t& pid) {
    return posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  });
  if (started.error != 0) return io_error(started.error);
  // A tool ended by a stop signal stops the program (ryn_support::stop records it); the
  // failure returned here is then the stop's.
  const auto status = ryn_support::stop::wait_listed(started.pid);
  if (!status) return io_error(status.error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, describe_wait_status(*status))));
}

Toolchain Toolchain::from_sdk(const fs::path& sdk) {
  return Toolchain{sdk / "bin" / "kelc", sdk / "bin" / "kel-objdump", "ryn21"};
}

fs::path kernel_cache_root() {
  // An empty value counts as unset, as for the base directories of user caches.
  const auto set = [](const char* name) {
    auto value = ryn_support::environment::path(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  if (auto cache = set("RYN_KERNEL_CACHE")) return *cache;
  if (auto xdg = set("XDG_CACHE_HOME")) return *xdg / "ryn-stack/kernels";
  if (auto home = set("HOME")) return *home / ".cache/ryn-stack/kernels";
  return ryn_support::system_temp_dir() / "ryn-stack-kernels";
}

std::optional<pid_t> build_directory_owner(std::string_view name) {
  constexpr std::size_t key_digits = 64;
  constexpr std::size_t unique_digits = 16;
  constexpr std::string_view marker = ".build-";
  const auto lower_hex = [](std::string_view digits, std::size_t count) {
    return digits.size() == count && std::all_of(digits.begin(), digits.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  if (!name.starts_with('.') || name.size() < 1 + key_digits + marker.size()) return std::nullopt;
  if (!lower_hex(name.substr(1, key_digits), key_digits)) return std::nullopt;
  name.remove_prefix(1 + key_digits);
  if (!name.starts_with(marker)) return std::nullopt;
  name.remove_prefix(marker.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !lower_hex(name.substr(dash + 1), unique_digits)) return std::nullopt;
  const std::string_view id = name.substr(0, dash);
  if (id.empty() || id.front() == '0') return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), pid);
  if (error != std::errc() || end != id.data() + id.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::expected<void, ElfError> hash_tool_identity(ryn_support::Sha256& digest, const fs::path& path) {
  std::error_code code;
  fs::path canonical = fs::canonical(path, code);
  if (code) return io_error(code);
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return io_error(errno);
  // A modification time before the epoch counts as the epoch itself.
  bool before_epoch = info.st_mtim.tv_sec < 0;
  digest.update(canonical.native());
  feed_le<8>(digest, static_cast<std::uint64_t>(info.st_size));
  feed_le<8>(digest, before_epoch ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec));
  feed_le<4>(digest, before_epoch ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
  return {};
}

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const fs::path& source,
                                                                   std::span<const std::string> flags) const {
  ryn_support::Sha256 digest;
  digest.update(std::string_view("ryn-stack-kernel-cache-v1\0", 26));
  digest.update(target);
  digest.update(kZero);
  RYN_TRY_LET(contents, read_file(source));
  digest.update(contents);
  digest.update(kZero);
  if (!has_optimisation_flag(flags)) {
    digest.update(std::string_view("-O2\0", 4));
  }
  for (const auto& flag : flags) {
    digest.update(flag);
    digest.update(kZero);
  }
  RYN_TRY(hash_tool_identity(digest, kelc));
  RYN_TRY(hash_tool_identity(digest, kel_objdump));
  auto key = digest.finish();
  fs::path entry = kernel_cache_root() / ryn_support::hex_string(key);
  return KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"};
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const fs::path& source, const fs::path& output_dir,
                                                           std::string_view name,
                                                           std::span<const std::string> flags) const {
  RYN_TRY_LET(artifact, cached_artifact(source, flags));
  const fs::path entry = artifact.gp.parent_path();
  std::error_code code;
  if (fs::exists(fs::symlink_status(entry, code))) {
    if (entry_is_whole(artifact)) {
      RYN_EVENT(Level::Debug, kLogTarget, "using cached kernel artifact", {"source", source.string()}, {"name", name});
      return artifact;
    }
    RYN_EVENT(Level::Warn, kLogTarget, "kernel cache entry is corrupt; rebuilding", {"path", entry.string()});
  }
  RYN_EVENT(Level::Info, kLogTarget, "compiling kernel", {"source", source.string()}, {"name", name},
            {"target", target});

  fs::create_directories(output_dir, code);
  if (code) return io_error(code);
  if (!entry.parent_path().empty()) {
    fs::create_directories(entry.parent_path(), code);
    if (code) return io_error(code);
  }
  remove_abandoned_builds(entry.parent_path().empty() ? fs::path(".") : entry.parent_path());
  // The tools write into a directory of this build's own; the entry appears only when
  // it is complete.
  RYN_TRY_LET(build, BuildDirectory::create(entry));
  const KernelArtifact built = artifact_in(build.path());

  Command compiler{kelc, {"--target", target}};
  if (!has_optimisation_flag(flags)) compiler.arguments.push_back("-O2");
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.push_back(source.native());
  compiler.arguments.push_back("-o");
  compiler.arguments.push_back(built.gp.native());
  RYN_TRY(run(compiler, "kelc"));

  struct Step {
    const fs::path* output;
    const char* command;
    const char* name;
  };
  for (Step step : {Step{&built.object, "extract", "kel-objdump extract"},
                    Step{&built.metadata, "metadata", "kel-objdump metadata"}}) {
    Descriptor out(::open(step.output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return io_error(errno);
    Command objdump{kel_objdump, {step.command, target, built.gp.native()}, out.get()};
    RYN_TRY(run(objdump, step.name));
  }

  RYN_TRY_LET(contents, entry_contents(built));
  RYN_TRY(inspect_object(contents.object));
  {
    Descriptor out(::open((build.path() / kDigestFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0) return io_error(errno);
    const std::string& record = contents.record;
    errno = 0;
    if (::write(out.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
      return io_error(errno != 0 ? errno : EIO);
    }
  }
  RYN_TRY(publish(build, artifact));
  RYN_EVENT(Level::Info, kLogTarget, "kernel artifact created", {"object", artifact.object.string()},
            {"metadata", artifact.metadata.string()});
  return artifact;
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  RYN_TRY_LET(bytes, read_file(object));
  return inspect_object(bytes);
}

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[4] != 1 || bytes[5] != 1) {
    return link_error("kernel object is not little-endian ELF32");
  }
  auto machine = static_cast<std::uint16_t>(bytes[18] | bytes[19] << 8);
  if (machine != kTessaronMachine) return link_error(fmt::format("ELF machine 0x{:x} is not Tessaron", machine));
  auto object = Object::parse(bytes);
  if (!object) return object_error(object.error());

  ObjectSummary summary;
  summary.architecture = "Tessaron";
  for (const Section& section : object->sections()) {
    if (section.index != 0 && section.name) summary.sections.emplace_back(*section.name);
  }
  auto symbols = object->symbols();
  for (std::size_t i = 1; i < symbols.size(); ++i) {
    const Symbol& symbol = symbols[i];
    if (!symbol.name || symbol.name->empty() || symbol.type == STT_FILE) continue;
    if (symbol.shndx == SHN_UNDEF) {
      summary.undefined_symbols.emplace_back(*symbol.name);
    } else if (is_definition(symbol)) {
      summary.defined_symbols.emplace_back(*symbol.name);
    }
  }
  std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());
  for (const Section& section : object->sections()) {
    for (const Relocation& record : object->relocations(section.index)) summary.relocation_types.push_back(record.type);
  }
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());
  return summary;
}

}  // namespace ryn_elf
