// The terminal view of a shell tab: draws its grid inside the tile, keeps
// the grid in step with the tile's size, turns the frame's keys, text,
// paste and copy events into input for the shell, and lets the mouse
// select, scroll the history and open the right-click menu.
#pragma once

#include "app/frame.hpp"
#include "shell/tab.hpp"

#include <optional>
#include <string>

namespace vt {
class Terminal;
}

namespace tolvane {
struct ConsoleStatus;  // shell/shell_session.hpp
}

namespace tolvane::app {

// The tile's interactive area as the caller may use it.
struct TerminalViewResponse {
  bool hovered = false;
  bool clicked = false;  // primary button pressed inside the area this frame
};

// Cell metrics and the grid a tile of `width` × `height` points holds: 4
// points of margin on each side, one cell row less for a console's status
// line, at least 20 columns and 3 rows.
GridSize grid_for_area(float width, float height, float cell_width, float cell_height, bool console);

// A console's status line: "⌁ {name} · {state word}", "machine" for a
// console without a name, then " — {detail}" when the detail is not blank;
// longer than `fit` characters, it is cut to one less and "…" appended.
std::string console_status_line(const ConsoleStatus& status, const std::string& name, int fit);

// Pointer position to the cell under it, clamped into the grid, with the
// side of the cell (right half from 0.5 on). `origin` is the grid's top-left.
struct CellHit {
  int row = 0;  // visible row, 0 at the top of the grid
  int col = 0;
  bool right_half = false;
};
CellHit cell_at(float x, float y, float origin_x, float origin_y, float cell_width, float cell_height,
                GridSize grid);

// What the view remembers of a gesture of the primary button.
struct SelectionGesture {
  bool pressed = false;   // pressed inside the view and not yet released
  bool dragging = false;  // moved far enough from the press to be a drag
  int clicks = 0;         // 1 single, 2 double, 3 triple
  float press_x = 0.0f, press_y = 0.0f;
  float x = 0.0f, y = 0.0f;  // the pointer's last known place
  double last_press_time = -1000.0;
};

struct GridGeometry {
  float origin_x = 0.0f, origin_y = 0.0f;
  float cell_width = 1.0f, cell_height = 1.0f;
  GridSize grid;
};

// Selection by the primary button from the frame's pointer events: a press
// and release without a drag clears the selection, a drag selects
// characters from the press, a double click words and a triple click lines
// (a drag after them extends by the same unit). Presses count only inside
// `press_area` (none: the view does not take presses now). Held past the
// grid's top or bottom, the view scrolls up to 5 rows; returns true then,
// as the next frame should come soon. `now` is in seconds.
bool select_with_pointer(vt::Terminal& terminal, SelectionGesture& gesture, const FrameInput& input,
                         const GridGeometry& geometry, std::optional<Rect> press_area, double now);

// Draws the shell tab in the current toolkit window at `area` (in points)
// and handles its input. Only for shell tabs; others draw nothing. UI
// thread only.
TerminalViewResponse terminal_view(Tab& tab, Frame& frame, const Rect& area, bool focused);

}  // namespace tolvane::app
