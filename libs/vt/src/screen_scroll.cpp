// Line feeds, index / reverse index and the scroll region.
#include <algorithm>

#include "screen.hpp"

namespace vt {

void Screen::scroll_up(int n) {
  // Only lines leaving the top of the main screen are history; a region
  // further down (a status line above it) or the alternate screen discards.
  const bool keep = !on_alt() && top_ == 0;
  const std::uint64_t pushed_before = history_.pushed();
  grid_->scroll_up(top_, bottom_, n, blank(), keep ? &history_ : nullptr);
  if (keep && display_offset_ > 0) {
    // Keep a scrolled-back view on the same text.
    const auto moved = static_cast<int>(history_.pushed() - pushed_before);
    display_offset_ = std::min(display_offset_ + moved, static_cast<int>(history_.size()));
  }
}

void Screen::scroll_down(int n) { grid_->scroll_down(top_, bottom_, n, blank()); }

void Screen::index() {
  if (row_ == bottom_) {
    scroll_up(1);
  } else if (row_ < rows_ - 1) {
    ++row_;
  }
}

void Screen::reverse_index() {
  if (row_ == top_) {
    scroll_down(1);
  } else if (row_ > 0) {
    --row_;
  }
}

void Screen::linefeed() {
  pending_wrap_ = false;
  index();
  if (modes_.linefeed_newline) col_ = 0;
}

void Screen::op_ind(const Sequence&) {
  pending_wrap_ = false;
  index();
}

void Screen::op_ri(const Sequence&) {
  pending_wrap_ = false;
  reverse_index();
}

void Screen::op_nel(const Sequence&) {
  pending_wrap_ = false;
  index();
  col_ = 0;
}

void Screen::op_su(const Sequence& seq) { scroll_up(seq.params.count_or(0, 1)); }
void Screen::op_sd(const Sequence& seq) { scroll_down(seq.params.count_or(0, 1)); }

void Screen::op_decstbm(const Sequence& seq) {
  const int top = seq.params.count_or(0, 1) - 1;
  const int bottom = std::min<int>(seq.params.count_or(1, static_cast<std::uint16_t>(rows_)), rows_) - 1;
  if (top >= bottom) return;  // a region needs two rows at least
  top_ = top;
  bottom_ = bottom;
  move_to(modes_.origin ? top_ : 0, 0);
}

}  // namespace vt
