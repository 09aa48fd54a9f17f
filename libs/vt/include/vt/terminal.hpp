// The terminal model: bytes from a program in; grid, history, cursor, modes,
// replies and events out. Knows nothing of windows or pseudo-terminals.
//
// Row numbering: screen rows are 0 .. rows()-1 from the top; history rows are
// -1 .. -history_size(), -1 being the newest line that scrolled off the top.
// Every row, screen or history, has exactly cols() cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vt/cell.hpp"

namespace vt {

inline constexpr std::size_t kDefaultScrollbackLines = 10'000;

enum class CursorShape : std::uint8_t { Block, Underline, Bar };

struct CursorState {
  int row = 0;  // screen row
  int col = 0;
  bool visible = true;
  CursorShape shape = CursorShape::Block;
  bool blinking = true;
};

enum class MouseMode : std::uint8_t {
  None,
  Click,   // 1000: presses and releases
  Drag,    // 1002: plus motion while a button is held
  Motion,  // 1003: plus all motion
};

struct Modes {
  bool alt_screen = false;
  bool bracketed_paste = false;   // 2004
  bool app_cursor = false;        // DECCKM
  bool app_keypad = false;        // DECKPAM / DECKPNM
  bool focus_reporting = false;   // 1004
  MouseMode mouse = MouseMode::None;
  bool mouse_sgr = false;         // 1006
  bool origin = false;            // DECOM
  bool autowrap = true;           // DECAWM
  bool insert = false;            // IRM
  bool linefeed_newline = false;  // LNM
};

enum class EventKind : std::uint8_t {
  Bell,
  Title,  // text holds the new title
};

struct Event {
  EventKind kind;
  std::string text;
};

enum class SelectionKind : std::uint8_t {
  Character,  // cell by cell from the anchor to the end
  Word,       // widened to whole words (runs of non-separator characters)
  Line,       // widened to whole logical lines (following wrap marks)
};

// Which half of a cell a pointer is over; decides whether the cell itself is
// inside a character selection.
enum class Side : std::uint8_t { Left, Right };

struct Point {
  int row = 0;  // model row: screen 0.., history -1..
  int col = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

// Inclusive cell range in model rows, start before end in reading order.
struct SelectionRange {
  Point start;
  Point end;
};

class Terminal {
 public:
  // rows and cols are clamped to 1 .. kMaxRows / kMaxCols (see limits.hpp in
  // the sources); scrollback_lines to kMaxScrollbackLines.
  Terminal(int rows, int cols, std::size_t scrollback_lines = kDefaultScrollbackLines);
  ~Terminal();
  Terminal(Terminal&&) noexcept;
  Terminal& operator=(Terminal&&) noexcept;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Program output in. Any split is fine: UTF-8 characters, escape sequences
  // and OSC/DCS payloads are carried across calls.
  void feed(std::string_view bytes);
  void write(std::span<const std::byte> bytes);

  // Reflows the main screen and its history to the new width (wrapped lines
  // re-wrap, the cursor stays on its content); the alternate screen is cut or
  // padded. Clears the selection.
  void resize(int rows, int cols);

  int rows() const;
  int cols() const;
  std::size_t scrollback_limit() const;
  int history_size() const;

  // row in -history_size() .. rows()-1; col in 0 .. cols()-1. Outside
  // that, an empty span and an empty cell. Spans and references into rows
  // stay valid until the next non-const call; for history rows, which are
  // stored compactly and expanded into cells when read, also only while
  // fewer than 1024 other history rows are read after them.
  std::span<const Cell> row(int row) const;
  const Cell& cell(int row, int col) const;
  // Set on a row whose text continues on the next row (auto-wrap).
  bool row_wrapped(int row) const;
  // Combining marks stored after the cell's base character, in order.
  std::span<const char32_t> combining(int row, int col) const;
  // The cell's character and its combining marks as UTF-8 ("" for an empty
  // cell or a wide spacer).
  std::string cell_text(int row, int col) const;
  // Row text as UTF-8: spacers skipped, empty cells as spaces, trailing
  // blanks cut (on a wrapped row only empty cells: its spaces are text).
  std::string row_text(int row) const;

  CursorState cursor() const;
  const Modes& modes() const;
  const std::string& title() const;
  const std::string& icon_name() const;

  // Bytes to write back to the program (answers to status queries), in order;
  // draining empties the queue.
  std::string take_replies();
  std::vector<Event> take_events();

  // Pixel size of one cell, used to answer the pixel-size queries (CSI 14 t,
  // CSI 16 t); 0 until the view sets it.
  void set_cell_pixel_size(int width, int height);

  // Scrolling the view back into the history. The offset counts rows above
  // the live screen (0 = live); visible row r shows model row
  // r - display_offset(). While scrolled back, new output keeps the view on
  // the same content.
  int display_offset() const;
  void scroll_display(int delta_rows);  // positive = up, into the history
  void scroll_to_bottom();

  // Selection, in model rows. Survives scrolling; cleared by resize, by
  // switching screens and by reset.
  void select_start(SelectionKind kind, Point at, Side side = Side::Left);
  void select_update(Point to, Side side = Side::Right);
  void select_clear();
  bool has_selection() const;
  std::optional<SelectionRange> selection() const;
  bool is_selected(int row, int col) const;
  std::string selection_text() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt
