// The toolchain with a fake SDK: cache keys, the kernel cache, tool runs and failures,
// the cache root, and object inspection.
#include "ryn_elf/toolchain.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "elf_builder.hpp"
#include "ended_process.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/sha256.hpp"

namespace ryn_elf {
namespace {

namespace fs = std::filesystem;
using testing::ElfBuilder;
using Bytes = std::vector<std::uint8_t>;

// Truncates and rewrites the file. With `executable`, the mode becomes exactly 0744, so the fake
// tools' shell scripts can be run by their owner.
void write_file(const fs::path& path, std::string_view text, bool executable = false) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Writes raw bytes unchanged. The fixture uses it for the object that the fake kelc hands back as
// its compiled kernel.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the access and modification times to the same second and nanosecond. The cache key reads
// the tools' modification times down to the nanosecond.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Sets or unsets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  // The variable's earlier state is saved before the first change. A null value unsets the
  // variable instead of setting it.
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back every variable this scope touched: its value from before the first `set`, or unset
  // if it had none.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Only the first call for a name saves anything, so a name set twice in one scope is still
  // restored to its value from before the scope.
  void remember(const char* name) {
    for (auto& [n, v] : saved_) {
      if (n == name) return;
    }
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // Names in the order they were first set; nullopt marks a variable that was unset at that point.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A minimal little-endian ELF32 object: one 8-byte code section with a global symbol and one
// relocation. Passing another machine number lets a test trigger the machine check that builds and
// inspection perform.
Bytes tile_object(std::uint16_t machine = kTessaronMachine) {
  ElfBuilder b(ElfClass::Elf32, ByteOrder::Little, machine);
  auto text = b.code(".text.ryn_stack_static_start", Bytes(8, 0));
  b.global("ryn_stack_static_start", text);
  b.relocations(text, {{0, 4, 1, 0}});
  return b.build();
}

// An SDK root whose tools are shell scripts: kelc records its arguments in a log and
// writes `object` as the compiled kernel; kel-objdump records its arguments and prints
// the object or "{}". Exit codes can be forced through files next to the tools.
class FakeSdk : public ::testing::Test {
 protected:
  // The root is named after the pid and the test, so concurrent test processes and the tests of
  // one run each get their own directory.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ryn-elf-toolchain-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever a previous run under the same name may have left, so each test starts from
    // an empty SDK and cache.
    fs::remove_all(root_);
    fs::create_directories(root_ / "sdk/bin");
    log_ = root_ / "tools.log";
    object_ = root_ / "object.o";
    // The fake kelc copies this file as its output. Tests rewrite it to make a build produce a bad
    // object.
    write_bytes(object_, tile_object());
    // The kelc script logs its arguments, then exits with the number in kelc.fail if that file
    // exists. Otherwise it shifts until two arguments remain, so for "--target ryn21 -O2 src -o
    // out" $2 is "out", and it copies the object there.
    write_file(root_ / "sdk/bin/kelc",
               "#!/bin/sh\necho \"kelc $*\" >> '" + log_.string() + "'\n"
               "[ -f '" + (root_ / "kelc.fail").string() + "' ] && exit $(cat '" + (root_ / "kelc.fail").string() + "')\n"
               "while [ $# -gt 2 ]; do shift; done\ncp '" + object_.string() + "' \"$2\"\n",
               true);
    write_file(root_ / "sdk/bin/kel-objdump",
               "#!/bin/sh\necho \"kel-objdump $*\" >> '" + log_.string() + "'\n"
               "if [ \"$1\" = extract ]; then cat \"$3\"; else echo '{}'; fi\n",
               true);
    source_ = root_ / "kernel.kel";
    // These source bytes, "word 0\n", appear verbatim in the key bytes that
    // CacheKeyFeedsTheDocumentedBytes rebuilds.
    write_file(source_, "word 0\n");
    // Points the kernel cache into the test root, so nothing is written outside it. ScopedEnv
    // restores the variable when the fixture is destroyed.
    env_.set("RYN_KERNEL_CACHE", (root_ / "cache").c_str());
    toolchain_ = Toolchain::from_sdk(root_ / "sdk");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The tools' log, with the build's private directory in the cache written "{build}".
  std::string tool_log() {
    // The log may be absent when no tool ran since the last clear_log, for example on a cache hit.
    // That case reads as "".
    std::string log = fs::exists(log_) ? read_text(log_) : "";
    // Matches a build's private directory: a dot, a 64-digit hex key, ".build-", a decimal pid and
    // 16 hex digits. The pid and unique part change from run to run, so
    // "/.<key>.build-4242-0123456789abcdef/" becomes "/{build}/".
    static const std::regex build_directory(R"(/\.[0-9a-f]{64}\.build-[0-9]+-[0-9a-f]{16}/)");
    return std::regex_replace(log, build_directory, "/{build}/");
  }
  fs::path cache() const { return root_ / "cache"; }
  // The names in the cache root, sorted.
  std::vector<std::string> cache_names() const {
    // Sorting makes the comparisons independent of the order in which directory_iteration returns
    // names.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(cache())) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void clear_log() { fs::remove(log_); }

  fs::path root_, log_, object_, source_;
  ScopedEnv env_;
  Toolchain toolchain_;
};

TEST_F(FakeSdk, CacheKeyFeedsTheDocumentedBytes) {
  // Fixed modification times make the identity bytes of both tools predictable, so the expected
  // key can be computed here.
  set_mtime(toolchain_.kelc, 1700000000, 123456789);
  set_mtime(toolchain_.kel_objdump, 1600000000, 5);
  // A tool's identity is its canonical path, then its size as 8 little-endian bytes, then its
  // modification seconds as 8 bytes and nanoseconds as 4.
  auto identity = [](const fs::path& tool, std::uint64_t seconds, std::uint32_t nanos) {
    std::string bytes = fs::canonical(tool).native();
    // Emits the low byte first: v = 0x0102 with n = 2 appends 0x02, then 0x01.
    auto le = [&](std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(fs::file_size(tool), 8);
    le(seconds, 8);
    le(nanos, 4);
    return bytes;
  };
  using namespace std::string_literals;
  // The `s` literals keep each trailing NUL; a plain literal would stop at it. The order is a
  // version tag, the target, the source text, the implied -O2, the flags as given, then the kelc
  // and kel-objdump identities.
  std::string fed = "ryn-stack-kernel-cache-v1\0"s + "ryn21\0"s + "word 0\n\0"s + "-O2\0"s + "-DX=1\0"s + "-g\0"s +
                    identity(toolchain_.kelc, 1700000000, 123456789) + identity(toolchain_.kel_objdump, 1600000000, 5);
  // The entry directory is the cache root joined with the lowercase hex SHA-256 of those bytes.
  fs::path entry = root_ / "cache" / ryn_support::hex_string(ryn_support::sha256(
                                         {reinterpret_cast<const std::uint8_t*>(fed.data()), fed.size()}));
  std::vector<std::string> flags{"-DX=1", "-g"};
  // cached_artifact only works out where the entry's files would be. The final check shows it
  // neither builds nor creates the entry.
  auto artifact = toolchain_.cached_artifact(source_, flags);
  ASSERT_TRUE(artifact) << artifact.error().display();
  EXPECT_EQ(*artifact, (KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"}));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(FakeSdk, CacheKeyDependsOnSourceFlagsAndToolIdentityOnly) {
  // Compares object paths, which contain the key, so equal paths mean equal keys.
  auto key = [&](std::vector<std::string> flags) { return toolchain_.cached_artifact(source_, flags)->object; };
  fs::path plain = key({});
  EXPECT_EQ(key({"-O2"}), plain);  // the implied -O2 is fed like an explicit one
  EXPECT_NE(key({"-O3"}), plain);
  // Explicit flags are hashed as given, including repeats and order: "-O3 -O2" is not the same as
  // "-O3".
  EXPECT_NE(key({"-O3"}), key({"-O3", "-O2"}));
  EXPECT_NE(key({"-DA", "-DB"}), key({"-DB", "-DA"}));
  // Each flag ends in a NUL, so "-DAB\0" and "-DA\0B\0" cannot collide.
  EXPECT_NE(key({"-DAB"}), key({"-DA", "B"}));

  // Two modification times one nanosecond apart must give different keys.
  set_mtime(toolchain_.kel_objdump, 1600000000, 1);
  fs::path before = key({});
  set_mtime(toolchain_.kel_objdump, 1600000000, 2);
  EXPECT_NE(key({}), before);
  // A modification time five seconds before the epoch hashes like the epoch itself, as the next
  // comparison shows.
  set_mtime(toolchain_.kel_objdump, -5, 0);  // before the epoch counts as the epoch
  fs::path negative = key({});
  set_mtime(toolchain_.kel_objdump, 0, 0);
  EXPECT_EQ(key({}), negative);

  // A symbolic link to a tool has the identity of the tool itself.
  fs::create_directories(root_ / "other/bin");
  // Both links resolve to the real tools, so the canonical paths, sizes and times in the key are
  // the same as the originals'.
  fs::create_symlink(toolchain_.kelc, root_ / "other/bin/kelc");
  fs::create_symlink(toolchain_.kel_objdump, root_ / "other/bin/kel-objdump");
  EXPECT_EQ(Toolchain::from_sdk(root_ / "other").cached_artifact(source_, {})->object, key({}));

  write_file(source_, "word 1\n");
  EXPECT_NE(key({}), negative);
}

TEST_F(FakeSdk, BuildsOnceThenHitsTheCache) {
  ryn_support::log::Capture capture;
  std::vector<std::string> flags{"-DGEMM_SMALL_ROWS=44"};
  // The compile arguments are the source, an output directory, a name used only in log events, and
  // flags.
  auto artifact = toolchain_.compile(source_, root_ / "out/a", "gemm", flags);
  ASSERT_TRUE(artifact) << artifact.error().display();
  // The output directory is created but stays empty: the artifact lives in the cache entry, not
  // there.
  EXPECT_TRUE(fs::is_directory(root_ / "out/a"));
  EXPECT_TRUE(fs::is_empty(root_ / "out/a"));
  EXPECT_EQ(read_text(artifact->metadata), "{}\n");
  // The tools write into a directory of the build's own, which becomes the entry.
  const fs::path built = cache() / "{build}/kernel.gp";
  // Each build runs exactly three tool steps in this order: kelc into the build directory, then
  // extract, then metadata, both reading that directory's kernel.gp.
  EXPECT_EQ(tool_log(), fmt::format("kelc --target ryn21 -O2 -DGEMM_SMALL_ROWS=44 {} -o {}\n"
                                    "kel-objdump extract ryn21 {}\n"
                                    "kel-objdump metadata ryn21 {}\n",
                                    source_.string(), built.string(), built.string(), built.string()));
  const fs::path entry = artifact->gp.parent_path();
  // After publishing, only the entry is left in the cache root; no build directory remains.
  EXPECT_EQ(cache_names(), std::vector<std::string>{entry.filename().string()});
  const auto digest = [](const fs::path& path) {
    const std::string text = read_text(path);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return ryn_support::hex_string(ryn_support::sha256({bytes, text.size()}));
  };
  // The record uses the sha256sum layout (hash, two spaces, file name) for gp, o and json, in that
  // order.
  EXPECT_EQ(read_text(entry / "kernel.sha256"), fmt::format("{}  kernel.gp\n{}  kernel.o\n{}  kernel.json\n",
                                                            digest(artifact->gp), digest(artifact->object),
                                                            digest(artifact->metadata)));
  auto compiling = capture.with_message("compiling kernel");
  ASSERT_EQ(compiling.size(), 1u);
  EXPECT_EQ(compiling[0].field("name")->to_text(), "gemm");
  EXPECT_EQ(compiling[0].field("target")->to_text(), "ryn21");
  EXPECT_EQ(compiling[0].field("source")->to_text(), source_.string());
  auto created = capture.with_message("kernel artifact created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].field("object")->to_text(), artifact->object.string());

  // Another name and output directory share the entry; no tool runs.
  clear_log();
  // A different name and output directory with the same source, flags and tools give the same key,
  // so the build is a cache hit.
  auto again = toolchain_.compile(source_, root_ / "out/b", "other", flags);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *artifact);
  EXPECT_EQ(tool_log(), "");
  // A hit does not create the output directory.
  EXPECT_FALSE(fs::exists(root_ / "out/b"));
  ASSERT_EQ(capture.with_message("using cached kernel artifact").size(), 1u);
  EXPECT_EQ(capture.with_message("using cached kernel artifact")[0].field("name")->to_text(), "other");

  // A damaged entry is rebuilt in full.
  for (auto damage : std::vector<std::function<void()>>{
           [&] { fs::remove(artifact->metadata); }, [&] { fs::resize_file(artifact->object, 10); },
           [&] { fs::remove(artifact->gp); }}) {
    // Each damage (missing metadata, truncated object, missing kernel) must make the next compile
    // run every tool again, including the metadata step.
    damage();
    clear_log();
    ASSERT_TRUE(toolchain_.compile(source_, root_ / "out/a", "gemm", flags));
    EXPECT_NE(tool_log().find("kelc --target"), std::string::npos);
    EXPECT_NE(tool_log().find("kel-objdump metadata"), std::string::npos);
  }
}

// Each entry records the SHA-256 of its files; an entry whose files no longer match
// (or that has no record, as entries written before the record) is rebuilt once, with a
// warning that names it, and trusted again afterwards.
TEST_F(FakeSdk, ACorruptEntryIsRebuiltWithAWarning) {
  auto artifact = toolchain_.compile(source_, root_ / "out", "k", {});
  ASSERT_TRUE(artifact) << artifact.error().display();
  const fs::path entry = artifact->gp.parent_path();
  // Flipping the lowest bit of the last byte keeps the size unchanged, so only a content hash can
  // detect the change.
  const auto flip_last_byte = [](const fs::path& path) {
    std::string text = read_text(path);
    text.back() = static_cast<char>(text.back() ^ 1);
    write_file(path, text);
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"one byte of the object", [&] { flip_last_byte(artifact->object); }},
      {"one byte of the compiled kernel", [&] { flip_last_byte(artifact->gp); }},
      {"one byte of the record", [&] { flip_last_byte(entry / "kernel.sha256"); }},
      {"no record", [&] { fs::remove(entry / "kernel.sha256"); }},
      {"an entry that is a file", [&] { fs::remove_all(entry), write_file(entry, "entry"); }},
  };
  // The cases run one after another on the entry that the previous case's rebuild produced, so
  // each starts from a valid entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    clear_log();
    ryn_support::log::Capture capture;
    auto rebuilt = toolchain_.compile(source_, root_ / "out", "k", {});
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    // The rebuilt artifact lives at the same paths, because the key does not depend on the entry's
    // contents.
    EXPECT_EQ(*rebuilt, *artifact);
    const auto warnings = capture.with_message("kernel cache entry is corrupt; rebuilding");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, ryn_support::log::Level::Warn);
    EXPECT_EQ(warnings[0].field("path")->to_text(), entry.string());
    EXPECT_NE(tool_log().find("kelc --target"), std::string::npos);
    // The rebuilt object holds the fake kelc's output again, not the damaged bytes.
    EXPECT_EQ(read_text(artifact->object), read_text(object_));
    // The damaged entry is gone with the build's directory.
    EXPECT_EQ(cache_names(), std::vector<std::string>{entry.filename().string()});

    // A second compile is a plain hit with no warning, so the rebuild wrote a record that matches
    // its files.
    clear_log();
    ryn_support::log::Capture again;
    ASSERT_TRUE(toolchain_.compile(source_, root_ / "out", "k", {}));
    EXPECT_EQ(tool_log(), "");
    EXPECT_TRUE(again.with_message("kernel cache entry is corrupt; rebuilding").empty());
  }
}

// A build that finds the entry published by another build when it is done keeps that
// entry and drops its own.
TEST_F(FakeSdk, ABuildThatLosesTheRaceUsesTheWinnersEntry) {
  auto first = toolchain_.compile(source_, root_ / "out", "k", {});
  ASSERT_TRUE(first) << first.error().display();
  const fs::path winner = root_ / "winner";
  // Moving the entry out makes the next compile a miss, while keeping a valid set of files to
  // publish as the rival.
  fs::rename(first->gp.parent_path(), winner);
  write_file(winner / "published-by", "the other build");
  // The other build publishes while this one compiles (at the path in "entry-path": the
  // new kelc makes a new key).
  write_file(root_ / "sdk/bin/kelc",
             "#!/bin/sh\ncp -R '" + winner.string() + "' \"$(cat '" + (root_ / "entry-path").string() + "')\"\n"
             "while [ $# -gt 2 ]; do shift; done\ncp '" + object_.string() + "' \"$2\"\n",
             true);
  auto artifact = toolchain_.cached_artifact(source_, {});
  ASSERT_TRUE(artifact);
  const fs::path entry = artifact->gp.parent_path();
  // The script reads this file while it runs, so it must be written before compile starts.
  write_file(root_ / "entry-path", entry.string());
  auto raced = toolchain_.compile(source_, root_ / "out", "k", {});
  ASSERT_TRUE(raced) << raced.error().display();
  EXPECT_EQ(*raced, *artifact);
  // The marker file survives, so the rival's entry was kept rather than replaced by this build's.
  EXPECT_EQ(read_text(entry / "published-by"), "the other build");
  EXPECT_EQ(cache_names(), std::vector<std::string>{entry.filename().string()});
}

// A build that fails leaves nothing in the cache: no entry, no half-written files.
TEST_F(FakeSdk, AFailedBuildLeavesNothingBehind) {
  // Ten zero bytes fail the object check only after the tools have run. The cache must still end
  // up empty.
  write_bytes(object_, Bytes(10, 0));
  EXPECT_EQ(toolchain_.compile(source_, root_ / "out", "k", {}).error(),
            ElfError::link("kernel object is not little-endian ELF32"));
  EXPECT_EQ(cache_names(), std::vector<std::string>{});
  // This time kelc itself fails, with exit status 1.
  write_file(root_ / "kelc.fail", "1");
  EXPECT_FALSE(toolchain_.compile(source_, root_ / "out", "k", {}));
  EXPECT_EQ(cache_names(), std::vector<std::string>{});
}

// A build holds the lock file of its directory locked while the tools run, and the
// published entry keeps the file, unlocked.
TEST_F(FakeSdk, ABuildHoldsItsDirectorysLock) {
  // The script tries a non-blocking flock on build.lock in the directory of its output path. It
  // writes "held" when another process holds the lock and "free" when it could take it.
  write_file(root_ / "sdk/bin/kelc",
             "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\n"
             "if flock -n \"$(dirname \"$2\")/build.lock\" true; then echo free; else echo held; fi > '" +
                 (root_ / "lock-state").string() + "'\ncp '" + object_.string() + "' \"$2\"\n",
             true);
  auto artifact = toolchain_.compile(source_, root_ / "out", "k", {});
  ASSERT_TRUE(artifact) << artifact.error().display();
  EXPECT_EQ(read_text(root_ / "lock-state"), "held\n");
  // After publishing, the entry's lock file can be taken at once, so the build has released it.
  const int lock = ::open((artifact->gp.parent_path() / "build.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
}

// Another process holding a file locked (a build in another pid namespace, whose id
// means nothing here) until the value goes.
class LockHolder {
 public:
  // The child opens or creates the file, takes an exclusive flock and reports 1 or 0 through
  // `ready`. It then holds the lock until the release pipe reaches end of file, and exits.
  explicit LockHolder(const fs::path& file) {
    int ready[2];
    // If either pipe cannot be made, no child is started and locked() stays false.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release_[1]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      // flock blocks here, so the report arrives only after the lock is held or the attempt has
      // failed.
      const char taken = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
      (void)!::write(ready[1], &taken, 1);
      char ignored;
      (void)!::read(release_[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    char taken = 0;
    // This blocks until the child reports. If fork failed, the parent's write end is closed and no
    // child writes, so read returns 0 and locked_ stays false.
    locked_ = ::read(ready[0], &taken, 1) == 1 && taken == 1;
    ::close(ready[0]);
  }
  // Closing the write end ends the child's read. The child exits, its lock is released, and
  // waitpid reaps it when a fork took place.
  ~LockHolder() {
    ::close(release_[1]);
    ::close(release_[0]);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }

 private:
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
};

// A build removes the build directories no build uses any more: one whose lock it can
// take at once, whatever process the id in its name is; and, without a lock file (a
// build of an earlier version), one whose process no longer exists. One whose lock
// another process holds is kept though the id in its name is of no process, and so is
// one whose lock cannot be tested.
TEST_F(FakeSdk, ABuildRemovesOnlyBuildDirectoriesNoBuildHolds) {
  const std::string key(64, 'b');
  // The cases treat this pid as that of a process that has ended.
  const pid_t ended = ryn_support::testing::ended_process();
  int count = 0;
  // Names follow the layout that build_directory_owner accepts. The counter, as 16 hex digits,
  // makes each case unique: the third case ends in "-0000000000000003".
  const auto build_directory = [&](pid_t pid) {
    return cache() / fmt::format(".{}.build-{}-{:016x}", key, pid, ++count);
  };
  struct Case {
    const char* what;
    fs::path directory;
    enum { Free, Held, None, Untestable } lock;
    bool removed;
  };
  const Case cases[] = {
      {"held by a process the name does not give", build_directory(ended), Case::Held, false},
      {"free, of an ended process", build_directory(ended), Case::Free, true},
      {"free, of a process that exists", build_directory(::getpid()), Case::Free, true},
      {"no lock file, of an ended process", build_directory(ended), Case::None, true},
      {"no lock file, of a process that exists", build_directory(::getpid()), Case::None, false},
      {"a lock that cannot be tested", build_directory(ended), Case::Untestable, false},
  };
  // The holders live until the test ends, so their locks stay held while compile cleans the cache.
  std::vector<std::unique_ptr<LockHolder>> holders;
  for (const Case& c : cases) {
    fs::create_directories(c.directory);
    write_file(c.directory / "kernel.gp", "half a kernel");
    if (c.lock == Case::Free) write_file(c.directory / "build.lock", "");
    // A directory stands where the lock file would be, so no lock can be taken or tested on it.
    if (c.lock == Case::Untestable) fs::create_directory(c.directory / "build.lock");
    if (c.lock == Case::Held) {
      holders.push_back(std::make_unique<LockHolder>(c.directory / "build.lock"));
      // Without a real holder, the Held case would test nothing, so the test stops here.
      ASSERT_TRUE(holders.back()->locked());
    }
  }
  ryn_support::log::Capture capture;
  ASSERT_TRUE(toolchain_.compile(source_, root_ / "out", "k", {}));
  std::vector<std::string> removed;
  for (const auto& event : capture.with_message("removed abandoned kernel build directory")) {
    removed.push_back(event.field("path")->to_text());
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(c.directory), !c.removed) << c.what;
    if (c.removed) expected.push_back(c.directory.string());
  }
  // Both lists are sorted because the order of the removal events is not fixed.
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
}

TEST_F(FakeSdk, ExplicitOptimisationReplacesTheDefault) {
  std::vector<std::string> flags{"-O0"};
  auto artifact = toolchain_.compile(source_, root_ / "out", "k", flags);
  ASSERT_TRUE(artifact) << artifact.error().display();
  // Only the first log line, the kelc call, is compared: -O0 appears where -O2 would, and no -O2
  // is added.
  EXPECT_EQ(tool_log().substr(0, tool_log().find('\n')),
            fmt::format("kelc --target ryn21 -O0 {} -o {}", source_.string(),
                        (cache() / "{build}/kernel.gp").string()));
}

TEST_F(FakeSdk, FailuresOfToolsAndObjects) {
  write_file(root_ / "kelc.fail", "1");
  auto failed = toolchain_.compile(source_, root_ / "out", "k", {});
  ASSERT_FALSE(failed);
  // A nonzero exit is a tool error naming the tool and its exit status.
  EXPECT_EQ(failed.error(), ElfError::tool("kelc exited with exit status: 1"));
  EXPECT_EQ(failed.error().display(), "tool failed: kelc exited with exit status: 1");
  // kel-objdump never runs once kelc has failed.
  EXPECT_EQ(tool_log().find("kel-objdump"), std::string::npos);
  fs::remove(root_ / "kelc.fail");

  write_bytes(object_, Bytes(10, 0));
  EXPECT_EQ(toolchain_.compile(source_, root_ / "out", "k", {}).error(),
            ElfError::link("kernel object is not little-endian ELF32"));
  // Machine 3 is reported in lowercase hex without padding, as "0x3".
  write_bytes(object_, tile_object(3));
  EXPECT_EQ(toolchain_.compile(source_, root_ / "out", "k", {}).error(),
            ElfError::link("ELF machine 0x3 is not Tessaron"));

  // A missing source is an I/O error that carries the OS error code and message.
  fs::remove(source_);
  auto missing = toolchain_.compile(source_, root_ / "out", "k", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().debug(), "Io(Os { code: 2, message: \"No such file or directory\" })");
  write_file(source_, "word 0\n");

  fs::remove(toolchain_.kel_objdump);
  // Once kel-objdump is gone, compile fails with the errno for a missing file.
  EXPECT_EQ(toolchain_.compile(source_, root_ / "out", "k", {}).error(), ElfError::io_errno(ENOENT));
}

TEST(Run, DescribesHowAChildEnded) {
  EXPECT_TRUE(run(Command{"/bin/sh", {"-c", "exit 0"}}, "sh"));
  EXPECT_EQ(run(Command{"/bin/sh", {"-c", "exit 3"}}, "sh").error(), ElfError::tool("sh exited with exit status: 3"));
  // The shell sends SIGKILL to itself, so the error describes a signal death rather than an exit
  // status.
  EXPECT_EQ(run(Command{"/bin/sh", {"-c", "kill -KILL $$"}}, "sh").error(),
            ElfError::tool("sh exited with signal: 9 (SIGKILL)"));
  // A program that cannot be started is an I/O error, not a tool error.
  EXPECT_EQ(run(Command{"/nonexistent/tool", {}}, "tool").error(), ElfError::io_errno(ENOENT));

  // In a raw wait status, the low seven bits are the signal and 0x80 marks a core dump; 11 | 0x80
  // therefore reads as SIGSEGV with a core.
  EXPECT_EQ(describe_wait_status(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(describe_wait_status(SIGTERM), "signal: 15 (SIGTERM)");
  // A real-time signal has no name, so only its number is printed.
  EXPECT_EQ(describe_wait_status(SIGRTMIN + 1), fmt::format("signal: {}", SIGRTMIN + 1));
  // An exit status sits in the second byte: 2 << 8 is exit status 2.
  EXPECT_EQ(describe_wait_status(2 << 8), "exit status: 2");
}

// What this process changed since it started, a blocked or an ignored signal, is reset
// in a child.
TEST(Run, ChildrenStartWithoutTheSignalChangesOfTheProcess) {
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // SIGTERM is blocked and SIGPIPE ignored in this process. If a child inherited either change,
  // its kill would not end it, it would exit 0, and run would succeed.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
  auto blocked = run(Command{"/bin/sh", {"-c", "kill -TERM $$; exit 0"}}, "sh");
  auto ignored = run(Command{"/bin/sh", {"-c", "kill -PIPE $$; exit 0"}}, "sh");
  // Both changes are undone before any ASSERT, so a failing assertion cannot leave the process
  // with them.
  sigaction(SIGPIPE, &saved, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), ElfError::tool("sh exited with signal: 15 (SIGTERM)"));
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error(), ElfError::tool("sh exited with signal: 13 (SIGPIPE)"));
}

// A child leads a session, and so a process group, of its own: a signal for this
// process's group does not reach it, and a stop reaches everything it started.
TEST(Run, ChildrenRunInASessionOfTheirOwn) {
  fs::path out = fs::temp_directory_path() / ("ryn-elf-run-session-" + std::to_string(getpid()));
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The fields after the command name: state, parent, group, session.
  EXPECT_TRUE(run(Command{"/bin/sh", {"-c", "echo $$; cut -d' ' -f5,6 /proc/$$/stat"}, fd}, "sh"));
  ::close(fd);
  // The output is the shell's pid, then fields 5 and 6 of its stat line: process group and
  // session. Both equal to the pid means the child leads its own group and session.
  std::istringstream lines(read_text(out));
  std::string pid, group, session;
  lines >> pid >> group >> session;
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  fs::remove(out);
}

TEST(Run, RedirectsStandardOutputIntoAFile) {
  fs::path out = fs::temp_directory_path() / ("ryn-elf-run-" + std::to_string(getpid()));
  {
    // The descriptor becomes the child's standard output. printf adds no newline, so the file must
    // hold exactly "a b".
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(run(Command{"/bin/sh", {"-c", "printf 'a b'"}, fd}, "sh"));
    ::close(fd);
  }
  EXPECT_EQ(read_text(out), "a b");
  fs::remove(out);
}

// Precedence: RYN_KERNEL_CACHE as given, even when relative; then
// XDG_CACHE_HOME/ryn-stack/kernels; then HOME/.cache/ryn-stack/kernels; then
// TMPDIR/ryn-stack-kernels; else /tmp/ryn-stack-kernels.
TEST(KernelCacheRoot, FirstSetNonEmptyVariableWins) {
  struct Case {
    const char* cache;
    const char* xdg;
    const char* home;
    const char* tmpdir;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/c", "/x", "/h", nullptr, "/c"},
      {"rel/dir", nullptr, nullptr, nullptr, "rel/dir"},
      {nullptr, "/x", "/h", nullptr, "/x/ryn-stack/kernels"},
      {nullptr, nullptr, "/h", nullptr, "/h/.cache/ryn-stack/kernels"},
      {nullptr, nullptr, nullptr, "/scratch", "/scratch/ryn-stack-kernels"},
      {nullptr, nullptr, nullptr, nullptr, "/tmp/ryn-stack-kernels"},
      // An empty value counts as unset.
      {"", "/x", "/h", nullptr, "/x/ryn-stack/kernels"},
      {nullptr, "", "/h", nullptr, "/h/.cache/ryn-stack/kernels"},
      {"", "", "", "/scratch", "/scratch/ryn-stack-kernels"},
  };
  for (const auto& c : cases) {
    // A new ScopedEnv for each case restores all four variables at the end of each iteration. A
    // null field unsets its variable.
    ScopedEnv env;
    env.set("RYN_KERNEL_CACHE", c.cache);
    env.set("XDG_CACHE_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(kernel_cache_root(), fs::path(c.expected));
  }
}

TEST(BuildDirectoryOwner, OnlyTheNamesBuildsGiveTheirDirectories) {
  const std::string key(64, 'a');
  const std::string unique = "0123456789abcdef";
  const auto name = [](std::string_view k, std::string_view id, std::string_view u) {
    return fmt::format(".{}.build-{}-{}", k, id, u);
  };
  struct Case {
    std::string name;
    std::optional<pid_t> owner;
  };
  // Accepted: a dot, exactly 64 hex digits, ".build-", a decimal pid from 1 to 2147483647 with no
  // sign or leading zero, "-", and exactly 16 lowercase hex digits.
  const Case cases[] = {
      {name(key, "4242", unique), 4242},
      {name(key, "1", unique), 1},
      {name(key, "2147483647", unique), 2147483647},
      {key, std::nullopt},                                              // an entry
      {name(key, "4242", unique).substr(1), std::nullopt},              // no leading dot
      {fmt::format(".{}.build-4242", key), std::nullopt},               // no unique part
      {name(key, "4242", unique + "0"), std::nullopt},                  // a unique part too long
      {name(key, "4242", "0123456789ABCDEF"), std::nullopt},            // upper case
      {name(key.substr(1), "4242", unique), std::nullopt},              // a key too short
      {name(key, "04242", unique), std::nullopt},                       // a leading zero
      {name(key, "0", unique), std::nullopt},
      {name(key, "-1", unique), std::nullopt},
      {name(key, "+42", unique), std::nullopt},
      {name(key, "2147483648", unique), std::nullopt},                  // beyond a process id
      {fmt::format(".{}.build-{}", key, unique), std::nullopt},
      {".gemm.rynpkg.tmp-4242-0-0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(build_directory_owner(c.name), c.owner) << c.name;
}

TEST(InspectObject, SummarisesAnObject) {
  ElfBuilder b;
  auto text = b.code(".text.b", Bytes(8, 0));
  auto data = b.data(".data", Bytes(4, 0));
  // Adds a section with an empty name, which must still be listed in its place.
  b.section({"", SHT_PROGBITS, 0, {}});
  b.symbol({"b.kel", 0, STB_LOCAL, STT_FILE, 0, SHN_ABS});
  b.local("$x", text, 0, STT_NOTYPE);
  b.local("loop", text, 4, STT_NOTYPE);
  b.local("text", text, 0, STT_SECTION);
  b.global("zeta", text);
  b.global("alpha", data, 0, STT_OBJECT);
  b.symbol({"abs", 5, STB_GLOBAL, STT_NOTYPE, 0, SHN_ABS});
  auto u = b.undefined("z_extern");
  auto v = b.undefined("a_extern");
  // `false` gives a .rel section without addends, while the default gives .rela, as the expected
  // section names show.
  b.relocations(text, {{0, 7, u, 0}, {4, 3, v, 0}}, false);
  b.relocations(data, {{0, 4, u, 0}, {0, 3, v, 0}});
  auto summary = inspect_object(b.build());
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->architecture, "Tessaron");
  EXPECT_EQ(summary->sections, (std::vector<std::string>{".text.b", ".data", "", ".symtab", ".strtab", ".rel.text.b",
                                                         ".rela.data", ".shstrtab"}));
  // The file symbol, "$x", the section symbol, the absolute "abs" and the undefined symbols are
  // absent. The defined names are sorted.
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"alpha", "loop", "zeta"}));
  EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"a_extern", "z_extern"}));
  // Relocation types 7, 3, 4 and 3 are reported once each, in ascending order.
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{3, 4, 7}));
}

TEST(InspectObject, RefusesOtherClassesOrdersAndMachines) {
  auto other = [](ElfClass c, ByteOrder o) { return inspect_object(ElfBuilder(c, o).build()).error(); };
  EXPECT_EQ(other(ElfClass::Elf64, ByteOrder::Little), ElfError::link("kernel object is not little-endian ELF32"));
  EXPECT_EQ(other(ElfClass::Elf32, ByteOrder::Big), ElfError::link("kernel object is not little-endian ELF32"));
  // A 19-byte buffer fails the same class and order check as a real ELF64 or big-endian object.
  EXPECT_EQ(inspect_object(Bytes(19, 0x7F)).error(), ElfError::link("kernel object is not little-endian ELF32"));
  EXPECT_EQ(inspect_object(tile_object(0x3E)).error(), ElfError::link("ELF machine 0x3e is not Tessaron"));
  Bytes broken = tile_object();
  // Cutting the object to 60 bytes keeps the header but leaves the section header table outside
  // the file. That is an Object error with a cause, not a Link error.
  broken.resize(60);
  auto parsed = inspect_object(broken);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, ElfError::Kind::Object);
  EXPECT_EQ(parsed.error().cause()->display, "section header table lies outside the file");
}

TEST(ElfErrorForms, DisplayAndDebug) {
  // Debug text puts the payload in quotes and escapes the quotes inside it.
  EXPECT_EQ(ElfError::link("a \"b\"").debug(), R"(Link("a \"b\""))");
  EXPECT_EQ(ElfError::tool("x").debug(), R"(Tool("x"))");
  EXPECT_EQ(ElfError::object({ObjectError::Kind::Malformed, "m"}).debug(), R"(Object(Malformed("m")))");
  EXPECT_EQ(ElfError::object({ObjectError::Kind::Malformed, "m"}).display(), "object error: m");
  EXPECT_FALSE(ElfError::link("x").cause());
  static_assert(ryn_support::ErrorValue<ElfError>);
  static_assert(ryn_support::ErrorValue<ObjectError>);
}

}  // namespace
}  // namespace ryn_elf
