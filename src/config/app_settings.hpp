// The application's interface settings, the `[app]` section of config.toml:
// their defaults, how they are read at start (silently, value by value),
// the environment overrides, and how they are written back.
#pragma once

#include "config/config.hpp"

#include <cstdint>
#include <string>

namespace tolvane {

struct AppSettings {
  float font_size = 16.0f;
  std::uint64_t idle_after_min = 15;
  std::uint64_t sidebar_threshold = 8;
  std::uint64_t bell_flash_ms = 450;
  bool command_bar = true;
  std::string accent_color = "#4ddcdc";
  bool pixie_unlocked = false;
  bool pixie_active = false;
  std::string avatar_mode = "kroml";
  std::string deck_preset = "ops";
  bool onboarded = false;
  std::string editor;
  std::string shell;
  std::string machine_image;
  std::string machine_sites = std::string(default_machine_sites);
  bool face_floats = false;
  bool agents_panel = true;
  float face_size = 144.0f;
  bool tabs_collapsed = true;
  float tabs_width = 200.0f;
  bool agents_collapsed = false;
  float agents_width = 300.0f;
  std::uint64_t reopen_window_min = 5;
  bool activity_panel = true;
  bool metrics_panel = true;
  float dock_width = 340.0f;
  bool dock_collapsed = false;
  bool restore_scrollback = true;
  std::uint64_t scrollback_lines = 2000;
  std::string resume_agents = "run";

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The settings found in the `[app]` table of a whole config.toml table.
// Each key is taken only in its accepted form; anything else (a missing or
// non-table `app` included) leaves that key's default.
AppSettings read_app_settings(const toml::table& file);

// The settings from config.toml itself; a missing, unreadable or invalid
// file gives the defaults without a message.
AppSettings load_app_settings();

// TOLVANE_FONT_SIZE, TOLVANE_IDLE_MIN, TOLVANE_SIDEBAR_THRESHOLD and
// TOLVANE_ACCENT (or their REZIZAZE_ forms) win over the file; a value not
// in its accepted form is ignored.
void apply_app_env_overrides(AppSettings& settings);

// What to do with the coding-agent sessions of restored tabs: "type" for
// ask/type, "off" for no/off/false/never, "run" for anything else.
std::string_view resume_agents_mode(std::string_view text);

// Writes the 30 keys into `[app]`, keeping keys of that section this
// program does not know. A key the environment overrides now whose value
// is still the override is written as the file holds it: an override is
// never saved into the file. Fails as config_write fails.
[[nodiscard]] std::expected<std::filesystem::path, ConfigError> save_app_settings(
    const AppSettings& settings);

}  // namespace tolvane
