// The inline markdown tokenizer and the code block's text.
#include "base/markdown.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using Kind = InlineRun::Kind;

InlineRun plain(std::string t) { return {Kind::Plain, std::move(t), {}}; }
InlineRun bold(std::string t) { return {Kind::Bold, std::move(t), {}}; }
InlineRun italic(std::string t) { return {Kind::Italic, std::move(t), {}}; }
InlineRun code(std::string t) { return {Kind::Code, std::move(t), {}}; }
InlineRun link(std::string t, std::string u) { return {Kind::Link, std::move(t), std::move(u)}; }

// Turns runs into one comparable, readable text: "a **b** c" becomes "plain{a } bold{b} plain{ c}
// ". An empty url is left out, so a link without one looks like "link{docs} ".
std::string show(const std::vector<InlineRun>& runs) {
  std::string out;
  for (const auto& r : runs) {
    // Indexed by the numeric value of the kind, so the names must keep the order of the
    // enumerators, and a new kind needs an entry here.
    static constexpr const char* names[] = {"plain", "bold", "italic", "code", "link"};
    out += std::string(names[static_cast<int>(r.kind)]) + "{" + r.text + (r.url.empty() ? "" : "|" + r.url) + "} ";
  }
  return out;
}

TEST(Markdown, TokenizesOneLineIntoRuns) {
  // Unclosed markers stay literal text. In "**open *it*" the first star is literal and the second
  // opens italics that end at the next star. A space after the opening marker prevents italics, as
  // in "a _ b_", but one before the closing marker does not. A link's url ends at the first ")".
  const struct {
    std::string_view line;
    std::vector<InlineRun> want;
  } cases[] = {
      {"", {}},
      {"just text", {plain("just text")}},
      {"a **b** c", {plain("a "), bold("b"), plain(" c")}},
      {"****x", {bold(""), plain("x")}},
      {"end **", {plain("end **")}},
      {"**x", {plain("**x")}},
      {"**open only", {plain("**open only")}},
      {"**open *it*", {plain("*"), italic("open "), plain("it*")}},
      {"a * b", {plain("a * b")}},
      {"a _ b_", {plain("a _ b_")}},
      {"snake_case_name", {plain("snake"), italic("case"), plain("name")}},
      {"*it* and _it_", {italic("it"), plain(" and "), italic("it")}},
      {"__x", {plain("__x")}},
      {"``", {code("")}},
      {"a `b` c", {plain("a "), code("b"), plain(" c")}},
      {"lone ` tick", {plain("lone ` tick")}},
      {"`**not bold**`", {code("**not bold**")}},
      {"see [docs](https://x.io/a) now", {plain("see "), link("docs", "https://x.io/a"), plain(" now")}},
      {"[a] (b)", {plain("[a] (b)")}},
      {"[a]b](c)", {plain("[a]b](c)")}},
      {"[x](a)b)", {link("x", "a"), plain("b)")}},
      {"[](", {plain("[](")}},
      {"[]()", {link("", "")}},
      {"**日本**語", {bold("日本"), plain("語")}},
      {"*é*", {italic("é")}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(tokenize_inline(c.line)), show(c.want)) << c.line;
}

TEST(Markdown, CodeBlockDropsOnlyTrailingLineFeeds) {
  EXPECT_EQ(code_block_text("let x = 1;\n\n"), "let x = 1;");
  EXPECT_EQ(code_block_text("a \n"), "a ");
  // A carriage return is not a line feed, so it survives at the end.
  EXPECT_EQ(code_block_text("a\r\n"), "a\r");
  EXPECT_EQ(code_block_text("\n\n"), "");
  EXPECT_EQ(code_block_text("\n  x"), "\n  x");
}

TEST(Markdown, CodeBlockGapIsOnAThirtySecondGrid) {
  // 3.6 times 32 is 115.2, which lands on 115; for 10 the gap 3.0 is 96/32 and already on the
  // grid.
  EXPECT_FLOAT_EQ(code_block_gap(12.0f), 3.59375f);  // 3.6 → 115/32
  EXPECT_FLOAT_EQ(code_block_gap(10.0f), 3.0f);
  EXPECT_FLOAT_EQ(code_block_gap(0.0f), 0.0f);
}

}  // namespace
}  // namespace tolvane
