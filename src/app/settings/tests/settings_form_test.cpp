// The settings window's working copy built from real config.toml files: the
// defaults when the file is missing or broken, every section read from one
// file, the untouched copies, and a fresh reading on every opening.
#include "app/settings/settings_form.hpp"

#include "config/config.hpp"
#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A private configuration folder and a clean environment for the readers.
class SettingsFormTest : public ::testing::Test {
protected:
  // A failed ASSERT leaves this helper but not the test that called it. Creating folders that
  // already exist is no error, so a test can call this several times, as the loop over broken
  // files does.
  void write_config(const std::string& text) {
    auto path = config_file_path();
    ASSERT_TRUE(path);
    fs::create_directories(path->parent_path());
    testkit::write_file(*path, text);
  }

  // Declared before the guards because xdg_ is built from its path. Members are destroyed in
  // reverse order, so the guards go before the folder does.
  testkit::TempDir temp_;
  testkit::EnvGuard home_override_{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard xdg_{"XDG_CONFIG_HOME", temp_.path().string()};
  testkit::EnvGuard runtime_{"XDG_RUNTIME_DIR", std::nullopt};
  testkit::EnvGuard enabled_{"TOLVANE_DAEMON_ENABLED", std::nullopt};
  testkit::EnvGuard enabled_old_{"REZIZAZE_DAEMON_ENABLED", std::nullopt};
  testkit::EnvGuard hub_url_{"TOLVANE_HUB_URL", std::nullopt};
  testkit::EnvGuard hub_url_old_{"REZIZAZE_HUB_URL", std::nullopt};
};

TEST_F(SettingsFormTest, WithoutAFileEverySectionHasItsDefaultsTwice) {
  AppSettings app;
  // Two values set away from their defaults, so the comparison below can tell the caller's
  // settings from a default-built AppSettings.
  app.font_size = 21.0f;
  app.shell = "/bin/fish";
  SettingsForm form = load_config_sections(app);

  EXPECT_EQ(form.app_edit, app) << "the caller's copy is kept, not the file's";
  EXPECT_EQ(form.ai_edit, ai::ai_config_default());
  EXPECT_EQ(form.ai_at_open, ai::ai_config_default());
  EXPECT_EQ(form.roles_edit.settings, ai::ai_config_default());
  // The roles do not all start alike: even without a file the gate role names a provider, while
  // the brain role has none.
  EXPECT_EQ(form.roles_edit.role(ai::AiRole::Gate).provider, "zintap");
  EXPECT_FALSE(form.roles_edit.role(ai::AiRole::Brain).provider);
  EXPECT_EQ(form.roles_at_open, form.roles_edit);
  EXPECT_FALSE(form.daemon_edit.enabled);
  EXPECT_FALSE(form.daemon_edit.ambient_enabled);
  EXPECT_EQ(form.daemon_edit.knowledge_store, "tolvane-memories");
  EXPECT_FALSE(form.hub_url.empty());
  // Checks the address's form only, so the test does not depend on which hub is the default.
  EXPECT_TRUE(form.hub_url.starts_with("https://"));
  EXPECT_EQ(form.theme_name, current_theme()->name);
  EXPECT_EQ(form.theme_at_open, form.theme_name);
  EXPECT_TRUE(form.auto_update);
  EXPECT_FALSE(form.hub_edit);
  EXPECT_FALSE(form.status_line);
  EXPECT_EQ(form.counter, 0u);
  EXPECT_EQ(form.settings_page, SettingsPage::General);
}

TEST_F(SettingsFormTest, EverySectionIsReadFromTheFile) {
  // Mixes good and bad values in one file. The region of the wrong type has to fall back alone
  // while the keys beside it are still read, and the padded texts show that [ai] keeps its spaces
  // while a role's value is trimmed.
  write_config(R"(
[ai]
provider = "anthropic"
model = " opus "
anthropic_api_key = "sk-test"
bedrock_region = 4

[ai.roles.vision]
provider = "  openai "
model = ""

[daemon]
enabled = true
heartbeat_min = 7

[hub]
url = "hub.example.org/"

[machines]
auto_update = false
)");
  SettingsForm form = load_config_sections(AppSettings{});

  EXPECT_EQ(form.ai_edit.provider, "anthropic");
  EXPECT_EQ(form.ai_edit.model, " opus ") << "[ai] texts are taken as written";
  EXPECT_EQ(form.ai_edit.anthropic_api_key, "sk-test");
  EXPECT_EQ(form.ai_edit.bedrock_region, "us-east-1") << "a number is not a region";
  EXPECT_EQ(form.ai_at_open, form.ai_edit);
  EXPECT_EQ(form.roles_edit.settings, form.ai_edit);
  EXPECT_EQ(form.roles_edit.role(ai::AiRole::Vision).provider, "openai");
  EXPECT_FALSE(form.roles_edit.role(ai::AiRole::Vision).model) << "a blank role value is absent";
  // The file has a table for vision only, and the gate role still has its default: one role table
  // does not displace the others.
  EXPECT_EQ(form.roles_edit.role(ai::AiRole::Gate).provider, "zintap");
  EXPECT_EQ(form.roles_at_open, form.roles_edit);
  EXPECT_TRUE(form.daemon_edit.enabled);
  EXPECT_EQ(form.daemon_edit.heartbeat_min, 7u);
  // The file gives "hub.example.org/": the scheme is added and the closing slash removed.
  EXPECT_EQ(form.hub_url, "https://hub.example.org");
  EXPECT_FALSE(form.auto_update);
}

TEST_F(SettingsFormTest, BrokenFilesGiveTheDefaults) {
  struct Case {
    std::string name;
    std::string text;
  };
  // The damage ranges from a file that cannot be parsed to single keys of the wrong type. In the
  // second and third cases enabled is the number 1 and the text "yes"; neither is a TOML boolean,
  // so the companion has to stay off.
  const std::vector<Case> cases = {
      {"not TOML", "[ai\nprovider = \"openai\""},
      {"ai is not a table", "ai = 3\n[daemon]\nenabled = 1\n"},
      {"keys of the wrong type", "[ai]\nprovider = 5\nmodel = true\n[daemon]\nenabled = \"yes\"\n"},
      {"not UTF-8", "[ai]\nprovider = \"\xff\xfe\"\n"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure inside the loop, which would otherwise show the same
    // line for all four.
    SCOPED_TRACE(c.name);
    write_config(c.text);
    SettingsForm form = load_config_sections(AppSettings{});
    EXPECT_EQ(form.ai_edit, ai::ai_config_default());
    EXPECT_EQ(form.ai_at_open, ai::ai_config_default());
    EXPECT_EQ(form.roles_edit.role(ai::AiRole::Gate).provider, "zintap");
    EXPECT_FALSE(form.daemon_edit.enabled);
    EXPECT_TRUE(form.auto_update);
    EXPECT_EQ(form.settings_page, SettingsPage::General);
  }
}

TEST_F(SettingsFormTest, EachOpeningReadsTheFileAfreshAndDropsEdits) {
  write_config("[ai]\nprovider = \"openai\"\n");
  SettingsForm first = load_config_sections(AppSettings{});
  // Edits one copy and leaves the page on Account, to show that neither reaches the copy taken at
  // opening or the second form built below.
  first.ai_edit.provider = "edited";
  first.settings_page = SettingsPage::Account;
  EXPECT_EQ(first.ai_at_open.provider, "openai") << "the untouched copy does not follow an edit";

  write_config("[ai]\nprovider = \"ollama\"\n[machines]\nauto_update = false\n");
  SettingsForm second = load_config_sections(AppSettings{});
  EXPECT_EQ(second.ai_edit.provider, "ollama");
  EXPECT_EQ(second.ai_at_open.provider, "ollama");
  EXPECT_FALSE(second.auto_update);
  EXPECT_EQ(second.settings_page, SettingsPage::General);
}

TEST_F(SettingsFormTest, FileReadingIgnoresTheEnvironment) {
  // Both variables hold values that would show up in the result if they were read: the provider
  // has to stay "auto" and the key absent. The model set in the file proves that the file was read
  // and these are not plain defaults.
  testkit::EnvGuard provider{"TOLVANE_AI_PROVIDER", "openrouter"};
  testkit::EnvGuard key{"ANTHROPIC_API_KEY", "from-env"};
  write_config("[ai]\nmodel = \"m\"\n");
  ai::ProviderSettings settings = ai_config_from_file();
  EXPECT_EQ(settings.provider, "auto");
  EXPECT_EQ(settings.model, "m");
  EXPECT_FALSE(settings.anthropic_api_key);
}

}  // namespace
}  // namespace tolvane
