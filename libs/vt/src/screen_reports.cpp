// Answers to status queries (written back to the program) and the events
// the tab reacts to.
#include <string>

#include "screen.hpp"

namespace vt {
namespace {

// ESC [ <prefix><a>;<b><final>
std::string report(std::string_view prefix, int a, int b, char final) {
  std::string out = "\x1b[";
  out += prefix;
  out += std::to_string(a);
  out += ';';
  out += std::to_string(b);
  out += final;
  return out;
}

}  // namespace

void Screen::reply(std::string_view bytes) {
  if (replies_.size() + bytes.size() > kMaxPendingReplyBytes) return;
  replies_.append(bytes);
}

void Screen::event(EventKind kind, std::string text) {
  if (events_.size() >= kMaxPendingEvents) return;
  events_.push_back(Event{kind, std::move(text)});
}

// DA1: a VT220-class terminal with ANSI colour.
void Screen::op_da1(const Sequence& seq) {
  if (seq.params.at(0) != 0) return;
  reply("\x1b[?62;22c");
}

// DA2: terminal type 1, firmware version 10, no ROM cartridge.
void Screen::op_da2(const Sequence& seq) {
  if (seq.params.at(0) != 0) return;
  reply("\x1b[>1;10;0c");
}

void Screen::op_dsr(const Sequence& seq) {
  switch (seq.params.at(0)) {
    case 5:  // operating status: fine
      reply("\x1b[0n");
      break;
    case 6: {  // cursor position, relative to the region in origin mode
      const int row = modes_.origin ? row_ - top_ : row_;
      reply(report("", row + 1, col_ + 1, 'R'));
      break;
    }
    default:
      break;
  }
}

void Screen::op_decdsr(const Sequence& seq) {
  if (seq.params.at(0) != 6) return;
  const int row = modes_.origin ? row_ - top_ : row_;
  reply(report("?", row + 1, col_ + 1, 'R'));
}

void Screen::op_window_ops(const Sequence& seq) {
  switch (seq.params.at(0)) {
    case 14:  // text area in pixels
      reply(report("4;", rows_ * cell_px_h_, cols_ * cell_px_w_, 't'));
      break;
    case 16:  // one cell in pixels
      reply(report("6;", cell_px_h_, cell_px_w_, 't'));
      break;
    case 18:  // text area in characters
      reply(report("8;", rows_, cols_, 't'));
      break;
    case 19:  // screen in characters: the text area is all we have
      reply(report("9;", rows_, cols_, 't'));
      break;
    default:
      break;
  }
}

}  // namespace vt
