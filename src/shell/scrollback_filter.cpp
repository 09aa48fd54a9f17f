// Filtering a restored spill text down to text, line breaks and SGR.
#include "shell/scrollback_filter.hpp"

#include <base/utf8.hpp>

#include <cstddef>
#include <cstdint>

namespace tolvane {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
    // Past ASCII a well-formed sequence is two bytes or more; one byte is
    // the decoder's stand-in for an ill-formed one.
    const ::base::Utf8Char c = ::base::decode_utf8(s, i);
    if (c.length == 1) {
      out.append(kReplacement);
      ++i;
    } else {
      if (c.code_point > 0x9F) out.append(s.substr(i, c.length));  // U+0080..U+009F are C1 controls
      i += c.length;
    }
  }
  return out;
}

}  // namespace tolvane
