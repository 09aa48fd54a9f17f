// Folder resolution. TOLVANE_HOME is read once per process, so each case
// runs this binary again as a child with its own environment.
#include "base/paths.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace tolvane {
namespace {

// Checks where the folders end up under different environments by running this binary again and
// reading what it prints. PathsProbe.Print is the child's half: it skips unless
// TOLVANE_PATHS_PROBE is set, then writes one "name=value" line per folder and a "log: " line per
// log message. The other tests build an environment, start the child and look for whole lines in
// its output. The names printed there and the lines expected here must therefore change together.
std::string show(const std::optional<std::filesystem::path>& path) {
  return path ? path->string() : "<none>";
}

// The child's side: prints the folders (and the log lines) when asked to.
TEST(PathsProbe, Print) {
  if (!std::getenv("TOLVANE_PATHS_PROBE")) GTEST_SKIP() << "runs as a child of the path tests";
  log::install_for_tests({.to_stderr = false, .capture = [](log::Level, std::string_view,
                                                            std::string_view message) {
                            std::cout << "log: " << message << "\n";
                          }});
  // Asking for everything twice gives a repeated log message the chance to appear; the parent
  // checks that it is there only once.
  for (int i = 0; i < 2; ++i)
    std::cout << "config=" << show(config_dir()) << "\ndata=" << show(data_dir())
              << "\ndaemon=" << daemon_dir().string() << "\nmachines=" << machines_dir().string()
              << "\nhome=" << show(home_dir()) << "\n";
  // By now the folders have been resolved, so this change must have no effect: the parent expects
  // "after-change" to show the first folder, not one under /moved.
  setenv("TOLVANE_HOME", "/moved", 1);
  std::cout << "after-change=" << show(config_dir()) << "\n";
}

std::string probe(std::vector<std::string> env) {
  env.push_back("TOLVANE_PATHS_PROBE=1");
  // The link gives the real path of the running binary, so the child is found whatever the working
  // directory or argv[0].
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto result = testkit::run({self, "--gtest_filter=PathsProbe.Print"}, env);
  return result.out;
}

// Matches a complete line, so "data=/srv/t/data/tolvane" is not satisfied by a longer path that
// begins the same way. The second test covers a line at the very start, which has no newline
// before it.
bool has_line(const std::string& out, const std::string& line) {
  return out.find("\n" + line + "\n") != std::string::npos || out.starts_with(line + "\n");
}

TEST(Paths, HomeOverrideMovesEverythingAndLogsOnce) {
  auto out = probe({"TOLVANE_HOME=/srv/t", "HOME=/home/u", "XDG_CONFIG_HOME", "XDG_DATA_HOME"});
  EXPECT_TRUE(has_line(out, "config=/srv/t/config/tolvane")) << out;
  EXPECT_TRUE(has_line(out, "data=/srv/t/data/tolvane")) << out;
  EXPECT_TRUE(has_line(out, "daemon=/srv/t/data/tolvane/daemon")) << out;
  EXPECT_TRUE(has_line(out, "machines=/srv/t/data/tolvane/machines")) << out;
  EXPECT_TRUE(has_line(out, "home=/home/u")) << out;
  EXPECT_TRUE(has_line(out, "after-change=/srv/t/config/tolvane")) << out;
  const std::string line = "log: paths :: TOLVANE_HOME is set; keeping everything under /srv/t";
  auto first = out.find(line);
  // Must be an ASSERT: with npos, first + 1 wraps to 0 and the next check would pass just because
  // the line is absent.
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "logged twice:\n" << out;
}

TEST(Paths, OverrideCasesAndPlatformFolders) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> expected;
    bool logs;
  };
  // In order: a relative override is kept relative, a trailing slash does not double up, an empty
  // override counts as none and logs nothing, and a relative XDG_CONFIG_HOME is ignored while an
  // absolute XDG_DATA_HOME is used.
  const Case cases[] = {
      {{"TOLVANE_HOME=portable", "HOME=/h"},
       {"config=portable/config/tolvane", "data=portable/data/tolvane"}, true},
      {{"TOLVANE_HOME=/srv/t/", "HOME=/h"}, {"config=/srv/t/config/tolvane"}, true},
      {{"TOLVANE_HOME=", "HOME=/h", "XDG_CONFIG_HOME", "XDG_DATA_HOME"},
       {"config=/h/.config/tolvane", "data=/h/.local/share/tolvane"}, false},
      {{"TOLVANE_HOME", "HOME=/h", "XDG_CONFIG_HOME=cfg", "XDG_DATA_HOME=/xdg/data"},
       {"config=/h/.config/tolvane", "data=/xdg/data/tolvane"}, false},
  };
  for (const auto& c : cases) {
    auto out = probe(c.env);
    EXPECT_EQ(out.find("log: paths") != std::string::npos, c.logs) << out;
    for (const auto& line : c.expected) EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
}

TEST(Paths, NoHomeAnywhereGivesRelativeFallbacks) {
  // A user id with no entry in the user database, and no HOME.
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The command starts with setpriv, so it cannot go through probe(), which puts this binary
  // first.
  auto result = testkit::run({"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", self,
                              "--gtest_filter=PathsProbe.Print"},
                             {"TOLVANE_PATHS_PROBE=1", "TOLVANE_HOME", "HOME", "XDG_CONFIG_HOME",
                              "XDG_DATA_HOME"});
  // A failing exit with no output means the child never got to print, as when the test lacks the
  // right to switch users.
  if (result.exit_code != 0 && result.out.empty()) GTEST_SKIP() << "cannot change user here";
  EXPECT_TRUE(has_line(result.out, "config=<none>")) << result.out;
  EXPECT_TRUE(has_line(result.out, "data=<none>")) << result.out;
  EXPECT_TRUE(has_line(result.out, "daemon=./tolvane-daemon")) << result.out;
  EXPECT_TRUE(has_line(result.out, "machines=./tolvane-machines")) << result.out;
}

}  // namespace
}  // namespace tolvane
