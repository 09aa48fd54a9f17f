// Filtering a restored spill text down to text, line breaks and SGR.
#include "scrollback_filter.hpp"

#include <cstddef>
#include <cstdint>

namespace tolvane {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of a well-formed UTF-8 sequence at `at` and its code point, or 0
// when the bytes there are not one (overlong, surrogate, cut, stray).
std::size_t utf8_sequence(std::string_view s, std::size_t at, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b = byte(at);
  std::size_t len = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (at + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// Skips a string sequence's payload (OSC, DCS, SOS, PM, APC) starting at
// `at`; returns where processing resumes. BEL or ST ends it; CAN and SUB
// abort it; another ESC ends it and starts a sequence of its own.
std::size_t skip_string(std::string_view s, std::size_t at) {
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\a' || c == '\x18' || c == '\x1a') return i + 1;
    if (c == kEsc) return (i + 1 < s.size() && s[i + 1] == '\\') ? i + 2 : i;
  }
  return s.size();
}

}  // namespace

std::string filter_restored_output(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b == 0x1B) {
      if (i + 1 >= s.size()) break;
      const char kind = s[i + 1];
      if (kind == '[') {
        // CSI: parameters 0x30-0x3F, intermediates 0x20-0x2F, final 0x40-0x7E.
        std::size_t j = i + 2;
        bool plain_params = true;
        while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3F) {
          if (!((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == ':')) plain_params = false;
          ++j;
        }
        const std::size_t params_end = j;
        while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
        if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7E) {
          if (s[j] == 'm' && plain_params && params_end == j) out.append(s.substr(i, j + 1 - i));
          i = j + 1;
        } else {
          // Cut short by a control or another ESC: drop what was read and let
          // the interrupting byte be judged on its own.
          i = j;
        }
        continue;
      }
      if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        i = skip_string(s, i + 2);
        continue;
      }
      // Any other escape: intermediates, then one final byte.
      std::size_t j = i + 1;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
      i = (j < s.size() && s[j] >= 0x30 && s[j] <= 0x7E) ? j + 1 : j;
      continue;
    }
    if (b == '\r' || b == '\n') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      if (cp > 0x9F) out.append(s.substr(i, len));  // U+0080..U+009F are C1 controls
      i += len;
    }
  }
  return out;
}

}  // namespace tolvane
