// Tab pills, the rename field, the new-tab and closed-tabs buttons.
#include "app/deck/tab_strip.hpp"

#include "app/commands/later_targets.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/deck/deck_view.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/kit/frame_panel.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/panels/tabs_sidebar.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "base/ui_text.hpp"
#include "config/theme.hpp"
#include "daemon/companion.hpp"
#include "input/keys.hpp"

#include <imgui.h>

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <mutex>

namespace tolvane::app {
namespace {

const log::Target strip_log{"tolvane::app::tabstrip"};

// Shared by tab_ringing and the repaint request in tab_strip_ui, so the highlight and the frame
// that takes it away follow the same length.
constexpr auto bell_flash = std::chrono::milliseconds(450);
constexpr std::size_t pill_chars = 28;
constexpr float strip_padding = 6.0f;
// The companion's chip adds this much to its text's size.
const ImVec2 chip_padding{16.0f, 8.0f};

// The companion's chip with its left end at `left`, centred in the row;
// a click asks for the companion's tile, with the caret in its input when
// Ctrl (the command modifier here) is held.
void daemon_chip(const CompanionGlance& companion, const StatusPart& part, ImVec2 left, float row_height,
                 TabStripOutputs& out) {
  ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImFont* font = mono_font();
  const ImVec2 text = font->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, part.text.c_str());
  // tab_strip_panel adds the same chip_padding.x when it reserves room for a chip, so the two sums
  // have to change together.
  const ImVec2 size(text.x + chip_padding.x, text.y + chip_padding.y);
  const ImVec2 min(left.x, left.y + (row_height - size.y) * 0.5f);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImGui::SetCursorScreenPos(min);
  ImGui::InvisibleButton("##daemon_chip", size);
  // A text field that holds the keys (the companion's own input, say)
  // does not keep the chip from lighting up or taking the click.
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  switch (daemon_chip_fill(companion, hovered)) {
    case ChipFill::Looking:
      painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.18f)), 4.0f);
      painter->AddRect(min, max, paint(theme->neon.scaled(0.55f)), 4.0f, 0, 1.0f);
      break;
    case ChipFill::Hovered: painter->AddRectFilled(min, max, paint(theme->amber.scaled(0.12f)), 4.0f); break;
    case ChipFill::Attention: painter->AddRectFilled(min, max, paint(theme->amber.scaled(0.08f)), 4.0f); break;
    case ChipFill::None: break;
  }
  const Color ink = part.tone == StatusTone::Amber ? theme->amber
                    : part.tone == StatusTone::Neon ? theme->neon
                                                    : theme->fg_muted;
  // The 8 on the left is half of chip_padding.x, which centres the text in the chip.
  painter->AddText(font, 12.0f, ImVec2(min.x + 8.0f, min.y + (size.y - text.y) * 0.5f), paint(ink), part.text.c_str());
  if (hovered) ImGui::SetTooltip("%s", daemon_chip_hint(companion).c_str());
  // Takes the press, not the release that the button's own return value waits for. A plain click
  // stores false, so readers have to test whether the optional is set before they look at its
  // value.
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) out.open_daemon = ImGui::GetIO().KeyCtrl;
}

}  // namespace

// Turns the limit into seconds and compares strictly: with a limit of 10 minutes, output exactly
// 600 s ago is not quiet yet, a moment later it is.
bool tab_quiet(const Tab& tab, Instant now, std::uint64_t idle_after_min) {
  // Above max / 60 the product would wrap round to a small limit and mark busy tabs quiet. Such
  // values are pinned to the maximum instead, which the cutoff further down answers with false.
  const std::uint64_t limit_s =
      idle_after_min > std::numeric_limits<std::uint64_t>::max() / 60 ? std::numeric_limits<std::uint64_t>::max()
                                                                       : idle_after_min * 60;
  // Output stamped at or after the frame's time counts as fresh, and the difference below is
  // positive.
  if (now <= tab.last_output) return false;
  auto since = now - tab.last_output;
  // No monotonic clock reading is that far apart (about 95 years).
  if (limit_s > 3'000'000'000ull) return false;
  // The limit is at most 3,000,000,000 s here. Even in nanoseconds that is 3 × 10^18, which a
  // signed 64-bit count can hold when both sides are brought to one unit.
  return since > std::chrono::seconds(limit_s);
}

// The window is open at its end: 449 ms after the bell the tab rings, at 450 ms it no longer does.
// A bell stamped later than `now` does not ring yet.
bool tab_ringing(const Tab& tab, Instant now) {
  return tab.bell_at && now >= *tab.bell_at && now - *tab.bell_at < bell_flash;
}

// A ringing bell takes the place of the quiet mark, so a pill carries one mark at most. The mark
// goes in front before the cut: it uses up part of the 28 characters and shows in the hover text
// as well.
PillLabel pill_label(const Tab& tab, Instant now, std::uint64_t idle_after_min) {
  std::string mark = tab_ringing(tab, now) ? std::string(bell_mark) : tab_quiet(tab, now, idle_after_min) ? "★ " : "";
  PillLabel label;
  label.full = mark + tab_title(tab);
  label.shown = truncate_ellipsis(label.full, pill_chars);
  label.cut = label.shown != label.full;
  return label;
}

std::string closed_button_hint(std::size_t n) {
  if (n == 1) return "a closed tab is still running — click to bring it back";
  return fmt::format("{} closed tabs are still running — click to bring one back", n);
}

// Goes through the tabs in list order and draws a rename field or a pill for each. Clicks are
// noted in `out` instead of acted on, because the loop holds references into app.tabs that opening
// or closing a tab could invalidate. The positions noted are those of the list as drawn, so they
// have to be applied before anything else reorders it.
void tab_strip_ui(App& app, Frame& frame, const std::vector<ClosedTabRow>& closed, TabStripOutputs& out) {
  ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImFont* font = mono_font();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, 6.0f));
  for (std::size_t i = 0; i < app.tabs.size(); ++i) {
    const Tab& tab = app.tabs[i];
    // While the command bar has the focus, no pill counts as active.
    const bool active = i == app.active && !app.command_bar_focused;
    const bool quiet = tab_quiet(tab, frame.now, app.settings.idle_after_min);
    const bool bell = tab_ringing(tab, frame.now);
    // An idle window may not draw again by itself, so a frame is requested for the end of the
    // flash: 100 ms after the bell, that is 350 ms from now.
    if (tab.bell_at && frame.now >= *tab.bell_at && frame.now - *tab.bell_at <= bell_flash)
      frame.request_repaint_after(bell_flash - (frame.now - *tab.bell_at));
    if (i > 0) ImGui::SameLine();
    // The widgets below have the same names for each tab, so the tab's id tells them apart. Unlike
    // a position, it stays with the tab when an earlier one closes. Both ways out of the loop body
    // have to pop it.
    ImGui::PushID(static_cast<int>(tab.id));
    if (app.rename && app.rename->tab_id == tab.id) {
      ImGui::SetNextItemWidth(180.0f);
      ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(theme->neon));
      // Room for 511 bytes and the terminator. A longer title is cut in the field, while
      // app.rename->buffer keeps its full text until an edit is reported.
      char buffer[512];
      std::snprintf(buffer, sizeof buffer, "%s", app.rename->buffer.c_str());
      // Applies to the next widget, so it has to come before the input field. The test lets the
      // field take the keys when it opens without pulling them from an item in use.
      if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
      if (ImGui::InputTextWithHint("##rename_h", "(empty = use shell title)", buffer, sizeof buffer))
        app.rename->buffer = buffer;
      ImGui::PopStyleColor();
      bool enter = false, escape = false;
      for (const InputEvent& event : frame.input.events) {
        const auto* key = std::get_if<KeyEvent>(&event);
        if (!key || !key->pressed) continue;
        enter |= key->key == Key::Enter;
        escape |= key->key == Key::Escape;
      }
      // The Enter or Escape that answers the field never reaches a shell.
      if (enter || escape)
        std::erase_if(frame.input.events, [](const InputEvent& event) {
          // Does not look at `pressed`, unlike the scan above, so releases of the two keys in this
          // frame are dropped too.
          const auto* key = std::get_if<KeyEvent>(&event);
          return key && (key->key == Key::Enter || key->key == Key::Escape);
        });
      // If both keys arrive in one frame both flags are set, and Enter wins because
      // apply_tab_strip_outputs commits before it cancels.
      if (enter) out.commit_rename = true;
      if (escape) out.cancel_rename = true;
      // Leaving the field by clicking elsewhere keeps the text. Escape deactivates the field as
      // well, so without the key tests a cancelled rename would also be committed.
      if (ImGui::IsItemDeactivated() && !enter && !escape) out.commit_rename = true;
      ImGui::PopID();
      continue;
    }
    PillLabel label = pill_label(tab, frame.now, app.settings.idle_after_min);
    const ImVec2 text_size = font->CalcTextSizeA(13.0f, FLT_MAX, 0.0f, label.shown.c_str());
    // The 42 is 10 left of the label, a gap of 6, the 16 wide close square and 10 right of it. A
    // label 100 wide gives a pill of 142 with the square from 116 to 132; square_min below repeats
    // the 10 and the 16.
    const ImVec2 pill(text_size.x + 42.0f, text_size.y + 8.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + pill.x, min.y + pill.y);
    ImGui::InvisibleButton("##pill", pill);
    const bool hovered = ImGui::IsItemHovered();
    const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    const bool double_clicked = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    const ImVec2 square_min(max.x - 10.0f - 16.0f, (min.y + max.y) / 2.0f - 8.0f);
    const ImVec2 square_max(square_min.x + 16.0f, square_min.y + 16.0f);
    // The square is no widget of its own but a part of the pill's button, so the pointer's
    // position decides which of the two a click meant.
    const bool on_square = ImGui::IsMouseHoveringRect(square_min, square_max);
    // The bell's fill outranks the active one, and both outrank hovering. The ink below follows
    // the same order, so a ringing pill that is also quiet still gets the ink meant for a solid
    // fill.
    if (bell) painter->AddRectFilled(min, max, paint(theme->amber), 4.0f);
    else if (active) painter->AddRectFilled(min, max, paint(theme->neon), 4.0f);
    else if (hovered) painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.18f)), 4.0f);
    if (hovered && !active) painter->AddRect(min, max, paint(theme->neon.scaled(0.55f)), 4.0f, 0, 1.0f);
    const Color ink = active || bell ? theme->bg_deep : quiet ? theme->fg_ghost : theme->fg_bright;
    painter->AddText(font, 13.0f, ImVec2(min.x + 10.0f, (min.y + max.y - text_size.y) / 2.0f), paint(ink),
                     label.shown.c_str());
    // Stays empty for a pill that is neither active nor hovered, which then shows no ×. Its room
    // is part of the pill's width all the same, so pills do not change size under the pointer.
    std::optional<Color> glyph;
    // The rectangle test knows the position alone and would also hold under a popup that covers
    // the pill; `hovered` rules that out.
    if (on_square && hovered) {
      painter->AddRectFilled(square_min, square_max, paint(Color::unmultiplied(theme->neon.red, theme->neon.green, theme->neon.blue, 50)), 3.0f);
      glyph = theme->neon.lightened(0.35f);
    } else if (active) {
      glyph = theme->bg_deep;
    } else if (hovered) {
      glyph = theme->neon;
    }
    if (glyph) {
      ImVec2 g = font->CalcTextSizeA(14.0f, FLT_MAX, 0.0f, "×");
      painter->AddText(font, 14.0f, ImVec2((square_min.x + square_max.x - g.x) / 2.0f, (square_min.y + square_max.y - g.y) / 2.0f),
                       paint(*glyph), "×");
    }
    // SetTooltip takes a format string, so the title is passed as an argument: a percent sign in
    // it must not be read as a format.
    if (hovered) {
      if (on_square) ImGui::SetTooltip("%s", chord_label("Close tab (⌘W)").c_str());
      else if (label.cut) ImGui::SetTooltip("%s\nclick to focus · double-click to rename", label.full.c_str());
      else ImGui::SetTooltip("click to focus · double-click to rename");
    }
    if (clicked && on_square) out.close_at = i;
    else if (clicked) out.focus_at = i;
    // The second press of a double click counts as a click too, so focus_at is set in the same
    // frame and the tab is both focused and renamed.
    if (double_clicked && !on_square) out.rename_id = tab.id;
    ImGui::PopID();
  }
  if (!app.tabs.empty()) ImGui::SameLine();
  if (hint_button("+", "new tab (⌘T)", 13.0f, std::pair{26.0f, 22.0f}).clicked) out.new_tab_clicked = true;
  if (!closed.empty()) {
    ImGui::SameLine();
    if (hint_button(fmt::format("↺ {}", closed.size()), closed_button_hint(closed.size()), 12.0f,
                    std::pair{34.0f, 22.0f}).clicked)
      ImGui::OpenPopup("##closed-tabs");
    // Begun in each frame with closed tabs, not just on the click, because an open popup has to be
    // submitted again to stay. It is opened and begun outside the per-tab ids; under different ids
    // the two calls would not meet.
    if (ImGui::BeginPopup("##closed-tabs")) {
      if (auto id = closed_tabs_menu(closed)) out.reopen_id = id;
      ImGui::EndPopup();
    }
  }
  ImGui::PopStyleVar();
}

// The order matters for the two positions. A new tab is appended and shifts nothing, focusing
// comes before closing because closing moves the later tabs down, and reopening, which can insert
// a tab, comes after both. Renaming and reopening go by id, so they do not depend on positions.
void apply_tab_strip_outputs(App& app, const TabStripOutputs& out) {
  if (out.rename_id) begin_tab_rename(app, *out.rename_id);
  if (out.commit_rename) apply_tab_rename(app);
  if (out.cancel_rename) app.rename.reset();
  if (out.new_tab_clicked) new_tab(app, app.repaint);
  // Choosing a tab also takes the focus from the command bar; otherwise the strip would go on
  // showing no active pill.
  if (out.focus_at && *out.focus_at < app.tabs.size()) {
    app.active = *out.focus_at;
    app.command_bar_focused = false;
  }
  if (out.close_at) close_tab(app, *out.close_at);
  if (out.reopen_id) reopen_closed_tab(app, *out.reopen_id);
  if (out.open_daemon) open_assistant_tab(app, *out.open_daemon);
}

void save_tabs_sidebar(const App& app, std::string_view reason) {
  auto saved = save_app_settings(app.settings);
  if (!saved) strip_log.warn("tabs :: could not save the sidebar {}: {}", reason, saved.error().message);
}

std::optional<CompanionGlance> companion_glance(const App& app) {
  if (!app.daemon || !app.daemon->shared) return std::nullopt;
  daemon::DaemonShared& shared = *app.daemon->shared;
  std::lock_guard lock(shared.mutex);
  // The copy is made before the guard releases the mutex, so callers can use the result for the
  // rest of the frame without the lock.
  return CompanionGlance{shared.persona_name, shared.in_view != 0, shared.unread != 0};
}

// The first part ends up furthest right, since tab_strip_panel places them from the right end;
// each separator is therefore pushed before the part on its left. Without a companion, a width of
// 600 gives three parts and 760 gives five.
std::vector<StatusPart> top_bar_status(bool bar_shown, bool bar_live, float row_width,
                                       const std::optional<CompanionGlance>& companion) {
  std::vector<StatusPart> parts;
  if (bar_shown && bar_live) parts.push_back({chord_label("▼ bar live · ⌘↑ back"), StatusTone::Live});
  else if (bar_shown) parts.push_back({chord_label("▼ ⌘↓ bar"), StatusTone::Muted});
  else parts.push_back({chord_label("⌘⇧J show bar"), StatusTone::Muted});
  if (row_width >= 560.0f) {
    parts.push_back({"·", StatusTone::Ghost});
    parts.push_back({chord_label("⌘K palette"), StatusTone::Muted});
  }
  if (row_width >= 760.0f) {
    parts.push_back({"·", StatusTone::Ghost});
    parts.push_back({chord_label("⌘P switch"), StatusTone::Muted});
  }
  if (companion) {
    parts.push_back({"·", StatusTone::Ghost});
    const std::string name = chord_label(companion->name);
    // The dot and the amber tone are for news while the user is elsewhere; on the companion's tile
    // the neon tone wins. The trailing true marks the part as the chip.
    if (companion->wants_attention && !companion->looking) parts.push_back({name + " •", StatusTone::Amber, true});
    else parts.push_back({name, companion->looking ? StatusTone::Neon : StatusTone::Muted, true});
  }
  return parts;
}

ChipFill daemon_chip_fill(const CompanionGlance& companion, bool hovered) {
  if (companion.looking) return ChipFill::Looking;
  if (hovered) return ChipFill::Hovered;
  if (companion.wants_attention) return ChipFill::Attention;
  return ChipFill::None;
}

// Tests the same two flags as top_bar_status, so the "has something for you" text goes with the
// label that carries the dot.
std::string daemon_chip_hint(const CompanionGlance& companion) {
  if (companion.wants_attention && !companion.looking)
    return chord_label(fmt::format("{} has something for you · click to go there · ⌘E", companion.name));
  if (companion.looking)
    return chord_label(fmt::format("you're looking at {} · ⌘E to come back here anytime", companion.name));
  return chord_label(fmt::format("go to {}'s tile · ⌘E · ⌘⇧E to go there and start typing", companion.name));
}

// Measures and draws the status group first, then gives the pills the width that is left. With a
// threshold of 8, seven tabs still get the strip; eight get nothing here and a height of 0.
float tab_strip_panel(App& app, Frame& frame, float right_reserved) {
  if (app.tabs.size() >= app.settings.sidebar_threshold) return 0.0f;
  ThemeHandle theme = current_theme();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // A pill's 13 of text and 8 of padding, 6 of strip padding above and below, and 4 to spare: 37.
  const float height = 13.0f + 8.0f + 2.0f * strip_padding + 4.0f;
  begin_frame_panel("##tab_strip", viewport->WorkPos, ImVec2(std::max(viewport->WorkSize.x - right_reserved, 1.0f), height), ImVec2(14.0f, strip_padding),
                    theme->bg_bar);
  TabStripOutputs out;
  // The status group at the right end; the pills take what it leaves.
  const float row_width = ImGui::GetContentRegionAvail().x;
  const std::optional<CompanionGlance> companion = companion_glance(app);
  const std::vector<StatusPart> status =
      top_bar_status(app.command_bar_shown, app.command_bar_focused, row_width, companion);
  ImFont* font = mono_font();
  auto part_width = [&](const StatusPart& part) {
    return text_width(font, 12.0f, part.text) + (part.chip ? chip_padding.x : 0.0f);
  };
  float status_width = 0.0f;
  // The gap is added after the last part too, which keeps the group off the pills: parts 100, 5
  // and 80 wide take 203.
  for (const StatusPart& part : status) status_width += part_width(part) + 6.0f;
  {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float row_height = ImGui::GetContentRegionAvail().y;
    float x = at.x + row_width;
    const float y = at.y + (row_height - 12.0f) * 0.5f;
    for (const StatusPart& part : status) {
      x -= part_width(part);
      // The chip gets the top of the row and centres itself, while plain text uses the `y` worked
      // out for a 12 high line.
      if (part.chip && companion) {
        daemon_chip(*companion, part, ImVec2(x, at.y), row_height, out);
      } else {
        const Color ink = part.tone == StatusTone::Live ? theme->magenta
                          : part.tone == StatusTone::Ghost ? theme->fg_ghost
                                                           : theme->fg_muted;
        painter->AddText(font, 12.0f, ImVec2(x, y), paint(ink), part.text.c_str());
      }
      x -= 6.0f;
    }
    // The chip moved the cursor to place its button; without this the pills would start from there
    // instead of the row's left end.
    ImGui::SetCursorScreenPos(at);
  }
  // One row that scrolls sideways (the wheel with Shift) when the pills
  // are wider than the window; no bar takes room from it.
  ImGui::BeginChild("##tab_strip_row", ImVec2(std::max(row_width - status_width, 1.0f), 0.0f), false,
                    ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollbar);
  tab_strip_ui(app, frame, reopenable_closed_tabs(app, frame.now), out);
  // EndChild has to follow BeginChild whatever that returned, so its result is not tested.
  ImGui::EndChild();
  ImGui::End();
  // Applied once the tab loop and the panel are done, so nothing on the list changes while it is
  // being drawn.
  apply_tab_strip_outputs(app, out);
  return height;
}

}  // namespace tolvane::app
