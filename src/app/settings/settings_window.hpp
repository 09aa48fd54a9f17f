// The settings window: a fixed modal over the deck with four pages that
// edit a working copy of the settings, a bottom bar that saves it, throws
// it away or puts a page back to its defaults, and the actions its pages
// ask for (turn the companion on or off, start its day over, check its
// model, look at the local AI bridge again, go to the account page).
#pragma once

#include "app/app.hpp"

#include <optional>
#include <string>

namespace tolvane::app {

enum class SettingsAction {
  ResetSpend = 0,
  TurnOn = 1,
  TurnOff = 2,
  CheckBrain = 3,
  ChooseFace = 4,
  CheckBridge = 5,
  GoToAccount = 6,
};

// What the window's body asked for in one frame.
struct SettingsOutputs {
  bool save = false;
  bool close = false;
  bool reset = false;
  std::optional<SettingsAction> action;
  std::optional<std::string> theme_error;
};

// A fresh working copy from the running settings and config.toml, shown at
// `page`.
void open_settings_window(App& app, SettingsPage page = SettingsPage::General);

// Every frame while the window is open: Escape, the bridge look, the
// window, then what its body asked for.
void settings_window_step(App& app, Frame& frame);

// What the per-frame update does with the body's outputs (also driven
// directly by tests): reset, action, theme error, save, close.
void settings_handle_outputs(App& app, const SettingsOutputs& out);

// Draws the current page into the window's scroll area (settings_pages.cpp).
void settings_page_body(App& app, SettingsOutputs& out);

}  // namespace tolvane::app
