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
  const std::string valid = base::utf8_lossy(text);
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

std::string clean_text(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  std::string out;
  for (std::size_t at = 0; at < valid.size();) {
    const base::Utf8Char c = base::decode_utf8(valid, at);
    const std::size_t length = c.length == 0 ? 1 : c.length;
    const char32_t cp = c.code_point;
    const bool control = (cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7f || (cp >= 0x80 && cp < 0xa0);
    if (!control) out.append(valid, at, length);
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
