// The command line, answered by the real program.
#include "start/entry.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>

namespace tolvane {
namespace {

// Tests the command line at two levels: flag_value is called directly, and everything else starts
// the built program and compares its exit status and both output streams. The program is looked
// for beside the running test binary, found through /proc/self/exe, so the tests do not depend on
// the current folder or PATH. The second level also fixes which request wins when several are
// given.
std::string program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tolvane").string();
}

testkit::RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
  // The program's path goes in front as argument 0, so callers pass only the arguments after it.
  args.insert(args.begin(), program());
  return testkit::run(args, env);
}

TEST(FlagValue, FirstFormWinsAndValuesAreTakenAsGiven) {
  struct Case {
    std::vector<std::string> args;
    const char* option;
    std::optional<std::string> expected;
  };
  // The rows cover both spellings, with the first one found winning; an option name taken as a
  // value, which leaves that option itself without one; an empty value as distinct from none; the
  // skipped index 0; and a longer option that merely begins with the same letters.
  const Case cases[] = {
      {{"tolvane", "--theme", "a", "--theme", "b"}, "--theme", "a"},
      {{"tolvane", "--theme=a", "--theme", "b"}, "--theme", "a"},
      {{"tolvane", "--theme", "--vesk"}, "--theme", "--vesk"},
      {{"tolvane", "--theme", "--vesk"}, "--vesk", std::nullopt},
      {{"tolvane", "--theme="}, "--theme", ""},
      {{"tolvane", "--theme"}, "--theme", std::nullopt},
      {{"--theme", "x"}, "--theme", std::nullopt},
      {{"tolvane", "--themes"}, "--theme", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flag_value(c.args, c.option), c.expected);
}

TEST(CommandLine, OneShotRequestsInTheirOrder) {
  // The version wins although --help comes first, because run_main tests for it earlier.
  auto version = run({"--help", "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tolvane 0.15.1\n");
  EXPECT_EQ(run({"-V"}).out, "tolvane 0.15.1\n");

  auto help = run({"--themes", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("tolvane 0.15.1 — power-efficient terminal built for agents\n"));
  // The usage text is written with key symbols, and the output must show the rewritten labels: ⌘T
  // becomes Ctrl+Shift+T, while ⌘1-9 becomes Alt+1-9.
  EXPECT_NE(help.out.find("  Ctrl+Shift+T new tab · Ctrl+Shift+W close · Ctrl+Shift+P switcher · "
                          "Alt+1-9 jump to a tile\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("    Alt+Shift+arrows   move the hot TILE"), std::string::npos);
  EXPECT_NE(help.out.find("    Ctrl+Shift+Enter          zoom it"), std::string::npos);
  EXPECT_TRUE(help.out.ends_with("editor ([app].editor, $EDITOR, then joe).\n"));
  // U+2318 is the ⌘ sign; one left over would mean a chord that was not rewritten.
  EXPECT_EQ(help.out.find("\u2318"), std::string::npos);

  // The self-test comes before the version and runs on the real engine.
  auto jit = run({"--version", "--check-jit"});
  EXPECT_EQ(jit.exit_code, 0) << jit.err;
  EXPECT_EQ(jit.out, "jit ok\n");
  EXPECT_EQ(jit.err, "");
}

TEST(CommandLine, ThemesListUnderTheHomeFolder) {
  testkit::TempDir home;
  auto listing = run({"--themes"}, {"TOLVANE_HOME=" + home.path().string()});
  EXPECT_EQ(listing.exit_code, 0);
  // With TOLVANE_HOME set, the configuration folder is config/tolvane below it.
  std::string folder = (home.path() / "config" / "tolvane").string();
  EXPECT_EQ(listing.out, "bundled themes:\n  · dravik\n  · dravik-magenta\n  · dravik-amber\n"
                         "  · dravik-phosphor\n  · dravik-ice\n  · neonwire\n  · midnight\n\n"
                         "drop your own at: " + folder + "/themes/<name>.toml\n"
                         "then `tolvane --theme <name>` or set `theme = \"<name>\"` in " +
                             folder + "/config.toml\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "config")) << "listing creates nothing";
}

TEST(CommandLine, WithoutADisplayItFailsCleanly) {
  testkit::TempDir home;
  // Near misses of real options: wrong case, a single dash, a value on an option that takes none,
  // and a plain word. None equals a request exactly, so each run goes on to the window and stops
  // there with status 1.
  for (const char* arg : {"--Help", "-help", "--check-jit=1", "somefile"}) {
    auto result = run({arg}, {"TOLVANE_HOME=" + home.path().string(), "DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(result.exit_code, 1) << arg;
    EXPECT_EQ(result.out, "") << arg;
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << arg << ": " << result.err;
  }
}

}  // namespace
}  // namespace tolvane
