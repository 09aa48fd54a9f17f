// What the settings window does with its body's answers, on a real
// working copy and settings file: reset by page, the actions that need no
// companion running, the theme error, save before close in one frame, and
// a close that lets go of the check and the bridge look.
#include "app/settings/settings_window.hpp"

#include "config/config.hpp"
#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

class SettingsOutputsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
  }
  static void TearDownTestSuite() { ImGui::DestroyContext(); }

  // A settings folder of its own per test, as TOLVANE_HOME is read once
  // per process and the XDG folders on every call: no test meets the file
  // another one saved.
  void SetUp() override {
    ASSERT_EQ(*config_file_path(), temp_.path() / "config" / "tolvane" / "config.toml");
    std::filesystem::create_directories(config_file_path()->parent_path());
    app_.settings_form = load_config_sections(app_.settings);
    app_.settings_open = true;
  }
  SettingsForm& form() { return app_.settings_form; }

  testkit::TempDir temp_;
  testkit::EnvGuard home_{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard config_home_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
  testkit::EnvGuard data_home_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  testkit::EnvGuard enabled_{"TOLVANE_DAEMON_ENABLED", std::nullopt};
  App app_;
};

TEST_F(SettingsOutputsTest, ResetByPage) {
  form().app_edit.font_size = 30.0f;
  form().settings_page = SettingsPage::Account;
  settings_handle_outputs(app_, {.reset = true});
  EXPECT_EQ(form().status_line, "// nothing to reset here — your sign-in is kept in the keychain");
  EXPECT_EQ(form().app_edit.font_size, 30.0f);

  // General also switches back to the theme the window opened with.
  const std::string opened_with = form().theme_at_open;
  ASSERT_TRUE(switch_theme("dravik-amber", {}));
  form().theme_name = "dravik-amber";
  form().settings_page = SettingsPage::General;
  settings_handle_outputs(app_, {.reset = true});
  EXPECT_EQ(form().status_line, "// this page is back to its defaults — save to keep them");
  EXPECT_EQ(form().app_edit.font_size, AppSettings{}.font_size);
  EXPECT_EQ(form().theme_name, opened_with);
  EXPECT_EQ(current_theme()->name, opened_with);
}

TEST_F(SettingsOutputsTest, ActionsWithoutACompanionAndTheThemeError) {
  form().status_line = "kept";
  settings_handle_outputs(app_, {.action = SettingsAction::ResetSpend});
  EXPECT_EQ(form().status_line, "kept") << "no companion: nothing starts over";

  settings_handle_outputs(app_, {.action = SettingsAction::GoToAccount});
  EXPECT_EQ(form().settings_page, SettingsPage::Account);
  EXPECT_FALSE(form().status_line);

  form().daemon_edit.enabled = true;
  settings_handle_outputs(app_, {.action = SettingsAction::TurnOff});
  EXPECT_EQ(form().status_line, "✓ your DRAVIK Daemon is off");
  EXPECT_FALSE(form().daemon_edit.enabled);

  settings_handle_outputs(app_, {.theme_error = "theme 'x' not found"});
  EXPECT_EQ(form().status_line, "⨯ theme: theme 'x' not found");
}

TEST_F(SettingsOutputsTest, SaveComesBeforeCloseAndCloseLetsGoOfTheCheck) {
  form().bridge_check = std::make_shared<BridgeCheck>();
  form().brain_probe.emplace();
  form().brain_probe->channel = std::make_shared<base::Channel<ProbeResult>>(1);
  auto channel = form().brain_probe->channel;
  settings_handle_outputs(app_, {.save = true, .close = true});
  EXPECT_EQ(form().status_line, "✓ saved");
  EXPECT_NE(testkit::read_file(*config_file_path()).find("[app]"), std::string::npos);
  EXPECT_FALSE(app_.settings_open);
  EXPECT_FALSE(form().brain_probe);
  EXPECT_FALSE(form().bridge_check);
  EXPECT_TRUE(channel->closed()) << "a late answer has nowhere to go";
}

}  // namespace
}  // namespace tolvane::app
