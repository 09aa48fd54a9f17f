// Three small rows the vesk panels share with the settings look: a muted
// sentence with a button beside it, a section heading written like a code
// comment with an optional note, and a bulleted line.
#pragma once

#include "base/color.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::app {

// The longest message a note row shows; outside text beyond it is cut.
inline constexpr std::size_t note_message_limit = 240;

// What a note row shows of an outside message: one safe line of at most
// note_message_limit characters.
std::string note_message_text(std::string_view message);

// "// {title}".
std::string section_heading_text(std::string_view title);

// The message at 12 points in the muted colour and a button beside it;
// true in the frame the button is clicked.
bool note_with_button(std::string_view message, std::string_view button);

// The heading in the ghost colour, the note beside it at 11 points.
void section_heading(std::string_view title, std::optional<std::string_view> note);

// 8 points of space, "·" and the text at 12 points in `color`.
void bullet_line(std::string_view text, Color color);

}  // namespace tolvane::app
