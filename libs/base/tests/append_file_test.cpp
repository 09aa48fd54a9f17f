// The line appender on real files: a new file made private, lines added
// after whole ones, a line feed put before lines that follow a cut one, a
// link refused, and writers killed mid-write whose cut lines never take
// the next line with them.
#include "base/append_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class AppendFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "append-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path folder_;
};

TEST_F(AppendFile, LinesGoAfterWholeLinesAndOnALineOfTheirOwnAfterACutOne) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // absent: no file yet
    std::string after;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "b\nc\n"},
      {"empty", "", "b\nc\n"},
      {"whole", "a\n", "a\nb\nc\n"},
      {"cut", "{\"a\":", "{\"a\":\nb\nc\n"},
      {"blank line last", "a\n\n", "a\n\nb\nc\n"},
      {"carriage return last", "a\r", "a\r\nb\nc\n"},
  };
  for (const Case& c : cases) {
    const fs::path path = folder_ / c.name;
    if (c.before) write(path, *c.before);
    ASSERT_TRUE(base::append_lines(path, "b\nc\n", 0600)) << c.name;
    EXPECT_EQ(read(path), c.after) << c.name;
  }
  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "missing").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AppendFile, ALinkIsRefusedAndAFolderIsAnError) {
  const fs::path target = folder_ / "target";
  write(target, "kept\n");
  fs::create_symlink(target, folder_ / "link");
  auto linked = base::append_lines(folder_ / "link", "x\n", 0600);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().opening);
  EXPECT_EQ(linked.error().code, std::error_code(ELOOP, std::generic_category()));
  EXPECT_EQ(read(target), "kept\n");

  fs::create_directory(folder_ / "folder");
  EXPECT_FALSE(base::append_lines(folder_ / "folder", "x\n", 0600));
  EXPECT_FALSE(base::append_lines(folder_ / "none" / "file", "x\n", 0600));
}

// Lines of many pages each, so a kill mostly lands inside a write: after
// every kill the parent appends a line of its own, which must read whole,
// and every line before it is a whole child's line but the last, which the
// kill may have cut.
TEST_F(AppendFile, AWriterKilledMidLineNeverCutsTheNextLine) {
  const fs::path path = folder_ / "log";
  const std::string child_line = "child " + std::string(64 * 1024, 'x');
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;)
        if (!base::append_lines(path, child_line + "\n", 0600)) ::_exit(3);
    }
    ::usleep(static_cast<useconds_t>(1000 + 300 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    const std::string mine = "parent " + std::to_string(round);
    ASSERT_TRUE(base::append_lines(path, mine + "\n", 0600));

    const std::string text = read(path);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "round " << round;
      lines.emplace_back(text.data() + start, end - start);
      start = end + 1;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), mine) << "round " << round;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i] == child_line) continue;
      EXPECT_EQ(i + 2, lines.size()) << "a cut line not last before the parent's, round " << round;
      EXPECT_TRUE(child_line.starts_with(lines[i])) << "round " << round;
    }
    fs::remove(path);
  }
}

}  // namespace
