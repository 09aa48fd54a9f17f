// The write prompt's text.
#include "vesk/prompt_text.hpp"

#include <algorithm>

#include <base/utf8.hpp>
#include <fmt/format.h>

namespace tolvane {

// Cuts the text to the shown limit and notes the rest: 16,390 characters leave a note of 6 more.
WritePromptText write_prompt_text(std::string_view text) {
  WritePromptText out;
  const size_t total = base::utf8_length(text);
  out.shown = std::string(base::utf8_prefix(text, write_prompt_shown_chars));
  if (total > write_prompt_shown_chars) out.more_note = fmt::format("…and {} more characters", total - write_prompt_shown_chars);
  // Counts only the shown part, and a final line break counts as starting another line.
  const size_t lines = 1 + static_cast<size_t>(std::count(out.shown.begin(), out.shown.end(), '\n'));
  if (lines > 1) out.lines_warning = fmt::format("{} lines — scroll to read them all", lines);
  return out;
}

}  // namespace tolvane
