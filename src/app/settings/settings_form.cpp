// Building the settings window's working copy from the settings file and
// the live theme. Every reader it calls is silent and falls back to
// defaults, so opening the window never fails.
#include "app/settings/settings_form.hpp"

#include "config/config.hpp"
#include "config/theme.hpp"
#include "daemon/daemon_config_load.hpp"
#include "hub/hub_settings.hpp"
#include "machines/machine_settings.hpp"

#include <fstream>
#include <sstream>

namespace tolvane {
namespace {

// config.toml as text; empty when there is no configuration folder or the
// file cannot be read.
std::string config_text() {
  auto path = config_file_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return in.bad() ? std::string{} : std::move(text).str();
}

}  // namespace

ai::ProviderSettings ai_config_from_file() {
  ai::ProviderSettings settings = ai::ai_config_default();
  auto path = config_file_path();
  if (!path) return settings;
  auto file = config_table_peek(*path);
  if (!file) return settings;
  if (const toml::node* section = file->get("ai")) ai::ai_section_read(settings, *section);
  return settings;
}

SettingsForm load_config_sections(AppSettings app) {
  SettingsForm form;
  form.app_edit = std::move(app);
  form.theme_name = current_theme()->name;
  form.ai_edit = ai_config_from_file();
  form.roles_edit = ai::ai_roles_read(ai_config_from_file(), config_text());
  form.ai_at_open = form.ai_edit;
  form.roles_at_open = form.roles_edit;
  form.daemon_edit = daemon::daemon_config_load();
  // The hub's live settings are not shared with the window yet, so the
  // address comes from the file and the environment.
  form.hub_url = hub::hub_settings_load().base_url;
  form.theme_at_open = form.theme_name;
  form.auto_update = machines_auto_update();
  return form;
}

}  // namespace tolvane
