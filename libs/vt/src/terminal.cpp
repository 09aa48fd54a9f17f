// Placeholder implementation: storage only, so that the public interface
// links while the parser and screen operations are written.
#include "vt/terminal.hpp"

#include <algorithm>

namespace vt {

struct Terminal::Impl {
  int rows;
  int cols;
  std::size_t scrollback;
  std::vector<Cell> cells;
  CursorState cursor;
  Modes modes;
  std::string title;
  std::string icon;
};

Terminal::Terminal(int rows, int cols, std::size_t scrollback_lines)
    : impl_(std::make_unique<Impl>()) {
  impl_->rows = std::max(rows, 1);
  impl_->cols = std::max(cols, 1);
  impl_->scrollback = scrollback_lines;
  impl_->cells.assign(static_cast<std::size_t>(impl_->rows * impl_->cols), Cell{});
}
Terminal::~Terminal() = default;
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;

void Terminal::feed(std::string_view) {}
void Terminal::write(std::span<const std::byte>) {}
void Terminal::resize(int rows, int cols) {
  impl_->rows = std::max(rows, 1);
  impl_->cols = std::max(cols, 1);
  impl_->cells.assign(static_cast<std::size_t>(impl_->rows * impl_->cols), Cell{});
}
int Terminal::rows() const { return impl_->rows; }
int Terminal::cols() const { return impl_->cols; }
std::size_t Terminal::scrollback_limit() const { return impl_->scrollback; }
int Terminal::history_size() const { return 0; }
std::span<const Cell> Terminal::row(int r) const {
  return {impl_->cells.data() + static_cast<std::size_t>(r * impl_->cols),
          static_cast<std::size_t>(impl_->cols)};
}
const Cell& Terminal::cell(int r, int c) const { return row(r)[static_cast<std::size_t>(c)]; }
bool Terminal::row_wrapped(int) const { return false; }
std::span<const char32_t> Terminal::combining(int, int) const { return {}; }
std::string Terminal::cell_text(int, int) const { return {}; }
std::string Terminal::row_text(int) const { return {}; }
CursorState Terminal::cursor() const { return impl_->cursor; }
const Modes& Terminal::modes() const { return impl_->modes; }
const std::string& Terminal::title() const { return impl_->title; }
const std::string& Terminal::icon_name() const { return impl_->icon; }
std::string Terminal::take_replies() { return {}; }
std::vector<Event> Terminal::take_events() { return {}; }
void Terminal::set_cell_pixel_size(int, int) {}
int Terminal::display_offset() const { return 0; }
void Terminal::scroll_display(int) {}
void Terminal::scroll_to_bottom() {}
void Terminal::select_start(SelectionKind, Point, Side) {}
void Terminal::select_update(Point, Side) {}
void Terminal::select_clear() {}
bool Terminal::has_selection() const { return false; }
std::optional<SelectionRange> Terminal::selection() const { return std::nullopt; }
bool Terminal::is_selected(int, int) const { return false; }
std::string Terminal::selection_text() const { return {}; }

}  // namespace vt
