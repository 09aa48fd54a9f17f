// Text helpers every producer and viewer of agent activity shares: white
// space collapsing, one-line summaries, clipping by characters or by bytes
// with a visible note, the per-step byte budget of detail sections and the
// short elapsed-time label. Pure functions, safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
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

// "999ms", "1.0s", "1m 0s", "1h 0m".
std::string fmt_elapsed(std::chrono::nanoseconds elapsed);

// The first line of `text` (lines end at "\n", a "\r" before it dropped)
// that is not blank, or empty when there is none; `rest` says whether a
// further non-blank line follows.
std::string_view first_nonblank_line(std::string_view text, bool* rest = nullptr);

}  // namespace tolvane::agents
