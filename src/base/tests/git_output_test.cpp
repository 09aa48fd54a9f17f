// Asking a real git about real folders: the branch, failures as absence,
// bytes that are not UTF-8, trailing blanks, and a flood on standard error.
#include "base/git_output.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane {
namespace {

class GitOutput : public ::testing::Test {
protected:
  void SetUp() override {
    git({"init", "-q", "-b", "trunk"});
    testkit::write_file(dir_ / "f", std::string("a\xFF") + "b\n");
    git({"add", "f"});
    git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first"});
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir_.path().string()});
    ASSERT_EQ(testkit::run(args).exit_code, 0);
  }
  testkit::TempDir dir_;
};

TEST_F(GitOutput, AnswersWhatGitPrinted) {
  EXPECT_EQ(git_output(dir_.path(), {"rev-parse", "--abbrev-ref", "HEAD"}), "trunk");
  EXPECT_EQ(git_output(dir_.path(), {"status", "--porcelain"}), "");
  EXPECT_EQ(git_output(dir_.path(), {"show", "HEAD:f"}), "a\uFFFDb");
  EXPECT_EQ(git_output(dir_.path(), {"-c", "alias.say=!printf '  x\\n y  \\n\\n'", "say"}), "  x\n y");
  // A flood on standard error while output is written: both pipes drain.
  EXPECT_EQ(git_output(dir_.path(), {"-c", "alias.flood=!head -c 400000 /dev/zero | tr '\\\\0' e >&2; echo out", "flood"}),
            "out");
}

TEST_F(GitOutput, FailuresAreAbsent) {
  testkit::TempDir plain;
  EXPECT_FALSE(git_output(plain.path(), {"rev-parse", "--abbrev-ref", "HEAD"}));
  EXPECT_FALSE(git_output(dir_ / "missing", {"status"}));
  EXPECT_FALSE(git_output(dir_.path(), {"-c", "alias.hang=!sleep 5", "hang"}, std::chrono::milliseconds(200)));
  testkit::EnvGuard path("PATH", "relative/bin:.");  // no absolute entry holds git
  EXPECT_FALSE(git_output(dir_.path(), {"status"}));
}

}  // namespace
}  // namespace tolvane
