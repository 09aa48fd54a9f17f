// The companion's on and off switches.
#include "app/commands/companion_switches.hpp"

#include "app/commands/later_targets.hpp"
#include "app/companion/companion_link.hpp"
#include "app/deck/close_tabs.hpp"
#include "base/log.hpp"
#include "daemon/daemon_config_load.hpp"
#include "daemon/daemon_state.hpp"
#include "shell/shell_session.hpp"

#include <algorithm>

namespace tolvane::app {
namespace {

// Switches the companion and its ambient behaviour while the program runs, and stores each choice.
// Every switch loads the settings afresh and writes them only when its flag differs; a failed
// write is logged and does not stop the switch. Shells reach the companion through a handle copied
// from app.companion, so turning it on or off must also visit every open tab.
const log::Target logger{"tolvane::app"};

bool has_daemon_tab(const App& app) {
  return std::any_of(app.tabs.begin(), app.tabs.end(), [](const Tab& tab) { return tab.holds<DaemonState>(); });
}

}  // namespace

bool daemon_turn_on(App& app) {
  if (app.companion) {
    // Already running: nothing is saved or started, and the tile is opened only if no tab holds
    // it.
    if (!has_daemon_tab(app)) open_assistant_tab(app, true);
    return true;
  }
  daemon::DaemonConfig config = daemon::daemon_config_load();
  if (!config.enabled) {
    config.enabled = true;
    if (auto saved = daemon::save_daemon_settings(config); !saved)
      logger.warn("assistant :: failed to persist [daemon] enabled=true: {}", saved.error().message);
  }
  app.companion = daemon_worker(app);
  if (!app.companion) {
    logger.warn("assistant :: boot failed — check [daemon] provider config");
    return false;
  }
  // Only open tabs are visited; a held tab receives the handle when it is reopened.
  for (Tab& tab : app.tabs)
    if (ShellSession* shell = tab.shell()) shell->observer = app.companion;
  open_assistant_tab(app, true);
  logger.info("assistant :: booted mid-session");
  return true;
}

void daemon_turn_off(App& app) {
  daemon::DaemonConfig config = daemon::daemon_config_load();
  if (config.enabled) {
    config.enabled = false;
    if (auto saved = daemon::save_daemon_settings(config); !saved)
      logger.warn("daemon :: could not save [daemon] enabled = false: {}", saved.error().message);
  }
  if (app.companion) {
    auto tab = std::find_if(app.tabs.begin(), app.tabs.end(), [](const Tab& t) { return t.holds<DaemonState>(); });
    // Closed while app.companion is still set, because close_tab sends its signal through that
    // handle. A companion tab is never held, so it ends here.
    if (tab != app.tabs.end()) close_tab(app, static_cast<std::size_t>(tab - app.tabs.begin()));
    // The shells give up their copies before the record drops its own handle, the link and the
    // daemon.
    for (Tab& t : app.tabs)
      if (ShellSession* shell = t.shell()) shell->observer.reset();
    app.companion.reset();
    app.companion_link.reset();
    app.daemon.reset();
  }
  app.companion_folders.clear();
}

void set_ambient_enabled(bool value) {
  daemon::DaemonConfig config = daemon::daemon_config_load();
  if (config.ambient_enabled == value) return;
  config.ambient_enabled = value;
  if (auto saved = daemon::save_daemon_settings(config); !saved)
    logger.warn("assistant :: failed to persist ambient_enabled: {}", saved.error().message);
  else
    logger.info("assistant :: ambient triggers {}", value ? "enabled" : "disabled");
}

}  // namespace tolvane::app
