// The dock's bookkeeping: width, producer flags, settings, entry actions.
#include "app/dock/dock.hpp"

#include "agents/agent_cells.hpp"

#include "app/commands/later_targets.hpp"
#include "app/deck/deck_actions.hpp"
#include "agents/agents_panel.hpp"
#include "app/viewer/viewer_tab.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/ui_text.hpp"
#include "input/keys.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

#include <algorithm>
#include <ctime>
#include <cmath>

namespace tolvane::app {
namespace {

// Keeps the dock's state in step with the settings and turns stream entries into the text, colours
// and filter answers that the drawing code shows. Drawing only collects a fold outcome and a list
// of actions; apply_dock_outputs then changes App, and section changes go through sync_producers
// and dock_save_setting. The text helpers work from an entry, a clock value and the frame's
// AgentTabIndex, and change nothing. Within a section change the order matters: the setting is
// written first, because both the producers and the save read it from app.settings.
const log::Target logger{"tolvane::app::dock"};

}  // namespace

// The result indexes StreamFilters::shown and the four-colour array in source_colour, so it must
// stay within 0 to 3. A PlatformAgent with its machine flag set counts as 2, together with
// MachineAgent; whatever matches none of the tests falls to 3.
std::size_t entry_source(const agents::AgentOrigin& origin) {
  if (std::holds_alternative<agents::LocalAgent>(origin)) return 0;
  if (const auto* platform = std::get_if<agents::PlatformAgent>(&origin)) return platform->machine ? 2 : 1;
  if (std::holds_alternative<agents::MachineAgent>(origin)) return 2;
  return 3;
}

// The two cheap tests run first, so the lowercasing and searching below are spent only on entries
// whose source and agent already pass. refresh_visible calls this once per entry each time it
// rebuilds the visible indices.
bool stream_shows(const StreamFilters& filters, const agents::ActivityEntry& entry) {
  if (!filters.shown[entry_source(entry.origin)]) return false;
  if (filters.agent && filters.agent->key != agents::agent_key(entry.origin)) return false;
  // A filter of nothing but white space trims to empty and so lets the entry through instead of
  // searching for blanks.
  const std::string wanted = text::ascii_lower(::base::trim_white_space(filters.text));
  if (wanted.empty()) return true;
  auto holds = [&](std::string_view field) { return text::ascii_lower(field).find(wanted) != std::string::npos; };
  if (holds(entry_line(entry)) || holds(agents::agent_name(entry.origin))) return true;
  if (const auto* local = std::get_if<agents::LocalAgent>(&entry.origin); local && local->helper && holds(*local->helper))
    return true;
  return (!entry.key.empty() && holds(entry.key)) || holds(agents::agent_where_label(entry.origin));
}

void clear_stream_filters(StreamFilters& filters) {
  filters.shown = {true, true, true, true};
  filters.agent.reset();
  filters.text.clear();
  filters.changed = true;
}

// With mark 10, frames 10 and 11 answer true and frame 12 false. Adding to the mark instead of
// subtracting from the frame keeps the unsigned arithmetic from wrapping at frame 0.
bool filter_holds_keys(std::optional<std::uint64_t> mark, std::uint64_t frame) { return mark && *mark + 1 >= frame; }

std::string paused_banner_text(std::size_t held) {
  if (held == 0) return "paused · resume";
  return fmt::format("paused · {} new · resume", held);
}

std::string paused_badge_text(std::size_t held) {
  if (held == 0) return "‖";
  if (held < 1000) return fmt::format("‖{}", held);
  // 1,000 held reads "‖1.0k" and 1,260 reads "‖1.3k".
  return fmt::format("‖{:.1f}k", static_cast<double>(held) / 1000.0);
}

// stream_rail subtracts this count from the number of visible steps to find its first dot, so it
// must never exceed `visible`, or that unsigned subtraction would wrap.
std::size_t rail_dot_count(float height_left, std::size_t visible) {
  constexpr std::size_t most = 14;
  // A height of 100 gives floor(6.25) = 6 dots. Zero, negative and NaN heights take the 0 branch,
  // since converting a negative float to an unsigned type is undefined.
  const std::size_t room = height_left > 0.0f ? static_cast<std::size_t>(std::floor(height_left / 16.0f)) : 0;
  return std::min({room, visible, most});
}

// Both the grip's hit strip and the drawn panel take their width from here, which keeps the strip
// on the panel's edge.
float dock_width(bool collapsed, float setting, std::optional<float> live, float free_width) {
  return side_panel_width(collapsed, setting, live, free_width);
}

// The label only names the setting in the log message; the call hands over the whole of
// app.settings whichever one changed.
void dock_save_setting(App& app, std::string_view label) {
  if (auto saved = save_app_settings(app.settings); !saved)
    logger.warn("dock :: could not save the {} setting: {}", label, saved.error().message);
}

void sync_producers(App& app) {
  // The sampler does not exist until dock_panel_ui first runs, and a toggle may come before that.
  // dock_panel_ui calls this function again right after creating it, so the setting still reaches
  // it. The activity feed has no such check and must already be there.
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

// The pause lives only in app.activity and is not written to the settings, unlike the fold and the
// two sections. On a resume activity_resume runs first, while the flag still has its old value.
void set_stream_paused(App& app, bool paused) {
  if (!paused) agents::activity_resume(app.activity);
  app.activity.paused = paused;
}

std::string entry_where_line(const agents::ActivityEntry& entry,
                             const std::vector<agents::LocalAgentSession>& sessions, const AgentTabIndex& index) {
  std::string where;
  if (const auto* local = std::get_if<agents::LocalAgent>(&entry.origin)) {
    // The entry names a session, while the index is keyed by process id, so the lookup goes from
    // session id to live session to pid to place. A miss at the first step means the session has
    // ended; a miss at the second means this program shows no tab for it.
    auto session = std::find_if(sessions.begin(), sessions.end(),
                                [&](const agents::LocalAgentSession& s) { return s.session_id == local->session_id; });
    // The order of the cases decides the wording: closed wins over minimized, and minimized over
    // having a tile. Tile numbers count from 0, so tile_number 2 reads "in tile ⌘3".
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
  // agents::short_age takes two points in time, so the age is expressed as the distance from an
  // arbitrary zero point.
  const UtcTime epoch{};
  return agents::short_age(epoch, epoch + std::chrono::duration_cast<std::chrono::nanoseconds>(age));
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  return agents::fmt_elapsed(std::max(elapsed, std::chrono::nanoseconds{0}));
}

std::string row_time(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now) {
  const std::time_t at_t = std::chrono::system_clock::to_time_t(at);
  const std::time_t now_t = std::chrono::system_clock::to_time_t(now);
  std::tm at_tm{}, now_tm{};
  localtime_r(&at_t, &at_tm);
  localtime_r(&now_t, &now_tm);
  // The day of the year alone would match the same day in another year, so the year is compared
  // too.
  const bool today = at_tm.tm_year == now_tm.tm_year && at_tm.tm_yday == now_tm.tm_yday;
  char text[32];
  // strftime answers 0 when the text does not fit the buffer, which gives an empty string here.
  // "%-d" drops the day's leading zero; it is an extension of the platform's C library, not
  // standard C.
  const std::size_t n = std::strftime(text, sizeof text, today ? "%H:%M" : "%b %-d %H:%M", &at_tm);
  return std::string(text, n);
}

std::chrono::system_clock::time_point entry_start(const agents::ActivityEntry& entry) {
  using namespace std::chrono;
  // The parts are summed in nanoseconds and then cut down to the clock's own tick. Day 1, second
  // 3,600 and 500 nanos is 90,000 s after the epoch plus 500 ns; on a clock with microsecond ticks
  // those 500 ns are dropped.
  return system_clock::time_point(duration_cast<system_clock::duration>(
      days(entry.time.days) + seconds(entry.time.seconds) + nanoseconds(entry.time.nanos)));
}

// The filter searches this same text, so a step without a title can be found by the word of its
// kind. A title may hold several lines: the row shows just the first, but the filter looks through
// them all.
std::string entry_line(const agents::ActivityEntry& entry) {
  return entry.title.empty() ? std::string(agents::activity_kind_word(entry.kind)) : entry.title;
}

std::string entry_header_text(const agents::ActivityEntry& entry, std::string_view context,
                              std::chrono::system_clock::time_point now) {
  const auto at = entry_start(entry);
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  std::string line(agents::agent_name(entry.origin));
  if (entry.helper) line += fmt::format(" · helper: {}", *entry.helper);
  if (!context.empty()) line += fmt::format(" · {}", context);
  line += fmt::format(" · {:02}:{:02}:{:02} ({} ago)", local.tm_hour, local.tm_min, local.tm_sec, short_age(now - at));
  // Running is tested first, so a duration is mentioned only for a step that is no longer running;
  // with neither, the line ends at the age.
  if (entry.running()) line += " · still running";
  else if (entry.duration) line += fmt::format(" · took {}", format_elapsed(*entry.duration));
  return line;
}

StatusLook agent_status_color(const agents::ActivityEntry& entry, const Theme& theme) {
  // Failure comes before the agent's colour, so a failed run looks the same whoever ran it.
  if (entry.kind == agents::ActivityKind::RunFailed) return {theme.danger, true};
  Color colour = theme.neon;
  // These colours must agree with entry_source and source_colour, or a row's dot and its agent's
  // name would differ in hue.
  if (std::holds_alternative<agents::RemoteAgent>(entry.origin)) colour = theme.magenta;
  else if (std::holds_alternative<agents::MachineAgent>(entry.origin)) colour = theme.amber;
  else if (const auto* platform = std::get_if<agents::PlatformAgent>(&entry.origin))
    colour = platform->machine ? theme.amber : theme.cyan;
  if (entry.running()) return {colour.scaled(0.4f), false};
  return {colour, false};
}

std::optional<std::uint64_t> entry_tile(const agents::ActivityEntry& entry, const AgentTabIndex& index) {
  const auto* local = std::get_if<agents::LocalAgent>(&entry.origin);
  if (!local) return std::nullopt;
  auto place = index.find(local->pid);
  // A tile number is of use only while the tile can be seen, so closed and minimized places count
  // as none, and row_hover_line then leaves the tile out.
  if (place == index.end() || !place->second.has_tile || place->second.closed || place->second.minimized)
    return std::nullopt;
  return place->second.tile_number;
}

std::string row_hover_line(const agents::ActivityEntry& entry, std::optional<std::uint64_t> tile,
                           std::chrono::system_clock::time_point now) {
  std::vector<std::string> pieces{std::string(agents::agent_name(entry.origin))};
  if (entry.helper) pieces.push_back(fmt::format("\na helper: {}", *entry.helper));
  // The tile is a fallback for agents whose where label is empty; a label, when there is one,
  // wins.
  if (std::string where = agents::agent_where_label(entry.origin); !where.empty()) pieces.push_back(std::move(where));
  else if (tile) pieces.push_back(chord_label(fmt::format("in tile ⌘{}", *tile + 1)));
  pieces.push_back(fmt::format("{} ago", short_age(now - entry_start(entry))));
  return fmt::format("{}", fmt::join(pieces, " · "));
}

std::string_view row_hover_hint(bool click_filters) {
  return click_filters ? "click to show only this agent" : "click for the whole of it · right-click for more";
}

namespace {

// A fence longer than any run of backticks in the text, so the text stays
// verbatim whatever it holds.
std::string fenced(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    // Any other character ends the run, so only consecutive backticks count: "``a`" has a longest
    // run of 2.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // Markdown needs at least three backticks for a fence. Text without any gets 3, and text with a
  // run of 4 gets 5, so no line inside can close the block early.
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string out = fence + "\n" + std::string(text);
  // The closing fence has to start on a line of its own.
  if (!out.ends_with('\n')) out += '\n';
  return out + fence + "\n";
}

}  // namespace

std::string entry_page_text(const agents::ActivityEntry& entry) {
  // A heading ends at the first newline, so the title's white space is collapsed to keep it on one
  // line; an unfenced title would otherwise spill into the page.
  std::string page = fmt::format("# {}\n\n", collapse_ws_clip(entry_line(entry), 200));
  std::string who(agents::agent_name(entry.origin));
  if (entry.helper) who += fmt::format(" · helper: {}", *entry.helper);
  if (std::string where = agents::agent_where_label(entry.origin); !where.empty()) who += " · " + where;
  if (entry.folder) who += " · " + tilde_path(*entry.folder);
  page += fenced(who) + "\n";
  if (!entry.facts.empty()) {
    std::string facts;
    for (const auto& [key, value] : entry.facts) facts += key + ": " + value + "\n";
    page += fenced(facts) + "\n";
  }
  if (!entry.text.empty()) page += fenced(entry.text) + "\n";
  for (const agents::ActivityPart& part : entry.parts) {
    if (!part.title.empty()) page += fmt::format("## {}\n\n", collapse_ws_clip(part.title, 200));
    page += fenced(part.text) + "\n";
  }
  // The result can arrive after the entry itself, so it is fetched once and held for both uses.
  // The page is a copy made at this moment: a result that comes later does not appear in a tab
  // already opened.
  if (const auto result = entry.result.get())
    page += fmt::format("## {}\n\n", result->is_error ? "error" : "result") + fenced(result->text) + "\n";
  return page;
}

void run_entry_action(App& app, Frame& frame, const EntryAction& action, const AgentTabIndex& index) {
  (void)frame;
  if (const auto* focus = std::get_if<FocusTab>(&action)) {
    deck_find_tab(app, focus->tab_id);
  } else if (const auto* session = std::get_if<GoToSession>(&action)) {
    // The session is looked up again when the action runs, since it may have ended or moved since
    // it was asked for.
    auto live = std::find_if(app.local_agent_sessions.begin(), app.local_agent_sessions.end(),
                             [&](const agents::LocalAgentSession& s) { return s.session_id == session->session_id; });
    if (live != app.local_agent_sessions.end())
      if (auto place = index.find(live->pid); place != index.end()) {
        deck_find_tab(app, place->second.tab_id);
        // Leaving here skips the fallback below, which shows the agents panel when the session is
        // gone or has no tab in this program.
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

// dock_panel_ui calls this after the panel is drawn, so a changed width, fold or section shows
// from the next frame on.
void apply_dock_outputs(App& app, Frame& frame, const FoldOutcome& fold, const std::vector<DockAction>& actions,
                        const AgentTabIndex& index) {
  switch (fold.kind) {
    case FoldOutcome::Kind::None: break;
    case FoldOutcome::Kind::Fold:
      app.settings.dock_collapsed = true;
      dock_save_setting(app, "dock fold");
      break;
    case FoldOutcome::Kind::Unfold:
      // The width comes with the unfold, so both fields are set before the single save.
      app.settings.dock_width = fold.width;
      app.settings.dock_collapsed = false;
      dock_save_setting(app, "dock fold");
      break;
    case FoldOutcome::Kind::Resize:
      app.settings.dock_width = fold.width;
      dock_save_setting(app, "dock width");
      break;
  }
  // Actions run after the fold outcome, so if both touch the fold in one frame, the fold button's
  // SetFold has the last word.
  for (const DockAction& action : actions) {
    if (const auto* set = std::get_if<SetFold>(&action)) {
      app.settings.dock_collapsed = set->value;
      dock_save_setting(app, "dock fold");
    } else if (const auto* meters = std::get_if<SetMeters>(&action)) {
      // The action carries the wanted state, not a flip, so applying it twice gives the same
      // result as once.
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
      // EntryAction is itself a variant held inside DockAction, so it is unpacked a second time in
      // run_entry_action. The entry card's actions skip this list and go there directly.
      run_entry_action(app, frame, *entry, index);
    }
  }
}

}  // namespace tolvane::app
