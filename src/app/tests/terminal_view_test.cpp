// The terminal view's decisions that need no window: the grid a tile holds,
// the cell under the pointer, and the inputs a frame's events make.
#include "app/terminal_view.hpp"

#include <gtest/gtest.h>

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

KeyEvent key(Key k, Modifiers m = {}, bool pressed = true) {
  KeyEvent event{.key = k, .pressed = pressed};
  event.modifiers = m;
  return event;
}

constexpr Modifiers ctrl{.ctrl = true, .command = true};
constexpr Modifiers ctrl_shift{.ctrl = true, .shift = true, .command = true};
constexpr Modifiers alt{.alt = true};

TEST(TerminalInputsFrom, ClipboardChordsTextAndKeysInOrder) {
  FrameInput input;
  input.events = {
      TextEvent{"l"}, key(Key::S), TextEvent{"s\r\n"},
      // Ctrl+C as the window layer reports it: the copy event, then the press.
      CopyEvent{}, key(Key::C, ctrl), key(Key::C, ctrl, false),
      // Ctrl+Shift+C only copies.
      CopyEvent{}, key(Key::C, ctrl_shift),
      CutEvent{}, key(Key::X, ctrl),
      PasteEvent{"a\nb"}, key(Key::V, ctrl),
      key(Key::ArrowLeft, alt), key(Key::ArrowUp), key(Key::D, ctrl), TextEvent{"\r"},
  };
  std::vector<TerminalInput> inputs = terminal_inputs_from(input, false);
  std::vector<TerminalInput> expected = {
      TerminalInput::bytes("l"),
      TerminalInput::bytes("s"),
      TerminalInput::copy_or_interrupt(),
      TerminalInput::copy(),
      TerminalInput::bytes("\x18"),
      TerminalInput::paste("a\nb"),
      TerminalInput::bytes("\x1b\x1b[D"),
      TerminalInput::bytes("\x1b[A"),
      TerminalInput::bytes("\x04"),
  };
  EXPECT_EQ(inputs, expected);
  EXPECT_TRUE(input.events.empty()) << "the keyboard's events are used up";
}

TEST(TerminalInputsFrom, ApplicationCursorModeAndEventsForOthersStay) {
  FrameInput input;
  input.events = {PointerMovedEvent{3, 4}, key(Key::ArrowUp), WheelEvent{0, 1}, FocusEvent{false}};
  std::vector<TerminalInput> inputs = terminal_inputs_from(input, true);
  EXPECT_EQ(inputs, std::vector<TerminalInput>{TerminalInput::bytes("\x1bOA")});
  EXPECT_EQ(input.events, (std::vector<InputEvent>{PointerMovedEvent{3, 4}, WheelEvent{0, 1}, FocusEvent{false}}));
}

TEST(TerminalInputsFrom, EmptyPasteAndEmptyTextSendNothing) {
  FrameInput input;
  input.events = {PasteEvent{""}, key(Key::V, ctrl), TextEvent{"\n"}};
  EXPECT_TRUE(terminal_inputs_from(input, false).empty());
}

}  // namespace
}  // namespace tolvane::app
