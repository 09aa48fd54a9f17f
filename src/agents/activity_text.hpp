// Text helpers every producer and viewer of agent activity shares: white
// space collapsing, one-line summaries, clipping by characters or by bytes
// with a visible note, the per-step byte budget of detail sections and the
// short elapsed-time label. Pure functions, safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::agents {

// Bodies, results and section texts of one step are cut here.
inline constexpr std::size_t step_text_bytes = 32'768;

// One detail section of a step: a title and one text, or two (a change).
struct StepSection {
  enum class Body : std::uint8_t { Text, Code, Pair };
  std::string title;
  Body body = Body::Text;
  std::string text;   // the text; the before side of a Pair
  std::string after;  // the after side of a Pair
  friend bool operator==(const StepSection&, const StepSection&) = default;
};

// The words of the text joined with one blank (Unicode white space).
std::string collapse_ws(std::string_view text);

// collapse_ws stopped at `max` characters: when cut, max − 1 characters
// (trailing blanks removed) and "…".
std::string collapse_ws_clip(std::string_view text, std::size_t max);

// The first non-blank line, collapsed and clipped; "…" marks a further
// non-blank line unless the line already ends in it or is full.
std::string first_line_clip(std::string_view text, std::size_t max);

// The text when it has at most `max` bytes; else its head cut on a
// character boundary and "\n…{n} more bytes".
std::string clip_bytes_note(std::string_view text, std::size_t max);

// At most n characters: the first n − 1, trailing blanks removed, and "…".
std::string clip_ellipsis(std::string_view text, std::size_t n);

// Shares 32,768 bytes across the sections' texts, in order; every text
// keeps at least 64 bytes.
void budget_section_texts(std::vector<StepSection>& sections);

// One line of a line diff; an Elided line's text is its note.
struct DiffLine {
  enum class Kind : std::uint8_t { Same, Removed, Added, Elided };
  Kind kind = Kind::Same;
  std::string text;
  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

// Changes beyond this many lines on either side are shown as all removed,
// then all added: the matching table grows with the square of it.
inline constexpr std::size_t line_diff_max_lines = 400;

// The lines of `old_text` and `new_text` compared: the common head and
// tail cut to three lines of context each (the rest noted as "{} unchanged
// line{}"), the middle matched by longest common subsequence with the
// removals of a replaced block first.
std::vector<DiffLine> line_diff(std::string_view old_text, std::string_view new_text);

// line_diff as text: "  same", "-removed", "+added", "  … note", one a line.
std::string diff_lines(std::string_view old_text, std::string_view new_text);

// The body in a Markdown code fence tagged `lang`, the fence longer than
// any backtick run inside; trailing line feeds of the body dropped.
std::string fenced_block(std::string_view body, std::string_view lang);

// "999ms", "1.0s", "1m 0s", "1h 0m".
std::string fmt_elapsed(std::chrono::nanoseconds elapsed);

// The first line of `text` (lines end at "\n", a "\r" before it dropped)
// that is not blank, or empty when there is none; `rest` says whether a
// further non-blank line follows.
std::string_view first_nonblank_line(std::string_view text, bool* rest = nullptr);

}  // namespace tolvane::agents
