// What a vesk's write prompt shows of the text it would write: at most
// 16,384 characters, with a warning when the text runs over several lines
// and a note of how much was left out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr size_t write_prompt_shown_chars = 16384;

struct WritePromptText {
  std::string shown;
  std::optional<std::string> lines_warning;  // "{} lines — scroll to read them all"
  std::optional<std::string> more_note;      // "…and {} more characters"
};

WritePromptText write_prompt_text(std::string_view text);

}  // namespace tolvane
