// The agents panel's drawing pieces: one-row labels cut with "…" (several
// styled pieces with one kept whole at the right edge), labels wrapped to
// a few rows, section headers and separators, and the session cell with
// its hover card and menu. UI thread only, inside a frame; nothing is kept
// between frames. What the user asks for goes into the caller's list.
#pragma once

#include "agents/agent_cells.hpp"
#include "base/color.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;

namespace tolvane::app {

// The theme colour of a status tone.
Color status_tone_color(agents::StatusTone tone);

// One styled piece of a one-row label.
struct LabelSection {
  ImFont* font = nullptr;
  float size = 12.0f;
  std::string_view text;
  Color color;
};

// The rows of a text wrapped at `width`, breaking anywhere (line feeds
// honoured), at most `max_rows`; a text that does not fit ends its last
// row in "…". Never fewer than one row; a width under 1 counts as 1.
std::vector<std::string> wrap_rows(ImFont* font, float size, std::string_view text, float width, std::size_t max_rows);

// One row as wide as the region: the sections in order, each after the
// first 6 points further on, cut with "…"; the trailing piece whole at the
// right edge, the others leaving it its width and 8 points. Answers
// whether the pointer is over it.
bool elided_sections_label(const std::vector<LabelSection>& sections, const std::optional<LabelSection>& trailing);

// A proportional label wrapped to the region at most `max_rows` rows
// (12.5 points); `two_line_label` the same at 12 points and two rows.
void elided_label(std::string_view text, Color color, std::size_t max_rows);
void two_line_label(std::string_view text, Color color);
void muted_small_label(std::string_view text);

// "{title}  {count}" in the accent, with 2 points above and below.
void section_header(std::string_view title, std::size_t count);

// A 5-point strip with a 1-point line across its middle.
void panel_separator();

// A compact cell 22 points high as wide as the region: a status dot (with
// its halo when active) and a short text; outlined when selected. Answers
// whether it was clicked; its response stays the last item.
bool agent_cell_row(std::string_view id, Color color, bool active, std::string_view text, bool selected);

// The narrow cell of one session: its dot and a tag, or where its tile is
// ("↺" closed, "▴" minimized, the tile's chord); the same click, menu and
// hover card as the panel's cell.
void claude_cell(const agents::SessionRow& row, const agents::AgentPlace& place, UtcTime now,
                 std::vector<agents::CellAction>& actions);

// The panel's cell of one coding-agent session: status dot, name, folder
// and status, its title or last prompt, what it is doing, and where it
// lives. A click goes to its tile or brings its tab back; a right click
// opens `agent_row_menu`; hovering shows `agent_cell_status`.
void claude_session_cell(const agents::SessionRow& row, const agents::AgentPlace& place, UtcTime now,
                         std::vector<agents::CellAction>& actions);

// The hover card of a session: everything known about it and how to reach it.
void agent_cell_status(const agents::SessionRow& row, const agents::AgentPlace& place, UtcTime now);

// The session's context menu, inside an open popup: one entry per action.
void agent_row_menu(const agents::SessionRow& row, const agents::AgentPlace& place, bool has_tile,
                    std::vector<agents::CellAction>& actions);

}  // namespace tolvane::app
