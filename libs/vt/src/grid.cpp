/*
 * Edits single rows of cells and scrolls a grid of them. Row edits first blank a wide character
 * that straddles a cut, then move or fill cells, and keep the separate list of combining marks in
 * step by column. Scrolling the whole screen up only advances head_, while partial scrolls and
 * resizing call normalize() first so that indexes into rows_ equal screen rows. Rows leaving the
 * top go to a History when the caller passes one.
 */
#include "grid.hpp"

#include <algorithm>

#include "history.hpp"

namespace vt {

void Row::reset(int cols, const Cell& blank) {
  if (cells.size() == static_cast<std::size_t>(cols)) {
    fill_cells(cells.data(), cells.size(), blank);
  } else {
    // Reached by a new row, which has no cells yet, or when the width changes.
    cells.assign(static_cast<std::size_t>(cols), blank);
  }
  marks.clear();
  wrapped = false;
}

const CombiningMarks* Row::find_marks(int col) const {
  for (const auto& m : marks) {
    if (m.col == col) return &m;
  }
  return nullptr;
}

std::span<const char32_t> Row::marks_of(int col) const {
  // The cell's flag decides, not the list: an overwritten cell may still have a stale entry, which
  // must not be shown.
  if (col < 0 || col >= size() || !cells[static_cast<std::size_t>(col)].has_combining()) return {};
  const CombiningMarks* m = find_marks(col);
  if (m == nullptr) return {};
  // The span points into marks, so adding or removing marks on this row can invalidate it.
  return {m->cps.data(), m->count};
}

// The caller must pass a column inside the row; it is not checked here.
void Row::add_mark(int col, char32_t cp) {
  Cell& cell = cells[static_cast<std::size_t>(col)];
  CombiningMarks* entry = nullptr;
  for (auto& m : marks) {
    if (m.col == col) entry = &m;
  }
  if (entry == nullptr) {
    entry = &marks.emplace_back();
    entry->col = static_cast<std::uint16_t>(col);
  }
  // Must run before the flag is set below, since the missing flag is what reveals a stale entry.
  if (!cell.has_combining()) entry->count = 0;  // a stale entry of an overwritten cell
  cell.flags |= kHasCombining;
  // Marks beyond kMaxCombiningPerCell are dropped.
  if (entry->count < kMaxCombiningPerCell) entry->cps[entry->count++] = cp;
}

void Row::split_wide_slow(int col, const Cell& blank) {
  auto& right = cells[static_cast<std::size_t>(col)];
  auto& left = cells[static_cast<std::size_t>(col - 1)];
  left = blank;
  right = blank;
}

void Row::erase(int from, int to, const Cell& blank) {
  from = std::clamp(from, 0, size());
  // Clamping against from turns a reversed range into an empty one.
  to = std::clamp(to, from, size());
  if (from == to) return;
  split_wide_at(from, blank);
  // May blank one cell outside the range: erasing [3, 5) with a wide character in columns 4 and 5
  // also clears column 5.
  split_wide_at(to, blank);
  fill_cells(cells.data() + from, static_cast<std::size_t>(to - from), blank);
  if (!marks.empty()) {
    std::erase_if(marks, [&](const CombiningMarks& m) { return m.col >= from && m.col < to; });
  }
}

void Row::insert_blanks(int col, int n, const Cell& blank) {
  if (col < 0 || col >= size() || n <= 0) return;
  n = std::min(n, size() - col);
  split_wide_at(col, blank);
  // Source and target overlap, so the copy runs from the end. With 10 columns, col 4 and n 2,
  // cells 4-7 move to 6-9 and the old 8 and 9 are lost.
  std::move_backward(cells.begin() + col, cells.end() - n, cells.end());
  std::fill(cells.begin() + col, cells.begin() + col + n, blank);
  if (cells.back().wide()) cells.back() = blank;  // its right half fell off the row
  if (!marks.empty()) {
    for (auto& m : marks) {
      if (m.col >= col) m.col = static_cast<std::uint16_t>(m.col + n);
    }
    std::erase_if(marks, [&](const CombiningMarks& m) { return m.col >= size(); });
  }
}

void Row::delete_cells(int col, int n, const Cell& blank) {
  if (col < 0 || col >= size() || n <= 0) return;
  n = std::min(n, size() - col);
  split_wide_at(col, blank);
  split_wide_at(col + n, blank);
  std::move(cells.begin() + col + n, cells.end(), cells.begin() + col);
  std::fill(cells.end() - n, cells.end(), blank);
  if (!marks.empty()) {
    // Removed marks go before the others shift; afterwards, shifted marks would occupy the same
    // columns and be erased too.
    std::erase_if(marks, [&](const CombiningMarks& m) { return m.col >= col && m.col < col + n; });
    for (auto& m : marks) {
      if (m.col >= col + n) m.col = static_cast<std::uint16_t>(m.col - n);
    }
  }
}

void Row::prune_marks() {
  std::erase_if(marks, [&](const CombiningMarks& m) {
    return m.col >= size() || !cells[m.col].has_combining();
  });
}

bool Row::is_blank() const { return content_end() == 0; }

// A cell with only a background colour or attribute counts as content, so coloured blanks at the
// end of a row are kept.
int Row::content_end() const {
  int end = size();
  while (end > 0 && is_untouched_blank(cells[static_cast<std::size_t>(end - 1)])) --end;
  return end;
}

Grid::Grid(int rows, int cols) : cols_(cols) {
  rows_.resize(static_cast<std::size_t>(rows));
  for (auto& r : rows_) r.reset(cols, Cell{});
}

void Grid::clear(const Cell& blank) {
  for (auto& r : rows_) r.reset(cols_, blank);
}

void Grid::normalize() {
  if (head_ == 0) return;
  std::rotate(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(head_), rows_.end());
  head_ = 0;
}

void Grid::scroll_up(int top, int bottom, int n, const Cell& blank, History* history) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  if (top == 0 && bottom == rows() - 1) {
    for (int i = 0; i < n; ++i) {
      // The top row is cleared in place and becomes the bottom row once head_ moves past it.
      Row& row = rows_[head_];
      if (history != nullptr) history->push_and_clear(row, blank);
      else row.reset(cols_, blank);
      head_ = head_ + 1 == rows_.size() ? 0 : head_ + 1;
    }
    return;
  }
  normalize();
  // With top 2, bottom 6 and n 2, rows 2 and 3 land at 5 and 6 in their old order, so the loop
  // pushes the older line to history first.
  std::rotate(rows_.begin() + top, rows_.begin() + top + n, rows_.begin() + bottom + 1);
  for (int r = bottom - n + 1; r <= bottom; ++r) {
    Row& row = rows_[static_cast<std::size_t>(r)];
    if (history != nullptr) history->push_and_clear(row, blank);
    else row.reset(cols_, blank);
  }
}

void Grid::scroll_down(int top, int bottom, int n, const Cell& blank) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  normalize();
  // Brings the bottom n rows to the top, where they are blanked; their text is discarded.
  std::rotate(rows_.begin() + top, rows_.begin() + (bottom + 1 - n), rows_.begin() + bottom + 1);
  for (int r = top; r < top + n; ++r) rows_[static_cast<std::size_t>(r)].reset(cols_, blank);
}

void Grid::resize_cut(int rows, int cols, const Cell& blank) {
  normalize();
  rows_.resize(static_cast<std::size_t>(rows));
  for (auto& r : rows_) {
    // Rows added by the resize above have no cells yet.
    if (r.size() == 0) {
      r.reset(cols, blank);
      continue;
    }
    if (cols < r.size()) {
      // Done before the cut, or the left half of a wide character could remain alone in the last
      // column.
      r.split_wide_at(cols, blank);
      r.cells.resize(static_cast<std::size_t>(cols));
      r.wrapped = false;
      r.prune_marks();
    } else {
      r.cells.resize(static_cast<std::size_t>(cols), blank);
    }
  }
  cols_ = cols;
}

void Grid::assign(std::vector<Row>&& rows, int cols) {
  rows_ = std::move(rows);
  head_ = 0;
  cols_ = cols;
}

}  // namespace vt
