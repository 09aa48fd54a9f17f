// Resize. The main screen and its history are rewrapped as logical lines
// (rows joined by their wrap marks) to the new width, so narrowing and then
// widening gives the text back unchanged; the cursor stays on the character
// it was on. The alternate screen belongs to a full-screen program that
// redraws on resize, so it is only cut or padded.
#include <algorithm>

#include "history.hpp"
#include "screen.hpp"

namespace vt {
namespace {

struct LineCell {
  Cell cell;
  const CombiningMarks* marks;  // into the old rows, which outlive the rewrap
};

struct Rewrapper {
  int width;
  std::vector<Row> out;
  int col = 0;

  void new_row() {
    out.emplace_back().reset(width, Cell{});
    col = 0;
  }

  // Lays one logical line out; reports where source offsets `want` land.
  void emit(const std::vector<LineCell>& line, std::size_t cursor_at, int* cursor_row, int* cursor_col,
            bool* cursor_past_end, std::size_t screen_at, int* screen_row) {
    new_row();
    for (std::size_t i = 0; i < line.size(); ++i) {
      Cell cell = line[i].cell;
      if (cell.wide_spacer()) continue;  // placed together with its wide cell
      int w = cell.wide() ? 2 : 1;
      if (w == 2 && width < 2) {  // cannot fit anywhere: keep the column, lose the glyph
        cell = Cell{};
        w = 1;
      }
      if (col + w > width) {
        if (w == 2 && col == width - 1) {
          out.back().cells[static_cast<std::size_t>(col)].flags |= kLeadingWideSpacer;
        }
        out.back().wrapped = true;
        new_row();
      }
      if (i == cursor_at) {
        *cursor_row = static_cast<int>(out.size()) - 1;
        *cursor_col = col;
      }
      if (i == screen_at) *screen_row = static_cast<int>(out.size()) - 1;
      Row& row = out.back();
      row.cells[static_cast<std::size_t>(col)] = cell;
      if (line[i].marks != nullptr && cell.has_combining()) {
        CombiningMarks m = *line[i].marks;
        m.col = static_cast<std::uint16_t>(col);
        row.marks.push_back(m);
      }
      if (w == 2) {
        Cell spacer = cell;
        spacer.ch = 0;
        spacer.flags = kWideSpacer;
        row.cells[static_cast<std::size_t>(col + 1)] = spacer;
      }
      col += w;
    }
    if (cursor_at != SIZE_MAX && cursor_at >= line.size()) {
      *cursor_row = static_cast<int>(out.size()) - 1;
      const int c = col + static_cast<int>(cursor_at - line.size());
      *cursor_past_end = c >= width;
      *cursor_col = std::min(c, width - 1);
    }
    if (screen_at != SIZE_MAX && screen_at >= line.size()) *screen_row = static_cast<int>(out.size()) - 1;
  }
};

}  // namespace

void Screen::reflow_main(int rows, int cols) {
  const bool alt = on_alt();
  SavedCursor& saved = saved_[0];
  const int cur_row = alt ? saved.row : row_;
  const bool cur_pending = alt ? saved.pending_wrap : pending_wrap_;
  // A pending wrap means the cursor logically sits after the last cell.
  const int cur_col = (alt ? saved.col : col_) + (cur_pending ? 1 : 0);

  drop_history_cache();
  std::vector<CompactRow> hist = history_.take_compact();
  std::vector<CompactRow> kept;  // the new history, oldest first
  kept.reserve(hist.size());

  // The history's last logical line may continue onto the screen; it is
  // rewrapped together with the screen's rows below.
  std::size_t tail = hist.size();
  while (tail > 0 && hist[tail - 1].wrapped) --tail;

  // Lines wholly in the history. A one-row line that fits the new width
  // is kept as it is stored (the common case: most lines are short);
  // others are expanded, rewrapped and stored again.
  {
    Rewrapper hw{cols, {}};
    std::vector<Row> line_rows;
    std::vector<LineCell> line;
    int unused_row = 0;
    int unused_col = 0;
    bool unused_past = false;
    std::size_t k = 0;
    while (k < tail) {
      if (!hist[k].wrapped && hist[k].len <= cols) {
        kept.push_back(std::move(hist[k]));
        kept.back().cols = static_cast<std::uint16_t>(cols);
        ++k;
        continue;
      }
      line_rows.clear();
      for (;;) {
        hist[k].decode(line_rows.emplace_back());
        if (!hist[k++].wrapped || k == tail) break;
      }
      line.clear();
      for (std::size_t i = 0; i < line_rows.size(); ++i) {
        const Row& row = line_rows[i];
        const bool continues = i + 1 < line_rows.size();
        int n = continues ? row.size() : row.content_end();
        if (continues && n > 0 && row.cells[static_cast<std::size_t>(n - 1)].leading_wide_spacer()) --n;
        for (int c = 0; c < n; ++c) {
          const Cell& cell = row.cells[static_cast<std::size_t>(c)];
          line.push_back({cell, cell.has_combining() ? row.find_marks(c) : nullptr});
        }
      }
      hw.out.clear();
      hw.emit(line, SIZE_MAX, &unused_row, &unused_col, &unused_past, SIZE_MAX, &unused_row);
      for (const Row& row : hw.out) kept.emplace_back().encode(row);
    }
  }

  std::vector<Row> old;
  for (std::size_t k = tail; k < hist.size(); ++k) hist[k].decode(old.emplace_back());
  const std::size_t screen_first = old.size();
  int last = std::min(cur_row, rows_ - 1);
  for (int r = rows_ - 1; r > last; --r) {
    if (!main_.row(r).is_blank()) {
      last = r;
      break;
    }
  }
  for (int r = 0; r <= last; ++r) old.push_back(std::move(main_.row(r)));
  const std::size_t cursor_src = screen_first + static_cast<std::size_t>(cur_row);

  Rewrapper wrap{cols, {}};
  wrap.out.reserve(old.size());
  int new_cursor_row = 0;
  int new_cursor_col = 0;
  bool cursor_past_end = false;
  int new_screen_row = -1;
  std::vector<LineCell> line;
  std::size_t k = 0;
  while (k < old.size()) {
    line.clear();
    std::size_t cursor_at = SIZE_MAX;
    std::size_t screen_at = SIZE_MAX;
    for (;;) {
      const Row& row = old[k];
      const bool continues = row.wrapped && k + 1 < old.size();
      int n = continues ? row.size() : row.content_end();
      if (continues && n > 0 && row.cells[static_cast<std::size_t>(n - 1)].leading_wide_spacer()) --n;
      if (k == cursor_src) cursor_at = line.size() + static_cast<std::size_t>(std::min(cur_col, continues ? n : cur_col));
      if (k == screen_first) screen_at = line.size();
      for (int c = 0; c < n; ++c) {
        const Cell& cell = row.cells[static_cast<std::size_t>(c)];
        line.push_back({cell, cell.has_combining() ? row.find_marks(c) : nullptr});
      }
      ++k;
      if (!continues) break;
    }
    wrap.emit(line, cursor_at, &new_cursor_row, &new_cursor_col, &cursor_past_end, screen_at, &new_screen_row);
  }

  // The screen starts where the old screen's first row went, moved up as
  // far as needed to keep the cursor on it, then down as far as needed to
  // fit the content. Nothing is dropped: when the rows from the cursor down
  // no longer fit, the rows above them go to the history, the cursor's own
  // row included, and the cursor stays on the top row.
  const int total = static_cast<int>(wrap.out.size());
  int start = new_screen_row < 0 ? total : new_screen_row;
  start = std::min(start, new_cursor_row);
  if (total - start > rows) start = total - rows;
  start = std::clamp(start, 0, std::max(total, 0));

  std::vector<Row> screen;
  screen.reserve(static_cast<std::size_t>(rows));
  for (int r = start; r < total && static_cast<int>(screen.size()) < rows; ++r) {
    screen.push_back(std::move(wrap.out[static_cast<std::size_t>(r)]));
  }
  while (static_cast<int>(screen.size()) < rows) screen.emplace_back().reset(cols, Cell{});
  for (int r = 0; r < start; ++r) kept.emplace_back().encode(wrap.out[static_cast<std::size_t>(r)]);
  history_.assign_compact(std::move(kept));
  main_.assign(std::move(screen), cols);

  const int row = std::clamp(new_cursor_row - start, 0, rows - 1);
  const bool pending = cur_pending && cursor_past_end;
  if (alt) {
    saved.row = row;
    saved.col = new_cursor_col;
    saved.pending_wrap = pending;
  } else {
    row_ = row;
    col_ = new_cursor_col;
    pending_wrap_ = pending;
  }
}

// Same width: no line changes its wrapping, so only rows that no longer fit
// move into the history (the same placement reflow_main makes, without
// touching the history's rows).
void Screen::resize_rows_main(int rows) {
  const bool alt = on_alt();
  SavedCursor& saved = saved_[0];
  const int cur_row = alt ? saved.row : row_;
  int last = cur_row;
  for (int r = rows_ - 1; r > last; --r) {
    if (!main_.row(r).is_blank()) {
      last = r;
      break;
    }
  }
  int start = 0;
  if (last + 1 > rows) start = last + 1 - rows;
  if (start > 0) main_.scroll_up(0, rows_ - 1, start, Cell{}, &history_);
  main_.resize_cut(rows, cols_, Cell{});
  (alt ? saved.row : row_) = std::clamp(cur_row - start, 0, rows - 1);
}

void Screen::resize(int rows, int cols) {
  if (rows == rows_ && cols == cols_) return;
  selection_.reset();
  display_offset_ = 0;
  if (cols == cols_) {
    resize_rows_main(rows);
  } else {
    reflow_main(rows, cols);
  }
  alt_.resize_cut(rows, cols, Cell{});

  const int old_cols = cols_;
  rows_ = rows;
  cols_ = cols;
  top_ = 0;
  bottom_ = rows - 1;
  tabs_.resize(static_cast<std::size_t>(cols), 0);
  for (int c = (old_cols + 7) / 8 * 8; c < cols; c += 8) {
    if (c > 0) tabs_[static_cast<std::size_t>(c)] = 1;
  }
  if (on_alt()) {
    row_ = std::clamp(row_, 0, rows - 1);
    col_ = std::clamp(col_, 0, cols - 1);
    pending_wrap_ = false;
  } else {
    SavedCursor& s = saved_[1];
    s.row = std::clamp(s.row, 0, rows - 1);
    s.col = std::clamp(s.col, 0, cols - 1);
  }
  if (!on_alt()) {
    SavedCursor& s = saved_[0];
    s.row = std::clamp(s.row, 0, rows - 1);
    s.col = std::clamp(s.col, 0, cols - 1);
  }
}

}  // namespace vt
