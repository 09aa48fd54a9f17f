// Short plain-text replies for the companion's tools: one-line clips,
// display-safe text, and labelled detail and list lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

// The text cleaned for display on one line: white-space runs become one
// blank, cut to `n` characters with "…" when longer.
std::string one_line_clip(std::string_view text, std::size_t n);
// A copy safe to show: invalid UTF-8 replaced, a CR or CR LF made one line
// feed, escape sequences, control characters (but line feed and tab), DEL,
// C1 controls and invisible or direction-changing characters dropped.
std::string clean_text(std::string_view text);
// A run of backticks that the text cannot close: one longer than the
// longest run inside it, and at least three.
std::string backtick_fence(std::string_view text);
// Cut to `n` characters with "…" when longer.
std::string clip_chars(std::string_view text, std::size_t n);

// The first 10 texts, each clipped to 60 characters, joined by ", ".
std::string join_clipped_list(const std::vector<std::string>& items);
// Appends "\n{label}: {value}" with the value trimmed, cleaned and cut to
// `n` characters; nothing when that leaves it empty.
void push_field_line(std::string& reply, std::string_view label, std::string_view value, std::size_t n);
// Appends "\n{label}: {…}" with the first 5 items clipped to 140 characters
// and joined by "; "; nothing for an empty list.
void push_list_line(std::string& reply, std::string_view label, const std::vector<std::string>& items);

}  // namespace tolvane::daemon
