#include "ryn_support/file.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ryn_support {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, WholeFileOrTheOperatingSystemError) {
  // This process's own: test runs of several builds at once must not rewrite its files.
  const fs::path dir = fs::temp_directory_path() / ("ryn-support-read-file-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Larger than one read, so the file arrives in several pieces.
  std::string content(200'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(dir / "big", std::ios::binary) << content;
  std::ofstream(dir / "empty", std::ios::binary);

  auto big = read_file(dir / "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(std::string(big->begin(), big->end()), content);
  EXPECT_EQ(read_file(dir / "empty").value().size(), 0u);
  EXPECT_EQ(read_file(dir / "missing").error(), IoError::from_errno(ENOENT));
  EXPECT_EQ(read_file(dir).error(), IoError::from_errno(EISDIR));
  fs::remove_all(dir);
}

TEST(SystemTempDir, TmpdirUnlessUnsetOrEmpty) {
  const char* saved = std::getenv("TMPDIR");
  const std::string restore = saved ? saved : "";
  setenv("TMPDIR", "/var/scratch", 1);
  EXPECT_EQ(system_temp_dir(), fs::path("/var/scratch"));
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(system_temp_dir(), fs::path("/tmp"));
  unsetenv("TMPDIR");
  EXPECT_EQ(system_temp_dir(), fs::path("/tmp"));
  if (saved) setenv("TMPDIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace ryn_support
