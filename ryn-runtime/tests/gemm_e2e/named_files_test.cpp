// ryn-gemm-e2e as a child process given an output path that names the same file as
// another of its paths: by the same text or another spelling of it, through a symbolic
// link or as a second hard link, among them the SDK's tools and the tile-side sources it
// reads on every run. It stops before any work, naming both, and every file stays as it
// was. Outputs on the null device lose nothing and run.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "program_fixture.hpp"
#include "program_run.hpp"

namespace ryn_gemm_e2e {
namespace {

namespace fs = std::filesystem;
using testing::Changes;
using testing::Program;
using testing::ProgramRun;
using testing::read_text;

const fs::path runtime_source = RYN_STATIC_RUNTIME_SOURCE;
const fs::path kernel_source = RYN_GEMM_KERNEL_SOURCE;

// Every file and link under `dir` but the run's captured streams, and the tile-side
// sources: a link by where it points, a file by its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (name == "stdout" || name == "stderr") continue;
    if (entry.is_symlink()) {
      found[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      found[name] = read_text(entry.path());
    } else {
      found[name] = entry.is_directory() ? "directory" : "other";
    }
  }
  for (const fs::path& source : {runtime_source, kernel_source}) found[source.string()] = read_text(source);
  return found;
}

class NamedFiles : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    std::ofstream(path("saved.rynpkg")) << "earlier package";
    std::ofstream(path("profile")) << "earlier profile";
    std::ofstream(path("boot.elf")) << "earlier bootloader";
    fs::create_directories(dir() / "sdk/bin/ryn");
    std::ofstream(path("sdk/bin/ryn/tile_bootloader_ryn2.elf")) << "earlier SDK bootloader";
    // A copy of the SDK's tools, which a wrong refusal would turn into an output.
    for (const char* tool : {"kelc", "kel-objdump"}) {
      fs::copy_file(fs::path(RYN_SDK_ROOT) / "bin" / tool, dir() / "sdk/bin" / tool);
    }
    fs::create_symlink("saved.rynpkg", dir() / "saved.link");
    fs::create_symlink("config.rcfg", dir() / "config.link");
    fs::create_symlink("sdk", dir() / "sdk.link");
    // A link to a file not there yet: an output through it is written at "later".
    fs::create_symlink("later", dir() / "later.link");
    fs::create_hard_link(dir() / "saved.rynpkg", dir() / "saved.hard");
    fs::create_hard_link(dir() / "profile", dir() / "profile.hard");
    fs::create_hard_link(dir() / "boot.elf", dir() / "boot.hard");
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  }

  std::string path(const std::string& name) const { return (dir() / name).string(); }

  // A run in the test's directory, where relative paths start.
  ProgramRun run_here(const Changes& changes) const { return run(changes, testing::Launch{.cwd = dir()}); }
};

TEST_F(NamedFiles, AnOutputOnAnotherPathsFileIsRefusedBeforeAnyWork) {
  struct Case {
    const char* what;
    Changes changes;
    std::string names;  // the two variables of the message
  };
  const std::string configuration = path("config.rcfg");
  // A missed refusal of a tile-side source would write over the checkout's file: the
  // invalid dimension then stops the run before it writes anything.
  const Changes stop_before_writing = {{"RYN_GEMM_DIMENSION", "not a number"}};
  const auto with = [](Changes changes, const Changes& more) {
    changes.insert(changes.end(), more.begin(), more.end());
    return changes;
  };
  const Case cases[] = {
      {"two outputs, the same text",
       {{"RYN_GEMM_PACKAGE", path("out")}, {"RYN_PROFILE_OUTPUT", path("out")}},
       "RYN_GEMM_PACKAGE and RYN_PROFILE_OUTPUT"},
      {"two outputs, the same path written two ways",
       {{"RYN_PROFILE_OUTPUT", path("out")}, {"RYN_MEMORY_PROFILE_OUTPUT", path("sdk/../out")}},
       "RYN_PROFILE_OUTPUT and RYN_MEMORY_PROFILE_OUTPUT"},
      {"one new file, bare and absolute",
       {{"RYN_GEMM_PACKAGE", "out.bin"}, {"RYN_MEMORY_PROFILE_OUTPUT", path("out.bin")}},
       "RYN_GEMM_PACKAGE and RYN_MEMORY_PROFILE_OUTPUT"},
      {"one new file, bare and from \".\"",
       {{"RYN_GEMM_PACKAGE", "new.out"}, {"RYN_PROFILE_OUTPUT", "./new.out"}},
       "RYN_GEMM_PACKAGE and RYN_PROFILE_OUTPUT"},
      {"one new file, through \"..\" and bare",
       {{"RYN_PROFILE_OUTPUT", "sdk/../x.out"}, {"RYN_MEMORY_PROFILE_OUTPUT", "x.out"}},
       "RYN_PROFILE_OUTPUT and RYN_MEMORY_PROFILE_OUTPUT"},
      {"two outputs, a link to a file not there yet",
       {{"RYN_GEMM_PACKAGE", path("later.link")}, {"RYN_MEMORY_PROFILE_OUTPUT", path("later")}},
       "RYN_GEMM_PACKAGE and RYN_MEMORY_PROFILE_OUTPUT"},
      {"two outputs, one FIFO",
       {{"RYN_GEMM_PACKAGE", path("pipe")}, {"RYN_MEMORY_PROFILE_OUTPUT", "pipe"}},
       "RYN_GEMM_PACKAGE and RYN_MEMORY_PROFILE_OUTPUT"},
      {"two outputs, a hard link",
       {{"RYN_PROFILE_OUTPUT", path("profile")}, {"RYN_MEMORY_PROFILE_OUTPUT", path("profile.hard")}},
       "RYN_PROFILE_OUTPUT and RYN_MEMORY_PROFILE_OUTPUT"},
      {"the saved package, the same text",
       {{"RYN_MEMORY_PROFILE_OUTPUT", path("saved.rynpkg")}, {"RYN_GEMM_LOAD_PACKAGE", path("saved.rynpkg")}},
       "RYN_MEMORY_PROFILE_OUTPUT and RYN_GEMM_LOAD_PACKAGE"},
      {"the saved package, a symbolic link",
       {{"RYN_GEMM_PACKAGE", path("saved.link")}, {"RYN_GEMM_LOAD_PACKAGE", path("saved.rynpkg")}},
       "RYN_GEMM_PACKAGE and RYN_GEMM_LOAD_PACKAGE"},
      {"the saved package, a hard link",
       {{"RYN_GEMM_PACKAGE", path("saved.rynpkg")}, {"RYN_GEMM_LOAD_PACKAGE", path("saved.hard")}},
       "RYN_GEMM_PACKAGE and RYN_GEMM_LOAD_PACKAGE"},
      {"the configuration, the same text", {{"RYN_MEMORY_PROFILE_OUTPUT", configuration}},
       "RYN_MEMORY_PROFILE_OUTPUT and RYN_CONFIG"},
      {"the configuration, a symbolic link", {{"RYN_PROFILE_OUTPUT", path("config.link")}},
       "RYN_PROFILE_OUTPUT and RYN_CONFIG"},
      {"the bootloader, a hard link",
       {{"RYN_GEMM_PACKAGE", path("boot.hard")}, {"RYN_BOOTLOADER", path("boot.elf")}},
       "RYN_GEMM_PACKAGE and RYN_BOOTLOADER"},
      {"the SDK's bootloader, the same text",
       {{"KELVAR_SDK_ENABLED", path("sdk")},
        {"RYN_MEMORY_PROFILE_OUTPUT", path("sdk/bin/ryn/tile_bootloader_ryn2.elf")}},
       "RYN_MEMORY_PROFILE_OUTPUT and the default RYN_BOOTLOADER (bin/ryn/tile_bootloader_ryn2.elf in "
       "KELVAR_SDK_ENABLED)"},
      {"the SDK's bootloader, through a link to the SDK",
       {{"KELVAR_SDK_ENABLED", path("sdk.link")}, {"RYN_GEMM_PACKAGE", path("sdk/bin/ryn/tile_bootloader_ryn2.elf")}},
       "RYN_GEMM_PACKAGE and the default RYN_BOOTLOADER (bin/ryn/tile_bootloader_ryn2.elf in KELVAR_SDK_ENABLED)"},
      {"the SDK's compiler, a relative path",
       {{"KELVAR_SDK_ENABLED", path("sdk")}, {"RYN_GEMM_PACKAGE", "sdk/bin/kelc"}},
       "RYN_GEMM_PACKAGE and the SDK's kelc (bin/kelc in KELVAR_SDK_ENABLED)"},
      {"the SDK's object tool, through a link to the SDK",
       {{"KELVAR_SDK_ENABLED", path("sdk.link")}, {"RYN_PROFILE_OUTPUT", path("sdk/bin/kel-objdump")}},
       "RYN_PROFILE_OUTPUT and the SDK's kel-objdump (bin/kel-objdump in KELVAR_SDK_ENABLED)"},
      {"the GEMM kernel's source, a relative path",
       with({{"RYN_MEMORY_PROFILE_OUTPUT", fs::relative(kernel_source, dir()).string()}}, stop_before_writing),
       "RYN_MEMORY_PROFILE_OUTPUT and the GEMM kernel's source (" + kernel_source.string() + ")"},
      {"the static runtime's source, a relative path",
       with({{"RYN_GEMM_PACKAGE", fs::relative(runtime_source, dir()).string()}}, stop_before_writing),
       "RYN_GEMM_PACKAGE and the static runtime's source (" + runtime_source.string() + ")"},
      {"every output on the saved package: the first pair",
       {{"RYN_GEMM_PACKAGE", path("saved.hard")},
        {"RYN_PROFILE_OUTPUT", path("saved.link")},
        {"RYN_MEMORY_PROFILE_OUTPUT", path("saved.rynpkg")},
        {"RYN_GEMM_LOAD_PACKAGE", path("saved.rynpkg")}},
       "RYN_GEMM_PACKAGE and RYN_PROFILE_OUTPUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot(dir());
    const ProgramRun stopped = run_here(c.changes);
    EXPECT_EQ(stopped.status, 101) << testing::describe(stopped);
    EXPECT_EQ(stopped.err, "Error: " + c.names + " name the same file\n");
    // Before any work: no kernel built, no log line, no file written or made.
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(snapshot(dir()), before);
  }
}

// Shared files that lose nothing run: inputs that share a file (the configuration image
// read again as the bootloader), and outputs on the null device.
TEST_F(NamedFiles, SharedFilesThatLoseNothingRun) {
  struct Case {
    const char* what;
    Changes changes;
  };
  const Case cases[] = {
      {"inputs that share a file",
       {{"RYN_BOOTLOADER", path("config.link")},
        {"RYN_GEMM_PACKAGE", path("gemm.rynpkg")},
        {"RYN_GEMM_PACKAGE_ONLY", ""}}},
      {"outputs on the null device, beside one of their own",
       {{"RYN_GEMM_PACKAGE", "/dev/null"},
        {"RYN_MEMORY_PROFILE_OUTPUT", "/dev/null"},
        {"RYN_PROFILE_OUTPUT", path("gemm.profile")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun passed = run_here(c.changes);
    EXPECT_EQ(passed.status, 0) << testing::describe(passed);
  }
  EXPECT_TRUE(fs::is_regular_file(dir() / "gemm.rynpkg"));
  EXPECT_TRUE(fs::is_regular_file(dir() / "gemm.profile"));
}

}  // namespace
}  // namespace ryn_gemm_e2e
