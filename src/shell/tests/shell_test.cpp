// The shell of new tabs, quoting, host name and child process hygiene.
#include "base/host.hpp"
#include "base/process.hpp"
#include "shell/shell.hpp"

#include <signal.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane {
namespace {

// Checks how the shell of a new tab is chosen, how text is quoted for a shell, how the host name
// is found and in what signal state a child starts. The answers come from real processes where
// possible: quoted text passes through /bin/sh, a script on PATH plays the hostname program, and a
// child prints its own status. Environment, shell override and signal state belong to the whole
// process, so the tests restore or clear what they change.
TEST(DefaultShell, OverrideThenShellVariable) {
  testkit::EnvGuard shell("SHELL", "/bin/bash");
  set_shell_override("  fish \t");
  EXPECT_EQ(default_shell().program, "fish");
  EXPECT_TRUE(default_shell().args.empty());
  // Blanks alone count as no override, so the choice moves on to SHELL.
  set_shell_override("   ");
  EXPECT_EQ(default_shell().program, "/bin/bash");
  set_shell_override("");
}

TEST(DefaultShell, FallsBackToZshOnlyWhenItExists) {
  testkit::EnvGuard shell("SHELL", std::nullopt);
  set_shell_override("");
  std::string program = default_shell().program;
  // The expected result depends on the machine: without /bin/zsh, the shell chosen instead must at
  // least exist.
  if (std::filesystem::exists("/bin/zsh")) {
    EXPECT_EQ(program, "/bin/zsh");
  } else {
    EXPECT_NE(program, "/bin/zsh");
    EXPECT_TRUE(std::filesystem::exists(program)) << program;
  }
}

TEST(ShellQuote, RoundTripsThroughARealShell) {
  const std::string cases[] = {"", "plain", "a'b", "'", "with space", "$HOME `x` \"q\" \\ *",
                               "new\nline", "ünïcödé"};
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
  for (const auto& text : cases) {
    auto result = testkit::run({"/bin/sh", "-c", "printf %s " + shell_quote(text)});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, text);
  }
}

class FakeHostname : public ::testing::Test {
protected:
  void install(const std::string& script) {
    auto path = dir / "hostname";
    testkit::write_file(path, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  testkit::TempDir dir;
};

TEST_F(FakeHostname, TrimsTheOutputAndFallsBack) {
  // PATH holds only the test folder, so no real hostname program can answer; the script still
  // starts because its interpreter is an absolute path.
  testkit::EnvGuard path("PATH", dir.path().string());
  // The script prints only when its first argument is -s, so this also checks how the program is
  // called.
  install("[ \"$1\" = -s ] && printf '  box-7 \\n'");
  EXPECT_EQ(short_hostname(), "box-7");
  install("printf '\\n'");
  EXPECT_EQ(short_hostname(), "this machine");
  // The octal escapes are the bytes FF FE, which are not valid UTF-8.
  install("printf '\\377\\376'");
  EXPECT_EQ(short_hostname(), "this machine");
  std::filesystem::remove(dir / "hostname");
  EXPECT_EQ(short_hostname(), "this machine");
}

std::string status_field(const std::string& status, const std::string& field) {
  auto at = status.find(field + ":");
  if (at == std::string::npos) return {};
  auto end = status.find('\n', at);
  std::string value = status.substr(at + field.size() + 1, end - at - field.size() - 1);
  return value.substr(value.find_first_not_of(" \t"));
}

TEST(RunProgram, ChildrenGetDefaultSignalsAndAnEmptyMask) {
  // What the program does when it cannot leave the launching session.
  struct sigaction old_hup {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto result = run_program({"cat", "/proc/self/status"}, Capture::StandardOutput);

  // Both are restored before the first ASSERT, which returns from the test on failure and would
  // leave SIGUSR1 blocked and SIGHUP ignored for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(status_field(result->out, "SigBlk"), "0000000000000000");
  unsigned long ignored = std::stoul(status_field(result->out, "SigIgn"), nullptr, 16);
  // Signal n is bit n - 1 of the mask, so SIGHUP, number 1, is the lowest bit.
  EXPECT_EQ(ignored & (1ul << (SIGHUP - 1)), 0u);
}

TEST(RunProgram, ReportsAMissingProgram) {
  auto result = run_program({"no-such-program-tolvane"}, Capture::StandardOutput);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message.empty());
}

}  // namespace
}  // namespace tolvane
