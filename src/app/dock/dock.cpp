// The dock's bookkeeping: width, producer flags, settings, entry actions.
#include "app/dock/dock.hpp"

#include "app/commands/later_targets.hpp"
#include "app/deck/deck_actions.hpp"
#include "agents/agents_panel.hpp"
#include "app/viewer/viewer_tab.hpp"
#include "base/log.hpp"
#include "base/ui_text.hpp"
#include "input/keys.hpp"

#include <base/utf8.hpp>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <ctime>
#include <cmath>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app::dock"};

}  // namespace

std::size_t entry_source(const agents::AgentOrigin& origin) {
  if (std::holds_alternative<agents::LocalAgent>(origin)) return 0;
  if (std::holds_alternative<agents::PlatformAgent>(origin)) return 1;
  if (std::holds_alternative<agents::MachineAgent>(origin)) return 2;
  return 3;
}

bool stream_shows(const StreamFilters& filters, const agents::ActivityEntry& entry) {
  if (!filters.shown[entry_source(entry.origin)]) return false;
  return !filters.agent || *filters.agent == agents::agent_name(entry.origin);
}

std::string collapse_ws_clip(std::string_view text, std::size_t limit) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return std::string(::base::utf8_prefix(out, limit));
}

float dock_width(bool collapsed, float setting, std::optional<float> live, float free_width) {
  return side_panel_width(collapsed, setting, live, free_width);
}

void dock_save_setting(App& app, std::string_view label) {
  if (auto saved = save_app_settings(app.settings); !saved)
    logger.warn("dock :: could not save the {} setting: {}", label, saved.error().message);
}

void sync_producers(App& app) {
  if (app.meters) app.meters->set_active(app.settings.metrics_panel);
  agents::sync_activity_wanted(*app.activity_feed, app.settings.activity_panel);
}

void show_activity_stream(App& app) {
  app.settings.activity_panel = true;
  sync_producers(app);
  dock_save_setting(app, "activity stream");
}

void toggle_activity_panel(App& app) {
  app.settings.activity_panel = !app.settings.activity_panel;
  sync_producers(app);
  dock_save_setting(app, "activity stream");
}

void toggle_metrics_panel(App& app) {
  app.settings.metrics_panel = !app.settings.metrics_panel;
  sync_producers(app);
  dock_save_setting(app, "meters");
}

void set_stream_paused(App& app, bool paused) {
  if (!paused) agents::activity_resume(app.activity);
  app.activity.paused = paused;
}

std::string entry_where_line(const agents::ActivityEntry& entry,
                             const std::vector<agents::LocalAgentSession>& sessions, const AgentTabIndex& index) {
  std::string where;
  if (const auto* local = std::get_if<agents::LocalAgent>(&entry.origin)) {
    auto session = std::find_if(sessions.begin(), sessions.end(),
                                [&](const agents::LocalAgentSession& s) { return s.session_id == local->session_id; });
    if (session == sessions.end()) {
      where = "no longer running";
    } else if (auto place = index.find(session->pid); place == index.end()) {
      where = "in another window";
    } else if (place->second.closed) {
      where = fmt::format("in a closed tab · {} min left to bring it back", place->second.minutes_left);
    } else if (place->second.minimized) {
      where = "in a minimized tile";
    } else if (place->second.has_tile) {
      where = chord_label(fmt::format("in tile ⌘{}", place->second.tile_number + 1));
    } else {
      where = "in a tile";
    }
  } else {
    where = agents::agent_where_label(entry.origin);
  }
  if (entry.folder) where = fmt::format("{} · {}", where, tilde_path(*entry.folder));
  return where;
}

std::string short_age(std::chrono::system_clock::duration age) {
  using namespace std::chrono;
  const auto s = std::max<long long>(duration_cast<seconds>(age).count(), 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

std::string entry_header_text(const agents::ActivityEntry& entry, std::string_view context,
                              std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const system_clock::time_point at = system_clock::time_point(duration_cast<system_clock::duration>(
      days(entry.time.days) + seconds(entry.time.seconds) + nanoseconds(entry.time.nanos)));
  const std::time_t t = system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  std::string line(agents::agent_name(entry.origin));
  if (!context.empty()) line += fmt::format(" · {}", context);
  line += fmt::format(" · {:02}:{:02}:{:02} ({} ago)", local.tm_hour, local.tm_min, local.tm_sec, short_age(now - at));
  return line;
}

void run_entry_action(App& app, Frame& frame, const EntryAction& action, const AgentTabIndex& index) {
  (void)frame;
  if (const auto* focus = std::get_if<FocusTab>(&action)) {
    deck_find_tab(app, focus->tab_id);
  } else if (const auto* session = std::get_if<GoToSession>(&action)) {
    auto live = std::find_if(app.local_agent_sessions.begin(), app.local_agent_sessions.end(),
                             [&](const agents::LocalAgentSession& s) { return s.session_id == session->session_id; });
    if (live != app.local_agent_sessions.end())
      if (auto place = index.find(live->pid); place != index.end()) {
        deck_find_tab(app, place->second.tab_id);
        return;
      }
    if (!app.settings.agents_panel) save_agents_panel(app, true);
  } else if (const auto* conversation = std::get_if<OpenConversation>(&action)) {
    focus_or_open_agent_tab(app, agents::uuid_text(conversation->agent_id), conversation->name);
  } else if (const auto* machine = std::get_if<OpenMachine>(&action)) {
    open_local_machine_tab(app, machine->name);
  } else if (const auto* markdown = std::get_if<OpenMarkdown>(&action)) {
    spawn_viewer_tab(app, ViewerDocument{std::nullopt, ViewerMarkdown{markdown->text}}, markdown->title, std::nullopt,
                     true);
  } else if (const auto* copy = std::get_if<CopyText>(&action)) {
    ImGui::SetClipboardText(copy->text.c_str());
  }
}

void apply_dock_outputs(App& app, Frame& frame, const FoldOutcome& fold, const std::vector<DockAction>& actions,
                        const AgentTabIndex& index) {
  switch (fold.kind) {
    case FoldOutcome::Kind::None: break;
    case FoldOutcome::Kind::Fold:
      app.settings.dock_collapsed = true;
      dock_save_setting(app, "dock fold");
      break;
    case FoldOutcome::Kind::Unfold:
      app.settings.dock_width = fold.width;
      app.settings.dock_collapsed = false;
      dock_save_setting(app, "dock fold");
      break;
    case FoldOutcome::Kind::Resize:
      app.settings.dock_width = fold.width;
      dock_save_setting(app, "dock width");
      break;
  }
  for (const DockAction& action : actions) {
    if (const auto* set = std::get_if<SetFold>(&action)) {
      app.settings.dock_collapsed = set->value;
      dock_save_setting(app, "dock fold");
    } else if (const auto* meters = std::get_if<SetMeters>(&action)) {
      app.settings.metrics_panel = meters->value;
      sync_producers(app);
      dock_save_setting(app, "meters");
    } else if (const auto* activity = std::get_if<SetActivity>(&action)) {
      app.settings.activity_panel = activity->value;
      sync_producers(app);
      dock_save_setting(app, "activity stream");
    } else if (const auto* paused = std::get_if<SetPaused>(&action)) {
      set_stream_paused(app, paused->value);
    } else if (const auto* entry = std::get_if<EntryAction>(&action)) {
      run_entry_action(app, frame, *entry, index);
    }
  }
}

}  // namespace tolvane::app
