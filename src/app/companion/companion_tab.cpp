// The companion's tile, drawn every frame from one copy of its status:
// header, face row, conversation and input row. What the user sent or
// clicked goes to the companion after the drawing.
#include "app/companion/companion_tab.hpp"

#include "app/commands/companion_switches.hpp"
#include "app/companion/companion_link.hpp"
#include "app/companion/face_view.hpp"
#include "app/commands/later_targets.hpp"
#include "app/kit/message_input.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "brammock/client_build.hpp"
#include "config/theme.hpp"
#include "daemon/actions.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/daemon_view.hpp"
#include "hub/hub_state.hpp"
#include "shell/shell_session.hpp"
#include "shell/tab_key.hpp"
#include "shell/typed_text.hpp"
#include "app/viewer/viewer_tab.hpp"
#include "base/paths.hpp"
#include "viewer/viewer_load.hpp"

#include <imgui.h>

#include <algorithm>
#include <deque>
#include <thread>

namespace tolvane::app {
namespace {

// Draws the companion's tile and carries requests both ways between it and the window.
// daemon_tab_ui draws from one status copy, notes any sent text or pressed button, and passes them
// on once its child windows are closed. companion_requests_step goes the other way, turning queued
// requests into viewer tabs or text typed into the front shell. daemon_worker creates the
// companion with its link, and companion_focus_step reports whether its tile has the focus. The
// steps that need a running companion return at once when there is none.
const log::Target logger{"tolvane::daemon::view"};

// ImGui adds its usual item spacing around the empty item, so the visible gap is larger than
// `points`.
void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

void text_line(Color color, std::string_view text, bool wrap) {
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(color));
  // A wrap position of 0 means the right edge of the window's content; each push needs its
  // matching pop.
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  // Passing both ends lets a view without a terminating zero be drawn, and percent signs are not
  // read as formatting.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// One piece of the status strip: "{glyph} {text}" in the colour.
void status_label(std::string_view glyph, std::string_view text, Color color) {
  text_line(color, fmt::format("{} {}", glyph, text), false);
}

void status_strip(const daemon::StatusSnapshot& snapshot, daemon::DaemonHandle& handle, const std::string& memory,
                  const std::string& mood, Frame& frame) {
  const Theme& theme = *current_theme();
  // The group makes the strip a single item, so the caller's SameLine puts all of its rows beside
  // the face and not just the first.
  ImGui::BeginGroup();
  daemon_face_ui(snapshot, handle, mood, frame);
  std::string activity = snapshot.activity;
  if (!snapshot.activity_detail.empty()) activity += " — " + snapshot.activity_detail;
  status_label("●", activity, theme.cyan);
  status_label("◦", fmt::format("brain {}", snapshot.brain_label), theme.fg_muted);
  status_label("◦", fmt::format("gate {}", snapshot.gate_label), theme.fg_muted);
  status_label("◆", memory, theme.fg_muted);
  ImGui::EndGroup();
}

std::string_view speaker_mark(daemon::ChatSpeaker speaker) {
  switch (speaker) {
    case daemon::ChatSpeaker::User: return "you";
    // conversation shows the persona's name for these lines, so no mark is needed here.
    case daemon::ChatSpeaker::Daemon: return "";
    case daemon::ChatSpeaker::System: return "·";
    case daemon::ChatSpeaker::Tool: return "⚙";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// The ids of the pressed button and its line, carried out of the drawing so that the action runs
// after it.
struct Click {
  std::string message_id, action_id;
};

// The lines with their buttons; a resolved line shows none.
std::optional<Click> conversation(const daemon::StatusSnapshot& snapshot, const std::string& name) {
  const Theme& theme = *current_theme();
  std::optional<Click> click;
  for (const daemon::ChatMessage& line : snapshot.chat) {
    // Buttons on different lines may share an action id or label; the line's id on the stack keeps
    // them apart for ImGui.
    ImGui::PushID(line.id.c_str());
    const bool user = line.speaker == daemon::ChatSpeaker::User;
    const bool daemon_line = line.speaker == daemon::ChatSpeaker::Daemon;
    const std::string_view mark = daemon_line ? std::string_view(name) : speaker_mark(line.speaker);
    text_line(user ? theme.neon : daemon_line ? theme.cyan : theme.fg_ghost, mark, false);
    text_line(line.speaker == daemon::ChatSpeaker::System ? theme.fg_muted : theme.fg_bright, line.body, true);
    // A held proposal: tolvane's own account of its buttons, under the
    // model's words and above the buttons.
    if (!line.resolved && !line.consent.empty()) {
      space(4);
      explanation_box(line.consent);
      space(4);
    }
    if (!line.resolved)
      for (const auto& action : line.actions) {
        ImGui::PushID(action->id.c_str());
        if (hint_button_clicked(action->label, "")) click = Click{line.id, action->id};
        ImGui::PopID();
        // Puts the next button on the same row. After the last one the cursor is still on that
        // row, so the NewLine below has to end it.
        ImGui::SameLine();
      }
    if (!line.actions.empty() && !line.resolved) ImGui::NewLine();
    space(6);
    ImGui::PopID();
  }
  return click;
}

}  // namespace

Tab daemon_tab_new(std::uint64_t id, std::shared_ptr<daemon::DaemonHandle> handle, float font_size) {
  Tab tab;
  tab.id = id;
  auto state = make_tab_payload<DaemonState>();
  // The handle is set while the state still has its own type, before it is moved into the tab's
  // general payload. The tab then shares ownership of the companion, which is not released while a
  // tab still holds it.
  state->handle = std::move(handle);
  tab.title = "daemon";
  tab.kind = std::move(state);
  tab.key = new_tab_key();
  tab.font_size = font_size;
  tab.last_output = std::chrono::steady_clock::now();
  return tab;
}

void daemon_tab_ui(DaemonState& view, Frame& frame, std::uint64_t tab_id, const Rect& area) {
  const Theme& theme = *current_theme();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(ImVec2(area.x, area.y), ImVec2(area.x + area.width, area.y + area.height), paint(theme.bg_bar));
  // The background is painted before this check, so a tile without a companion is still filled.
  if (!view.handle) return;
  daemon::DaemonHandle& handle = *view.handle;

  // Taken once, so every part of the frame shows the same moment even if the companion changes
  // meanwhile.
  const daemon::StatusSnapshot snapshot = daemon::status_snapshot(*handle.shared);
  if (view.avatar_mode == "kroml" && !view.avatar_tried) {
    // The drawn avatar comes with its own loader; until then the square
    // stays empty, and this is said once per view.
    view.avatar_tried = true;
    logger.info("daemon :: avatar_mode=kroml but no loadable avatar.kroml yet");
  }
  const auto now = std::chrono::steady_clock::now();
  const bool flash = daemon::daemon_view_sync(view, snapshot, now);
  // Asks for a further frame while the flash lasts, so that its end gets drawn without waiting for
  // input.
  if (flash && view.flash_at && handle.repaint) handle.repaint();
  if (handle.persona && handle.persona_mutex) {
    // Only tries the lock, so drawing never waits for the companion; when it is taken, the mood
    // from an earlier frame stays.
    std::unique_lock lock(*handle.persona_mutex, std::try_to_lock);
    if (lock.owns_lock()) view.mood = std::string(daemon::mood_phrase(handle.persona->snapshot.traits));
  }
  std::string name = snapshot.persona_name;
  // The unsigned char matters: std::tolower is undefined for negative values, which bytes beyond
  // ASCII can have as plain char.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  // A 300 by 200 area leaves 280 by 184. The floor of 1 matters in a tiny tile, because ImGui
  // reads a child size of 0 or less as relative to the space left.
  const Rect content{area.x + 10, area.y + 8, std::max(area.width - 20, 1.0f), std::max(area.height - 16, 1.0f)};
  ImGui::SetCursorScreenPos(ImVec2(content.x, content.y));
  // Keeps widget ids apart when several companion tiles are drawn in one frame.
  ImGui::PushID(static_cast<int>(tab_id));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  std::optional<std::string> sent;
  std::optional<Click> click;
  if (ImGui::BeginChild("daemon", ImVec2(content.width, content.height), false, ImGuiWindowFlags_NoScrollbar)) {
    // Header.
    text_line(theme.neon, fmt::format("// {}", name), false);
    ImGui::SameLine();
    if (hint_button_clicked("reflect", fmt::format("force {} to reflect now", name))) daemon::request_reflection(handle);
    space(6);
    // Face row.
    const daemon::FaceRow row = daemon::face_row_layout(ImGui::GetContentRegionAvail().x);
    // Taken before the face is drawn, since drawing moves the cursor and the flash frame needs the
    // old corner.
    const ImVec2 face_at = ImGui::GetCursorScreenPos();
    face_panel_ui(view, snapshot, handle, view.avatar_mode, row.face_size, frame);
    if (flash)
      ImGui::GetWindowDrawList()->AddRect(face_at, ImVec2(face_at.x + row.face_size, face_at.y + row.face_size),
                                          paint(theme.neon), 0.0f, 0, 2.0f);
    // In a wide tile the strip goes beside the face, otherwise below it.
    if (row.wide) {
      ImGui::SameLine(0, 10);
    } else {
      space(6);
    }
    status_strip(snapshot, handle, handle.memory ? daemon::knowledge_status(*handle.memory) : std::string(),
                 daemon::mood_row(view.mood, flash), frame);
    space(3);
    ImGui::Separator();
    space(6);
    // The input row sits at the bottom; the conversation takes the rest.
    const float input_height = 60.0f + (snapshot.brain_error ? 40.0f : 0.0f);
    // With 400 points left the list gets 340, or 300 when an error line needs its 40 as well. It
    // never drops below 40, so in a short tile the input row is pushed down.
    const float list_height = std::max(ImGui::GetContentRegionAvail().y - input_height, 40.0f);
    if (ImGui::BeginChild("conversation", ImVec2(0, list_height), false)) {
      click = conversation(snapshot, name);
      // Follows new lines only while the view is within 4 points of the end, so a user who has
      // scrolled up to read is not pulled back.
      if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 4) ImGui::SetScrollHereY(1.0f);
    }
    ImGui::EndChild();
    const MessageInputResult input =
        message_input("daemon-input", view.input, fmt::format("say something to {}", name), true, view.focus_input);
    // The wish for the caret holds for one frame; left set, it would take the caret back on each
    // one.
    view.focus_input = false;
    if (input.submitted) {
      sent = view.input;
      view.input.clear();
    }
    if (snapshot.brain_error) {
      space(6);
      text_line(theme.amber, fmt::format("⚠ {}", *snapshot.brain_error), true);
    }
  }
  // ImGui requires EndChild even when BeginChild returned false, so it stands outside the if.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopID();

  // The text goes first, then the click, as the user did them.
  if (sent) view.pending_text = std::move(sent);
  // Tests the stored text and not `sent`, so text already waiting in the view goes out even when
  // nothing was submitted in this frame.
  if (view.pending_text) {
    daemon::daemon_send_text(handle, *view.pending_text);
    view.pending_text.reset();
  }
  if (click && handle.actions) daemon::daemon_act(handle, *handle.actions, click->message_id, click->action_id);
  // Looks at the mouse and the tile's rectangle rather than at a widget, so a press on a button or
  // the input row counts too.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
      ImGui::IsMouseHoveringRect(ImVec2(area.x, area.y), ImVec2(area.x + area.width, area.y + area.height))) {
    ++view.clicks;
    view.clicked = true;
  }
}

void companion_requests_step(App& app) {
  if (!app.daemon || !app.daemon->actions) return;
  std::deque<daemon::TabRequest> requests;
  {
    std::lock_guard lock(app.daemon->actions->tabs_mutex);
    // Taking the whole queue in one swap keeps the lock short: files are loaded after it is
    // released, and requests arriving meanwhile wait for the next call.
    requests.swap(app.daemon->actions->tab_requests);
  }
  for (daemon::TabRequest& request : requests) {
    if (auto* open = std::get_if<daemon::OpenTabRequest>(&request)) {
      // Contents win over a path when a request carries both, and a request with neither opens
      // nothing.
      if (open->contents) {
        spawn_viewer_tab(app, ViewerDocument{std::nullopt, ViewerMarkdown{std::move(*open->contents)}}, open->title,
                         std::nullopt, open->focus);
      } else if (open->path) {
        std::string path = *open->path;
        // For "~/notes.md", substr(2) leaves "notes.md". The slash has to go as well, because
        // joining a path that starts with one would replace the home folder.
        if (path.starts_with("~/"))
          if (auto home = home_dir()) path = (*home / path.substr(2)).string();
        if (auto loaded = viewer::load_viewer_file(path))
          spawn_viewer_tab(app, ViewerDocument{std::move(loaded->path), std::move(loaded->content)}, open->title,
                           std::nullopt, open->focus);
        else
          logger.warn("daemon :: could not open a tab over {}: {}", path, loaded.error());
      }
    } else if (auto* run = std::get_if<daemon::RunInTabRequest>(&request)) {
      // Typed for the user to read and send: never a line end or an escape.
      ShellSession* shell = app.active < app.tabs.size() ? app.tabs[app.active].shell() : nullptr;
      // The front shell is looked up anew for each request, since one handled earlier in the batch
      // may have changed the active tab.
      if (shell) pty_write(shell->link, strip_typed_controls(run->command));
      else logger.info("daemon :: no shell in front to type `{}` into", run->command);
    }
  }
}

// The window's hand-overs to the companion.

namespace {

// The agent platform's client for the companion's memories: built only
// when the settings (or the signed-in workspace) carry a token.
std::shared_ptr<const brammock_sdk::Client> companion_platform_client(App& app) {
  const hub::AgentPlatformSettings settings = hub::agent_platform_endpoints(app.hub.get());
  // A missing token and an empty one are treated alike, and a client that cannot be built also
  // gives null; daemon_worker passes that null on.
  if (!settings.pat || settings.pat->empty()) return nullptr;
  auto client = brammock::brammock_client_build({settings.rest, settings.grpc, settings.pat});
  if (!client) return nullptr;
  return std::make_shared<const brammock_sdk::Client>(std::move(*client));
}

}  // namespace

ObserverHandle daemon_worker(App& app) {
  // The callback gets its own copy of the repaint handle, so it does not refer to App.
  RepaintHandle repaint = app.repaint;
  app.daemon = daemon::daemon_worker(
      [repaint] {
        if (repaint) repaint->request_repaint();
      },
      companion_platform_client(app));
  if (!app.daemon) {
    // Dropping the link closes its channel, so shells still holding the old one report into a
    // closed channel.
    app.companion_link.reset();
    return nullptr;
  }
  // What the shells observe goes here; the feed hands it to the
  // companion's observer.
  app.companion_link = companion_link_start(app.daemon->commands);
  return app.companion_link->observations;
}

void open_assistant_tab(App& app, bool caret) {
  if (!app.daemon) return;
  auto found = std::find_if(app.tabs.begin(), app.tabs.end(), [](const Tab& t) { return t.holds<DaemonState>(); });
  if (found == app.tabs.end()) {
    app.tabs.push_back(daemon_tab_new(app.next_tab_id++, app.daemon, app.font_size));
    // push_back may move the whole list, which makes the old iterator invalid, so it is taken
    // again.
    found = app.tabs.end() - 1;
  }
  app.active = static_cast<std::size_t>(found - app.tabs.begin());
  // The command bar gives up its focus so that the keyboard can go to the tab now in front.
  app.command_bar_focused = false;
  if (caret)
    if (auto* held = std::get_if<TabPayload<DaemonState>>(&found->kind)) (*held)->focus_input = true;
}

void companion_focus_step(App& app) {
  if (!app.daemon || !app.daemon->shared) return;
  auto first = std::find_if(app.tabs.begin(), app.tabs.end(), [](const Tab& t) { return t.holds<DaemonState>(); });
  // Only the first companion tab counts. It must be the active one, and a zoom, if there is one,
  // must be on it, as it would otherwise be hidden behind another tile.
  const bool focused = first != app.tabs.end() && static_cast<std::size_t>(first - app.tabs.begin()) == app.active &&
                       (!app.zoomed || *app.zoomed == first->id);
  daemon::daemon_tile_focus(*app.daemon, focused);
  // The face views follow the settings' avatar mode.
  for (Tab& tab : app.tabs)
    if (auto* held = std::get_if<TabPayload<DaemonState>>(&tab.kind)) (*held)->avatar_mode = app.settings.avatar_mode;
}

void request_reflection(App& app) {
  if (app.daemon) daemon::request_reflection(*app.daemon);
}

void open_companion_identity(App& app) {
  if (!app.daemon) return;
  // The path is copied into the thread, which runs detached: the window does not wait for the
  // desktop, and the thread needs nothing from App.
  std::thread([path = app.daemon->daemon_md] { daemon::open_with_desktop(path); }).detach();
}

}  // namespace tolvane::app
