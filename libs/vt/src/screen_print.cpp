// Writing characters to the grid: the bulk ASCII path, wide characters,
// combining marks, auto-wrap and the DEC special graphics set.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "screen.hpp"
#include "width.hpp"

namespace vt {

// print_ascii writes cells as two words with the character in the low half.
static_assert(offsetof(Cell, ch) == 0 && std::endian::native == std::endian::little);

namespace {

// DEC special graphics for 0x5F..0x7E (line drawing and a few symbols).
constexpr char32_t kDecGraphics[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0,  // _ ` a b c d e f
    0x00B1, 0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C,  // g h i j k l m n
    0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534,  // o p q r s t u v
    0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,  // w x y z { | } ~
};

// REP can ask for 65,535 copies; more than a screenful only scrolls the same
// character through, so the count is capped at the screen's cell count.
int repeat_cap(int rows, int cols) { return rows * cols; }

}  // namespace

void Screen::wrap_line() {
  grid_->row(row_).wrapped = true;
  index();
  col_ = 0;
  pending_wrap_ = false;
}

void Screen::print_ascii(std::string_view run) {
  if (charsets_[gl_] != Charset::Ascii || modes_.insert) {
    for (const char c : run) print(static_cast<unsigned char>(c));
    return;
  }
  const char* p = run.data();
  std::size_t n = run.size();
  // The pen as two words; only the character (the low half of the first)
  // changes from cell to cell.
  Cell tmpl = pen_;
  tmpl.flags = 0;
  tmpl.ch = 0;
  std::uint64_t words[2];
  std::memcpy(words, &tmpl, sizeof words);
  while (n > 0) {
    if (pending_wrap_) {
      if (modes_.autowrap) wrap_line();
      pending_wrap_ = false;
    }
    Row& row = grid_->row(row_);
    const std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(cols_ - col_));
    if (row.cells[static_cast<std::size_t>(col_)].wide_spacer() ||
        (col_ + static_cast<int>(k) < cols_ && row.cells[static_cast<std::size_t>(col_) + k].wide_spacer())) {
      const Cell bl = blank();
      row.split_wide_at(col_, bl);
      row.split_wide_at(col_ + static_cast<int>(k), bl);
    }
    Cell* dst = row.cells.data() + col_;
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint64_t lo = words[0] | static_cast<unsigned char>(p[i]);
      std::memcpy(reinterpret_cast<char*>(dst + i), &lo, 8);
      std::memcpy(reinterpret_cast<char*>(dst + i) + 8, &words[1], 8);
    }
    p += k;
    n -= k;
    col_ += static_cast<int>(k);
    if (col_ >= cols_) {
      col_ = cols_ - 1;
      if (modes_.autowrap) {
        pending_wrap_ = true;
      } else if (n > 0) {
        // Without auto-wrap every further character lands on the last column.
        dst[k - 1].ch = static_cast<unsigned char>(p[n - 1]);
        p += n;
        n = 0;
      }
    }
  }
  last_char_ = static_cast<unsigned char>(p[-1]);
  last_mark_count_ = 0;
}

void Screen::print(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return;  // controls never become text
  if (cp >= 0x5F && cp <= 0x7E && charsets_[gl_] == Charset::DecGraphics) cp = kDecGraphics[cp - 0x5F];
  const int width = char_width(cp);
  if (width == 0) {
    attach_combining(cp);
    return;
  }
  put_char(cp, width);
}

void Screen::put_char(char32_t cp, int width) {
  if (pending_wrap_) {
    if (modes_.autowrap) wrap_line();
    pending_wrap_ = false;
  }
  if (width == 2 && col_ == cols_ - 1) {
    if (cols_ < 2) return;  // a wide character can never fit a one-column grid
    if (modes_.autowrap) {
      Row& row = grid_->row(row_);
      row.erase(col_, col_ + 1, blank());
      row.cells[static_cast<std::size_t>(col_)].flags |= kLeadingWideSpacer;
      wrap_line();
    } else {
      col_ = cols_ - 2;
    }
  }
  Row& row = grid_->row(row_);
  Cell* cells = row.cells.data() + col_;
  if (modes_.insert) [[unlikely]] {
    row.insert_blanks(col_, width, blank());
  }
  // Overwriting half of a wide character blanks its other half.
  if (cells[0].wide_spacer() || (col_ + width < cols_ && cells[width].wide_spacer())) [[unlikely]] {
    const Cell bl = blank();
    row.split_wide_at(col_, bl);
    row.split_wide_at(col_ + width, bl);
  }
  Cell c = pen_;
  c.ch = cp;
  c.flags = width == 2 ? kWide : 0;
  cells[0] = c;
  if (width == 2) {
    c.ch = 0;
    c.flags = kWideSpacer;
    cells[1] = c;
  }
  last_char_ = cp;
  last_mark_count_ = 0;
  col_ += width;
  if (col_ >= cols_) {
    col_ = cols_ - 1;
    pending_wrap_ = modes_.autowrap;
  }
}

// The column of the character a combining mark printed now belongs to: the
// one just written before the cursor; -1 when there is none on this row.
int Screen::combining_target() const {
  int col;
  if (pending_wrap_) {
    col = col_;
  } else if (col_ > 0) {
    col = col_ - 1;
  } else {
    return -1;  // nothing before it on this row to combine with
  }
  const Row& row = grid_->row(row_);
  if (row.cells[static_cast<std::size_t>(col)].wide_spacer() && col > 0) --col;
  if (row.cells[static_cast<std::size_t>(col)].ch == 0) return -1;
  return col;
}

void Screen::attach_combining(char32_t cp) {
  const int col = combining_target();
  if (col < 0) return;
  grid_->row(row_).add_mark(col, cp);
  if (last_mark_count_ < last_marks_.size()) last_marks_[last_mark_count_++] = cp;
}

// Repeats the last character with the marks printed after it, as the
// character the user saw.
void Screen::op_rep(const Sequence& seq) {
  if (last_char_ == 0) return;
  const int n = std::min<int>(seq.params.count_or(0, 1), repeat_cap(rows_, cols_));
  const int width = char_width(last_char_);
  if (width == 0) return;
  const std::array<char32_t, kMaxCombiningPerCell> marks = last_marks_;
  const std::uint8_t mark_count = last_mark_count_;
  for (int i = 0; i < n; ++i) {
    put_char(last_char_, width);
    if (mark_count == 0) continue;
    const int col = combining_target();
    if (col < 0) continue;
    for (std::uint8_t k = 0; k < mark_count; ++k) grid_->row(row_).add_mark(col, marks[k]);
  }
  last_marks_ = marks;
  last_mark_count_ = mark_count;
}

}  // namespace vt
