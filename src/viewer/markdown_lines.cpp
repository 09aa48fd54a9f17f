// The markdown viewer's line classifier.
#include "viewer/markdown_lines.hpp"

#include <algorithm>
#include <charconv>

namespace tolvane::viewer {
namespace {

// Turns Markdown source into a flat list of typed lines. markdown_lines cuts the text at line
// feeds and carries one piece of state from line to line, the optional open code block. Lines
// outside such a block go to classify_markdown_line, which tries the helpers in turn and falls
// back to a paragraph. The helpers work on views into the caller's text, and only the returned
// structs own copies.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<HeadingLine> heading(std::string_view t) {
  std::size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  // The first test to fail stops the rest, so t[hashes] is read only when it exists. Seven hashes
  // or "#nospace" fall through to a paragraph.
  if (hashes < 1 || hashes > 6 || hashes >= t.size() || t[hashes] != ' ') return std::nullopt;
  std::string_view rest = trim_start(t.substr(hashes + 1));
  if (rest.empty()) return std::nullopt;
  return HeadingLine{static_cast<int>(hashes), std::string(rest)};
}

bool rule(std::string_view u) {
  if (u.size() < 3) return false;
  char c = u.front();
  if (c != '*' && c != '-' && c != '_') return false;
  return std::all_of(u.begin(), u.end(), [c](char x) { return x == c; });
}

std::optional<ListItemLine> list_item(std::string_view t) {
  unsigned indent = 0;
  std::size_t at = 0;
  // Blanks are weighed, not counted: one tab gives 4, hence level 2, while 20 spaces give 10, cut
  // to 6.
  for (; at < t.size() && is_blank(t[at]); ++at) indent += t[at] == '\t' ? 4 : 1;
  const unsigned level = std::min(indent / 2, 6u);
  std::string_view rest = t.substr(at);
  if (rest.starts_with("- ") || rest.starts_with("* "))
    return ListItemLine{level, std::nullopt, std::string(rest.substr(2))};
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // "3.no space" has its digit but no blank after the dot, so it is no list item.
  if (digits == 0 || !rest.substr(digits).starts_with(". ")) return std::nullopt;
  std::uint32_t number = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, number);
  // 99999999999 exceeds 32 bits; from_chars then leaves number at 0, so the fallback is set here.
  if (error != std::errc() || end != rest.data() + digits) number = 1;
  return ListItemLine{level, number, std::string(rest.substr(digits + 2))};
}

}  // namespace

MarkdownLine classify_markdown_line(std::string_view line) {
  std::string_view t = trim_end(line);
  std::string_view u = trim_start(t);
  if (u.empty()) return BlankLine{};
  // Heading gets the text with its leading blanks, so an indented "#" never matches.
  if (auto h = heading(t)) return *h;
  if (rule(u)) return RuleLine{};
  if (auto item = list_item(t)) return *item;
  if (u.starts_with("> ")) return QuoteLine{std::string(u.substr(2))};
  return ParagraphLine{std::string(t)};
}

std::vector<MarkdownLine> markdown_lines(std::string_view text) {
  std::vector<MarkdownLine> out;
  std::optional<std::string> code;  // the open code block's text
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A line feed at the very end leaves text empty, so no extra blank line follows it.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (trim_start(line).starts_with("```")) {
      if (code) {
        out.push_back(CodeBlock{std::move(*code)});
        // Moving the string out leaves the optional engaged; without the reset the block would
        // still count as open.
        code.reset();
      } else {
        code.emplace();
      }
      continue;
    }
    if (code) {
      code->append(line);
      code->push_back('\n');
      continue;
    }
    out.push_back(classify_markdown_line(line));
  }
  if (code && !code->empty()) out.push_back(CodeBlock{std::move(*code)});
  return out;
}

}  // namespace tolvane::viewer
