// The operations the palette, the dock and dropped files hand over to
// windows and subsystems that are not in the program yet (the vesk host,
// the companion's windows, the agents side, the hub and the machines).
// Each does nothing (a debug line at most) until the part that owns it
// arrives and fills it in; keeping them named here keeps every caller
// final.
#pragma once

#include "app/app.hpp"

#include <string>

namespace tolvane::app {

// A folder holding a vesk.json (or that file) opens as a vesk tile;
// answers whether the path was a vesk's (app/vesk/vesk_host.cpp).
bool open_vesk_folder(App& app, const std::string& path);

// Shows or hides the agents panel: sets the setting, tells the watchers
// (waking them when it turns on) and saves; a failed save logs "agents ::
// could not save the panel setting: {}".
void save_agents_panel(App& app, bool shown);

// Brings the tile that follows an agent-platform agent forward, or opens
// one (the agent id as hyphenated lower-case UUID text).
void focus_or_open_agent_tab(App& app, const std::string& agent_id, const std::string& name);

// Boots a local machine and opens its console.
void open_local_machine_tab(App& app, const std::string& name);

// The companion's tile with or without the caret in its input.
void open_assistant_tab(App& app, bool start_typing);

// The palette's hand-overs, by command: 15 the vesk picker, 16 the vesk
// store, 17 the vesks folder, 19 the floating face, 21 a look back, 22 the
// companion's identity file, 23 the persona wizard, 24 the face chooser,
// 25 onboarding, 26 the agent picker, 27 the machine picker, 28 the new
// machine form, 29 the new local machine form, 30 the local machine
// picker, 31 a machine's page, 32 the account settings, 34 the settings.
void open_vesk_picker(App& app);
void open_vesk_store(App& app);  // app/vesk/vesk_store.cpp
void open_vesks_folder(App& app);
void save_floating_face(App& app, bool floats);
void request_reflection(App& app);
void open_companion_identity(App& app);
void open_persona_wizard(App& app);
void open_face_chooser(App& app);
void onboarding_open(App& app);
void open_agent_picker(App& app);
void open_machine_picker(App& app);
void open_new_machine_form(App& app);
void open_new_local_machine_form(App& app);
void open_local_machine_picker(App& app);
void open_machine_page(App& app);
void open_account_settings(App& app);
void open_settings(App& app);

}  // namespace tolvane::app
