// Control characters out of text typed on the user's behalf.
#include "shell/typed_text.hpp"

#include <base/utf8.hpp>

namespace tolvane {
namespace {

// U+0080..U+009F, the C1 controls, as UTF-8: C2 80 .. C2 9F.
bool is_c1_at(std::string_view text, std::size_t i) {
  return i + 1 < text.size() && static_cast<unsigned char>(text[i]) == 0xC2 &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string strip_typed_controls(std::string_view text) {
  std::string clean = ::base::utf8_lossy(text);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (is_c0_or_del(static_cast<unsigned char>(clean[i]))) continue;
    if (is_c1_at(clean, i)) {
      ++i;
      continue;
    }
    out.push_back(clean[i]);
  }
  return out;
}

std::optional<std::string> refuse_typed_controls(std::string_view text) {
  std::string clean = strip_typed_controls(text);
  if (clean != text) return std::nullopt;
  return clean;
}

}  // namespace tolvane
