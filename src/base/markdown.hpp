// Inline markdown of one line: the styled runs (plain, bold, italic,
// inline code, link) the markdown viewer and the help texts draw, and the
// text a code block shows. Markers never nest and there is no escape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct InlineRun {
  enum class Kind { Plain, Bold, Italic, Code, Link };
  Kind kind = Kind::Plain;
  std::string text;
  std::string url;  // links only

  friend bool operator==(const InlineRun&, const InlineRun&) = default;
};

// Splits one line into runs in line order: **bold**, *italic* or _italic_,
// `code` and [text](url). An unclosed marker is ordinary text; an empty
// line gives no run.
std::vector<InlineRun> tokenize_inline(std::string_view line);

// The text a code block shows: the code without its trailing line feeds
// (other trailing white space stays).
std::string_view code_block_text(std::string_view code);

// The space after a code block for a text size: size × 0.3 rounded to a
// multiple of 1/32.
float code_block_gap(float size);

}  // namespace tolvane
