// ryn-gemm-e2e as a child process given an output path that names the same file as
// another of its paths: by the same text, through a symbolic link or as a second hard
// link. It stops before any work, naming both variables, and every file stays as it was.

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

// Every file and link under `dir` but the run's captured streams: a link by where it
// points, a file by its contents.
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
      found[name] = "directory";
    }
  }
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
    fs::create_symlink("saved.rynpkg", dir() / "saved.link");
    fs::create_symlink("config.rcfg", dir() / "config.link");
    fs::create_symlink("sdk", dir() / "sdk.link");
    // A link to a file not there yet: an output through it is written at "later".
    fs::create_symlink("later", dir() / "later.link");
    fs::create_hard_link(dir() / "saved.rynpkg", dir() / "saved.hard");
    fs::create_hard_link(dir() / "profile", dir() / "profile.hard");
    fs::create_hard_link(dir() / "boot.elf", dir() / "boot.hard");
  }

  std::string path(const std::string& name) const { return (dir() / name).string(); }
};

TEST_F(NamedFiles, AnOutputOnAnotherPathsFileIsRefusedBeforeAnyWork) {
  struct Case {
    const char* what;
    Changes changes;
    std::string names;  // the two variables of the message
  };
  const std::string configuration = path("config.rcfg");
  const Case cases[] = {
      {"two outputs, the same text",
       {{"RYN_GEMM_PACKAGE", path("out")}, {"RYN_PROFILE_OUTPUT", path("out")}},
       "RYN_GEMM_PACKAGE and RYN_PROFILE_OUTPUT"},
      {"two outputs, the same path written two ways",
       {{"RYN_PROFILE_OUTPUT", path("out")}, {"RYN_MEMORY_PROFILE_OUTPUT", path("sdk/../out")}},
       "RYN_PROFILE_OUTPUT and RYN_MEMORY_PROFILE_OUTPUT"},
      {"two outputs, a link to a file not there yet",
       {{"RYN_GEMM_PACKAGE", path("later.link")}, {"RYN_MEMORY_PROFILE_OUTPUT", path("later")}},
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
    const ProgramRun stopped = run(c.changes);
    EXPECT_EQ(stopped.status, 101) << testing::describe(stopped);
    EXPECT_EQ(stopped.err, "Error: " + c.names + " name the same file\n");
    // Before any work: no kernel built, no log line, no file written or made.
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(snapshot(dir()), before);
  }
}

// Inputs may share a file: the configuration image read again as the bootloader.
TEST_F(NamedFiles, InputsThatShareAFileAreAllowed) {
  const ProgramRun packaged = run({{"RYN_BOOTLOADER", path("config.link")},
                                   {"RYN_GEMM_PACKAGE", path("gemm.rynpkg")},
                                   {"RYN_GEMM_PACKAGE_ONLY", ""}});
  EXPECT_EQ(packaged.status, 0) << testing::describe(packaged);
  EXPECT_TRUE(fs::is_regular_file(dir() / "gemm.rynpkg"));
}

}  // namespace
}  // namespace ryn_gemm_e2e
