// The terminal view's decisions that need no window: the grid a tile holds,
// the cell under the pointer, a console's status line, selection by the
// pointer on a real terminal model, and the inputs a frame's events make.
#include "app/terminal/terminal_view.hpp"
#include "shell/shell_session.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::app {
namespace {

TEST(GridForArea, MarginsMinimumsAndTheConsoleStatusLine) {
  const struct {
    float width, height, cell_w, cell_h;
    bool console;
    GridSize grid;
  } cases[] = {
      {808.0f, 428.0f, 10.0f, 21.0f, false, {80, 20}},
      {817.9f, 448.9f, 10.0f, 21.0f, false, {80, 20}},  // partial cells are not used
      {808.0f, 449.0f, 10.0f, 21.0f, true, {80, 20}},   // one row less for the status line
      {170.0f, 100.0f, 8.5f, 20.0f, false, {20, 4}},    // 19 columns would fit: 20 are used
      {10.0f, 10.0f, 10.0f, 21.0f, false, {20, 3}},     // a tiny tile still gets the minimum
      {0.0f, 0.0f, 10.0f, 21.0f, true, {20, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.console ? " console" : ""));
    EXPECT_EQ(grid_for_area(c.width, c.height, c.cell_w, c.cell_h, c.console), c.grid);
  }
}

TEST(CellAt, PointerToCellWithSideClampedIntoTheGrid) {
  const GridSize grid{80, 24};
  const struct {
    float x, y;
    CellHit hit;
  } cases[] = {
      {100.0f, 50.0f, {0, 0, false}},
      {104.9f, 50.0f, {0, 0, false}},
      {105.0f, 50.0f, {0, 0, true}},   // the right half starts at 0.5
      {125.0f, 71.0f, {1, 2, true}},
      {50.0f, 10.0f, {0, 0, false}},   // above and left of the grid
      {5000.0f, 5000.0f, {23, 79, true}},  // past the last cell: its right half
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    CellHit hit = cell_at(c.x, c.y, 100.0f, 50.0f, 10.0f, 21.0f, grid);
    EXPECT_EQ(hit.row, c.hit.row);
    EXPECT_EQ(hit.col, c.hit.col);
    EXPECT_EQ(hit.right_half, c.hit.right_half);
  }
}


// A grid at (10, 20) with 10 × 20 cells; the view's area around it.
constexpr GridGeometry geometry{10.0f, 20.0f, 10.0f, 20.0f, GridSize{40, 5}};
constexpr Rect area{6.0f, 16.0f, 408.0f, 108.0f};

// The middle of a cell, nudged into its left or right half.
std::pair<float, float> at(int row, int col, float fraction = 0.5f) {
  return {geometry.origin_x + (col + fraction) * geometry.cell_width, geometry.origin_y + (row + 0.5f) * geometry.cell_height};
}

FrameInput events(std::vector<InputEvent> list) { return FrameInput{std::move(list)}; }

PointerButtonEvent press(std::pair<float, float> p) { return {p.first, p.second, PointerButton::Primary, true, {}}; }
PointerButtonEvent release(std::pair<float, float> p) { return {p.first, p.second, PointerButton::Primary, false, {}}; }
PointerMovedEvent move(std::pair<float, float> p) { return {p.first, p.second}; }

class PointerSelection : public ::testing::Test {
protected:
  PointerSelection() : terminal(5, 40) { terminal.feed("$ echo hello-tolvane\r\nhello-tolvane world\r\n$ "); }

  // One frame's events at a time, as the view hands them over.
  bool frame(std::vector<InputEvent> list, double now) {
    return select_with_pointer(terminal, gesture, events(std::move(list)), geometry, area, now);
  }

  vt::Terminal terminal;
  SelectionGesture gesture;
};

TEST_F(PointerSelection, DragSelectsCharactersFromThePressAndAClickClears) {
  frame({press(at(1, 0, 0.2f))}, 1.0);
  EXPECT_FALSE(terminal.has_selection());
  frame({move(at(1, 3))}, 1.1);
  frame({move(at(1, 12, 0.7f))}, 1.2);  // right half: the cell is in
  EXPECT_EQ(terminal.selection_text(), "hello-tolvane");
  frame({release(at(1, 12, 0.7f))}, 1.3);
  EXPECT_EQ(terminal.selection_text(), "hello-tolvane") << "releasing keeps it";
  // A later press and release without moving clears it.
  frame({press(at(0, 2)), release(at(0, 2))}, 5.0);
  EXPECT_FALSE(terminal.has_selection());
}

TEST_F(PointerSelection, EndOnTheLeftHalfLeavesThatCellOut) {
  frame({press(at(1, 0, 0.1f)), move(at(1, 6, 0.2f)), release(at(1, 6, 0.2f))}, 1.0);
  EXPECT_EQ(terminal.selection_text(), "hello-");
}

TEST_F(PointerSelection, DoubleClickSelectsAWordAndTripleClickTheLine) {
  frame({press(at(1, 15)), release(at(1, 15))}, 1.0);
  frame({press(at(1, 15)), release(at(1, 15))}, 1.2);
  EXPECT_EQ(terminal.selection_text(), "world");
  frame({press(at(1, 15)), release(at(1, 15))}, 1.4);
  EXPECT_EQ(terminal.selection_text(), "hello-tolvane world");
  // Too late for a fourth in the run: a new single click, which clears.
  frame({press(at(1, 15)), release(at(1, 15))}, 3.0);
  EXPECT_FALSE(terminal.has_selection());
}

TEST_F(PointerSelection, ClicksFarApartDoNotMakeADoubleClick) {
  frame({press(at(1, 15)), release(at(1, 15))}, 1.0);
  frame({press(at(0, 2)), release(at(0, 2))}, 1.1);
  EXPECT_FALSE(terminal.has_selection());
}

TEST_F(PointerSelection, PressesOutsideTheAreaOrRefusedDoNothing) {
  frame({press({500.0f, 60.0f}), move(at(1, 5)), release(at(1, 5))}, 1.0);
  EXPECT_FALSE(terminal.has_selection());
  EXPECT_FALSE(gesture.pressed);
  select_with_pointer(terminal, gesture, events({press(at(1, 0)), move(at(1, 5))}), geometry, std::nullopt, 2.0);
  EXPECT_FALSE(terminal.has_selection());
}

TEST_F(PointerSelection, DraggingPastTheEdgeScrollsAtMostFiveRowsAFrame) {
  for (int i = 0; i < 30; ++i) terminal.feed("line " + std::to_string(i) + "\r\n");
  ASSERT_GT(terminal.history_size(), 10);
  frame({press(at(0, 0)), move(at(0, 4))}, 1.0);
  // Far above the grid: five rows a frame, and the next frame wanted soon.
  EXPECT_TRUE(frame({move({50.0f, -500.0f})}, 1.1));
  EXPECT_EQ(terminal.display_offset(), 5);
  EXPECT_TRUE(frame({}, 1.2));
  EXPECT_EQ(terminal.display_offset(), 10);
  // One row's distance below the grid: one row back down.
  EXPECT_TRUE(frame({move({50.0f, geometry.origin_y + 5 * geometry.cell_height + 5.0f})}, 1.3));
  EXPECT_EQ(terminal.display_offset(), 9);
  // The selection reaches from the press into what scrolled into view.
  EXPECT_LT(terminal.selection()->start.row, 0);
  // Inside the grid nothing scrolls and no frame is asked for.
  EXPECT_FALSE(frame({move(at(2, 2))}, 1.4));
  EXPECT_EQ(terminal.display_offset(), 9);
  frame({release(at(2, 2))}, 1.5);
  EXPECT_FALSE(frame({move({50.0f, -500.0f})}, 1.6)) << "released: no more scrolling";
}

TEST(ConsoleStatusLine, NameStateDetailAndCut) {
  const struct {
    std::uint8_t state;
    const char* detail;  // none when null
    const char* name;
    int fit;
    const char* line;
  } cases[] = {
      {0, nullptr, "build-box", 80, "⌁ build-box · ok"},
      {2, nullptr, "", 80, "⌁ machine · device offline"},
      {5, "  no seat left  ", "m1", 80, "⌁ m1 · refused — no seat left"},
      {3, "   ", "m1", 80, "⌁ m1 · paused"},  // a blank detail is left out
      {9, nullptr, "m1", 80, "⌁ m1 · unknown"},
      // Characters, not bytes, are counted: 13 fit, so 12 and "…".
      {6, nullptr, "machine-with-a-long-name", 13, "⌁ machine-wi…"},
      {0, nullptr, "ab", 9, "⌁ ab · ok"},  // exactly as long as fits
      {0, nullptr, "abc", 9, "⌁ abc · …"},
  };
  for (const auto& c : cases) {
    ConsoleStatus status;
    status.state = c.state;
    if (c.detail) status.detail = c.detail;
    EXPECT_EQ(console_status_line(status, c.name, c.fit), c.line) << c.line;
  }
}

}  // namespace
}  // namespace tolvane::app
