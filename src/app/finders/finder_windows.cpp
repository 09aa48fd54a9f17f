// The palette, the keyboard reference and the switcher windows.
#include "app/finders/finder_windows.hpp"

#include "app/commands/palette_commands.hpp"
#include "app/deck/close_tabs.hpp"
#include "app/deck/tab_strip.hpp"
#include "app/finders/modal.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "base/ui_text.hpp"
#include "config/theme.hpp"
#include "input/keys.hpp"

#include <base/utf8.hpp>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tolvane::app {
namespace {

const log::Target closed_log{"tolvane::app::closed"};

// The stated size has to match the rows: one row too many fails to compile, and one too few leaves
// an empty pair that the reference would draw as a blank row. Chords and texts are both passed
// through chord_label when drawn, so they are kept here in their ⌘ and ⌥ spelling.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> keyboard_only{{
    {"⌘ arrows", "move the keyboard to the neighboring tile"},
    {"⌘ arrow ×2", "double-tap: jump to that edge of the deck"},
    {"⌘⌥ arrows", "move the hot TILE through the grid (past an end makes a row)"},
    {"⌘⌥⇧ arrows", "grow / shrink the hot tile against its neighbor"},
    {"⌘1…9", "focus the tile wearing that number (deck reading order)"},
    {"⌘⇧] / ⌘⇧[", "next / previous tile in reading order"},
    {"⌘J / ⌘⇧J", "focus the command bar / show-hide it"},
    {"⌘E / ⌘⇧E", "open the Daemon's tile / open it and start typing"},
    {"⌘⇧M", "attach a console to one of your pindral machines"},
    {"⌘K \"local machine\"", "a machine on this computer: make one, open one, open its pages"},
    {"⌘+ / ⌘- / ⌘0", "font zoom in / out / reset"},
    {"⇧-drag a tile", "pick it up: drop on a tile's middle to swap, its edge to slot in beside it, a gutter to make a row"},
    {"⌘-drag a tile", "resize it — both axes at once"},
    {"drag a gutter", "resize the tiles either side of it"},
    {"double-click", "on a tab pill: rename the tab"},
    {"the Daemon's face", "drag to move · click to talk · right-click for everything else"},
    {"a tile's top edge", "– minimize · ▯ take the whole column · □ zoom · × close"},
    {"⇧⌘↑ / ⇧⌘↓", "fill the deck with the hot tile / step it back down: out of the zoom, else into the tray"},
}};

// The text goes to ImGui as a begin and end pointer because a string_view need not end in a null
// byte. Both pushes must be popped before returning, or the font and colour would carry over into
// the widgets that follow.
void small_heading(std::string_view text, Color ink) {
  ImGui::PushFont(font_for(TextStyle::Small));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(ink));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Half of the spacing goes above the line and half below it, on top of ImGui's own item spacing.
void separator(float spacing) {
  ImGui::Dummy(ImVec2(0.0f, spacing * 0.5f));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0.0f, spacing * 0.5f));
}

// The highlighted row's fill and outline.
void highlight(ImDrawList* painter, ImVec2 min, ImVec2 max) {
  const ThemeHandle theme = current_theme();
  painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.18f)), 2.0f);
  // Insetting by half a pixel keeps the one-pixel stroke inside the filled row, so it does not
  // spill onto the neighbouring rows.
  painter->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f), paint(theme->neon), 2.0f,
                   0, 1.0f);
}

// The palette's rows; the clicked row's command, or none.
std::optional<std::uint8_t> palette_rows(const std::vector<RowMatch>& matches, bool query_empty, std::size_t selected,
                                         bool selection_moved) {
  const ThemeHandle theme = current_theme();
  ImFont* font = mono_font();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  std::optional<std::uint8_t> clicked;
  std::string_view last_group;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    // Two indexes are in play: i is the place in the ranked list, which the selection also uses,
    // while matches[i].index points into palette_entries.
    const PaletteEntry& entry = palette_entries[matches[i].index];
    // Headings appear only for an empty query. A query lists rows by rank, where entries of one
    // group need not be next to each other and a heading could repeat.
    if (query_empty && entry.group != last_group) {
      last_group = entry.group;
      if (i > 0) ImGui::Dummy(ImVec2(0.0f, 4.0f));
      mono_label(fmt::format("// {}", entry.group), 12.0f, theme->fg_ghost);
    }
    // ImGui asserts on an invisible button of zero width, so a window squeezed to nothing still
    // gets one pixel.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + width, min.y + 28.0f);
    // Each row's button has the same "##row" label; the pushed position is what gives it an id of
    // its own.
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::InvisibleButton("##row", ImVec2(width, 28.0f))) clicked = entry.command;
    ImGui::PopID();
    const bool on = i == selected;
    if (on) {
      highlight(painter, min, max);
      // Scrolling only when the selection has moved leaves the mouse wheel free; doing it each
      // frame would pull the list back to the selected row.
      if (selection_moved) ImGui::SetScrollHereY(0.5f);
    }
    const std::string shortcut = chord_label(entry.shortcut);
    // An estimate of 0.6 em per character at size 12, plus a gap of 14: a three-character shortcut
    // takes 3 * 7.2 + 14 = 35.6 pixels.
    const float shortcut_width = static_cast<float>(::base::utf8_length(shortcut)) * 12.0f * 0.6f + 14.0f;
    const float room = width - 16.0f - shortcut_width;
    // Characters are taken as 8.4 pixels wide, 0.6 of size 14. A 500-pixel row with a 35.6-pixel
    // shortcut has 448.4 left, which fits 53 characters, and 51 once the two-character marker
    // below is counted. The checks for zero and for more than 2 matter because the count is
    // unsigned and would otherwise wrap round to a huge length.
    std::size_t title_chars = room <= 0.0f ? 0 : std::max<std::size_t>(1, static_cast<std::size_t>(room / 8.4f));
    title_chars = title_chars > 2 ? title_chars - 2 : 0;
    const std::string title = std::string(on ? "▸ " : "  ") + trim_ellipsis(entry.label, title_chars);
    painter->AddText(font, 14.0f, ImVec2(min.x + 8.0f, min.y + 5.0f), paint(on ? theme->neon : theme->fg_bright),
                     title.c_str());
    // Here the shortcut is measured for real, so that its right edge sits 8 pixels inside the row
    // whatever the estimate above said.
    if (!shortcut.empty()) {
      const float w = text_width(font, 12.0f, shortcut);
      painter->AddText(font, 12.0f, ImVec2(max.x - 8.0f - w, min.y + 7.0f), paint(theme->cyan), shortcut.c_str());
    }
  }
  return clicked;
}

// One frame of the palette: read the keys, rank the entries, draw, and only then act on the
// choice, once the window has been ended. Escape returns before anything is drawn, so the begin
// and end calls stay paired.
void palette_list(App& app, Frame& frame) {
  const ThemeHandle theme = current_theme();
  const ListKeys keys = list_keys(frame.input);
  if (keys.escape) {
    app.palette_open = false;
    app.palette_reference = false;
    take_answer_keys(frame.input);
    return;
  }
  const std::string query = picker_query(app.palette_query);
  const std::vector<RowMatch> matches = palette_ranked(query);
  // The old selection is clamped to the current list before the comparison. If typing cut the list
  // to 4 rows while row 9 was selected, the old place counts as 3, so ending up on 3 is not taken
  // for a move and does not scroll.
  const std::size_t before = std::min(app.palette_selected, matches.empty() ? 0 : matches.size() - 1);
  app.palette_selected = moved_selection(app.palette_selected, matches.size(), keys.down, keys.up);
  const bool moved = before != app.palette_selected;

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ModalSize size = modal_size(viewport->Size.x, viewport->Size.y, 620.0f, 460.0f);
  begin_modal_window({"⌘K", size, theme->neon, true});
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  small_heading("// command palette", theme->magenta);
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  // The matches were ranked before this field is drawn, so text typed into it in this frame
  // reaches the list in the next one.
  query_field("palette_query", app.palette_generation, app.palette_query, ">>> filter actions", theme->neon);
  separator(6.0f);
  std::optional<std::uint8_t> clicked;
  // The rows get what the heading, field and footer leave: 320 pixels in a modal 460 high, and
  // never less than 40.
  ImGui::BeginChild("##palette_rows", ImVec2(0.0f, std::max(size.height - 100.0f, 80.0f) - 40.0f), false);
  clicked = palette_rows(matches, query.empty(), app.palette_selected, moved);
  ImGui::EndChild();
  separator(6.0f);
  // A wrap position of 0 wraps at the window's right edge, so a long description runs onto further
  // lines.
  ImGui::PushTextWrapPos(0.0f);
  mono_label(matches.empty() ? std::string("type to filter actions; ↑↓ navigate, ⏎ run, esc cancel")
                            : chord_label(palette_entries[matches[app.palette_selected].index].description),
            12.0f, theme->fg_muted);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  mono_label("↑↓ nav · ⏎ run · esc bail", 12.0f, theme->fg_ghost);
  end_modal_window();

  std::optional<std::uint8_t> chosen = clicked;
  // Enter wins over a click made in the same frame. With no matches it chooses nothing, but its
  // keys are still taken below.
  if (keys.enter && !matches.empty()) chosen = palette_entries[matches[app.palette_selected].index].command;
  if (keys.enter) take_answer_keys(frame.input);
  if (!chosen) return;
  // This one command keeps the palette open and switches it to the reference, which finders_step
  // draws from the next frame on.
  if (*chosen == palette_action_at(35)) {
    app.palette_reference = true;
  } else {
    app.palette_open = false;
    app.palette_reference = false;
  }
  // The flags are settled before the command runs, so a command that opens the palette or the
  // reference itself is not undone here.
  run_palette_command(app, frame, *chosen);
}

// Draws two columns by moving the cursor back up to the row's top and 250 pixels to the right for
// the text. The next row starts at least 18 pixels further down, or below the text if that is
// taller.
void reference_row(std::string_view chord, std::string_view text, Color text_ink) {
  const ThemeHandle theme = current_theme();
  const ImVec2 at = ImGui::GetCursorPos();
  mono_label(chord_label(chord), 12.0f, theme->cyan);
  ImGui::SetCursorPos(ImVec2(at.x + 250.0f, at.y));
  mono_label(text, 12.0f, text_ink);
  ImGui::SetCursorPos(ImVec2(at.x, std::max(ImGui::GetCursorPosY(), at.y + 18.0f)));
}

void keyboard_reference(App& app, Frame& frame) {
  const ThemeHandle theme = current_theme();
  const ListKeys keys = list_keys(frame.input);
  if (keys.escape) {
    app.palette_open = false;
    app.palette_reference = false;
    take_answer_keys(frame.input);
    return;
  }
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ModalSize size = modal_size(viewport->Size.x, viewport->Size.y, 620.0f, 500.0f);
  // The close button only sets this flag; the state changes after end_modal_window, so the window
  // is finished as usual in the frame of the click.
  bool close = false;
  begin_modal_window({"tolvane — keybindings", size, theme->magenta, true});
  small_heading("// keybinding reference", theme->neon);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  ImGui::BeginChild("##reference", ImVec2(0.0f, std::max(size.height - 80.0f, 80.0f)), false);
  std::string_view group;
  for (std::size_t i = 0; i < palette_entries.size(); ++i) {
    const PaletteEntry& entry = palette_entries[i];
    // The test for the first entry draws its heading even if its group name is empty and so equals
    // the initial value of group.
    if (i == 0 || entry.group != group) {
      group = entry.group;
      ImGui::Dummy(ImVec2(0.0f, 4.0f));
      mono_label(fmt::format("// {}", group), 12.0f, theme->fg_ghost);
    }
    reference_row(entry.shortcut, entry.label, theme->fg_bright);
    ImGui::PushTextWrapPos(0.0f);
    mono_label("    " + chord_label(entry.description), 12.0f, theme->fg_muted);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0.0f, 2.0f));
  }
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  mono_label("// keyboard-only", 12.0f, theme->fg_ghost);
  for (const auto& [chord, text] : keyboard_only) reference_row(chord, chord_label(text), theme->fg_muted);
  ImGui::EndChild();
  separator(6.0f);
  mono_label(chord_label("esc to close · ⌘K to reopen the palette"), 12.0f, theme->fg_muted);
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - 60.0f, 0.0f));
  if (hint_button("close", "esc", 13.0f, std::nullopt).clicked) close = true;
  end_modal_window();
  // Enter chooses nothing in the reference, but its keys are taken here just as in the palette.
  if (keys.enter) take_answer_keys(frame.input);
  if (close) {
    app.palette_open = false;
    app.palette_reference = false;
  }
}

// Keeps the end of a long path, which tells folders apart better than its start. Lengths are
// counted in characters, not bytes, so a multi-byte character is not split: a path of 60 loses its
// first 11 and keeps 49, which makes 50 with the ellipsis.
std::string folder_detail(std::string_view folder) {
  if (::base::utf8_length(folder) <= 50) return std::string(folder);
  const std::size_t skip = ::base::utf8_length(folder) - 49;
  std::string_view rest = folder;
  rest.remove_prefix(::base::utf8_prefix(folder, skip).size());
  return "…" + std::string(rest);
}

// Both are indexes into the entries vector, not places in the ranked matches, and hold only for
// the frame that built that vector.
struct SwitcherSlots {
  std::optional<std::size_t> open;
  std::optional<std::size_t> kill;
};

SwitcherSlots switcher_rows(const std::vector<SwitcherEntry>& entries, const std::vector<RowMatch>& matches,
                            std::size_t selected, std::optional<std::size_t> active, bool moved) {
  const ThemeHandle theme = current_theme();
  ImFont* font = mono_font();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  SwitcherSlots slots;
  const float char14 = text_width(font, 14.0f, "M"), char11 = text_width(font, 11.0f, "M");
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const SwitcherEntry& c = entries[matches[i].index];
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + width, min.y + 26.0f);
    ImGui::PushID(static_cast<int>(i));
    // An invisible button answers only the left button by default, so the middle one has to be
    // named for closing a tab.
    ImGui::InvisibleButton("##row", ImVec2(width, 26.0f),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonMiddle);
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) slots.open = matches[i].index;
    if (ImGui::IsItemClicked(ImGuiMouseButton_Middle)) slots.kill = matches[i].index;
    ImGui::PopID();
    const bool on = i == selected;
    // Closed entries never have their position set, so they must be ruled out before it is
    // compared with the active tab.
    const bool is_active = !c.closed && active && c.position == *active;
    std::string mark;
    Color ink = theme->fg_bright;
    if (on) {
      highlight(painter, min, max);
      if (moved) ImGui::SetScrollHereY(0.5f);
      mark = is_active ? "● " : "▸ ";
      ink = is_active ? theme->magenta : theme->neon;
    } else if (c.closed) {
      mark = "  ";
      ink = theme->fg_muted;
    } else {
      mark = is_active ? "● " : "  ";
      ink = is_active ? theme->magenta : theme->fg_bright;
    }
    std::string detail;
    if (c.closed) detail = c.minutes_left < 2 ? std::string("closed · under a minute left")
                                              : fmt::format("closed · {} min left", c.minutes_left);
    else if (c.folder) detail = folder_detail(*c.folder);
    // The label gets what the detail leaves. In a 540-pixel row, a detail of 20 characters at 6.6
    // pixels leaves 540 - 16 - 132 - 12 = 380, or 45 characters at 8.4 pixels, marks included.
    const float room = std::max(0.0f, width - 16.0f - static_cast<float>(::base::utf8_length(detail)) * char11 - 12.0f);
    const std::string label = truncate_ellipsis(
        mark + (c.closed ? "↺ " : "") + (c.local_machine ? "⌂ " : "") + c.label,
        static_cast<std::size_t>(room / std::max(char14, 1.0f)));
    painter->AddText(font, 14.0f, ImVec2(min.x + 8.0f, min.y + 4.0f), paint(ink), label.c_str());
    if (!detail.empty()) {
      const float w = text_width(font, 11.0f, detail);
      painter->AddText(font, 11.0f, ImVec2(max.x - 8.0f - w, min.y + 6.0f), paint(c.closed ? theme->amber : theme->cyan),
                       detail.c_str());
    }
  }
  return slots;
}

void switcher_window(App& app, Frame& frame) {
  const ThemeHandle theme = current_theme();
  // The list is rebuilt each frame, so a row's index must be turned into a tab id and acted on
  // before this function returns.
  const std::vector<SwitcherEntry> entries = switcher_entries(app, frame.now);
  const ListKeys keys = list_keys(frame.input);
  if (keys.escape) {
    app.switcher.open = false;
    take_answer_keys(frame.input);
    return;
  }
  // An active index past the end, as with no tabs, is passed on as no active tab.
  const std::optional<std::size_t> active =
      app.active < app.tabs.size() ? std::optional<std::size_t>(app.active) : std::nullopt;
  const std::vector<RowMatch> matches = switcher_ranked(entries, picker_query(app.switcher.query), active);
  const std::size_t before = std::min(app.switcher.selected, matches.empty() ? 0 : matches.size() - 1);
  app.switcher.selected = moved_selection(app.switcher.selected, matches.size(), keys.down, keys.up);
  const bool moved = before != app.switcher.selected;

  begin_modal_window({"⌘P", {560.0f, 420.0f}, theme->magenta, false});
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  small_heading("// jack into a session", theme->neon);
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  query_field("switcher_query", app.switcher.generation, app.switcher.query, ">>> grep target (title or cwd)",
              theme->neon);
  separator(6.0f);
  ImGui::BeginChild("##switcher_rows", ImVec2(0.0f, std::min(360.0f, ImGui::GetContentRegionAvail().y - 30.0f)),
                    false);
  SwitcherSlots slots = switcher_rows(entries, matches, app.switcher.selected, active, moved);
  ImGui::EndChild();
  separator(6.0f);
  mono_label("↑↓ nav · ⏎ jack in · esc bail · MMB kill", 12.0f, theme->fg_muted);
  end_modal_window();

  if (keys.enter && !matches.empty()) slots.open = matches[app.switcher.selected].index;
  if (keys.enter) take_answer_keys(frame.input);
  // Opening a session closes the switcher, while ending one leaves it open so that more can be
  // ended.
  if (slots.open) app.switcher.open = false;
  if (slots.kill) {
    const SwitcherEntry& c = entries[*slots.kill];
    if (!c.closed) {
      // The tab is looked up by id, because close_tab needs its current place in app.tabs.
      if (auto index = std::find_if(app.tabs.begin(), app.tabs.end(), [&](const Tab& t) { return t.id == c.tab_id; });
          index != app.tabs.end())
        close_tab(app, static_cast<std::size_t>(index - app.tabs.begin()));
    } else {
      // A closed tab is already out of app.tabs; ending it gives up the chance to reopen it.
      end_closed_tab_early(app, c.tab_id, frame.now);
    }
  }
  // This comes after the kill, which may have shifted the tabs, so the place to activate is
  // searched for again by id.
  if (slots.open) {
    const SwitcherEntry& c = entries[*slots.open];
    if (c.closed) {
      reopen_closed_tab(app, c.tab_id);
    } else if (auto it = std::find_if(app.tabs.begin(), app.tabs.end(), [&](const Tab& t) { return t.id == c.tab_id; });
               it != app.tabs.end()) {
      app.active = static_cast<std::size_t>(it - app.tabs.begin());
      app.command_bar_focused = false;
    }
  }
}

}  // namespace

// Also leaves the reference, so the palette always opens on its list, with an empty query and the
// first row selected. The generation goes up with each opening and is handed to query_field along
// with the cleared text.
void open_palette(App& app) {
  app.palette_open = true;
  app.palette_reference = false;
  app.palette_query.clear();
  app.palette_selected = 0;
  ++app.palette_generation;
}

void open_switcher(App& app) {
  app.switcher.open = true;
  app.switcher.query.clear();
  app.switcher.selected = 0;
  ++app.switcher.generation;
}

// The span points at a constant with static storage, so it stays valid for as long as the program
// runs.
std::span<const std::pair<std::string_view, std::string_view>> keyboard_only_chords() { return keyboard_only; }

// Open tabs come first in deck order, then the closed ones that can still be reopened. Open labels
// carry the tab's number counted from 1, so a quiet first tab titled "api" reads "★ 1: api".
std::vector<SwitcherEntry> switcher_entries(const App& app, Instant now) {
  std::vector<SwitcherEntry> out;
  for (std::size_t i = 0; i < app.tabs.size(); ++i) {
    const Tab& tab = app.tabs[i];
    SwitcherEntry entry;
    entry.tab_id = tab.id;
    entry.position = i;
    entry.label = fmt::format("{}{}: {}", tab_quiet(tab, now, app.settings.idle_after_min) ? "★ " : "", i + 1,
                              tab_title(tab));
    entry.folder = tab.cwd;
    out.push_back(std::move(entry));
  }
  for (const ClosedTabRow& row : reopenable_closed_tabs(app, now)) {
    SwitcherEntry entry;
    entry.closed = true;
    entry.tab_id = row.id;
    entry.label = row.title;
    entry.folder = row.cwd;
    entry.minutes_left = row.minutes_left;
    out.push_back(std::move(entry));
  }
  return out;
}

// Answers false, and changes nothing more, when take_live finds no such tab still within the
// reopen window.
bool end_closed_tab_early(App& app, std::uint64_t id, Instant now) {
  auto taken = app.closed_tabs.take_live(id, now, closed_keep_time(app.settings.reopen_window_min));
  if (!taken) return false;
  // Dropping the held tab releases its pseudo-terminal, which ends the shell.
  taken.reset();
  closed_log.info("closed :: ended tab {} early", id);
  return true;
}

// The reference is a mode of the palette and shows only while both flags are set. The switcher is
// checked last, so if a palette command opens it, it appears in the same frame.
void finders_step(App& app, Frame& frame) {
  if (app.palette_open) {
    if (app.palette_reference) keyboard_reference(app, frame);
    else palette_list(app, frame);
  }
  if (app.switcher.open) switcher_window(app, frame);
}

}  // namespace tolvane::app
