// The agents panel's labels and session cell.
#include "app/panels/agent_cells.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <base/utf8.hpp>

#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "app/window/zoom.hpp"
#include "base/text.hpp"
#include "config/theme.hpp"
#include "input/keys.hpp"

namespace tolvane::app {
namespace {

using agents::AgentPlace;

// Draws the agents panel's labels, headers and session cells and turns clicks into actions
// appended to the caller's list, which the caller carries out. Wrapped labels and the large
// session cell are measured first, then one ImGui item reserves that area and takes the pointer,
// and the texts are painted through the window's draw list, which moves no cursor. Measuring and
// painting must therefore use the same sizes, with row_height as their shared rule. Both session
// cells open agent_row_menu on a right click and agent_cell_status on hover. Nothing is kept
// between calls: the session row, its place and the time come in as arguments.
constexpr std::string_view ellipsis = "…";
constexpr float section_gap = 6.0f;

// Rounds up before adding 2 points, so a size of 12.5 takes 15 points and one of 10.5 takes 13.
// Every height reserved for text and every step from row to row goes through here, which keeps
// them equal.
float row_height(float size) { return std::ceil(size) + 2.0f; }

// The font's advances are stored for its own FontSize, hence the scaling: an advance of 8 at a
// FontSize of 16 is 6 at size 12. ImWchar is 16 bits wide in ImGui's default build, so a code
// point above 0xFFFF would be cut by the cast and is measured from its bytes instead.
float advance(ImFont* font, float size, char32_t cp, std::string_view bytes) {
  if (cp <= 0xFFFF) return font->GetCharAdvance(static_cast<ImWchar>(cp)) * size / font->FontSize;
  return text_width(font, size, bytes);
}

// The end pointer is passed along because a string_view need not end in a zero byte.
void paint_text(ImDrawList* painter, ImFont* font, float size, ImVec2 at, Color color, std::string_view text) {
  if (text.empty()) return;
  painter->AddText(font, size, at, paint(color), text.data(), text.data() + text.size());
}

// The sections and the trailing piece painted on one row of `width` from
// `min`; the row's height.
float paint_sections(ImDrawList* painter, ImVec2 min, float width, const std::vector<LabelSection>& sections,
                     const std::optional<LabelSection>& trailing) {
  // A region with no width left still counts as 1 point, so the sums below start from a positive
  // width.
  width = std::max(width, 1.0f);
  float height = 0.0f;
  // The tallest piece sets the row's height, and every piece is then centred on the same middle
  // line, so small and large texts sit level.
  for (const LabelSection& s : sections) height = std::max(height, row_height(s.size));
  float reserve = 0.0f;
  if (trailing) {
    height = std::max(height, row_height(trailing->size));
    reserve = text_width(trailing->font, trailing->size, trailing->text) + 8.0f;
  }
  // What the sections may use once the trailing piece and its 8 points are set aside. In a row of
  // 200 with a trailing text of 50 the reserve is 58, the sections get 142 and the trailing text
  // starts at 150.
  const float main_width = std::max(width - reserve, 1.0f);
  const float centre = min.y + height * 0.5f;
  float x = 0.0f;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const LabelSection& s = sections[i];
    if (i > 0) x += section_gap;
    // Room shrinks with every piece: after a first one of 100 points in 142, the gap puts x at 106
    // and leaves 36. It can fall below 0 when only the gap did not fit; fit_ellipsis then gives an
    // empty text and nothing is painted.
    const float room = main_width - x;
    const float whole = text_width(s.font, s.size, s.text);
    if (whole <= room) {
      paint_text(painter, s.font, s.size, ImVec2(min.x + x, centre - row_height(s.size) * 0.5f), s.color, s.text);
      x += whole;
      continue;
    }
    // Cut here; nothing after this piece shows.
    const std::string cut = fit_ellipsis(s.font, s.size, s.text, room);
    paint_text(painter, s.font, s.size, ImVec2(min.x + x, centre - row_height(s.size) * 0.5f), s.color, cut);
    break;
  }
  if (trailing) {
    // The reserve without its 8 points is the text's own width again, which saves measuring it
    // twice.
    const float w = reserve - 8.0f;
    paint_text(painter, trailing->font, trailing->size,
               ImVec2(min.x + width - w, centre - row_height(trailing->size) * 0.5f), trailing->color, trailing->text);
  }
  return height;
}

// The height returned is the row count times row_height, the same product the callers reserve
// before painting.
float paint_rows(ImDrawList* painter, ImVec2 min, const std::vector<std::string>& rows, ImFont* font, float size,
                 Color color) {
  float y = min.y;
  for (const std::string& row : rows) {
    paint_text(painter, font, size, ImVec2(min.x, y), color, row);
    y += row_height(size);
  }
  return y - min.y;
}

// An item of the region's width and `height`, sensing hovering only.
ImVec2 allocate_row(float height, bool* hovered) {
  // Dummy moves the cursor on, so the corner is read before it. IsItemHovered speaks of the last
  // item and has to follow the Dummy directly; callers with no use for the answer pass null.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::Dummy(ImVec2(width, height));
  if (hovered) *hovered = ImGui::IsItemHovered();
  return min;
}

// Applied to text sizes only; the gaps, paddings and the compact cell's height in these functions
// are plain points.
float scaled(float size) { return size * ui_zoom(); }

Color dimmed(Color color, bool dim) { return dim ? color.scaled(0.6f) : color; }

}  // namespace

// The switch has no default, so a compiler can warn when a tone is added without a colour. The
// return after it covers a value outside the enumerators. Green is read from the palette's entry
// 2, while the other tones have theme fields of their own.
Color status_tone_color(agents::StatusTone tone) {
  const ThemeHandle theme = current_theme();
  switch (tone) {
    case agents::StatusTone::Neon: return theme->neon;
    case agents::StatusTone::Amber: return theme->amber;
    case agents::StatusTone::Magenta: return theme->magenta;
    case agents::StatusTone::Cyan: return theme->cyan;
    case agents::StatusTone::Green: return theme->palette[2];
    case agents::StatusTone::Danger: return theme->danger;
    case agents::StatusTone::Muted: return theme->fg_muted;
    case agents::StatusTone::Ghost: return theme->fg_ghost;
  }
  return theme->fg_muted;
}

// Walks the text one code point at a time, adding up advances, and closes a row when the next one
// would pass the width. With a width of 30 and letters of 8 points a row takes three letters (24),
// since a fourth would make 32. Breaks fall between any two characters, not at spaces. The walk
// stops as soon as max_rows rows are full, so a long text costs no more than what is shown.
std::vector<std::string> wrap_rows(ImFont* font, float size, std::string_view text, float width,
                                   std::size_t max_rows) {
  width = std::max(width, 1.0f);
  max_rows = std::max<std::size_t>(max_rows, 1);
  std::vector<std::string> rows;
  std::string row;
  float row_width = 0.0f;
  bool overflow = false;
  for (std::size_t at = 0; at < text.size();) {
    const ::base::Utf8Char c = ::base::decode_utf8(text, at);
    // A decoded length of 0 counts as one byte, so the loop moves on whatever the text holds.
    const std::size_t length = c.length == 0 ? 1 : c.length;
    if (c.code_point == '\n') {
      rows.push_back(std::move(row));
      // A moved-from string has an unspecified value, so it is cleared before the next row is
      // built in it.
      row.clear();
      row_width = 0.0f;
      at += length;
      if (rows.size() == max_rows) {
        // A line feed that closes the last allowed row is an overflow only if text follows it: "a"
        // and a line feed with one row allowed stays "a" without an ellipsis.
        overflow = at < text.size();
        break;
      }
      continue;
    }
    const float w = advance(font, size, c.code_point, text.substr(at, length));
    // A character wider than the whole width is still placed when the row is empty. Without that
    // test it would close empty rows until max_rows was reached and never be shown.
    if (row_width + w > width && !row.empty()) {
      rows.push_back(std::move(row));
      row.clear();
      row_width = 0.0f;
      if (rows.size() == max_rows) {
        overflow = true;
        break;
      }
    }
    row.append(text.substr(at, length));
    row_width += w;
    at += length;
  }
  if (!overflow) {
    // An empty text gives one empty row, so a label without text keeps its height. After a closing
    // line feed the row is empty but others exist, and no blank row is added.
    if (!row.empty() || rows.empty()) rows.push_back(std::move(row));
    return rows;
  }
  // Overflow is set only right after a row was pushed, so there is a last row to take. It is
  // shortened from its end until it fits together with the ellipsis; if nothing of it is left, the
  // ellipsis stands alone.
  std::string& last = rows.back();
  while (!last.empty() && text_width(font, size, last + std::string(ellipsis)) > width) {
    do last.pop_back();
    while (!last.empty() && (static_cast<unsigned char>(last.back()) & 0xC0) == 0x80);
  }
  last += ellipsis;
  return rows;
}

// Works out the height by the same rule as paint_sections, because the item has to be reserved
// before anything is painted on it. Without sections and trailing piece the height is 0.
bool elided_sections_label(const std::vector<LabelSection>& sections, const std::optional<LabelSection>& trailing) {
  float height = 0.0f;
  for (const LabelSection& s : sections) height = std::max(height, row_height(s.size));
  if (trailing) height = std::max(height, row_height(trailing->size));
  bool hovered = false;
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 min = allocate_row(height, &hovered);
  paint_sections(ImGui::GetWindowDrawList(), min, width, sections, trailing);
  return hovered;
}

// The number of rows decides the item's height, so wrapping comes first, then the item, then the
// painting. The region's width goes in unclamped because wrap_rows raises it to at least 1 itself.
void elided_label(std::string_view text, Color color, std::size_t max_rows) {
  ImFont* font = font_for(TextStyle::Body);
  const float size = scaled(12.5f);
  const auto rows = wrap_rows(font, size, text, ImGui::GetContentRegionAvail().x, max_rows);
  const ImVec2 min = allocate_row(row_height(size) * static_cast<float>(rows.size()), nullptr);
  paint_rows(ImGui::GetWindowDrawList(), min, rows, font, size, color);
}

void two_line_label(std::string_view text, Color color) {
  ImFont* font = font_for(TextStyle::Body);
  const float size = scaled(12.0f);
  const auto rows = wrap_rows(font, size, text, ImGui::GetContentRegionAvail().x, 2);
  const ImVec2 min = allocate_row(row_height(size) * static_cast<float>(rows.size()), nullptr);
  paint_rows(ImGui::GetWindowDrawList(), min, rows, font, size, color);
}

// Leaves the wrapping to ImGui, unlike the two labels above: a wrap position of 0 means the
// region's right edge, lines break at words, and there is neither a row limit nor an ellipsis.
// Each push has its own pop, as ImGui expects the stacks balanced by the end of the window.
void muted_small_label(std::string_view text) {
  ImGui::PushFont(font_for(TextStyle::Small));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(current_theme()->fg_muted));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The 2-point dummies come on top of the style's item spacing. TextUnformatted shows a percent
// sign in the title as it is.
void section_header(std::string_view title, std::size_t count) {
  ImGui::Dummy(ImVec2(1.0f, 2.0f));
  const std::string text = fmt::format("{}  {}", title, count);
  ImGui::PushFont(mono_font());
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(current_theme()->neon.scaled(0.8f)));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(1.0f, 2.0f));
}

// The start point is read before the Dummy moves the cursor; 2.5 is the middle of the 5 points it
// reserves.
void panel_separator() {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::Dummy(ImVec2(width, 5.0f));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y + 2.5f), ImVec2(at.x + width, at.y + 2.5f),
                                      paint(current_theme()->border_idle), 1.0f);
}

// The button is the only item made here, and the rest is painted over its area. Callers depend on
// that: claude_cell asks for hovering and attaches its context menu right after the call, and both
// refer to the last item.
bool agent_cell_row(std::string_view id, Color color, bool active, std::string_view text, bool selected) {
  const ThemeHandle theme = current_theme();
  constexpr float height = 22.0f;
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // InvisibleButton wants a zero-terminated name, which a string_view does not promise, hence the
  // copy.
  const std::string key(id);
  const bool clicked = ImGui::InvisibleButton(key.c_str(), ImVec2(width, height));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 max(min.x + width, min.y + height);
  if (ImGui::IsItemHovered()) {
    painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.12f)), 3.0f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  if (selected) painter->AddRect(min, max, paint(theme->neon), 3.0f, 0, 1.0f);
  const float cy = min.y + height * 0.5f;
  status_dot(painter, ImVec2(min.x + 7.0f, cy), color, active);
  ImFont* mono = mono_font();
  const float size = scaled(10.5f);
  // The text starts 13 points in, past the dot, and ends 1 point before the edge, so it has the
  // width less 14: a cell of 42 leaves 28.
  const std::string shown = fit_ellipsis(mono, size, text, (max.x - 1.0f) - (min.x + 13.0f));
  paint_text(painter, mono, size, ImVec2(min.x + 13.0f, cy - row_height(size) * 0.5f),
             selected ? theme->neon : active ? theme->fg_bright : theme->fg_muted, shown);
  return clicked;
}

// Picks the short text from the tile's state, draws the compact cell and adds click, menu and
// hover card. The tests run in order, so a closed tab shows its sign even if it is also marked
// minimized. Positions count from 0: 0 to 8 become the chords ⌘1 to ⌘9, and 9 and above show as a
// plain number, 10 for position 9.
void claude_cell(const agents::SessionRow& row, const AgentPlace& place, UtcTime now,
                 std::vector<agents::CellAction>& actions) {
  const agents::StatusLabel status = agents::agent_status_label(row, place, now);
  // Sessions of another computer carry its instance id in front, so equal session ids from two
  // computers still give separate menus and clicks.
  const std::string id = place.kind == AgentPlace::Kind::OtherComputer
                             ? fmt::format("{}/{}", place.instance_id, row.session_id)
                             : fmt::format("here/{}", row.session_id);
  const bool tile = place.has_tile();
  std::string text;
  if (!tile) text = agents::short_tag(row.name);
  else if (place.closed) text = "↺";
  else if (place.minimized) text = "▴";
  else if (place.kind == AgentPlace::Kind::DeckTile && place.position < 9) text = chord_label(fmt::format("⌘{}", place.position + 1));
  else if (place.kind == AgentPlace::Kind::DeckTile) text = std::to_string(place.position + 1);
  else text = agents::short_tag(row.name);
  // The outline marks the focused tile only, so a closed tab or a session without a tile is never
  // outlined.
  const bool selected = tile && !place.closed && place.focused;
  // The cell's menu and card are keyed by the session, not shared.
  ImGui::PushID("claude-cell");
  ImGui::PushID(id.c_str());
  const bool clicked = agent_cell_row("cell", status_tone_color(status.tone), status.active, text, selected);
  // Read while the cell is still the last item; the menu and the card below create items of their
  // own.
  const bool hovered = ImGui::IsItemHovered();
  if (clicked)
    if (auto action = agents::cell_click_action(place)) actions.push_back(std::move(*action));
  bool menu_open = false;
  if (ImGui::BeginPopupContextItem("menu")) {
    menu_open = true;
    agent_row_menu(row, place, tile, actions);
    ImGui::EndPopup();
  }
  // The card stays away while the menu is open, so the two do not cover each other.
  if (hovered && !menu_open) {
    ImGui::BeginTooltip();
    agent_cell_status(row, place, now);
    ImGui::EndTooltip();
  }
  ImGui::PopID();
  ImGui::PopID();
}

// Runs in three steps: measure and cut all texts, place one invisible button over the whole cell
// and handle click, menu and hover, then paint background, dot and texts at the positions
// measured. The size and gap of a row occur in both the first and the last step and must be
// changed together, or the texts leave the click area.
void claude_session_cell(const agents::SessionRow& row, const AgentPlace& place, UtcTime now,
                         std::vector<agents::CellAction>& actions) {
  const ThemeHandle theme = current_theme();
  const agents::StatusLabel status = agents::agent_status_label(row, place, now);
  const Color status_color = status_tone_color(status.tone);
  const bool dim = !status.active;
  ImFont* mono = mono_font();
  ImFont* body = font_for(TextStyle::Body);

  // Everything is measured first, so that the cell's click area is known
  // before its background and texts are painted under and on it.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float avail = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 content(origin.x + 4.0f, origin.y + 3.0f);
  const float column_x = content.x + 14.0f + 4.0f;
  // The column starts 22 points from the left (4 of padding, 14 for the dot, 4 of gap) and stops 4
  // before the right edge, so a region of 300 gives 274.
  const float column_w = std::max(origin.x + avail - 4.0f - column_x, 1.0f);

  const std::string folder = agents::folder_last_name(row.cwd);
  // LabelSection holds a view, not a copy, so the folder and the status are locals that live until
  // the head is painted.
  const std::vector<LabelSection> head{{mono, scaled(13.0f), row.name, dimmed(theme->fg_bright, dim)},
                                       {mono, scaled(10.5f), folder, theme->fg_muted}};
  const LabelSection trailing{mono, scaled(10.5f), status.text, status_color};
  // Has to equal the height paint_sections finds for this head, so the sizes 13 and 10.5 repeat
  // those of its pieces. At zoom 1 it is 15.
  const float head_h = std::max(row_height(scaled(13.0f)), row_height(scaled(10.5f)));

  // An empty title counts as missing and lets the last prompt take its place; with neither, the
  // cell has no headline rows.
  const std::optional<std::string>& headline =
      row.title && !row.title->empty() ? row.title
      : row.last_prompt && !row.last_prompt->empty() ? row.last_prompt
                                                      : std::nullopt;
  const bool busy = row.status.kind == agents::LiveStatus::Kind::Busy;
  std::vector<std::string> title_rows, action_rows, saying_rows;
  if (headline) title_rows = wrap_rows(body, scaled(12.5f), *headline, column_w, 2);
  // Needs both the tool and its summary, and only while the session is busy; an action left in the
  // row from before is not shown for an idle session.
  if (busy && row.action_tool && row.action_summary) {
    const std::string line = fmt::format("▸ {} · {}", text::ascii_lower(*row.action_tool), *row.action_summary);
    action_rows = wrap_rows(body, scaled(12.5f), line, column_w, 1);
  }
  const std::optional<std::string>& saying = busy ? row.narration : row.last_text;
  // An empty text is left out here because wrap_rows would answer it with one blank row and make
  // the cell taller.
  if (saying && !saying->empty()) saying_rows = wrap_rows(body, scaled(12.0f), *saying, column_w, 2);
  const agents::CellMetaLine meta = agents::cell_meta_line(row, place);
  // The chords are rewritten before the cut, so the width is measured on the text that is really
  // shown.
  const std::string meta_text = fit_ellipsis(mono, scaled(11.0f), chord_label(meta.text), column_w);

  constexpr float gap = 2.0f;
  float height = head_h;
  // Each block that has rows costs one gap plus its rows. At zoom 1 a two-row headline, one row of
  // saying and the meta line make 15 + 32 + 16 + 15 = 78, and an empty block adds nothing.
  auto add = [&](std::size_t rows, float size) {
    if (rows > 0) height += gap + row_height(size) * static_cast<float>(rows);
  };
  add(title_rows.size(), scaled(12.5f));
  add(action_rows.size(), scaled(12.5f));
  add(saying_rows.size(), scaled(12.0f));
  add(meta_text.empty() ? 0 : 1, scaled(11.0f));

  const std::string id =
      place.kind == AgentPlace::Kind::OtherComputer ? fmt::format("{}/{}", place.instance_id, row.session_id)
                                                    : fmt::format("here/{}", row.session_id);
  ImGui::PushID("claude");
  ImGui::PushID(id.c_str());
  // The 6 extra points are the padding, 3 above the content and 3 below it, so a content of 78
  // gives a button of 84.
  const bool clicked = ImGui::InvisibleButton("cell", ImVec2(avail, height + 6.0f));
  const bool hovered = ImGui::IsItemHovered();
  if (clicked)
    if (auto action = agents::cell_click_action(place)) actions.push_back(std::move(*action));
  bool menu_open = false;
  if (ImGui::BeginPopupContextItem("menu")) {
    menu_open = true;
    agent_row_menu(row, place, place.has_tile(), actions);
    ImGui::EndPopup();
  }
  if (hovered && !menu_open) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::BeginTooltip();
    agent_cell_status(row, place, now);
    ImGui::EndTooltip();
  }
  ImGui::PopID();
  ImGui::PopID();

  // Fetched after the popup and the tooltip have ended, so it is the panel's own draw list. Later
  // shapes cover earlier ones, which is why the hover background comes before the texts.
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (hovered)
    painter->AddRectFilled(origin, ImVec2(origin.x + avail, origin.y + height + 6.0f), paint(theme->neon.scaled(0.07f)),
                           2.0f);
  status_dot(painter, ImVec2(content.x + 7.0f, content.y + 8.0f), status_color, status.active);
  float y = content.y;
  paint_sections(painter, ImVec2(column_x, y), column_w, head, trailing);
  // Moves on by the measured height, so the rows below land where the click area expects them.
  y += head_h;
  // Mirrors the adding up above: one gap and then the rows, and nothing at all for an empty block.
  auto rows_at = [&](const std::vector<std::string>& rows, float size, Color color) {
    if (rows.empty()) return;
    y += gap;
    y += paint_rows(painter, ImVec2(column_x, y), rows, body, size, color);
  };
  rows_at(title_rows, scaled(12.5f), dimmed(theme->fg_bright, dim).scaled(0.9f));
  rows_at(action_rows, scaled(12.5f), dimmed(theme->neon, dim).scaled(0.85f));
  rows_at(saying_rows, scaled(12.0f), dimmed(theme->fg_muted, dim));
  if (!meta_text.empty())
    paint_text(painter, mono, scaled(11.0f), ImVec2(column_x, y + gap), meta.amber ? theme->amber : theme->fg_muted,
               meta_text);
  // Fills the item spacing up to 8 points: with a spacing of 4 the dummy is 4 high, and from 8 on
  // it has no height.
  ImGui::Dummy(ImVec2(1.0f, std::max(8.0f - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

// Writes into whatever window is open, here the tooltip begun by both cells. The flat 420-point
// dummy gives the card its width, and the wrap position breaks long texts at the same distance,
// counted from the cursor in window coordinates.
void agent_cell_status(const agents::SessionRow& row, const AgentPlace& place, UtcTime now) {
  const ThemeHandle theme = current_theme();
  const agents::StatusLabel status = agents::agent_status_label(row, place, now);
  ImGui::Dummy(ImVec2(420.0f, 0.0f));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420.0f);
  auto label = [](ImFont* font, Color color, std::string_view text) {
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(color));
    // The precision bounds a view that has no closing zero, and the fixed format keeps percent
    // signs in names or prompts from being read as directives.
    ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  };
  ImFont* mono = mono_font();
  ImFont* small = font_for(TextStyle::Small);
  label(face_font(Face::Bold), theme->fg_bright, row.name);
  label(mono, status_tone_color(status.tone), status.text);
  label(mono, theme->fg_muted, row.cwd);
  if (row.title && !row.title->empty()) {
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    label(small, theme->fg_bright, *row.title);
  }
  if (row.last_prompt) {
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    label(small, theme->fg_muted, "asked:");
    label(small, theme->fg_bright, *row.last_prompt);
  }
  // Looks for an active helper first, so the heading never stands above an empty list; helpers
  // that are not active are skipped.
  if (std::any_of(row.helpers.begin(), row.helpers.end(), [](const agents::HelperEntry& h) { return h.active; })) {
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    label(small, theme->fg_muted, "helpers:");
    for (const agents::HelperEntry& helper : row.helpers)
      if (helper.active) label(small, theme->fg_bright, fmt::format("· {}", helper.title));
  }
  if (row.model) {
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    label(small, theme->fg_muted,
          fmt::format("{} · {} output tokens", *row.model, agents::compact_count(row.output_tokens)));
  }
  ImGui::Dummy(ImVec2(1.0f, 4.0f));
  label(small, theme->fg_muted, chord_label(agents::cell_hover_hint(place)));
  ImGui::PopTextWrapPos();
}

// Only collects: the chosen action is moved out of its entry into the caller's list, and the popup
// closes. Both cells call it between BeginPopupContextItem and EndPopup.
void agent_row_menu(const agents::SessionRow& row, const AgentPlace& place, bool has_tile,
                    std::vector<agents::CellAction>& actions) {
  for (auto& [label, action] : agents::agent_row_menu_entries(row, place, has_tile)) {
    if (ImGui::MenuItem(label.c_str())) {
      actions.push_back(std::move(action));
      ImGui::CloseCurrentPopup();
    }
  }
}

}  // namespace tolvane::app
