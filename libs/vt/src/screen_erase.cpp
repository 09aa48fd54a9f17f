// Erase and edit within the screen: ED, EL, ECH, ICH, DCH, IL, DL, and the
// screen alignment pattern (DECALN).
#include <algorithm>

#include "screen.hpp"

namespace vt {

// Erased cells take the current background colour and nothing else.
Cell Screen::blank() const {
  Cell c;
  c.bg = pen_.bg;
  return c;
}

void Screen::op_ed(const Sequence& seq) {
  const Cell bl = blank();
  pending_wrap_ = false;
  switch (seq.params.at(0)) {
    case 0: {  // cursor to end of screen
      Row& row = grid_->row(row_);
      row.erase(col_, cols_, bl);
      row.wrapped = false;
      for (int r = row_ + 1; r < rows_; ++r) grid_->row(r).reset(cols_, bl);
      break;
    }
    case 1: {  // start of screen to cursor
      for (int r = 0; r < row_; ++r) grid_->row(r).reset(cols_, bl);
      grid_->row(row_).erase(0, col_ + 1, bl);
      break;
    }
    case 2:
      for (int r = 0; r < rows_; ++r) grid_->row(r).reset(cols_, bl);
      break;
    case 3:  // the history only
      history_.clear();
      drop_history_cache();
      display_offset_ = 0;
      selection_.reset();
      break;
    default:
      break;
  }
}

void Screen::op_el(const Sequence& seq) {
  const Cell bl = blank();
  Row& row = grid_->row(row_);
  pending_wrap_ = false;
  switch (seq.params.at(0)) {
    case 0:
      row.erase(col_, cols_, bl);
      row.wrapped = false;
      break;
    case 1:
      row.erase(0, col_ + 1, bl);
      break;
    case 2:
      row.reset(cols_, bl);
      break;
    default:
      break;
  }
}

void Screen::op_ech(const Sequence& seq) {
  const int n = seq.params.count_or(0, 1);
  pending_wrap_ = false;
  grid_->row(row_).erase(col_, std::min(cols_, col_ + n), blank());
}

void Screen::op_ich(const Sequence& seq) {
  pending_wrap_ = false;
  grid_->row(row_).insert_blanks(col_, seq.params.count_or(0, 1), blank());
}

void Screen::op_dch(const Sequence& seq) {
  pending_wrap_ = false;
  grid_->row(row_).delete_cells(col_, seq.params.count_or(0, 1), blank());
}

void Screen::op_il(const Sequence& seq) {
  if (row_ < top_ || row_ > bottom_) return;
  grid_->scroll_down(row_, bottom_, seq.params.count_or(0, 1), blank());
  carriage_return();
}

void Screen::op_dl(const Sequence& seq) {
  if (row_ < top_ || row_ > bottom_) return;
  grid_->scroll_up(row_, bottom_, seq.params.count_or(0, 1), blank(), nullptr);
  carriage_return();
}

// The alignment pattern that terminal test programs open with: every cell an
// E in the default rendition (the pen itself is kept), the margins back to
// the whole screen and the cursor at home.
void Screen::op_decaln(const Sequence&) {
  Cell e;
  e.ch = U'E';
  for (int r = 0; r < rows_; ++r) grid_->row(r).reset(cols_, e);
  top_ = 0;
  bottom_ = rows_ - 1;
  move_to(0, 0);
}

}  // namespace vt
