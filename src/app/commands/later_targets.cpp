// The hand-overs to parts not built yet: each a named no-op.
#include "app/commands/later_targets.hpp"

#include "app/panels/agent_picker.hpp"
#include "base/log.hpp"

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app::commands"};

void not_yet(std::string_view what) { logger.debug("commands :: {} is not in this build yet", what); }

}  // namespace

bool open_vesk_folder(App&, const std::string&) { return false; }

void save_agents_panel(App& app, bool shown) {
  app.settings.agents_panel = shown;
  const bool was = app.activity_feed->agents_panel_wanted.exchange(shown);
  if (shown && !was) {
    app.activity_feed->first_watcher.send();
    app.activity_feed->second_watcher.send();
  }
  if (auto saved = save_app_settings(app.settings); !saved)
    log::Target("tolvane::app::agents").warn("agents :: could not save the panel setting: {}", saved.error().message);
}

void focus_or_open_agent_tab(App&, const std::string&, const std::string&) { not_yet("the agent tile"); }
void open_local_machine_tab(App&, const std::string&) { not_yet("the local machine console"); }
void open_assistant_tab(App&, bool) { not_yet("the companion's tile"); }
void open_vesk_picker(App&) { not_yet("the vesk picker"); }
void open_vesk_store(App&) { not_yet("the vesk store"); }
void open_vesks_folder(App&) { not_yet("the vesks folder"); }
void save_floating_face(App&, bool) { not_yet("the floating face"); }
void request_reflection(App&) { not_yet("the companion's look back"); }
void open_companion_identity(App&) { not_yet("the companion's identity file"); }
void open_persona_wizard(App&) { not_yet("the persona wizard"); }
void open_face_chooser(App&) { not_yet("the face chooser"); }
void onboarding_open(App&) { not_yet("onboarding"); }
void open_agent_picker(App& app) { brammock_agents_refresh(app); }
void open_machine_picker(App&) { not_yet("the machine picker"); }
void open_new_machine_form(App&) { not_yet("the new machine form"); }
void open_new_local_machine_form(App&) { not_yet("the new local machine form"); }
void open_local_machine_picker(App&) { not_yet("the local machine picker"); }
void open_machine_page(App&) { not_yet("the machine's page"); }
void open_account_settings(App&) { not_yet("the account settings"); }
void open_settings(App&) { not_yet("the settings window"); }

}  // namespace tolvane::app
