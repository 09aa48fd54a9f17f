// The terminal model's state and its operations. The parser calls it through
// ParserHandler; dispatch.cpp maps each sequence to one operation here, and
// the operations are split by area into screen_*.cpp files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "grid.hpp"
#include "history.hpp"
#include "parser.hpp"
#include "vt/terminal.hpp"

namespace vt {

enum class Charset : std::uint8_t { Ascii, DecGraphics };

// What DECSC saves and DECRC restores.
struct SavedCursor {
  int row = 0;
  int col = 0;
  bool pending_wrap = false;
  Cell pen{};
  bool origin = false;
  std::array<Charset, 2> charsets{};
  std::uint8_t gl = 0;
};

// A selection in absolute rows (History::pushed() + model row), so it stays
// on its text while output scrolls.
struct Selection {
  SelectionKind kind = SelectionKind::Character;
  std::int64_t anchor_row = 0;
  int anchor_col = 0;
  Side anchor_side = Side::Left;
  std::int64_t end_row = 0;
  int end_col = 0;
  Side end_side = Side::Left;
  // Resolved inclusive range (after word/line widening); empty when a
  // character selection covers no whole cell.
  bool empty = true;
  std::int64_t first_row = 0;
  int first_col = 0;
  std::int64_t last_row = 0;
  int last_col = 0;
};

struct Terminal::Impl final : ParserHandler {
  Impl(int rows, int cols, std::size_t scrollback);

  // --- ParserHandler ---
  void print_ascii(std::string_view run) override;
  void print(char32_t cp) override;
  void execute(std::uint8_t control) override;
  void esc_dispatch(const Sequence& seq) override;
  void csi_dispatch(const Sequence& seq) override;
  void osc_dispatch(std::string_view payload) override;
  void dcs_dispatch(const Sequence& seq, std::string_view payload) override;

  // --- model rows (screen 0.., history -1..) ---
  // History rows are expanded into cells on first read and kept, keyed by
  // their absolute number (a history row never changes); see model_row for
  // how long.
  const Row& model_row(int row) const;
  void trim_history_cache();
  void drop_history_cache();
  bool valid_row(int row) const { return row >= -static_cast<int>(history_.size()) && row < rows_; }
  bool on_alt() const { return grid_ == &alt_; }

  // --- printing (screen_print.cpp) ---
  void put_char(char32_t cp, int width);
  void attach_combining(char32_t cp);
  int combining_target() const;
  void wrap_line();
  void op_rep(const Sequence&);

  // --- cursor (screen_cursor.cpp) ---
  void move_to(int row, int col);  // absolute screen position, clamped
  void op_cuu(const Sequence&);
  void op_cud(const Sequence&);
  void op_cuf(const Sequence&);
  void op_cub(const Sequence&);
  void op_cnl(const Sequence&);
  void op_cpl(const Sequence&);
  void op_cha(const Sequence&);
  void op_cup(const Sequence&);
  void op_vpa(const Sequence&);
  void op_vpr(const Sequence&);
  void op_hpr(const Sequence&);
  void op_cht(const Sequence&);
  void op_cbt(const Sequence&);
  void op_tbc(const Sequence&);
  void op_hts(const Sequence&);
  void op_decsc(const Sequence&);
  void op_decrc(const Sequence&);
  void save_cursor();
  void restore_cursor();
  void carriage_return();
  void backspace();
  void tab_forward(int n);
  void tab_backward(int n);
  void reset_tabs();

  // --- erase and edit (screen_erase.cpp) ---
  Cell blank() const;
  void op_ed(const Sequence&);
  void op_el(const Sequence&);
  void op_ech(const Sequence&);
  void op_ich(const Sequence&);
  void op_dch(const Sequence&);
  void op_il(const Sequence&);
  void op_dl(const Sequence&);
  void op_decaln(const Sequence&);

  // --- scrolling (screen_scroll.cpp) ---
  void linefeed();
  void index();
  void reverse_index();
  void scroll_up(int n);
  void scroll_down(int n);
  void op_ind(const Sequence&);
  void op_ri(const Sequence&);
  void op_nel(const Sequence&);
  void op_su(const Sequence&);
  void op_sd(const Sequence&);
  void op_decstbm(const Sequence&);

  // --- modes and resets (screen_modes.cpp) ---
  void op_sm(const Sequence&);
  void op_rm(const Sequence&);
  void op_decset(const Sequence&);
  void op_decrst(const Sequence&);
  void set_ansi_mode(int mode, bool on);
  void set_dec_mode(int mode, bool on);
  void switch_screen(bool alt, bool clear_alt);
  void op_decscusr(const Sequence&);
  void op_deckpam(const Sequence&);
  void op_deckpnm(const Sequence&);
  void op_decstr(const Sequence&);
  void op_ris(const Sequence&);
  void op_designate_g0(const Sequence&);
  void op_designate_g1(const Sequence&);

  // --- SGR (screen_sgr.cpp) ---
  void op_sgr(const Sequence&);

  // --- replies and events (screen_reports.cpp) ---
  void reply(std::string_view bytes);
  void event(EventKind kind, std::string text);
  void op_da1(const Sequence&);
  void op_da2(const Sequence&);
  void op_dsr(const Sequence&);
  void op_decdsr(const Sequence&);
  void op_window_ops(const Sequence&);

  // --- OSC (screen_osc.cpp) ---
  void set_title(std::string_view text, bool title, bool icon);

  // --- resize and reflow (reflow.cpp) ---
  void resize(int rows, int cols);
  void reflow_main(int rows, int cols);
  void resize_rows_main(int rows);

  // --- selection (selection.cpp) ---
  std::int64_t to_abs(int row) const { return static_cast<std::int64_t>(history_.pushed()) + row; }
  int to_model(std::int64_t abs) const { return static_cast<int>(abs - static_cast<std::int64_t>(history_.pushed())); }
  void resolve_selection();
  std::optional<SelectionRange> selection_range() const;
  bool selected(int row, int col) const;
  std::string selection_text() const;
  bool is_separator(int row, int col) const;
  void select_start(SelectionKind kind, Point at, Side side);
  void select_update(Point to, Side side);

  // --- view scrolling ---
  void scroll_display(int delta);

  // --- state ---
  Parser parser_;
  int rows_;
  int cols_;
  Grid main_;
  Grid alt_;
  Grid* grid_;
  History history_;
  mutable std::unordered_map<std::int64_t, Row> history_cache_;
  mutable std::unordered_map<std::int64_t, Row> history_cache_old_;

  int row_ = 0;
  int col_ = 0;
  bool pending_wrap_ = false;
  Cell pen_{};
  std::array<SavedCursor, 2> saved_{};  // [0] main screen, [1] alternate screen

  Modes modes_{};
  bool cursor_visible_ = true;
  CursorShape cursor_shape_ = CursorShape::Block;
  bool cursor_blinking_ = true;

  int top_ = 0;  // scroll region, inclusive
  int bottom_ = 0;
  std::vector<std::uint8_t> tabs_;
  std::array<Charset, 2> charsets_{};
  std::uint8_t gl_ = 0;
  char32_t last_char_ = 0;  // for REP; 0 when nothing repeatable was printed
  // The combining marks printed after last_char_, which REP repeats with it.
  std::array<char32_t, kMaxCombiningPerCell> last_marks_{};
  std::uint8_t last_mark_count_ = 0;

  std::string title_;
  std::string icon_;
  std::string replies_;
  std::vector<Event> events_;
  int cell_px_w_ = 0;
  int cell_px_h_ = 0;

  int display_offset_ = 0;
  std::optional<Selection> selection_;
};

using Screen = Terminal::Impl;

}  // namespace vt
