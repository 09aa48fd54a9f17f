// The settings window's working copy of every section it shows, with
// untouched copies of the AI sections and the theme name so the window can
// tell what the user changed. Built afresh each time the window opens, so
// unsaved edits never outlive it.
#pragma once

#include "ai/ai_config.hpp"
#include "app/settings/settings_probe.hpp"
#include "config/app_settings.hpp"
#include "daemon/daemon_config.hpp"
#include "hub/app_url.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvane {

enum class SettingsPage { General = 0, Daemon = 1, Machines = 2, Account = 3 };

struct SettingsForm {
  std::optional<hub::HubSettings> hub_edit;  // filled by the account page's sign-in panel
  AppSettings app_edit;
  ai::ProviderSettings ai_edit;
  ai::AiConfig roles_edit;
  ai::ProviderSettings ai_at_open;
  ai::AiConfig roles_at_open;
  daemon::DaemonConfig daemon_edit;
  std::string hub_url;
  std::string theme_name;
  std::string theme_at_open;
  std::optional<std::string> status_line;
  std::uint64_t counter = 0;
  bool auto_update = true;
  SettingsPage settings_page = SettingsPage::General;
  // The last "check" of the brain, and the local AI bridge's look.
  std::optional<app::BrainProbe> brain_probe;
  std::shared_ptr<app::BridgeCheck> bridge_check;
};

// The `[ai]` settings as the file alone gives them (no environment): the
// defaults with the file's `[ai]` keys applied. Never fails and logs
// nothing; a missing or broken file gives the defaults.
ai::ProviderSettings ai_config_from_file();

// A fresh form: `app` as given, the AI, companion, hub and machines
// sections from config.toml, the current theme's name, page general.
SettingsForm load_config_sections(AppSettings app);

}  // namespace tolvane
