// Fuzz target for the terminal model: arbitrary program output mixed with
// resizes, history scrolling and selections, as a tab sees them. Nothing may
// crash or trip a sanitizer, and what the model keeps must stay within its
// bounds (history lines, grid size, cursor on the grid).
#include "vt/terminal.hpp"

#include "limits.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "vt fuzz: %s\n", what);
    std::abort();
  }
}

void check_bounds(const vt::Terminal& t) {
  check(t.rows() >= 1 && t.cols() >= 1, "grid smaller than 1x1");
  check(t.rows() <= vt::kMaxRows && t.cols() <= vt::kMaxCols, "grid beyond its size limit");
  check(t.scrollback_limit() <= vt::kMaxScrollbackLines, "history limit beyond its cap");
  check(t.history_size() >= 0, "negative history");
  check(static_cast<std::size_t>(t.history_size()) <= t.scrollback_limit(),
        "history beyond its line limit");
  const vt::CursorState c = t.cursor();
  check(c.row >= 0 && c.row < t.rows(), "cursor row off the grid");
  check(c.col >= 0 && c.col < t.cols(), "cursor column off the grid");
  check(t.display_offset() >= 0 && t.display_offset() <= t.history_size(),
        "view scrolled outside the history");
  check(t.title().size() <= vt::kMaxTitleBytes, "title beyond its cap");
  check(t.icon_name().size() <= vt::kMaxTitleBytes, "icon name beyond its cap");
}

// Replies and events pile up until the caller takes them; the model must cap
// what it holds for a caller that is slow to drain.
void drain(vt::Terminal& t) {
  check(t.take_replies().size() <= vt::kMaxPendingReplyBytes, "replies beyond their cap");
  check(t.take_events().size() <= vt::kMaxPendingEvents, "events beyond their cap");
}

// Reads what a view reads, so every row the model reports must be readable.
void read_rows(const vt::Terminal& t, int first, int count) {
  for (int r = first; r < first + count; ++r) {
    if (r < -t.history_size() || r >= t.rows()) continue;
    check(t.row(r).size() == static_cast<std::size_t>(t.cols()), "row of the wrong width");
    (void)t.row_text(r);
    (void)t.row_wrapped(r);
    for (int c = 0; c < t.cols(); ++c) {
      check(t.combining(r, c).size() <= vt::kMaxCombiningPerCell, "combining marks beyond their cap");
      if (t.cell(r, c).has_combining()) (void)t.cell_text(r, c);
    }
  }
}

}  // namespace

// Layout: byte 0 sets the history limit (0-255 lines), bytes 1-2 the starting
// size. Then commands: a command byte, then its operands. Most command bytes
// mean "feed the next n bytes as output", so inputs stay mostly raw bytes.
// Replies and events are taken only when a command says so, as a slow
// caller would.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t history = data[0];
  vt::Terminal t(1 + data[1] % 64, 1 + data[2] % 160, history);
  std::size_t at = 3;
  auto next = [&]() -> int { return at < size ? data[at++] : 0; };
  while (at < size) {
    const int command = next();
    switch (command) {
      case 0xF0: {  // resize; values below 1 test the clamping
        const int rows = next() - 4;
        const int cols = next() - 4;
        t.resize(rows % 80, cols);
        break;
      }
      case 0xF1:  // scroll the view into the history and back
        t.scroll_display(next() - 128);
        break;
      case 0xF2: {  // a selection by character, word or line, then its text
        const auto kind = static_cast<vt::SelectionKind>(next() % 3);
        const int r0 = next() - 128;
        const int c0 = next();
        const int r1 = next() - 128;
        const int c1 = next();
        t.select_start(kind, {r0, c0});
        t.select_update({r1, c1});
        if (auto range = t.selection()) {
          (void)t.is_selected(range->start.row, range->start.col);
        }
        (void)t.selection_text();
        break;
      }
      case 0xF3:  // the caller takes the replies and events
        drain(t);
        break;
      default: {  // output: the next (command + 1) bytes
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(command) + 1, size - at);
        t.feed(std::string_view(reinterpret_cast<const char*>(data + at), n));
        at += n;
        break;
      }
    }
    check_bounds(t);
  }
  drain(t);
  read_rows(t, -t.history_size(), t.history_size() + t.rows());
  return 0;
}
