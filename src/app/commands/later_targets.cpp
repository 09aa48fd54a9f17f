// The hand-overs to parts not built yet: each a named no-op.
#include "app/commands/later_targets.hpp"

#include "app/settings/settings_window.hpp"
#include "app/panels/agent_picker.hpp"
#include "base/log.hpp"
#include "vesk/sources.hpp"

namespace tolvane::app {
namespace {

// Answers calls from the palette and other callers: some only leave a debug line, while others
// start real work, such as saving the agents panel setting, refreshing the agents or opening the
// settings window at a page.
const log::Target logger{"tolvane::app::commands"};

void not_yet(std::string_view what) { logger.debug("commands :: {} is not in this build yet", what); }

}  // namespace

void save_agents_panel(App& app, bool shown) {
  app.settings.agents_panel = shown;
  // The exchange sets the watchers' flag and returns its old value in one atomic step, so they are
  // woken only on a change from off to on; showing a panel that is already wanted sends nothing.
  // The flag is set before the sends, so a woken watcher finds it true.
  const bool was = app.activity_feed->agents_panel_wanted.exchange(shown);
  if (shown && !was) {
    app.activity_feed->first_watcher.send();
    app.activity_feed->second_watcher.send();
  }
  // The setting and the flag keep their new values even if the save fails; the choice then holds
  // for this run only.
  if (auto saved = save_app_settings(app.settings); !saved)
    log::Target("tolvane::app::agents").warn("agents :: could not save the panel setting: {}", saved.error().message);
}

void focus_or_open_agent_tab(App&, const std::string&, const std::string&) { not_yet("the agent tile"); }
void open_local_machine_tab(App&, const std::string&) { not_yet("the local machine console"); }
void open_vesks_folder(App&) { spawn_app_vesks_worker(); }
void save_floating_face(App&, bool) { not_yet("the floating face"); }
void open_persona_wizard(App&) { not_yet("the persona wizard"); }
void open_face_chooser(App&) { not_yet("the face chooser"); }
void open_agent_picker(App& app) { brammock_agents_refresh(app); }
void open_machine_picker(App&) { not_yet("the machine picker"); }
void open_new_machine_form(App&) { not_yet("the new machine form"); }
void open_new_local_machine_form(App&) { not_yet("the new local machine form"); }
void open_local_machine_picker(App&) { not_yet("the local machine picker"); }
void open_machine_page(App&) { not_yet("the machine's page"); }
void open_account_settings(App& app) { open_settings_window(app, SettingsPage::Account); }
void open_settings(App& app) { open_settings_window(app, SettingsPage::General); }

}  // namespace tolvane::app
