// Text helpers that are not about UTF-8.
#include "base/text.hpp"

namespace tolvane::text {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tolvane::text
