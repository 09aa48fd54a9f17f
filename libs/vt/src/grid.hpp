// Rows of cells and the operations a screen needs on them: erase, shift,
// scroll within a region. Knows nothing of escape sequences.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <span>
#include <vector>

#include "limits.hpp"
#include "vt/cell.hpp"

namespace vt {

class History;

// Combining marks of one cell. Kept beside the cells so a Cell stays 16
// bytes; only cells flagged kHasCombining have an entry.
struct CombiningMarks {
  std::uint16_t col = 0;
  std::uint8_t count = 0;
  std::array<char32_t, kMaxCombiningPerCell> cps{};
};

struct Row {
  std::vector<Cell> cells;
  std::vector<CombiningMarks> marks;
  bool wrapped = false;  // the text continues on the next row

  int size() const { return static_cast<int>(cells.size()); }
  void reset(int cols, const Cell& blank);
  // Marks of a flagged cell, or nullptr.
  const CombiningMarks* find_marks(int col) const;
  std::span<const char32_t> marks_of(int col) const;
  void add_mark(int col, char32_t cp);
  // Fills [from, to) with `blank`, repairing wide characters cut at the edges.
  void erase(int from, int to, const Cell& blank);
  // Shifts cells right by n starting at col (cells pushed past the end fall off).
  void insert_blanks(int col, int n, const Cell& blank);
  // Removes n cells at col, pulling the rest left and filling the end with blank.
  void delete_cells(int col, int n, const Cell& blank);
  // Breaks a wide character whose halves straddle the boundary before col.
  void split_wide_at(int col, const Cell& blank) {
    if (col > 0 && col < size() && cells[static_cast<std::size_t>(col)].wide_spacer()) split_wide_slow(col, blank);
  }
  void split_wide_slow(int col, const Cell& blank);
  // Drops mark entries that no flagged cell refers to any more.
  void prune_marks();
  // True when every cell is an untouched blank (no text, colours or attributes).
  bool is_blank() const;
  // Index past the last cell that is not an untouched blank.
  int content_end() const;
};

// Cells are 16 trivially copyable bytes: filling with two 8-byte words
// beats member-wise assignment, which the compiler emits as five stores.
inline void fill_cells(Cell* dst, std::size_t n, const Cell& value) {
  std::uint64_t w[2];
  std::memcpy(w, &value, sizeof w);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i, w, sizeof w);
}

// A blank cell carries only a background colour (erase uses the pen's).
inline bool is_untouched_blank(const Cell& c) {
  return c.ch == 0 && c.flags == 0 && c.attrs == 0 && c.bg == Color::default_bg() &&
         c.fg == Color::default_fg();
}

class Grid {
 public:
  Grid(int rows, int cols);

  int rows() const { return static_cast<int>(rows_.size()); }
  int cols() const { return cols_; }
  Row& row(int r) { return rows_[physical(r)]; }
  const Row& row(int r) const { return rows_[physical(r)]; }

  void clear(const Cell& blank);
  // Moves rows [top, bottom] up by n; the rows leaving the top go to history
  // when one is given (its oldest may be dropped), else they are discarded.
  void scroll_up(int top, int bottom, int n, const Cell& blank, History* history);
  void scroll_down(int top, int bottom, int n, const Cell& blank);
  // Cuts or pads to the new size without rewrapping.
  void resize_cut(int rows, int cols, const Cell& blank);
  // Replaces all rows; each must have `cols` cells.
  void assign(std::vector<Row>&& rows, int cols);

 private:
  // Rows form a ring starting at head_, so scrolling the whole screen moves
  // no rows: the top row is recycled as the new bottom one.
  std::size_t physical(int r) const {
    std::size_t i = head_ + static_cast<std::size_t>(r);
    return i >= rows_.size() ? i - rows_.size() : i;
  }
  // Puts logical row 0 first in rows_ (for operations on a part of the screen).
  void normalize();

  std::vector<Row> rows_;
  std::size_t head_ = 0;
  int cols_;
};

}  // namespace vt
