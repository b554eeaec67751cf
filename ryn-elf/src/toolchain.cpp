#include "ryn_elf/toolchain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "ryn_elf/link.hpp"
#include "ryn_support/file.hpp"
#include "ryn_support/log.hpp"

extern char** environ;

namespace ryn_elf {

namespace fs = std::filesystem;
using ryn_support::log::Level;

namespace {

constexpr std::string_view kTarget = "ryn_elf";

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
  // The child starts with no blocked signals and default handlers, whatever the
  // calling thread has blocked.
  posix_spawnattr_t attributes;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) return io_error(rc);
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attributes_guard(&attributes,
                                                                                   posix_spawnattr_destroy);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> strings;
  strings.reserve(command.arguments.size() + 1);
  strings.push_back(command.program.native());
  strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ); rc != 0) {
    return io_error(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return io_error(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, describe_wait_status(status))));
}

Toolchain Toolchain::from_sdk(const fs::path& sdk) {
  return Toolchain{sdk / "bin" / "kelc", sdk / "bin" / "kel-objdump", "ryn21"};
}

fs::path kernel_cache_root() {
  if (const char* cache = std::getenv("RYN_KERNEL_CACHE")) return fs::path(cache);
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) return fs::path(xdg) / "ryn-stack/kernels";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".cache/ryn-stack/kernels";
  return ryn_support::system_temp_dir() / "ryn-stack-kernels";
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
  auto contents = read_file(source);
  if (!contents) return std::unexpected(contents.error());
  digest.update(*contents);
  digest.update(kZero);
  if (!has_optimisation_flag(flags)) {
    digest.update(std::string_view("-O2\0", 4));
  }
  for (const auto& flag : flags) {
    digest.update(flag);
    digest.update(kZero);
  }
  if (auto r = hash_tool_identity(digest, kelc); !r) return std::unexpected(r.error());
  if (auto r = hash_tool_identity(digest, kel_objdump); !r) return std::unexpected(r.error());
  auto key = digest.finish();
  fs::path entry = kernel_cache_root() / ryn_support::hex_string(key);
  return KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"};
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const fs::path& source, const fs::path& output_dir,
                                                           std::string_view name,
                                                           std::span<const std::string> flags) const {
  auto artifact = cached_artifact(source, flags);
  if (!artifact) return artifact;
  if (regular_file(artifact->object) && regular_file(artifact->metadata) && regular_file(artifact->gp) &&
      artifact->inspect()) {
    RYN_EVENT(Level::Debug, kTarget, "using cached kernel artifact", {"source", source.string()}, {"name", name});
    return artifact;
  }
  RYN_EVENT(Level::Info, kTarget, "compiling kernel", {"source", source.string()}, {"name", name},
            {"target", target});

  std::error_code code;
  fs::create_directories(output_dir, code);
  if (code) return io_error(code);
  fs::create_directories(artifact->gp.parent_path(), code);
  if (code) return io_error(code);

  Command compiler{kelc, {"--target", target}};
  if (!has_optimisation_flag(flags)) compiler.arguments.push_back("-O2");
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.push_back(source.native());
  compiler.arguments.push_back("-o");
  compiler.arguments.push_back(artifact->gp.native());
  if (auto r = run(compiler, "kelc"); !r) return std::unexpected(r.error());

  struct Step {
    const fs::path* output;
    const char* command;
    const char* name;
  };
  for (Step step : {Step{&artifact->object, "extract", "kel-objdump extract"},
                    Step{&artifact->metadata, "metadata", "kel-objdump metadata"}}) {
    Descriptor out(::open(step.output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return io_error(errno);
    Command objdump{kel_objdump, {step.command, target, artifact->gp.native()}, out.get()};
    if (auto r = run(objdump, step.name); !r) return std::unexpected(r.error());
  }

  if (auto summary = artifact->inspect(); !summary) return std::unexpected(summary.error());
  RYN_EVENT(Level::Info, kTarget, "kernel artifact created", {"object", artifact->object.string()},
            {"metadata", artifact->metadata.string()});
  return artifact;
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = read_file(object);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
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
