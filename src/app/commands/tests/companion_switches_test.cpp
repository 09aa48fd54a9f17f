// The companion's switches against a real config.toml: what they write,
// what an unchanged value leaves alone, and a file that cannot be read.
#include "app/commands/companion_switches.hpp"

#include "base/log.hpp"
#include "daemon/companion.hpp"
#include "daemon/daemon_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <algorithm>
#include <filesystem>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;

// The program keeps its folders for the whole process, as it reads
// TOLVANE_HOME once: every test of this binary shares one home.
const std::filesystem::path& test_home() {
  static testkit::TempDir dir;
  static testkit::EnvGuard env{"TOLVANE_HOME", dir.path().string()};
  return dir.path();
}


class Switches : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config_path().parent_path());
    fs::remove(config_path());
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view target, std::string_view line) {
                              // Only the switches' own lines: not the settings
                              // reader's, nor the companion's as it starts.
                              if (target.starts_with("tolvane::app"))
                                lines.emplace_back(line);
                            }});
  }
  void TearDown() override { log::install_for_tests({.filter = "info"}); }
  fs::path config_path() const { return test_home() / "config" / "tolvane" / "config.toml"; }
  std::string config() const { return testkit::read_file(config_path()); }

  testkit::EnvGuard enabled_env_{"TOLVANE_DAEMON_ENABLED", std::nullopt};
  testkit::EnvGuard ambient_env_{"TOLVANE_DAEMON_AMBIENT", std::nullopt};
  testkit::EnvGuard old_enabled_env_{"REZIZAZE_DAEMON_ENABLED", std::nullopt};
  testkit::EnvGuard old_ambient_env_{"REZIZAZE_DAEMON_AMBIENT", std::nullopt};
  std::vector<std::string> lines;
  App app;
};

TEST_F(Switches, AmbientWritesOnlyAChange) {
  const std::string original = "# mine\n[daemon]\nambient_enabled = true\n";
  testkit::write_file(config_path(), original);
  set_ambient_enabled(true);
  EXPECT_EQ(config(), original);
  EXPECT_TRUE(lines.empty());
  set_ambient_enabled(false);
  EXPECT_NE(config().find("ambient_enabled = false"), std::string::npos) << config();
  EXPECT_EQ(lines, std::vector<std::string>{"assistant :: ambient triggers disabled"});
}

TEST_F(Switches, TurningOnSavesEnabledStartsItAndOpensItsTabOnce) {
  EXPECT_TRUE(daemon_turn_on(app));
  EXPECT_NE(config().find("enabled = true"), std::string::npos) << config();
  ASSERT_TRUE(app.companion);
  ASSERT_TRUE(app.daemon);
  ASSERT_EQ(app.tabs.size(), 1u);
  EXPECT_TRUE(app.tabs[0].holds<DaemonState>());
  EXPECT_EQ(app.active, 0u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "assistant :: booted mid-session"), lines.end());

  // Running already: the file is not written again and no second tab opens.
  const auto written = fs::last_write_time(config_path());
  const std::string text = config();
  EXPECT_TRUE(daemon_turn_on(app));
  EXPECT_EQ(config(), text);
  EXPECT_EQ(fs::last_write_time(config_path()), written);
  EXPECT_EQ(app.tabs.size(), 1u);

  // Off: the tab closes and the companion goes with it.
  std::weak_ptr<daemon::DaemonHandle> handle = app.daemon;
  daemon_turn_off(app);
  EXPECT_NE(config().find("enabled = false"), std::string::npos) << config();
  EXPECT_TRUE(app.tabs.empty());
  EXPECT_FALSE(app.companion);
  EXPECT_TRUE(handle.expired());
}

TEST_F(Switches, TurningOffSavesAndForgetsTheWatchedFolders) {
  testkit::write_file(config_path(), "[daemon]\nenabled = true\n");
  app.companion_folders = {"/a", "/b"};
  daemon_turn_off(app);
  EXPECT_NE(config().find("enabled = false"), std::string::npos) << config();
  EXPECT_TRUE(app.companion_folders.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(Switches, AnUnreadableFileWarnsAndIsLeftAlone) {
  const std::string broken = "[daemon\nenabled = ";
  testkit::write_file(config_path(), broken);
  EXPECT_FALSE(daemon_turn_on(app));
  set_ambient_enabled(true);
  app.companion_folders = {"/a"};
  daemon_turn_off(app);
  EXPECT_EQ(config(), broken);
  EXPECT_TRUE(app.companion_folders.empty());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("assistant :: failed to persist [daemon] enabled=true: ")) << lines[0];
  EXPECT_EQ(lines[1], "assistant :: boot failed — check [daemon] provider config");
  EXPECT_TRUE(lines[2].starts_with("assistant :: failed to persist ambient_enabled: ")) << lines[2];
}

}  // namespace
}  // namespace tolvane::app
