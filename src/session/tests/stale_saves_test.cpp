// The start-up sweep through real folders: a save killed with SIGKILL
// between creating its temporary file and the rename left that file beside
// config.toml (and in the scrollback folder) for good; the next start
// removes it and nothing else.
#include "session/stale_saves.hpp"

#include <base/atomic_file.hpp>
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A child that starts saving `target` as the writer names its temporary
// file, writes half, and is killed with SIGKILL before the rename.
fs::path killed_mid_save(const fs::path& target) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    std::string name = "." + target.filename().string() + "." + std::to_string(::getpid()) + "-0.atomic-tmp";
    int fd = ::open((target.parent_path() / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 && ::write(fd, "theme = \"em", 11) == 11) (void)!::write(ready[1], "y", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  EXPECT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(child) + "-0.atomic-tmp");
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

TEST(StaleSaves, StartRemovesWhatKilledSavesLeftAndNothingElse) {
  testkit::TempDir temp;
  testkit::EnvGuard home("TOLVANE_HOME", std::nullopt);
  testkit::EnvGuard config_home("XDG_CONFIG_HOME", (temp.path() / "config").string());
  testkit::EnvGuard data_home("XDG_DATA_HOME", (temp.path() / "data").string());
  const fs::path config = temp.path() / "config" / "tolvane";
  const fs::path scrollback = temp.path() / "data" / "tolvane" / "scrollback";
  fs::create_directories(config);
  fs::create_directories(scrollback);
  for (const char* name : {"config.toml", "session.json", ".config.toml.tmp", "notes.atomic-tmp"})
    testkit::write_file(config / name, "kept");
  testkit::write_file(scrollback / "tab1.zst", "kept");

  fs::path config_left = killed_mid_save(config / "config.toml");
  fs::path spill_left = killed_mid_save(scrollback / "tab1.zst");
  ASSERT_TRUE(fs::exists(config_left));
  ASSERT_TRUE(fs::exists(spill_left));

  EXPECT_EQ(remove_stale_saves(), 2u);
  EXPECT_EQ(names_in(config), (std::set<std::string>{".config.toml.tmp", "config.toml", "notes.atomic-tmp", "session.json"}));
  EXPECT_EQ(names_in(scrollback), std::set<std::string>{"tab1.zst"});
  EXPECT_EQ(testkit::read_file(config / "config.toml"), "kept");
  EXPECT_EQ(remove_stale_saves(), 0u);
}

}  // namespace
}  // namespace tolvane
