// Operating system commands: window and icon titles. Everything else (the
// working-directory reports, clipboard and colour requests) is consumed
// without effect.
#include "screen.hpp"

#include <base/utf8.hpp>

#include "text.hpp"

namespace vt {
namespace {

// Titles end up in tab strips and logs: make them valid UTF-8 without
// control characters, and cut them at a character boundary.
std::string clean_title(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxTitleBytes));
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Char c = base::decode_utf8(text, i);  // ill-formed bytes read as U+FFFD
    const char32_t cp = c.code_point;
    i += c.length;
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) continue;
    std::string encoded;
    append_utf8(encoded, cp);
    if (out.size() + encoded.size() > kMaxTitleBytes) break;
    out += encoded;
  }
  return out;
}

}  // namespace

void Screen::osc_dispatch(std::string_view payload) {
  const std::size_t semi = payload.find(';');
  if (semi == std::string_view::npos || semi == 0 || semi > 4) return;
  int number = 0;
  for (std::size_t i = 0; i < semi; ++i) {
    const char c = payload[i];
    if (c < '0' || c > '9') return;
    number = number * 10 + (c - '0');
  }
  const std::string_view text = payload.substr(semi + 1);
  switch (number) {
    case 0:
      set_title(text, true, true);
      break;
    case 1:
      set_title(text, false, true);
      break;
    case 2:
      set_title(text, true, false);
      break;
    default:
      break;
  }
}

void Screen::set_title(std::string_view text, bool title, bool icon) {
  std::string clean = clean_title(text);
  if (icon) icon_ = clean;
  if (title) {
    title_ = clean;
    event(EventKind::Title, std::move(clean));
  }
}

// No DCS request is answered; the string was consumed whole by the parser.
void Screen::dcs_dispatch(const Sequence&, std::string_view) {}

}  // namespace vt
