// "save" of the settings window over real config.toml files: the sections
// in their order with one status line (logged as a warning when refused),
// a broken file left byte for byte (and a hand repair still refused), keys
// of the environment never written, keys of the file kept, unknown keys
// kept, blank role values left out, and a failed `[ai]` write that the
// next save still reports.
#include "app/settings/settings_save.hpp"

#include "base/log.hpp"
#include "config/config.hpp"
#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;

// Each test has a settings folder of its own: TOLVANE_HOME would be read
// once per process and pin every test to the first one's folder, so the
// folders come from XDG_CONFIG_HOME and XDG_DATA_HOME, which are read on
// every call. A file one test leaves unreadable is then never the next
// test's, in one process or many, in any order.
class SettingsSaveTest : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = *config_file_path();
    ASSERT_EQ(path_, temp_.path() / "config" / "tolvane" / "config.toml") << "the folder is this test's own";
    fs::create_directories(path_.parent_path());
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level level, std::string_view target, std::string_view line) {
                              if (target == "tolvane::app::settings") lines_.push_back({level, std::string(line)});
                            }});
  }
  void TearDown() override { log::install_for_tests({.filter = "info"}); }
  void write(const std::string& text) { testkit::write_file(path_, text); }
  std::string text() const { return testkit::read_file(path_); }
  toml::table table() const { return *config_table_peek(path_); }
  // The window as it opens on the running settings the file gives.
  void open() {
    app_.settings = load_app_settings();
    apply_app_env_overrides(app_.settings);
    app_.settings_form = load_config_sections(app_.settings);
  }
  std::string save() {
    config_store(app_);
    return app_.settings_form.status_line.value_or("");
  }
  // The levels the status line `status` was logged at, in order.
  std::vector<log::Level> logged_status(const std::string& status) const {
    std::vector<log::Level> levels;
    for (const auto& [level, line] : lines_)
      if (line == "settings :: " + status) levels.push_back(level);
    return levels;
  }

  testkit::TempDir temp_;
  testkit::EnvGuard home_{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard config_home_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
  testkit::EnvGuard data_home_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  testkit::EnvGuard font_{"TOLVANE_FONT_SIZE", std::nullopt};
  testkit::EnvGuard accent_{"TOLVANE_ACCENT", std::nullopt};
  testkit::EnvGuard ambient_{"TOLVANE_DAEMON_AMBIENT", std::nullopt};
  testkit::EnvGuard enabled_{"TOLVANE_DAEMON_ENABLED", std::nullopt};
  testkit::EnvGuard anthropic_{"ANTHROPIC_API_KEY", std::nullopt};
  fs::path path_;
  App app_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

TEST_F(SettingsSaveTest, NothingChangedRewritesThemeAppAndDaemonButNotAiOrMachines) {
  write("theme = \"dravik\"\n[ai]\nprovider = \"ollama\"\nmystery = 3\n[machines]\nauto_update = true\nkeep = 1\n");
  open();
  EXPECT_EQ(save(), "✓ saved");
  toml::table file = table();
  EXPECT_EQ(file["theme"].value_or(std::string()), current_theme()->name);
  for (const char* key : {"font_size", "idle_after_min", "resume_agents", "scrollback_lines", "onboarded"})
    EXPECT_TRUE(file["app"][key]) << key;
  EXPECT_TRUE(file["daemon"]["heartbeat_min"]);
  EXPECT_FALSE(file["ai"]["roles"]) << "[ai] was not touched";
  EXPECT_EQ(file["ai"]["mystery"].value_or(0), 3);
  EXPECT_EQ(file["machines"]["keep"].value_or(0), 1);
  // A second save changes nothing more.
  const std::string once = text();
  EXPECT_EQ(save(), "✓ saved");
  EXPECT_EQ(text(), once);
  EXPECT_EQ(logged_status("✓ saved"), std::vector({log::Level::Info, log::Level::Info}));
}

TEST_F(SettingsSaveTest, ABrokenFileIsLeftByteForByteAndAHandRepairIsStillRefused) {
  const std::string broken = "[ai]\nopenai_api_key = \"sk-broken-canary\"\n[app]\nfont_size = \n# mine\n";
  write(broken);
  ASSERT_TRUE(config_health(path_)) << "the start-up check registers the file";
  open();
  const std::string status = save();
  EXPECT_TRUE(status.starts_with("⨯ not saved: theme (tolvane's settings file has a mistake in it (")) << status;
  const auto general = status.find(", general (tolvane's settings file has a mistake in it");
  const auto daemon = status.find(", the Daemon (tolvane's settings file has a mistake in it");
  EXPECT_NE(general, std::string::npos) << status;
  EXPECT_NE(daemon, std::string::npos) << status;
  EXPECT_LT(general, daemon);
  EXPECT_EQ(status.find("machines ("), std::string::npos);
  EXPECT_EQ(text(), broken);
  // A refusal is a warning, giving the reader's reason.
  EXPECT_EQ(logged_status(status), std::vector({log::Level::Warn}));

  const std::string repaired = "[app]\nfont_size = 20\n";
  write(repaired);
  const std::string again = save();
  EXPECT_NE(again.find("could not be read earlier and reads now"), std::string::npos) << again;
  EXPECT_EQ(text(), repaired);
  EXPECT_EQ(logged_status(again), std::vector({log::Level::Warn}));
  // The reason never quotes what the file holds.
  for (const auto& [level, line] : lines_) EXPECT_EQ(line.find("sk-broken-canary"), std::string::npos) << line;
}

TEST_F(SettingsSaveTest, KeysOfTheEnvironmentAreNeverWrittenAndKeysOfTheFileAreKept) {
  write("[app]\nfont_size = 14.0\n[ai]\nprovider = \"openai\"\nopenai_api_key = \"sk-file\"\nunknown_key = \"x\"\n"
        "[daemon]\nambient_enabled = false\n");
  testkit::EnvGuard font("TOLVANE_FONT_SIZE", "22");
  testkit::EnvGuard key("ANTHROPIC_API_KEY", "sk-env-only");
  testkit::EnvGuard ambient("TOLVANE_DAEMON_AMBIENT", "1");
  testkit::EnvGuard enabled("TOLVANE_DAEMON_ENABLED", "1");
  open();
  ASSERT_EQ(app_.settings.font_size, 22.0f);
  ASSERT_TRUE(app_.settings_form.daemon_edit.ambient_enabled);
  SettingsForm& form = app_.settings_form;
  form.ai_edit.provider = "anthropic";
  form.ai_edit.anthropic_api_key = "sk-env-only";  // as if the window held what the environment gave
  form.ai_edit.openai_api_key = "sk-window";
  form.roles_edit.roles[0].provider = "   ";
  form.roles_edit.roles[0].model = " opus ";
  EXPECT_EQ(save(), "✓ saved");
  const std::string saved = text();
  EXPECT_EQ(saved.find("sk-env-only"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("sk-window"), std::string::npos) << saved;
  toml::table file = table();
  EXPECT_EQ(file["app"]["font_size"].value_or(0.0), 14.0) << "the override stays out of the file";
  EXPECT_EQ(app_.settings.font_size, 22.0f) << "and stays in force";
  EXPECT_EQ(file["ai"]["openai_api_key"].value_or(std::string()), "sk-file");
  EXPECT_EQ(file["ai"]["unknown_key"].value_or(std::string()), "x");
  EXPECT_EQ(file["ai"]["provider"].value_or(std::string()), "anthropic");
  EXPECT_FALSE(file["ai"]["roles"]["brain"]["provider"]) << "a provider of blanks writes no key";
  EXPECT_EQ(file["ai"]["roles"]["brain"]["model"].value_or(std::string()), "opus");
  EXPECT_TRUE(file["ai"]["roles"]["artist"].is_table());
  EXPECT_FALSE(file["daemon"]["ambient_enabled"].value_or(true));
  EXPECT_FALSE(file["daemon"]["enabled"].value_or(true));

  // A value the user chose in the window is written, override or not.
  form.app_edit.font_size = 18.0f;
  form.daemon_edit.ambient_enabled = false;
  EXPECT_EQ(save(), "✓ saved");
  file = table();
  EXPECT_EQ(file["app"]["font_size"].value_or(0.0), 18.0);
  EXPECT_FALSE(file["daemon"]["ambient_enabled"].value_or(true));
  form.daemon_edit.ambient_enabled = true;
  file["daemon"].as_table()->insert_or_assign("ambient_enabled", true);
  {
    std::ostringstream text_of_file;
    text_of_file << file;
    write(text_of_file.str());
  }
  // The file's own true stays true, also where it equals the override.
  EXPECT_EQ(save(), "✓ saved");
  EXPECT_TRUE(table()["daemon"]["ambient_enabled"].value_or(false));
}

TEST_F(SettingsSaveTest, AFailedAiWriteIsReportedAgainByTheNextSave) {
  write("ai = 5\n");
  open();
  app_.settings_form.ai_edit.model = "something";
  const std::string first = save();
  EXPECT_EQ(first, "⨯ not saved: the Daemon's models ([ai] is not a table)");
  EXPECT_EQ(save(), first) << "the edit still differs from what the file holds";
  EXPECT_EQ(table()["ai"].value_or(0), 5);
  EXPECT_EQ(logged_status(first), std::vector({log::Level::Warn, log::Level::Warn}));
}

TEST_F(SettingsSaveTest, AccentAndMachinesAndTheirNotices) {
  write("[machines]\nauto_update = true\nkeep = \"me\"\n");
  open();
  app_.settings_form.app_edit.accent_color = "#112233";
  app_.settings_form.auto_update = false;
  EXPECT_EQ(save(), "✓ saved · the new accent color shows next time tolvane starts");
  toml::table file = table();
  EXPECT_FALSE(file["machines"]["auto_update"].value_or(true));
  EXPECT_EQ(file["machines"]["keep"].value_or(std::string()), "me");
  EXPECT_EQ(app_.settings.accent_color, "#112233");
}

TEST(SettingsStatusText, ProblemsWinAndNoticesFollowInOrder) {
  EXPECT_EQ(settings_status_text({}, {}), "✓ saved");
  EXPECT_EQ(settings_status_text({}, {"a", "b"}), "✓ saved · a · b");
  EXPECT_EQ(settings_status_text({"theme (x)", "general (y)"}, {"a"}), "⨯ not saved: theme (x), general (y)");
}

TEST(FontSizeChanged, OnlyBeyondSinglePrecisionsEpsilon) {
  struct Case {
    float before, after;
    bool changed;
  } cases[] = {{16.0f, 16.0f, false}, {16.0f, 17.0f, true}, {0.0f, 1.0e-7f, false}, {0.0f, 1.3e-7f, true}};
  for (const Case& c : cases) EXPECT_EQ(font_size_changed(c.before, c.after), c.changed) << c.after;
}

}  // namespace
}  // namespace tolvane::app
