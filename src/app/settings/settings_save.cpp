// The settings save: five writes in a fixed order, each through the one
// settings-file writer with its refusals, then what each saved applied to
// the running program.
#include "app/settings/settings_save.hpp"

#include "ai/ai_roles.hpp"
#include "app/commands/later_targets.hpp"
#include "app/dock/dock.hpp"
#include "app/frame/shortcuts.hpp"
#include "base/log.hpp"
#include "daemon/daemon_config_load.hpp"
#include "machines/machine_settings.hpp"
#include "shell/shell.hpp"

#include <base/white_space.hpp>

#include <cmath>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app::settings"};

// The file as it is now, without the environment: what a key the user did
// not touch is written back as.
toml::table file_table() {
  auto path = config_file_path();
  if (!path) return {};
  auto table = config_table_peek(*path);
  return table ? std::move(*table) : toml::table{};
}

std::string save_theme(SettingsForm& form) {
  auto saved = config_edit([&](toml::table& file) { set_text_key(file, "theme", form.theme_name); });
  if (!saved) return saved.error().message;
  form.theme_at_open = form.theme_name;
  return {};
}

std::string save_app(App& app, std::vector<std::string>& notices) {
  SettingsForm& form = app.settings_form;
  AppSettings to_save = form.app_edit;
  // Changed outside the window while it was open: the running values win.
  const AppSettings& running = app.settings;
  to_save.avatar_mode = running.avatar_mode;
  to_save.deck_preset = running.deck_preset;
  to_save.pixie_unlocked = running.pixie_unlocked;
  to_save.pixie_active = running.pixie_active;
  to_save.onboarded = running.onboarded;
  to_save.tabs_width = running.tabs_width;
  to_save.agents_width = running.agents_width;
  to_save.tabs_collapsed = running.tabs_collapsed;
  to_save.agents_collapsed = running.agents_collapsed;
  to_save.dock_width = running.dock_width;
  to_save.dock_collapsed = running.dock_collapsed;
  const bool accent_changed = to_save.accent_color != running.accent_color;

  // A value the environment gives is kept out of the file by the writer.
  auto saved = save_app_settings(to_save);
  if (!saved) return saved.error().message;
  logger.info("settings :: saved [app] → {}", saved->string());

  const AppSettings before = app.settings;
  app.settings = to_save;
  set_shell_override(to_save.shell);
  sync_producers(app);
  if (before.face_floats != to_save.face_floats) save_floating_face(app, to_save.face_floats);
  if (font_size_changed(before.font_size, to_save.font_size)) set_terminal_font_size(app, to_save.font_size);
  app.command_bar_shown = to_save.command_bar;
  if (!app.command_bar_shown) app.command_bar_focused = false;
  if (accent_changed) notices.emplace_back("the new accent color shows next time tolvane starts");
  return {};
}

std::string role_summary(const ai::AiConfig& config) {
  std::string summary;
  for (std::size_t i = 0; i < ai::ai_role_names.size(); ++i) {
    if (i) summary += " · ";
    summary += std::string(ai::ai_role_names[i]) + " " + ai::role_model_label(config, static_cast<ai::AiRole>(i));
  }
  return summary;
}

std::string save_ai(SettingsForm& form) {
  if (form.ai_edit == form.ai_at_open && form.roles_edit.roles == form.roles_at_open.roles) return {};
  auto saved = save_ai_settings(form.ai_edit, form.roles_edit);
  if (!saved) return saved.error().message;
  // Only now, with keys and roles both in the file: a failed write is tried
  // again by the next save.
  form.ai_at_open = form.ai_edit;
  form.roles_at_open = form.roles_edit;
  ai::AiConfig shown = form.roles_edit;
  shown.settings = form.ai_edit;
  logger.info("settings :: saved [ai] — {}", role_summary(shown));
  return {};
}

std::string save_daemon(App& app, std::vector<std::string>& notices, const toml::table& file) {
  SettingsForm& form = app.settings_form;
  const daemon::DaemonConfig& edit = form.daemon_edit;
  // The switch and what the window does not show come from the file;
  // turning the companion on or off saved `enabled` already.
  daemon::DaemonConfig merged = daemon::read_daemon_config(file);
  merged.ambient_enabled = edit.ambient_enabled;
  merged.destructive_gate_enabled = edit.destructive_gate_enabled;
  merged.escalation_enabled = edit.escalation_enabled;
  merged.watch_paths = edit.watch_paths;
  merged.watch_tiles = edit.watch_tiles;
  merged.daily_cost_budget_usd = edit.daily_cost_budget_usd;
  merged.hourly_call_budget = edit.hourly_call_budget;
  merged.temperature = edit.temperature;
  merged.heartbeat_min = edit.heartbeat_min;
  merged.reflect_cadence_min = edit.reflect_cadence_min;
  merged.scrollback_lines = edit.scrollback_lines;
  merged.respond_max_tokens = edit.respond_max_tokens;
  merged.respond_timeout_secs = edit.respond_timeout_secs;
  merged.compaction_budget_tokens = edit.compaction_budget_tokens;
  merged.gate_timeout_ms = edit.gate_timeout_ms;
  // A switch the environment gives is kept out of the file by the writer.
  auto saved = daemon::save_daemon_settings(merged);
  if (!saved) return saved.error().message;
  const bool shown_ambient = form.daemon_edit.ambient_enabled;
  form.daemon_edit = merged;
  form.daemon_edit.ambient_enabled = shown_ambient;
  app.companion_folders.clear();
  if (app.daemon) notices.emplace_back("the Daemon: picks up model and timing changes the next time it starts");
  return {};
}

std::string save_machines(SettingsForm& form) {
  if (form.auto_update == machines_auto_update()) return {};
  auto saved = config_edit([&](toml::table& file) {
    toml::table section;
    if (const toml::table* old = file["machines"].as_table()) section = *old;
    section.is_inline(false);
    section.insert_or_assign("auto_update", form.auto_update);
    file.insert_or_assign("machines", std::move(section));
  });
  if (!saved) return saved.error().message;
  return {};
}

void set_role_key(toml::table& role, std::string_view key, const std::optional<std::string>& value) {
  std::string_view trimmed = value ? ::base::trim_white_space(*value) : std::string_view();
  if (trimmed.empty())
    role.erase(key);
  else
    set_text_key(role, key, trimmed);
}

}  // namespace

std::string settings_status_text(const std::vector<std::string>& problems, const std::vector<std::string>& notices) {
  if (!problems.empty()) {
    std::string text = "⨯ not saved: ";
    for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? ", " : "") + problems[i];
    return text;
  }
  std::string text = "✓ saved";
  for (const std::string& notice : notices) text += " · " + notice;
  return text;
}

bool font_size_changed(float before, float after) { return std::fabs(after - before) > 1.1920929e-7f; }

std::expected<std::filesystem::path, ConfigError> save_ai_settings(const ai::ProviderSettings& settings,
                                                                   const ai::AiConfig& roles) {
  return config_edit_checked([&](toml::table& file) -> std::expected<void, ConfigError> {
    toml::table section;
    if (const toml::node* old = file.get("ai")) {
      if (!old->is_table()) return std::unexpected(ConfigError{ConfigErrorReason::InvalidData, "[ai] is not a table"});
      section = *old->as_table();
    }
    section.is_inline(false);
    // Keys are never taken from the working copy: those the file holds stay
    // as they are, and one the environment supplies is never written.
    set_text_key(section, "provider", settings.provider);
    set_text_key(section, "model", settings.model);
    set_text_key(section, "ollama_endpoint", settings.ollama_endpoint);
    set_text_key(section, "anthropic_endpoint", settings.anthropic_endpoint);
    set_text_key(section, "openai_endpoint", settings.openai_endpoint);
    set_text_key(section, "openrouter_endpoint", settings.openrouter_endpoint);
    set_text_key(section, "bedrock_region", settings.bedrock_region);
    toml::table role_tables;
    if (const toml::table* old = section["roles"].as_table()) role_tables = *old;
    role_tables.is_inline(false);
    for (std::size_t i = 0; i < ai::ai_role_names.size(); ++i) {
      toml::table role;
      if (const toml::table* old = role_tables[ai::ai_role_names[i]].as_table()) role = *old;
      role.is_inline(false);
      set_role_key(role, "provider", roles.roles[i].provider);
      set_role_key(role, "model", roles.roles[i].model);
      set_role_key(role, "endpoint", roles.roles[i].endpoint);
      role_tables.insert_or_assign(ai::ai_role_names[i], std::move(role));
    }
    section.insert_or_assign("roles", std::move(role_tables));
    file.insert_or_assign("ai", std::move(section));
    return {};
  });
}

void config_store(App& app) {
  SettingsForm& form = app.settings_form;
  std::vector<std::string> problems, notices;
  const toml::table file = file_table();
  if (auto problem = save_theme(form); !problem.empty()) problems.push_back("theme (" + problem + ")");
  if (auto problem = save_app(app, notices); !problem.empty()) problems.push_back("general (" + problem + ")");
  if (auto problem = save_ai(form); !problem.empty()) problems.push_back("the Daemon's models (" + problem + ")");
  if (auto problem = save_daemon(app, notices, file); !problem.empty())
    problems.push_back("the Daemon (" + problem + ")");
  if (auto problem = save_machines(form); !problem.empty()) problems.push_back("machines (" + problem + ")");
  form.status_line = settings_status_text(problems, notices);
  // A refused save is a warning: the user's change is not in the file. The
  // problems are the writer's reasons, which never quote the file.
  if (problems.empty())
    logger.info("settings :: {}", *form.status_line);
  else
    logger.warn("settings :: {}", *form.status_line);
}

}  // namespace tolvane::app
