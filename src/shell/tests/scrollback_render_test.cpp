// Spill text rendered from a real terminal model: styles as SGR, wrapped
// rows joined, trailing blanks cut, the line limit and the 4 MiB cut.
#include "shell/scrollback_render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vt/terminal.hpp>

#include "shell/scrollback.hpp"

namespace tolvane {
namespace {

// The model is 6 rows high. At the default 20 columns a line of more than 20 cells wraps, and the
// wrap cases below count on that width.
std::string rendered(std::string_view output, int cols = 20, std::size_t limit = 2000) {
  vt::Terminal terminal(6, cols, 1000);
  terminal.feed(output);
  return render_scrollback(terminal, limit);
}

TEST(RenderScrollback, StylesWrapsAndBlanks) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  // The expected texts follow one rule: a sequence that turns styles on starts with 0, so it never
  // builds on the style before it. Input ESC[31m therefore comes back as ESC[0;31m, and a return
  // to the default style is a bare ESC[0m.
  const Case cases[] = {
      {"blank terminal writes nothing", "", ""},
      {"only blank lines write nothing", "   \r\n\r\n   ", ""},
      {"trailing blanks are cut", "ls output   \r\nnext", "ls output\r\nnext\r\n"},
      {"blank lines inside are kept", "a\r\n\r\nb", "a\r\n\r\nb\r\n"},
      {"red then default on one line", "\x1b[31mred\x1b[0m plain",
       "\x1b[0;31mred\x1b[0m plain\r\n"},
      {"bold green then plain", "\x1b[1;32mok\x1b[0m done", "\x1b[0;1;32mok\x1b[0m done\r\n"},
      {"a space on red is not blank", "a\x1b[41m \x1b[0m", "a\x1b[0;41m \x1b[0m\r\n"},
      {"styled text at the end of a line is reset before CR LF", "\x1b[3mslant",
       "\x1b[0;3mslant\x1b[0m\r\n"},
      {"attributes in their fixed order", "\x1b[9;8;7;3;2;1mX",
       "\x1b[0;1;2;3;7;8;9mX\x1b[0m\r\n"},
      {"single underline", "\x1b[4mU", "\x1b[0;4mU\x1b[0m\r\n"},
      {"double underline", "\x1b[21mU", "\x1b[0;21mU\x1b[0m\r\n"},
      {"curly underline", "\x1b[4:3mU", "\x1b[0;4:3mU\x1b[0m\r\n"},
      {"dotted underline", "\x1b[4:4mU", "\x1b[0;4:4mU\x1b[0m\r\n"},
      {"dashed underline", "\x1b[4:5mU", "\x1b[0;4:5mU\x1b[0m\r\n"},
      {"blink is not kept", "\x1b[5mB", "B\r\n"},
      {"bright colours", "\x1b[91;102mX", "\x1b[0;91;102mX\x1b[0m\r\n"},
      {"indexed and direct colours", "\x1b[38;5;200;48;2;1;2;3mX",
       "\x1b[0;38;5;200;48;2;1;2;3mX\x1b[0m\r\n"},
      {"wide characters once, combining marks after their base",
       "\xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81", "\xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81\r\n"},
      {"a row wrapped over three screen rows is one line",
       std::string(20, 'a') + std::string(20, 'b') + "ccc\r\nnext",
       std::string(20, 'a') + std::string(20, 'b') + "ccc\r\nnext\r\n"},
      {"style carries over a wrap without a new sequence",
       "\x1b[31m" + std::string(25, 'r') + "\x1b[0m",
       "\x1b[0;31m" + std::string(25, 'r') + "\x1b[0m\r\n"},
      {"a wrapped newest row ends with a reset and no line break",
       "\x1b[32m" + std::string(20, 'g') + "\x1b[0m ",
       "\x1b[0;32m" + std::string(20, 'g') + "\x1b[0m"},
  };
  // The case name goes into the failure message, because the compared strings are hard to tell
  // apart when they are mostly escape sequences.
  for (const auto& c : cases) EXPECT_EQ(rendered(c.output), c.expected) << c.name;
}

TEST(RenderScrollback, KeepsTheNewestRowsUpToTheLimit) {
  vt::Terminal terminal(24, 40, 10'000);
  for (int i = 1; i <= 5000; ++i) terminal.feed("line " + std::to_string(i) + "\r\n");
  terminal.feed("\r\n\r\n");  // blank rows below the last output are not counted
  std::string expected;
  // The newest 100 of 5000 lines start at 5000 - 100 + 1 = 4901.
  for (int i = 4901; i <= 5000; ++i) expected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(render_scrollback(terminal, 100), expected);
  // A limit of zero gives an empty text, without even a reset or a line break.
  EXPECT_EQ(render_scrollback(terminal, 0), "");
}

TEST(PushSgrColor, CodesForEveryKindOfColour) {
  struct Case {
    vt::Color color;
    std::string foreground;
    std::string background;
  };
  // Codes begin with a semicolon so that they can follow the leading 0 of a sequence. Basic and
  // bright backgrounds are the foreground code plus 10, as in 30 and 40 or 90 and 100. Indexed
  // colour 0 keeps its long form and does not become 30. The defaults, the cursor colour and dim
  // red add nothing.
  const Case cases[] = {
      {vt::Color::named(vt::NamedColor::Black), ";30", ";40"},
      {vt::Color::named(vt::NamedColor::White), ";37", ";47"},
      {vt::Color::named(vt::NamedColor::BrightBlack), ";90", ";100"},
      {vt::Color::named(vt::NamedColor::BrightWhite), ";97", ";107"},
      {vt::Color::default_fg(), "", ""},
      {vt::Color::default_bg(), "", ""},
      {vt::Color::named(vt::NamedColor::Cursor), "", ""},
      {vt::Color::named(vt::NamedColor::DimRed), "", ""},
      {vt::Color::indexed(0), ";38;5;0", ";48;5;0"},
      {vt::Color::indexed(255), ";38;5;255", ";48;5;255"},
      {vt::Color::rgb(0, 128, 255), ";38;2;0;128;255", ";48;2;0;128;255"},
  };
  for (const auto& c : cases) {
    std::string fg, bg;
    push_sgr_color(fg, c.color, true);
    push_sgr_color(bg, c.color, false);
    EXPECT_EQ(fg, c.foreground);
    EXPECT_EQ(bg, c.background);
  }
}

TEST(CapSpillText, KeepsTheNewestCompleteLines) {
  EXPECT_EQ(cap_spill_text("short\r\n"), "short\r\n");
  // A text of exactly the limit passes unchanged although it has no line break; cutting starts one
  // byte later.
  const std::string exact(kSpillTextLimit, 'x');
  EXPECT_EQ(cap_spill_text(exact), exact);

  // About 5 MiB of numbered lines.
  std::string text;
  // The running number makes each line unique, so the suffix check below cannot match at a wrong
  // place.
  int count = 0;
  while (text.size() < 5 * 1024 * 1024) text += "row " + std::to_string(++count) + " " + std::string(60, '.') + "\r\n";
  const std::string capped = cap_spill_text(text);
  // The cut can drop the sequence that set a style, so the kept part opens with a reset. "row "
  // right after it shows that the cut fell on the start of a line.
  ASSERT_TRUE(capped.starts_with("\x1b[0mrow "));
  // The reset is 4 bytes long and comes on top of the limit, so it is taken off before the kept
  // text is measured.
  EXPECT_LE(capped.size() - 4, kSpillTextLimit);
  EXPECT_TRUE(text.ends_with(capped.substr(4)));
  // The kept part starts right after a line break of the original.
  const std::size_t at = text.size() - (capped.size() - 4);
  EXPECT_EQ(text.substr(at - 2, 2), "\r\n");

  // One line longer than the cap with no break in the final window.
  EXPECT_EQ(cap_spill_text("head\r\n" + std::string(kSpillTextLimit + 10, 'y')), "\x1b[0m");
}

TEST(RenderScrollback, WideHistoryIsCutLikeTheWholeText) {
  // 5000 rows of 1000 cells: more than the cap, so only the newest lines stay,
  // exactly as if the whole history had been rendered and then cut.
  vt::Terminal terminal(10, 1000, 10'000);
  // Each row is 999 characters in 1000 columns, so none wraps and this plain text equals a full
  // rendering. With CR LF a row is 1001 bytes, and 5000 rows make 5,005,000 bytes.
  std::string whole;
  for (int i = 1; i <= 5000; ++i) {
    std::string row = std::to_string(i);
    row += std::string(999 - row.size(), i % 2 ? 'o' : 'e');
    terminal.feed(row + "\r\n");
    whole += row + "\r\n";
  }
  // The row limit is above the 5000 rows written, so only the byte cap can shorten the result.
  const std::string text = render_scrollback(terminal, 10'000);
  EXPECT_EQ(text, cap_spill_text(whole));
  EXPECT_TRUE(text.starts_with("\x1b[0m"));
  // Row 5000 is even, so it is filled with e: 999 - 4 digits = 995 of them.
  EXPECT_TRUE(text.ends_with("5000" + std::string(995, 'e') + "\r\n"));
}

}  // namespace
}  // namespace tolvane
