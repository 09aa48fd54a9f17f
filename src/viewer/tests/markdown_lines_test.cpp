// The markdown viewer's line classifier and its code fences.
#include "viewer/markdown_lines.hpp"

#include <gtest/gtest.h>

namespace tolvane::viewer {
namespace {

// Pins down how single lines are classified and how whole documents are split, by comparing
// results with expected variants through their equality operators. The first tests feed
// classify_markdown_line directly, while the later ones go through markdown_lines, where fences
// and line endings matter. The table holds near misses beside the matches, since a line that just
// fails a rule must come out as a paragraph with its text intact.
TEST(MarkdownLines, ClassifiesEachLine) {
  const struct {
    std::string_view line;
    MarkdownLine want;
  } cases[] = {
      {"", BlankLine{}},
      {" \t ", BlankLine{}},
      {"# Title", HeadingLine{1, "Title"}},
      {"## Two  ", HeadingLine{2, "Two"}},
      {"###### six", HeadingLine{6, "six"}},
      {"####### seven", ParagraphLine{"####### seven"}},
      {"#nospace", ParagraphLine{"#nospace"}},
      {"  # indented", ParagraphLine{"  # indented"}},
      {"***", RuleLine{}},
      {"---", RuleLine{}},
      {"  ___", RuleLine{}},
      {"-*-", ParagraphLine{"-*-"}},
      {"- - -", ListItemLine{0, std::nullopt, "- -"}},
      {"- item", ListItemLine{0, std::nullopt, "item"}},
      {"* star", ListItemLine{0, std::nullopt, "star"}},
      {"  - nested", ListItemLine{1, std::nullopt, "nested"}},
      {"\t3. third", ListItemLine{2, 3u, "third"}},
      {"10. ten", ListItemLine{0, 10u, "ten"}},
      {"99999999999. big", ListItemLine{0, 1u, "big"}},
      {"                    - deep", ListItemLine{6, std::nullopt, "deep"}},
      {"3.no space", ParagraphLine{"3.no space"}},
      {"> quoted *text*", QuoteLine{"quoted *text*"}},
      {"   > indented quote", QuoteLine{"indented quote"}},
      {">no space", ParagraphLine{">no space"}},
      {"  plain **bold**  ", ParagraphLine{"  plain **bold**"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_markdown_line(c.line), c.want) << "'" << c.line << "'";
}

TEST(MarkdownLines, HashAloneIsAParagraph) {
  EXPECT_EQ(classify_markdown_line("#"), MarkdownLine(ParagraphLine{"#"}));
  // The trailing blank is trimmed before the heading test, so both inputs reach it as a bare "#".
  EXPECT_EQ(classify_markdown_line("# "), MarkdownLine(ParagraphLine{"#"}));
}

TEST(MarkdownLines, FencesCollectCodeAndCarriageReturnsGo) {
  // The word after the opening fence is dropped, blanks before a carriage return inside the block
  // stay, and the last fence is never closed.
  auto lines = markdown_lines("# Doc\r\n```cpp\nint x;  \r\n\n```\nafter\n```\nunclosed\n  more\n");
  std::vector<MarkdownLine> want = {
      HeadingLine{1, "Doc"},
      CodeBlock{"int x;  \n\n"},
      ParagraphLine{"after"},
      CodeBlock{"unclosed\n  more\n"},
  };
  EXPECT_EQ(lines, want);
}

TEST(MarkdownLines, AnEmptyFenceStillDrawsButAnEmptyOpenOneDoesNot) {
  EXPECT_EQ(markdown_lines("```\n```\n"), std::vector<MarkdownLine>{CodeBlock{""}});
  // The fence opens a block that is still empty when the text ends, so only the paragraph remains.
  EXPECT_TRUE(markdown_lines("text\n```").size() == 1);
}

TEST(MarkdownLines, ALoneCarriageReturnInsideALineStays) {
  EXPECT_EQ(markdown_lines("a\rb"), std::vector<MarkdownLine>{ParagraphLine{"a\rb"}});
  // With no line feed after it, the carriage return is ordinary text, and trimming removes only
  // spaces and tabs.
  EXPECT_EQ(markdown_lines("last\r"), std::vector<MarkdownLine>{ParagraphLine{"last\r"}});
}

}  // namespace
}  // namespace tolvane::viewer
