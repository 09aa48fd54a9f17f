// The public face of the model: forwards to the screen state in screen.hpp.
#include "vt/terminal.hpp"

#include <algorithm>
#include <utility>

#include "limits.hpp"
#include "screen.hpp"
#include "text.hpp"

namespace vt {

Screen::Impl(int rows, int cols, std::size_t scrollback)
    : rows_(rows),
      cols_(cols),
      main_(rows, cols),
      alt_(rows, cols),
      grid_(&main_),
      history_(std::min(scrollback, kMaxScrollbackLines)),
      bottom_(rows - 1) {
  reset_tabs();
}

const Row& Screen::model_row(int row) const {
  if (row >= 0) return grid_->row(row);
  const std::int64_t abs = to_abs(row);
  if (auto it = history_cache_.find(abs); it != history_cache_.end()) return it->second;
  if (auto it = history_cache_old_.find(abs); it != history_cache_old_.end()) return it->second;
  if (history_cache_.size() >= kHistoryCacheRows) {
    // Two generations: a row read recently stays valid while this many
    // others are read after it, and the cache never holds more than twice
    // this many rows (a whole-history read, say, by an idle tab).
    history_cache_old_ = std::move(history_cache_);
    history_cache_.clear();
  }
  auto [it, inserted] = history_cache_.try_emplace(abs);
  history_.expand(static_cast<std::size_t>(-row - 1), it->second);
  return it->second;
}

void Screen::drop_history_cache() {
  history_cache_.clear();
  history_cache_old_.clear();
}

// Between writes a view reads the same few rows again and again; after a
// bigger read the cache is dropped at the next write.
void Screen::trim_history_cache() {
  const std::size_t keep = std::max<std::size_t>(256, 2 * static_cast<std::size_t>(rows_));
  if (history_cache_.size() + history_cache_old_.size() > keep) drop_history_cache();
}

namespace {
int clamp_rows(int rows) { return std::clamp(rows, 1, kMaxRows); }
int clamp_cols(int cols) { return std::clamp(cols, 1, kMaxCols); }
const Cell kEmptyCell{};
}  // namespace

Terminal::Terminal(int rows, int cols, std::size_t scrollback_lines)
    : impl_(std::make_unique<Impl>(clamp_rows(rows), clamp_cols(cols), scrollback_lines)) {}
Terminal::~Terminal() = default;
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;

void Terminal::feed(std::string_view bytes) {
  impl_->trim_history_cache();
  impl_->parser_.feed(bytes, *impl_);
}

void Terminal::write(std::span<const std::byte> bytes) {
  feed({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

void Terminal::resize(int rows, int cols) { impl_->resize(clamp_rows(rows), clamp_cols(cols)); }

int Terminal::rows() const { return impl_->rows_; }
int Terminal::cols() const { return impl_->cols_; }
std::size_t Terminal::scrollback_limit() const { return impl_->history_.limit(); }
int Terminal::history_size() const { return static_cast<int>(impl_->history_.size()); }

std::span<const Cell> Terminal::row(int row) const {
  if (!impl_->valid_row(row)) return {};
  return impl_->model_row(row).cells;
}

const Cell& Terminal::cell(int row, int col) const {
  if (!impl_->valid_row(row) || col < 0 || col >= impl_->cols_) return kEmptyCell;
  return impl_->model_row(row).cells[static_cast<std::size_t>(col)];
}

bool Terminal::row_wrapped(int row) const {
  return impl_->valid_row(row) && impl_->model_row(row).wrapped;
}

std::span<const char32_t> Terminal::combining(int row, int col) const {
  if (!impl_->valid_row(row)) return {};
  return impl_->model_row(row).marks_of(col);
}

std::string Terminal::cell_text(int row, int col) const {
  const Cell& c = cell(row, col);
  if (c.ch == 0 || c.wide_spacer()) return {};
  std::string out;
  append_cell_text(out, c, combining(row, col));
  return out;
}

std::string Terminal::row_text(int row) const {
  if (!impl_->valid_row(row)) return {};
  const Row& r = impl_->model_row(row);
  std::string out;
  std::size_t text_end = 0;  // past the last cell that holds a character
  for (int c = 0; c < r.size(); ++c) {
    const Cell& cell = r.cells[static_cast<std::size_t>(c)];
    if (cell.wide_spacer() || cell.leading_wide_spacer()) continue;
    append_cell_text(out, cell, r.marks_of(c));
    if (cell.ch != 0) text_end = out.size();
  }
  // A space typed at the end of a wrapped row belongs to the line that goes
  // on below (it separates two words); at the end of a line it is a blank.
  if (r.wrapped) {
    out.resize(text_end);
  } else {
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

CursorState Terminal::cursor() const {
  return {impl_->row_, impl_->col_, impl_->cursor_visible_, impl_->cursor_shape_, impl_->cursor_blinking_};
}

const Modes& Terminal::modes() const { return impl_->modes_; }
const std::string& Terminal::title() const { return impl_->title_; }
const std::string& Terminal::icon_name() const { return impl_->icon_; }

std::string Terminal::take_replies() { return std::exchange(impl_->replies_, {}); }
std::vector<Event> Terminal::take_events() { return std::exchange(impl_->events_, {}); }

void Terminal::set_cell_pixel_size(int width, int height) {
  // Kept small enough that rows * height stays far from overflowing.
  impl_->cell_px_w_ = std::clamp(width, 0, 4096);
  impl_->cell_px_h_ = std::clamp(height, 0, 4096);
}

int Terminal::display_offset() const { return impl_->display_offset_; }
void Terminal::scroll_display(int delta_rows) { impl_->scroll_display(delta_rows); }
void Terminal::scroll_to_bottom() { impl_->display_offset_ = 0; }

void Terminal::select_start(SelectionKind kind, Point at, Side side) { impl_->select_start(kind, at, side); }
void Terminal::select_update(Point to, Side side) { impl_->select_update(to, side); }
void Terminal::select_clear() { impl_->selection_.reset(); }
bool Terminal::has_selection() const { return impl_->selection_range().has_value(); }
std::optional<SelectionRange> Terminal::selection() const { return impl_->selection_range(); }
bool Terminal::is_selected(int row, int col) const { return impl_->selected(row, col); }
std::string Terminal::selection_text() const { return impl_->selection_text(); }

}  // namespace vt
