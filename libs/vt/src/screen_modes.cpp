// Modes (SM/RM, DECSET/DECRST), the alternate screen, cursor style, charset
// designation and the soft and hard resets.
#include "screen.hpp"

namespace vt {

// Switches modes on and off, swaps the main and alternate grids, and resets the screen state. The
// set and reset handlers apply their parameters from left to right through set_ansi_mode or
// set_dec_mode, which ignore numbers they don't know. Screen changes go through switch_screen,
// while the cursor slot used by save_cursor and restore_cursor depends on the screen showing at
// the time, so the order of those calls matters.
void Screen::op_sm(const Sequence& seq) {
  for (std::size_t i = 0; i < seq.params.count; ++i) set_ansi_mode(seq.params.value[i], true);
}

void Screen::op_rm(const Sequence& seq) {
  for (std::size_t i = 0; i < seq.params.count; ++i) set_ansi_mode(seq.params.value[i], false);
}

void Screen::op_decset(const Sequence& seq) {
  for (std::size_t i = 0; i < seq.params.count; ++i) set_dec_mode(seq.params.value[i], true);
}

void Screen::op_decrst(const Sequence& seq) {
  for (std::size_t i = 0; i < seq.params.count; ++i) set_dec_mode(seq.params.value[i], false);
}

void Screen::set_ansi_mode(int mode, bool on) {
  switch (mode) {
    case 4:  // IRM
      modes_.insert = on;
      break;
    case 20:  // LNM
      modes_.linefeed_newline = on;
      break;
    default:
      break;
  }
}

void Screen::set_dec_mode(int mode, bool on) {
  switch (mode) {
    case 1:  // DECCKM
      modes_.app_cursor = on;
      break;
    case 6:  // DECOM
      modes_.origin = on;
      // Changing the origin also homes the cursor: to the top margin when turned on, to row 0 when
      // turned off.
      move_to(on ? top_ : 0, 0);
      break;
    case 7:  // DECAWM
      modes_.autowrap = on;
      // A wrap left pending would still take effect if auto-wrap came back on before the next
      // character.
      if (!on) pending_wrap_ = false;
      break;
    case 12:
      cursor_blinking_ = on;
      break;
    case 25:  // DECTCEM
      cursor_visible_ = on;
      break;
    case 47:
      // Mode 47 shows the alternate screen with its old text, while 1047 clears it on entry.
      // Neither clears it on leaving.
      switch_screen(on, false);
      break;
    case 1047:
      switch_screen(on, true);
      break;
    case 1048:
      if (on) save_cursor();
      else restore_cursor();
      break;
    case 1049:
      if (on) {
        // A repeated request must not clear the alternate screen again or save its cursor.
        if (on_alt()) break;
        // Saved before the switch so that it lands in the main screen's slot; the way back
        // switches first, then restores from that same slot.
        save_cursor();
        switch_screen(true, true);
      } else {
        // Restores the cursor even when the main screen is already showing,
        // as DECRC would.
        switch_screen(false, false);
        restore_cursor();
      }
      break;
    case 1000:
    case 1002:
    case 1003: {
      const MouseMode m = mode == 1000 ? MouseMode::Click : mode == 1002 ? MouseMode::Drag : MouseMode::Motion;
      if (on) modes_.mouse = m;
      else if (modes_.mouse == m) modes_.mouse = MouseMode::None;
      break;
    }
    case 1004:
      modes_.focus_reporting = on;
      break;
    case 1006:
      modes_.mouse_sgr = on;
      break;
    case 2004:
      modes_.bracketed_paste = on;
      break;
    default:
      break;
  }
}

void Screen::switch_screen(bool alt, bool clear_alt) {
  // Asking for the screen already showing keeps its text, selection, scroll position and pending
  // wrap.
  if (alt == on_alt()) return;
  grid_ = alt ? &alt_ : &main_;
  modes_.alt_screen = alt;
  if (alt && clear_alt) alt_.clear(Cell{});
  selection_.reset();
  display_offset_ = 0;
  pending_wrap_ = false;
}

void Screen::op_decscusr(const Sequence& seq) {
  switch (seq.params.at(0)) {
    case 0:
    case 1:
      cursor_shape_ = CursorShape::Block;
      cursor_blinking_ = true;
      break;
    case 2:
      cursor_shape_ = CursorShape::Block;
      cursor_blinking_ = false;
      break;
    case 3:
      cursor_shape_ = CursorShape::Underline;
      cursor_blinking_ = true;
      break;
    case 4:
      cursor_shape_ = CursorShape::Underline;
      cursor_blinking_ = false;
      break;
    case 5:
      cursor_shape_ = CursorShape::Bar;
      cursor_blinking_ = true;
      break;
    case 6:
      cursor_shape_ = CursorShape::Bar;
      cursor_blinking_ = false;
      break;
    default:
      break;
  }
}

void Screen::op_deckpam(const Sequence&) { modes_.app_keypad = true; }
void Screen::op_deckpnm(const Sequence&) { modes_.app_keypad = false; }

// The final byte '0' selects line drawing and any other gives ASCII. Printing uses the set only
// while gl_ points at its slot.
void Screen::op_designate_g0(const Sequence& seq) {
  charsets_[0] = seq.final == '0' ? Charset::DecGraphics : Charset::Ascii;
}

void Screen::op_designate_g1(const Sequence& seq) {
  charsets_[1] = seq.final == '0' ? Charset::DecGraphics : Charset::Ascii;
}

// Soft reset: modes and pen back to their defaults; the screen's text and
// the cursor position stay.
void Screen::op_decstr(const Sequence&) {
  // Mouse and focus reporting, bracketed paste, newline mode and the choice of screen are left as
  // they are.
  cursor_visible_ = true;
  modes_.insert = false;
  modes_.origin = false;
  modes_.autowrap = true;
  modes_.app_cursor = false;
  modes_.app_keypad = false;
  top_ = 0;
  bottom_ = rows_ - 1;
  charsets_ = {};
  gl_ = 0;
  pen_ = Cell{};
  saved_ = {};
  pending_wrap_ = false;
}

// Hard reset: everything but the history and the title, as on power-up.
void Screen::op_ris(const Sequence&) {
  // Set directly because switch_screen returns early when the main screen is already showing. The
  // selection, view offset and pending wrap it would have reset are handled below, the last by
  // move_to.
  grid_ = &main_;
  main_.clear(Cell{});
  alt_.clear(Cell{});
  modes_ = Modes{};
  cursor_visible_ = true;
  cursor_shape_ = CursorShape::Block;
  cursor_blinking_ = true;
  top_ = 0;
  bottom_ = rows_ - 1;
  reset_tabs();
  charsets_ = {};
  gl_ = 0;
  pen_ = Cell{};
  saved_ = {};
  move_to(0, 0);
  // Zero makes op_rep do nothing until a character is printed again.
  last_char_ = 0;
  selection_.reset();
  display_offset_ = 0;
}

}  // namespace vt
