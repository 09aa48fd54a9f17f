// The markdown viewer's reading of a document, line by line: blank lines,
// headings, rules, list items, quotes, paragraphs and fenced code blocks.
// The viewer draws each kind; nothing here is cached between frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::viewer {

struct BlankLine {
  friend bool operator==(const BlankLine&, const BlankLine&) = default;
};
struct HeadingLine {
  int level = 1;  // 1 to 6
  std::string text;
  friend bool operator==(const HeadingLine&, const HeadingLine&) = default;
};
struct RuleLine {
  friend bool operator==(const RuleLine&, const RuleLine&) = default;
};
struct ListItemLine {
  unsigned level = 0;                   // half the indentation (a tab counts 4), at most 6
  std::optional<std::uint32_t> number;  // numbered items; 1 when the digits do not fit
  std::string text;
  friend bool operator==(const ListItemLine&, const ListItemLine&) = default;
};
struct QuoteLine {
  std::string text;
  friend bool operator==(const QuoteLine&, const QuoteLine&) = default;
};
struct ParagraphLine {
  std::string text;  // leading blanks kept, trailing ones removed
  friend bool operator==(const ParagraphLine&, const ParagraphLine&) = default;
};
struct CodeBlock {
  std::string text;  // each line followed by a line feed
  friend bool operator==(const CodeBlock&, const CodeBlock&) = default;
};

using MarkdownLine = std::variant<BlankLine, HeadingLine, RuleLine, ListItemLine, QuoteLine, ParagraphLine, CodeBlock>;

// Classifies one line outside a code block; tests run in the order blank,
// heading, rule, list item, quote, paragraph.
MarkdownLine classify_markdown_line(std::string_view line);

// The whole document: lines end at a line feed (a carriage return before it
// is dropped); a fence (three back-ticks after leading blanks) opens or
// closes a code block, and a block still open at the end is kept when it
// holds anything.
std::vector<MarkdownLine> markdown_lines(std::string_view text);

}  // namespace tolvane::viewer
