// The settings window's frame: opening, Escape, the header, the page row,
// the body's scroll area, the bottom bar with its banner, status and probe
// lines, and the handling of what the body asked for.
#include "app/settings/settings_window.hpp"

#include "app/commands/companion_switches.hpp"
#include "app/commands/later_targets.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/settings/settings_rules.hpp"
#include "app/settings/settings_save.hpp"
#include "app/window/look.hpp"
#include "app/window/zoom.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "config/theme.hpp"
#include "daemon/companion.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app::settings"};

// Shared by the dimming layer and the settings window. Both get their position and size set again
// every frame, so neither may be moved by the user or have its place stored in ImGui's ini data.
constexpr ImGuiWindowFlags modal_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse;

// Used for opening, for clicks in the page row and for the jump to the account page. The status
// line is cleared because it speaks of the page being left; a caller that wants a message on the
// new page has to set it after this call. The probe's line is not touched and stays across pages.
void show_page(App& app, SettingsPage page) {
  SettingsForm& form = app.settings_form;
  form.settings_page = page;
  form.status_line.reset();
  if (page == SettingsPage::Account) logger.info("settings :: account page opened");
}

// Counts a press only, so letting go of an Escape that was pressed before the window opened does
// not close it.
bool escape_pressed(const FrameInput& input) {
  return std::any_of(input.events.begin(), input.events.end(), [](const InputEvent& event) {
    const auto* key = std::get_if<KeyEvent>(&event);
    return key && key->pressed && key->key == Key::Escape;
  });
}

// Drops releases as well as presses, a wider match than escape_pressed uses, so whatever reads
// this frame's input afterwards sees no trace of the key that closed the window.
void take_escape(FrameInput& input) {
  std::erase_if(input.events, [](const InputEvent& event) {
    const auto* key = std::get_if<KeyEvent>(&event);
    return key && key->key == Key::Escape;
  });
}

void backdrop() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  // The window's own background is fully transparent; the dimming comes from the rectangle below,
  // black at alpha 140 of 255, about 55%.
  ImGui::SetNextWindowBgAlpha(0.0f);
  ImGui::Begin("##veil-settings", nullptr, modal_flags | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::GetWindowDrawList()->AddRectFilled(
      viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y),
      IM_COL32(0, 0, 0, 140));
  ImGui::End();
}

// Draws straight into the draw list, which reserves no layout space and does not move the cursor:
// callers make the room themselves with a Dummy or an InvisibleButton. The end pointer is passed
// because a string_view need not end in a zero byte.
void text_at(ImDrawList* painter, ImFont* font, float size, ImVec2 at, Color color, std::string_view text) {
  painter->AddText(font, size, at, paint(color), text.data(), text.data() + text.size());
}

// Everything is painted at computed screen positions, and the Dummy at the end claims the strip so
// that the page row starts below it. At zoom 1 the strip is 44 high: the 15 point title starts (44
// - 15) / 2 = 14.5 down and the 11 point hint 16.5 down, so both are centred on the same line.
void header(float width) {
  ThemeHandle theme = current_theme();
  const float zoom = ui_zoom();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float height = 44.0f * zoom;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImFont* font = mono_font();
  const float title_size = 15.0f * zoom, hint_size = 11.0f * zoom;
  text_at(painter, font, title_size, ImVec2(origin.x + 18.0f * zoom, origin.y + (height - title_size) * 0.5f),
          theme->neon, "// tolvane :: settings");
  const std::string_view hint = "esc to close";
  const float hint_width = text_width(font, hint_size, hint);
  text_at(painter, font, hint_size,
          ImVec2(origin.x + width - 18.0f * zoom - hint_width, origin.y + (height - hint_size) * 0.5f),
          theme->fg_ghost, hint);
  painter->AddLine(ImVec2(origin.x + 12.0f * zoom, origin.y + height - 0.5f),
                   ImVec2(origin.x + width - 12.0f * zoom, origin.y + height - 0.5f), paint(theme->neon.scaled(0.55f)),
                   1.0f);
  ImGui::Dummy(ImVec2(width, height));
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a page is added. The return after it covers a value outside the enum with an empty text.
std::string page_hover(SettingsPage page) {
  switch (page) {
    case SettingsPage::General: return "look, tiles, and what opens your files";
    case SettingsPage::Daemon: return "your DRAVIK Daemon: where it thinks, its face, what it does on its own";
    case SettingsPage::Machines: return "machines that run on this computer";
    case SettingsPage::Account: return "sign in, your Morvale, your other computers";
  }
  return {};
}

void page_row(App& app) {
  ThemeHandle theme = current_theme();
  const float zoom = ui_zoom();
  ImFont* font = mono_font();
  const float size = 14.0f * zoom;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 18.0f * zoom);
  for (SettingsPage page : {SettingsPage::General, SettingsPage::Daemon, SettingsPage::Machines,
                            SettingsPage::Account}) {
    const bool current = app.settings_form.settings_page == page;
    const std::string name(settings_page_name(page));
    // Both forms add four characters to the name, brackets with spaces or four spaces, so in a
    // fixed-width font a button keeps its width when the selection moves and its neighbours do not
    // shift.
    const std::string label = current ? "[ " + name + " ]" : "  " + name + "  ";
    const ImVec2 natural(text_width(font, size, label), size);
    const ImVec2 button(natural.x + 28.0f * zoom, natural.y + 16.0f * zoom);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + button.x, min.y + button.y);
    // All the buttons share the label "##page"; the page's name on the ID stack is what keeps
    // their ImGui IDs apart.
    ImGui::PushID(name.c_str());
    // The invisible button takes the clicks and the layout space. It comes before the painting
    // because the colours depend on its hover state, and min and max were taken before it because
    // it moves the cursor.
    const bool clicked = ImGui::InvisibleButton("##page", button);
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    Color ink = theme->fg_muted;
    if (current) {
      painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.12f)), 3.0f);
      painter->AddRect(min, max, paint(theme->neon), 3.0f);
      painter->AddLine(ImVec2(min.x + 1.0f, min.y + 2.0f), ImVec2(min.x + 1.0f, max.y - 2.0f), paint(theme->cyan), 2.0f);
      ink = theme->neon;
    } else if (hovered) {
      painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.06f)), 3.0f);
      painter->AddRect(min, max, paint(theme->neon.scaled(0.45f)), 3.0f);
      ink = theme->fg_bright;
    }
    text_at(painter, font, size, ImVec2(min.x + (button.x - natural.x) * 0.5f, min.y + (button.y - natural.y) * 0.5f),
            ink, label);
    if (hovered) ImGui::SetTooltip("%s", page_hover(page).c_str());
    // The page changes in the middle of the frame: the body and the bottom bar, drawn later,
    // already use the new one, while the clicked button's own highlight follows on the next frame.
    if (clicked) show_page(app, page);
    ImGui::SameLine(0.0f, 4.0f * zoom);
  }
  // Every button, the last one too, ends with SameLine, so the row has to be closed here or the
  // next item would land beside it.
  ImGui::NewLine();
}

// The banner when the settings file cannot take a save: a problem now, or
// one at start that was mended since.
std::optional<std::string> settings_file_banner() {
  auto path = config_file_path();
  if (!path) return std::nullopt;
  // A problem found now wins over the mark from earlier. This is asked anew each frame through
  // bar_lines, so the banner can change while the window stays open.
  if (auto problem = config_problem(*path))
    return "⨯ the settings file " + *problem +
           ". Nothing here is saved, and local machines have no internet, until it is fixed or moved away (then "
           "tolvane starts a new one).";
  if (is_marked_unreadable(*path))
    return "⨯ the settings file could not be read earlier and reads now. Start tolvane again to use what is in it: "
           "until then nothing here is saved, so what you fixed is kept.";
  return std::nullopt;
}

// A line of the bottom bar, wrapped 18 points inside the window's edge.
void wrapped(std::string_view text, Color color) {
  // The wrap position is counted from the window's left edge. Together with the 18 point indent
  // draw_window sets around the bar, it leaves the window's width less 36 for text, the same width
  // bar_height measures with. TextUnformatted keeps a "%" in an error message from being read as a
  // format.
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(color));
  ImGui::PushTextWrapPos(ImGui::GetWindowWidth() - 18.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void open_settings_file() {
  auto dir = config_dir();
  if (!dir) return;
  // The opener is handed the path as one argument, off the UI thread; a
  // failure to start it is not reported.
  try {
    // The path is built here and moved into the lambda by value, because the detached thread can
    // outlive this function and its locals. The std::thread constructor throws std::system_error
    // when no thread can be started, which is what the catch is for.
    std::thread([path = (*dir / "config.toml").string()] {
      (void)run_program({"xdg-open", path}, Capture::Inherit);
    }).detach();
  } catch (const std::system_error&) {
  }
}

// The bottom bar's lines above its buttons: the banner, the status line
// and the check's line, as they show this frame.
struct BarLine {
  std::string text;
  Color color;
};
// Called once per frame, before the body is drawn. The same list is measured by bar_height and
// drawn by bottom_bar, so the two agree even if a status changes during the frame; such a change
// shows on the next one.
std::vector<BarLine> bar_lines(App& app) {
  ThemeHandle theme = current_theme();
  SettingsForm& form = app.settings_form;
  std::vector<BarLine> lines;
  if (auto banner = settings_file_banner()) lines.push_back({*banner, theme->danger});
  if (form.status_line) lines.push_back({*form.status_line, theme->cyan});
  if (form.brain_probe) {
    if (probe_pending(*form.brain_probe))
      lines.push_back({"… checking — one small message", theme->fg_muted});
    else if (form.brain_probe->result)
      lines.push_back({form.brain_probe->result->text, form.brain_probe->result->ok ? theme->neon : theme->danger});
  }
  return lines;
}

// The bar's height for these lines in a window this wide.
float bar_height(const std::vector<BarLine>& lines, float window_width) {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // Mirrors what bottom_bar draws and has to change with it: the 4 point Dummy, then a button row
  // of 13 points times the zoom plus 8, each followed by the item spacing. With a spacing of 4 at
  // zoom 1 and no lines that is 4 + 4 + 13 + 8 + 4 = 33; each line adds its wrapped height and one
  // more spacing.
  float height = 4.0f + spacing + 13.0f * ui_zoom() + 8.0f + spacing;
  for (const BarLine& line : lines)
    height += ImGui::CalcTextSize(line.text.c_str(), nullptr, false, window_width - 36.0f).y + spacing;
  return height;
}

// Save, cancel and reset only set flags here; settings_handle_outputs acts on them once the window
// has been drawn. Opening the file is the exception and starts at once, since it changes nothing
// in the form.
void bottom_bar(App& app, const std::vector<BarLine>& lines, SettingsOutputs& out) {
  SettingsForm& form = app.settings_form;
  for (const BarLine& line : lines) wrapped(line.text, line.color);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  if (hint_button("save", "keep the changes on every page", 13.0f, std::nullopt).clicked) out.save = true;
  ImGui::SameLine();
  if (hint_button("cancel", "close without keeping changes", 13.0f, std::nullopt).clicked) out.close = true;
  // The account page has nothing in the working copy to put back, so it gets no reset button.
  if (form.settings_page != SettingsPage::Account) {
    ImGui::SameLine();
    if (hint_button("reset", "put this page back to its defaults (not saved)", 13.0f, std::nullopt).clicked)
      out.reset = true;
  }
  ImGui::SameLine();
  if (hint_button("open the settings file", "for the things this window doesn't show", 13.0f, std::nullopt).clicked)
    open_settings_file();
}

void draw_window(App& app, SettingsOutputs& out) {
  ThemeHandle theme = current_theme();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const SettingsWindowSize size = settings_window_size(viewport->Size.x, viewport->Size.y);
  // The pivot of 0.5 by 0.5 puts the window's centre, not its corner, on the viewport's centre,
  // and doing so every frame keeps it there when the viewport is resized.
  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(size.width, size.height));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, toolkit_color(theme->bg_modal));
  ImGui::PushStyleColor(ImGuiCol_Border, toolkit_color(theme->neon));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  ImGui::Begin("tolvane_settings_modal", nullptr, modal_flags);
  // Over everything, except the lists its own combo boxes open.
  if (!ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  // Pops the padding, the last variable pushed. Begin has already taken the zero padding for this
  // window, and popping it now lets child windows and popups have the usual one. The border size
  // stays pushed until after End.
  ImGui::PopStyleVar();
  const std::vector<BarLine> lines = bar_lines(app);
  header(size.width);
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  page_row(app);
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  {
    // The body: margins 18 × 10 around a scroll area.
    ImGui::SetCursorPosX(18.0f);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 10.0f);
    // The bottom bar grows with its banner and status lines: the body
    // leaves room for it.
    const float below =
        10.0f + 4.0f + 2.0f + 8.0f + 8.0f + 6.0f * ImGui::GetStyle().ItemSpacing.y + bar_height(lines, size.width);
    const float room = size.height - ImGui::GetCursorPosY() - below;
    // The body takes the room left above the bottom bar, at most the window's height less 140 and
    // at least 80. In a window 700 high with the cursor at 110 and 100 needed below, the room is
    // 490, under the cap of 560, so the body is 490 high; a room of 50 would still give 80.
    const float body_height = std::max(std::min(size.height - 140.0f, room), 80.0f);
    const float body_width = std::max(size.width - 36.0f, 200.0f);
    ImGui::BeginChild("##settings_body", ImVec2(body_width, body_height), false);
    settings_page_body(app, out);
    // EndChild has to be called whatever BeginChild returned, even when the child is clipped away,
    // so the result is not tested.
    ImGui::EndChild();
    ImGui::Dummy(ImVec2(0.0f, 10.0f));
  }
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8.0f);
  ImGui::Indent(18.0f);
  bottom_bar(app, lines, out);
  ImGui::Unindent(18.0f);
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
}

// Only the working copy is reset, so a save is still needed to keep the result. The theme is
// different: it is applied to the running program, so the general page also has to switch the live
// look back to the one the window opened with. If that switch fails it is logged, and the form
// still names the earlier theme.
void reset_page(App& app) {
  SettingsForm& form = app.settings_form;
  form.status_line = reset_settings_page(form, form.settings_page);
  if (form.settings_page != SettingsPage::General) return;
  if (auto switched = switch_theme(form.theme_at_open, apply_theme_visuals); !switched)
    logger.warn("settings :: theme reset to {} failed: {}", form.theme_at_open, switched.error());
  form.theme_name = form.theme_at_open;
}

void run_action(App& app, SettingsAction action) {
  SettingsForm& form = app.settings_form;
  switch (action) {
    case SettingsAction::ResetSpend:
      // With no companion running there is no budget to start over, and the status line keeps its
      // earlier text.
      if (app.daemon) {
        daemon::budget_reset(*app.daemon);
        form.status_line = "✓ today's spend starts over";
      }
      break;
    case SettingsAction::TurnOn:
      if (daemon_turn_on(app)) {
        // Keeps the working copy in step with what was just done, so a later save does not write
        // the old choice back. After a failed start the copy is left as it was.
        form.daemon_edit.enabled = true;
        form.status_line = "✓ your DRAVIK Daemon is on";
      } else {
        form.status_line = "⨯ it could not start — press check to see why";
      }
      break;
    case SettingsAction::TurnOff:
      daemon_turn_off(app);
      form.daemon_edit.enabled = false;
      form.status_line = "✓ your DRAVIK Daemon is off";
      break;
    case SettingsAction::CheckBrain: {
      // The check runs on the unsaved edits. The roles' copy carries provider settings of its own,
      // so the ones edited in the form are put over it first.
      ai::AiConfig config = form.roles_edit;
      config.settings = form.ai_edit;
      // A key the environment gives is used for the check, never saved.
      const ai::ProviderSettings loaded = ai::ai_config_load().settings;
      // Walks pointers to members to fill only the keys the form lacks, and only in this local
      // copy. A key typed in the form wins over a loaded one, and a key absent from both stays
      // absent. Provider, model and endpoints come from the form alone.
      for (auto key : {&ai::ProviderSettings::anthropic_api_key, &ai::ProviderSettings::openai_api_key,
                       &ai::ProviderSettings::openrouter_api_key, &ai::ProviderSettings::bedrock_access_key,
                       &ai::ProviderSettings::bedrock_secret_key, &ai::ProviderSettings::bedrock_session_token})
        if (!(config.settings.*key)) config.settings.*key = loaded.*key;
      // The earlier probe, if any, is let go first: its late answer is dropped.
      form.brain_probe.reset();
      form.brain_probe = start_brain_probe(config, waker_for(app.repaint));
      break;
    }
    case SettingsAction::ChooseFace:
      app.settings_open = false;
      open_face_chooser(app);
      break;
    case SettingsAction::CheckBridge: form.bridge_check = start_bridge_check(waker_for(app.repaint)); break;
    case SettingsAction::GoToAccount: show_page(app, SettingsPage::Account); break;
  }
}

}  // namespace

void open_settings_window(App& app, SettingsPage page) {
  // Replaces the whole form, so edits left from an earlier opening are gone, and so are its check
  // and bridge look. It has to run before show_page, because a fresh form starts on the general
  // page.
  app.settings_form = load_config_sections(app.settings);
  if (app.hub) app.account_address = hub::hub_settings_snapshot(*app.hub).base_url;
  app.settings_open = true;
  logger.info("settings :: opened on the {} page", settings_page_name(page));
  show_page(app, page);
}

// Several outputs can arrive in one frame, and the order decides which status line remains: a
// theme error replaces an action's message, and a save replaces both. Save also runs before close,
// so asking for both still writes the edits. Closing leaves the edits in the form; the next
// opening overwrites them.
void settings_handle_outputs(App& app, const SettingsOutputs& out) {
  SettingsForm& form = app.settings_form;
  if (out.reset) reset_page(app);
  if (out.action) run_action(app, *out.action);
  if (out.theme_error) form.status_line = "⨯ theme: " + *out.theme_error;
  if (out.save) config_store(app);
  if (out.close) {
    app.settings_open = false;
    form.brain_probe.reset();
    form.bridge_check.reset();
    logger.info("settings :: closed");
  }
}

void settings_window_step(App& app, Frame& frame) {
  if (!app.settings_open) return;
  // Escape is handled before anything is drawn, so a frame with Escape returns without saving and
  // without running any action.
  if (escape_pressed(frame.input)) {
    take_escape(frame.input);
    app.settings_open = false;
    logger.info("settings :: closed");
    return;
  }
  SettingsForm& form = app.settings_form;
  // Started on the first frame after opening and kept while the form holds one, so it is not
  // launched again each frame. The CheckBridge action replaces it on request.
  if (!form.bridge_check) form.bridge_check = start_bridge_check(waker_for(app.repaint));
  backdrop();
  // Made new for every frame, so one click is acted on once.
  SettingsOutputs out;
  draw_window(app, out);
  settings_handle_outputs(app, out);
  // The outputs may just have closed the window or dropped the probe, so both are looked at again.
  // While an answer is pending a frame is asked for every 150 ms, between six and seven a second;
  // once it is in, the requests stop.
  if (app.settings_open && form.brain_probe && probe_pending(*form.brain_probe))
    frame.request_repaint_after(std::chrono::milliseconds(150));
}

}  // namespace tolvane::app
