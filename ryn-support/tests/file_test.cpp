// Tests of whole-file reads, writes in pieces, file replacement and the system temporary
// directory.

#include "ryn_support/file.hpp"
#include "ryn_support/stop.hpp"
#include "ryn_support/temporaries.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ryn_support {
namespace {

namespace fs = std::filesystem;

// A directory of this process's own: test runs of several builds at once must not
// rewrite each other's files.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ryn-support-file-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  const fs::path& dir() const { return dir_; }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in the directory, so that a test sees what was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  fs::path dir_;
};

using ReadFile = FileTest;
using Replacement = FileTest;

TEST_F(ReadFile, WholeFileOrTheOperatingSystemError) {
  // Larger than one read, so the file arrives in several pieces.
  std::string content(200'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write(dir() / "big", content);
  write(dir() / "empty", "");

  auto big = read_file(dir() / "big", content.size());
  ASSERT_TRUE(big);
  EXPECT_EQ(std::string(big->begin(), big->end()), content);
  EXPECT_EQ(read_file(dir() / "empty", 0).value().size(), 0u);
  EXPECT_EQ(read_file(dir() / "missing", 1).error(), IoError::from_errno(ENOENT));
  EXPECT_EQ(read_file(dir(), 1).error(), IoError::from_errno(EISDIR));
}

TEST_F(ReadFile, RefusesFilesAndStreamsBeyondTheLimit) {
  write(dir() / "file", std::string(1000, 'x'));
  EXPECT_EQ(read_file(dir() / "file", 999).error().display(), (dir() / "file").string() + ": larger than 999 bytes");
  // Endless streams stop one read past the limit.
  EXPECT_EQ(read_file("/dev/zero", 100'000).error().display(), "/dev/zero: larger than 100000 bytes");
  EXPECT_EQ(read_file("/dev/urandom", 0).error().display(), "/dev/urandom: larger than 0 bytes");

  // A stream that ends at the limit is whole; one byte more is refused.
  for (const std::size_t length : {std::size_t{70'000}, std::size_t{70'001}}) {
    const fs::path pipe = dir() / ("pipe-" + std::to_string(length));
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::thread writer([&] { write(pipe, std::string(length, 'p')); });
    auto bytes = read_file(pipe, 70'000);
    writer.join();
    if (length == 70'000) {
      ASSERT_TRUE(bytes) << bytes.error().display();
      EXPECT_EQ(bytes->size(), length);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().display(), pipe.string() + ": larger than 70000 bytes");
    }
  }
}

TEST_F(Replacement, TheTargetChangesOnlyAtTheCommit) {
  const fs::path target = dir() / "out";
  write(target, "earlier");
  ::chmod(target.c_str(), 0640);
  {
    auto replacement = FileReplacement::create(target);
    ASSERT_TRUE(replacement) << replacement.error().display();
    ASSERT_EQ(::write(replacement->fd(), "later", 5), 5);
    EXPECT_EQ(text(target), "earlier");
    EXPECT_EQ(names().size(), 2u);  // the target and the temporary file beside it
  }
  // Given up uncommitted: the temporary file is gone and the target as it was.
  EXPECT_EQ(text(target), "earlier");
  EXPECT_EQ(names(), std::vector<std::string>{"out"});

  auto replacement = FileReplacement::create(target);
  ASSERT_TRUE(replacement);
  ASSERT_EQ(::write(replacement->fd(), "later", 5), 5);
  ASSERT_TRUE(replacement->commit());
  EXPECT_EQ(text(target), "later");
  EXPECT_EQ(names(), std::vector<std::string>{"out"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A new file.
  auto fresh = FileReplacement::create(dir() / "new");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->commit());
  EXPECT_EQ(text(dir() / "new"), "");
}

TEST_F(Replacement, SymbolicLinksAreFollowedAndStay) {
  fs::create_directories(dir() / "real");
  write(dir() / "real" / "file", "earlier");
  struct Case {
    const char* link;
    fs::path points_to;
    fs::path replaced;
  };
  const Case cases[] = {
      {"relative", "real/file", dir() / "real" / "file"},
      {"absolute", dir() / "real" / "file", dir() / "real" / "file"},
      {"chain", "relative", dir() / "real" / "file"},
      {"dangling", "real/created", dir() / "real" / "created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path link = dir() / c.link;
    fs::create_symlink(c.points_to, link);
    // Given up: neither the link nor the file it names changes.
    const std::string before = fs::exists(c.replaced) ? text(c.replaced) : "";
    ASSERT_TRUE(FileReplacement::create(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::exists(c.replaced) ? text(c.replaced) : "", before);

    auto replacement = FileReplacement::create(link);
    ASSERT_TRUE(replacement) << replacement.error().display();
    EXPECT_EQ(replacement->target(), c.replaced.lexically_normal());
    ASSERT_EQ(::write(replacement->fd(), c.link, std::strlen(c.link)), static_cast<ssize_t>(std::strlen(c.link)));
    ASSERT_TRUE(replacement->commit());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(text(c.replaced), c.link);
  }
  // Nothing left beside the files.
  std::vector<std::string> in_real;
  for (const auto& entry : fs::directory_iterator(dir() / "real")) in_real.push_back(entry.path().filename());
  std::sort(in_real.begin(), in_real.end());
  EXPECT_EQ(in_real, (std::vector<std::string>{"created", "file"}));

  fs::create_symlink("loop", dir() / "loop");
  EXPECT_EQ(FileReplacement::create(dir() / "loop").error(), IoError::from_errno(ELOOP));
}

TEST_F(Replacement, DevicesAreWrittenInPlaceAndDirectoriesRefused) {
  auto device = FileReplacement::create("/dev/null");
  ASSERT_TRUE(device) << device.error().display();
  EXPECT_EQ(device->target(), fs::path("/dev/null"));
  ASSERT_EQ(::write(device->fd(), "x", 1), 1);
  ASSERT_TRUE(device->commit());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  // A descriptor's link, as /dev/stdout is, to a pipe.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  auto pipe = FileReplacement::create("/proc/self/fd/" + std::to_string(ends[1]));
  ASSERT_TRUE(pipe) << pipe.error().display();
  ASSERT_EQ(::write(pipe->fd(), "piped", 5), 5);
  ASSERT_TRUE(pipe->commit());
  ::close(ends[1]);
  char piped[8] = {};
  EXPECT_EQ(::read(ends[0], piped, sizeof piped), 5);
  EXPECT_STREQ(piped, "piped");
  ::close(ends[0]);

  EXPECT_EQ(FileReplacement::create(dir()).error(), IoError::from_errno(EISDIR));
  EXPECT_EQ(FileReplacement::create(dir() / "missing" / "out").error(), IoError::from_errno(ENOENT));
}

TEST_F(Replacement, AFailedCommitLeavesNoTemporaryFile) {
  const fs::path target = dir() / "out";
  auto replacement = FileReplacement::create(target);
  ASSERT_TRUE(replacement);
  // The target became a directory with something in it: the rename cannot replace it.
  fs::create_directories(target / "inside");
  EXPECT_FALSE(replacement->commit());
  EXPECT_EQ(names(), std::vector<std::string>{"out"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// A process that ends without unwinding, as on a stop signal the main path does not
// take in time, first removes the temporary files of the replacements still open and
// the directories listed beside them; committed files and the targets stay.
TEST_F(Replacement, AnEndWithoutUnwindingLeavesNoTemporaryFile) {
  write(dir() / "kept", "earlier");
  EXPECT_EXIT(
      {
        auto committed = FileReplacement::create(dir() / "written");
        auto open = FileReplacement::create(dir() / "kept");
        if (!committed || !open || ::write(open->fd(), "later", 5) != 5 || !committed->commit()) std::_Exit(1);
        fs::create_directories(dir() / "build" / "inside");
        temporaries::add(dir() / "build");
        temporaries::remove_all_and_hold(std::chrono::seconds(10));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"kept", "written"}));
  EXPECT_EQ(text(dir() / "kept"), "earlier");
}

TEST_F(FileTest, WriteAllWritesEveryByteInPieces) {
  std::vector<std::uint8_t> bytes(300'001);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  const fs::path path = dir() / "out";
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}, write_piece_bytes}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const auto written = write_all(fd, bytes, piece);
    ::close(fd);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(text(path), std::string(bytes.begin(), bytes.end())) << piece;
  }
  EXPECT_EQ(write_all(-1, bytes).error(), IoError::from_errno(EBADF));
  EXPECT_TRUE(write_all(-1, {}));
}

// A pipe's writer finishes a piece only once the reader has taken all of it: a stop
// recorded after the first bytes arrive falls inside the first piece, and the write stops
// after it. Ends the process: 0 when it did.
[[noreturn]] void stop_a_pipe_write_after_its_first_piece() {
  constexpr std::size_t piece = 256 * 1024;
  const std::vector<std::uint8_t> bytes(4 * piece, 0x5A);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) std::_Exit(2);
  std::expected<void, IoError> written;
  std::thread writer([&] {
    written = write_all(ends[1], bytes, piece);
    ::close(ends[1]);
  });
  std::vector<char> buffer(piece);
  std::size_t received = 0;
  ssize_t n = 0;
  while ((n = ::read(ends[0], buffer.data(), buffer.size())) > 0) {
    if (received == 0) stop::request(SIGTERM);
    received += static_cast<std::size_t>(n);
  }
  writer.join();
  std::_Exit(!written && written.error() == IoError::from_errno(ECANCELED) && received == piece ? 0 : 1);
}

// Once a stop of the process is recorded, a write stops after the piece it is in, and a
// replacement commits nothing: the temporary file goes and the target keeps its earlier
// file. A stop is for good, so each case runs in a child process.
TEST_F(FileTest, AStoppingProcessStopsAWriteBetweenPieces) {
  EXPECT_EXIT(stop_a_pipe_write_after_its_first_piece(), ::testing::ExitedWithCode(0), "");

  const fs::path target = dir() / "out";
  write(target, "earlier");
  EXPECT_EXIT(
      {
        auto replacement = FileReplacement::create(target);
        if (!replacement) std::_Exit(2);
        const std::vector<std::uint8_t> bytes(3 * write_piece_bytes, 0x5A);
        if (!write_all(replacement->fd(), std::span(bytes).first(write_piece_bytes))) std::_Exit(3);
        stop::request(SIGTERM);
        const bool stopped = write_all(replacement->fd(), bytes).error() == IoError::from_errno(ECANCELED) &&
                             replacement->commit().error() == IoError::from_errno(ECANCELED);
        std::_Exit(stopped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(names(), std::vector<std::string>{"out"});
  EXPECT_EQ(text(target), "earlier");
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
