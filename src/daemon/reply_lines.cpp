// The tool reply line builders; they never fail and never log.
#include "daemon/reply_lines.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <algorithm>

namespace tolvane::daemon {

std::string clip_chars(std::string_view text, std::size_t n) {
  if (base::utf8_length(text) <= n) return std::string(text);
  return std::string(base::utf8_prefix(text, n)) + "…";
}

std::string one_line_clip(std::string_view text, std::size_t n) {
  std::string line;
  bool blank = false;
  const std::string valid = clean_text(text);
  for (std::size_t at = 0; at < valid.size();) {
    const base::Utf8Char c = base::decode_utf8(valid, at);
    const std::size_t length = c.length == 0 ? 1 : c.length;
    if (base::is_white_space(c.code_point)) {
      blank = !line.empty();
    } else {
      if (blank) line += ' ';
      blank = false;
      line.append(valid, at, length);
    }
    at += length;
  }
  return clip_chars(line, n);
}

namespace {

// Characters that show nothing or turn the text's direction, so a shown
// text could read otherwise than it runs.
bool invisible(char32_t cp) {
  return cp == 0x061C || cp == 0x200B || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF ||
         (cp >= 0xE0000 && cp <= 0xE007F);
}

// Where the escape sequence starting at `at` (an ESC) ends: a CSI at its
// final byte, an OSC, DCS, SOS, PM or APC string at BEL or ST, any other
// with the character after the ESC.
std::size_t escape_end(std::string_view text, std::size_t at) {
  std::size_t next = at + 1;
  if (next >= text.size()) return next;
  const char kind = text[next];
  if (kind == '[') {
    for (++next; next < text.size(); ++next)
      if (text[next] >= 0x40 && text[next] <= 0x7E) return next + 1;
    return next;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (++next; next < text.size(); ++next) {
      if (text[next] == '\a') return next + 1;
      if (text[next] == '\x1b' && next + 1 < text.size() && text[next + 1] == '\\') return next + 2;
    }
    return next;
  }
  return next + 1;
}

}  // namespace

std::string clean_text(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  std::string out;
  for (std::size_t at = 0; at < valid.size();) {
    const base::Utf8Char c = base::decode_utf8(valid, at);
    const std::size_t length = c.length == 0 ? 1 : c.length;
    const char32_t cp = c.code_point;
    if (cp == 0x1b) {
      at = escape_end(valid, at);
      continue;
    }
    if (cp == '\r') {
      // A CR and a CR LF are one line end.
      out += '\n';
      at += length;
      if (at < valid.size() && valid[at] == '\n') ++at;
      continue;
    }
    const bool control = (cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7f || (cp >= 0x80 && cp < 0xa0);
    if (!control && !invisible(cp)) out.append(valid, at, length);
    at += length;
  }
  return out;
}

std::string join_clipped_list(const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size() && i < 10; ++i) {
    if (i) joined += ", ";
    joined += one_line_clip(items[i], 60);
  }
  return joined;
}

void push_field_line(std::string& reply, std::string_view label, std::string_view value, std::size_t n) {
  const std::string cleaned = clip_chars(clean_text(base::trim_white_space(value)), n);
  if (cleaned.empty()) return;
  reply += "\n";
  reply += label;
  reply += ": ";
  reply += cleaned;
}

void push_list_line(std::string& reply, std::string_view label, const std::vector<std::string>& items) {
  if (items.empty()) return;
  std::string joined;
  for (std::size_t i = 0; i < items.size() && i < 5; ++i) {
    if (i) joined += "; ";
    joined += one_line_clip(items[i], 140);
  }
  reply += "\n";
  reply += label;
  reply += ": ";
  reply += joined;
}

std::string backtick_fence(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

}  // namespace tolvane::daemon
