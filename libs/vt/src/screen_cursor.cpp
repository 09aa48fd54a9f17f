// Cursor motion, tab stops and save/restore cursor.
#include <algorithm>

#include "screen.hpp"

namespace vt {

// Moves the cursor, keeps the tab stops and saves or restores the cursor state. Most handlers turn
// one-based parameters into a zero-based target and pass it to move_to, which clamps it to the
// grid and drops a pending wrap, so they may hand it targets outside the grid. Code that writes
// col_ directly must keep it in range and clear pending_wrap_ itself.
void Screen::move_to(int row, int col) {
  row_ = std::clamp(row, 0, rows_ - 1);
  col_ = std::clamp(col, 0, cols_ - 1);
  pending_wrap_ = false;
}

// The top margin stops the cursor only if it starts on or below it. With top_ at 5, moving up 10
// from row 7 ends at 5, but from row 3 it ends at 0.
void Screen::op_cuu(const Sequence& seq) {
  const int limit = row_ >= top_ ? top_ : 0;
  move_to(std::max(row_ - seq.params.count_or(0, 1), limit), col_);
}

void Screen::op_cud(const Sequence& seq) {
  const int limit = row_ <= bottom_ ? bottom_ : rows_ - 1;
  move_to(std::min(row_ + seq.params.count_or(0, 1), limit), col_);
}

void Screen::op_cuf(const Sequence& seq) { move_to(row_, col_ + seq.params.count_or(0, 1)); }
void Screen::op_cub(const Sequence& seq) { move_to(row_, col_ - seq.params.count_or(0, 1)); }

void Screen::op_cnl(const Sequence& seq) {
  op_cud(seq);
  col_ = 0;
}

void Screen::op_cpl(const Sequence& seq) {
  op_cuu(seq);
  col_ = 0;
}

void Screen::op_cha(const Sequence& seq) { move_to(row_, seq.params.count_or(0, 1) - 1); }

void Screen::op_cup(const Sequence& seq) {
  int row = seq.params.count_or(0, 1) - 1;
  const int col = seq.params.count_or(1, 1) - 1;
  // In origin mode rows count from the top margin and cannot pass the bottom one: with margins 5
  // and 10, parameter 3 gives row 7 and parameter 20 gives row 10.
  if (modes_.origin) row = std::min(row + top_, bottom_);
  move_to(row, col);
}

void Screen::op_vpa(const Sequence& seq) {
  int row = seq.params.count_or(0, 1) - 1;
  if (modes_.origin) row = std::min(row + top_, bottom_);
  move_to(row, col_);
}

void Screen::op_vpr(const Sequence& seq) { move_to(row_ + seq.params.count_or(0, 1), col_); }
void Screen::op_hpr(const Sequence& seq) { move_to(row_, col_ + seq.params.count_or(0, 1)); }
void Screen::op_cht(const Sequence& seq) { tab_forward(seq.params.count_or(0, 1)); }
void Screen::op_cbt(const Sequence& seq) { tab_backward(seq.params.count_or(0, 1)); }

void Screen::op_tbc(const Sequence& seq) {
  switch (seq.params.at(0)) {
    case 0:
      tabs_[static_cast<std::size_t>(col_)] = 0;
      break;
    case 3:
      std::fill(tabs_.begin(), tabs_.end(), 0);
      break;
    default:
      break;
  }
}

void Screen::op_hts(const Sequence&) { tabs_[static_cast<std::size_t>(col_)] = 1; }

void Screen::tab_forward(int n) {
  pending_wrap_ = false;
  for (int i = 0; i < n && col_ < cols_ - 1; ++i) {
    // Starting one column on keeps a stop under the cursor from holding it there. The last column
    // ends the search even without a stop.
    int c = col_ + 1;
    while (c < cols_ - 1 && tabs_[static_cast<std::size_t>(c)] == 0) ++c;
    col_ = c;
  }
}

void Screen::tab_backward(int n) {
  pending_wrap_ = false;
  for (int i = 0; i < n && col_ > 0; ++i) {
    int c = col_ - 1;
    while (c > 0 && tabs_[static_cast<std::size_t>(c)] == 0) --c;
    col_ = c;
  }
}

void Screen::reset_tabs() {
  tabs_.assign(static_cast<std::size_t>(cols_), 0);
  for (int c = 8; c < cols_; c += 8) tabs_[static_cast<std::size_t>(c)] = 1;
}

void Screen::carriage_return() {
  col_ = 0;
  pending_wrap_ = false;
}

void Screen::backspace() {
  pending_wrap_ = false;
  if (col_ > 0) --col_;
}

void Screen::save_cursor() {
  // Each screen has its own slot, so a save on the alternate screen leaves the main screen's saved
  // cursor alone.
  saved_[on_alt() ? 1 : 0] = SavedCursor{row_, col_, pending_wrap_, pen_, modes_.origin, charsets_, gl_};
}

void Screen::restore_cursor() {
  const SavedCursor& s = saved_[on_alt() ? 1 : 0];
  move_to(s.row, s.col);
  // Must follow move_to, which clears the flag. The column test drops a wrap saved at column 79 of
  // 80 if the grid is now 100 wide.
  pending_wrap_ = s.pending_wrap && col_ == cols_ - 1;
  pen_ = s.pen;
  modes_.origin = s.origin;
  charsets_ = s.charsets;
  gl_ = s.gl;
}

void Screen::op_decsc(const Sequence&) { save_cursor(); }
void Screen::op_decrc(const Sequence&) { restore_cursor(); }

}  // namespace vt
