// Selection by character, word and line, kept in absolute rows so that it
// stays on its text while output scrolls; and the selection's text.
#include <algorithm>
#include <string_view>

#include "screen.hpp"
#include "text.hpp"

namespace vt {
namespace {

// Characters that end a word for double-click selection besides blanks.
constexpr std::u32string_view kWordSeparators = U",│`|:\"'()[]{}<>";

// A cell in reading order. Rows here are model rows: 0 is the top of the screen, negative rows are
// history, and -1 is its newest line.
struct Pos {
  std::int64_t row;
  int col;
};

// Strict: equal positions are not before each other, which is what makes both ends of a range
// count as selected in selected().
bool before(const Pos& a, const Pos& b) { return a.row < b.row || (a.row == b.row && a.col < b.col); }

}  // namespace

// The caller must pass a row and column inside the model, since the cell is read without a check.
bool Screen::is_separator(int row, int col) const {
  const Cell& c = model_row(row).cells[static_cast<std::size_t>(col)];
  if (c.wide_spacer()) return false;  // belongs to the wide character before it
  if (c.ch == 0 || c.ch == U' ' || c.ch == U'\t') return true;
  return kWordSeparators.find(c.ch) != std::u32string_view::npos;
}

void Screen::select_start(SelectionKind kind, Point at, Side side) {
  // The history holds rows from -size to -1, so this is the first row that can be selected.
  const int oldest = -static_cast<int>(history_.size());
  at.row = std::clamp(at.row, oldest, rows_ - 1);
  at.col = std::clamp(at.col, 0, cols_ - 1);
  Selection s;
  s.kind = kind;
  // Both ends start as the same cell and side, so on a narrow cell a character selection begins
  // empty, while a word or line selection already covers its text.
  s.anchor_row = s.end_row = to_abs(at.row);
  s.anchor_col = s.end_col = at.col;
  s.anchor_side = s.end_side = side;
  selection_ = s;
  resolve_selection();
}

void Screen::select_update(Point to, Side side) {
  // Without a start there is no anchor to extend from, so the call does nothing.
  if (!selection_) return;
  const int oldest = -static_cast<int>(history_.size());
  to.row = std::clamp(to.row, oldest, rows_ - 1);
  to.col = std::clamp(to.col, 0, cols_ - 1);
  selection_->end_row = to_abs(to.row);
  selection_->end_col = to.col;
  selection_->end_side = side;
  resolve_selection();
}

// Needs selection_ to be set. It works out the cells covered from the two raw ends, leaving those
// ends as given so that each update starts again from the true anchor.
void Screen::resolve_selection() {
  Selection& s = *selection_;
  const int oldest = -static_cast<int>(history_.size());
  auto clamp_row = [&](std::int64_t abs) { return std::clamp(to_model(abs), oldest, rows_ - 1); };
  Pos a{clamp_row(s.anchor_row), s.anchor_col};
  Pos e{clamp_row(s.end_row), s.end_col};
  Side a_side = s.anchor_side;
  Side e_side = s.end_side;
  // Within one cell the side decides the direction: an anchor on the right half and an end on the
  // left half is a backward drag, and swapping them selects that cell.
  if (before(e, a) || (a.row == e.row && a.col == e.col && a_side == Side::Right && e_side == Side::Left)) {
    std::swap(a, e);
    std::swap(a_side, e_side);
  }
  Pos first = a;
  Pos last = e;
  switch (s.kind) {
    case SelectionKind::Character:
      // An end takes its cell only if it lies on the outer half: from the right of column 3 to the
      // left of column 7 gives columns 4 to 6.
      if (a_side == Side::Right) ++first.col;
      if (e_side == Side::Left) --last.col;
      // Stepping past a row's edge can lead to a row outside the model, so the wide-character
      // checks below test the row before reading a cell.
      if (first.col >= cols_) {
        ++first.row;
        first.col = 0;
      }
      if (last.col < 0) {
        --last.row;
        last.col = cols_ - 1;
      }
      break;
    case SelectionKind::Word: {
      auto r = static_cast<int>(first.row);
      int c = first.col;
      // A word that starts on a separator stays at that one cell; otherwise it grows to the left
      // until a separator or the start of an unwrapped line.
      if (!is_separator(r, c)) {
        for (;;) {
          int pr = r;
          int pc = c - 1;
          if (pc < 0) {
            if (pr - 1 < oldest || !model_row(pr - 1).wrapped) break;
            --pr;
            pc = cols_ - 1;
          }
          // A leading wide spacer does not end the word, so a word that wraps around one stays
          // whole.
          if (is_separator(pr, pc) && !model_row(pr).cells[static_cast<std::size_t>(pc)].leading_wide_spacer()) break;
          r = pr;
          c = pc;
        }
      }
      first = {r, c};
      r = static_cast<int>(last.row);
      c = last.col;
      if (!is_separator(r, c)) {
        for (;;) {
          int nr = r;
          int nc = c + 1;
          if (nc >= cols_) {
            if (!model_row(nr).wrapped || nr + 1 >= rows_) break;
            ++nr;
            nc = 0;
          }
          if (is_separator(nr, nc) && !model_row(nr).cells[static_cast<std::size_t>(nc)].leading_wide_spacer()) break;
          r = nr;
          c = nc;
        }
      } else if (model_row(r).cells[static_cast<std::size_t>(c)].wide()) {
        c = std::min(c + 1, cols_ - 1);
      }
      last = {r, c};
      break;
    }
    case SelectionKind::Line: {
      // The whole logical line is taken: if rows 2 and 3 are wrapped and row 4 is not, a click on
      // any of them selects rows 2 to 4.
      auto r = static_cast<int>(first.row);
      while (r - 1 >= oldest && model_row(r - 1).wrapped) --r;
      first = {r, 0};
      r = static_cast<int>(last.row);
      while (r + 1 < rows_ && model_row(r).wrapped) ++r;
      last = {r, cols_ - 1};
      break;
    }
  }
  // A selection starting on the right half of a wide character takes its
  // left half too, and one ending on the left half takes the right half.
  if (first.row >= oldest && first.row < rows_ && first.col > 0 && first.col < cols_ &&
      model_row(static_cast<int>(first.row)).cells[static_cast<std::size_t>(first.col)].wide_spacer()) {
    --first.col;
  }
  if (last.row >= oldest && last.row < rows_ && last.col >= 0 && last.col < cols_ &&
      model_row(static_cast<int>(last.row)).cells[static_cast<std::size_t>(last.col)].wide()) {
    last.col = std::min(last.col + 1, cols_ - 1);
  }
  // Dropping both partly covered cells can leave the last cell before the first, which means that
  // nothing is selected.
  s.empty = before(last, first);
  s.first_row = to_abs(static_cast<int>(first.row));
  s.first_col = first.col;
  s.last_row = to_abs(static_cast<int>(last.row));
  s.last_col = last.col;
}

std::optional<SelectionRange> Screen::selection_range() const {
  if (!selection_ || selection_->empty) return std::nullopt;
  const int oldest = -static_cast<int>(history_.size());
  SelectionRange range{{to_model(selection_->first_row), selection_->first_col},
                       {to_model(selection_->last_row), selection_->last_col}};
  if (range.end.row < oldest) return std::nullopt;  // its text has left the history
  // The row it started on is gone, so the range now begins at the first cell still held.
  if (range.start.row < oldest) range.start = {oldest, 0};
  return range;
}

bool Screen::selected(int row, int col) const {
  const auto range = selection_range();
  if (!range) return false;
  const Pos p{row, col};
  return !before(p, {range->start.row, range->start.col}) && !before({range->end.row, range->end.col}, p);
}

std::string Screen::selection_text() const {
  const auto range = selection_range();
  if (!range) return {};
  std::string out;
  for (int r = range->start.row; r <= range->end.row; ++r) {
    const Row& row = model_row(r);
    const int c0 = r == range->start.row ? range->start.col : 0;
    const int c1 = r == range->end.row ? range->end.col : cols_ - 1;
    // Marks where this row's text begins, so that trimming its blanks cannot eat into the rows
    // before it.
    const std::size_t line_start = out.size();
    for (int c = c0; c <= c1; ++c) {
      const Cell& cell = row.cells[static_cast<std::size_t>(c)];
      if (cell.wide_spacer() || cell.leading_wide_spacer()) continue;
      append_cell_text(out, cell, row.marks_of(c));
    }
    const bool to_row_end = c1 == cols_ - 1;
    // A selection that stops short of the row's end keeps its trailing blanks, and so does a
    // wrapped row, whose text goes on below.
    if (to_row_end && !row.wrapped) {
      // Blank cells past the end of the text are not part of it.
      std::size_t end = out.size();
      while (end > line_start && out[end - 1] == ' ') --end;
      out.resize(end);
    }
    // Wrapped rows join without a break, so a long line comes out as one line.
    if (r != range->end.row && !row.wrapped) out.push_back('\n');
  }
  return out;
}

void Screen::scroll_display(int delta) {
  // The offset counts rows back from the bottom, from 0 up to the length of the history.
  if (on_alt()) return;  // the history belongs to the main screen
  display_offset_ = std::clamp(display_offset_ + delta, 0, static_cast<int>(history_.size()));
}

}  // namespace vt
