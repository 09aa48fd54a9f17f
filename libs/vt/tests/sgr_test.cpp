// SGR: each case sets a pen and prints one character; the cell carries it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/terminal.hpp"

namespace {

using vt::Color;
using vt::NamedColor;

// One row of the table. The attrs field is the whole expected attribute word, compared with
// equality, so a stray extra bit fails the case just as a missing one does.
struct Case {
  const char* name;
  std::string sgr;  // parameters between ESC [ and m
  Color fg;
  Color bg;
  std::uint16_t attrs;
};

// The underline style is a number held in several bits of the attribute word, not a flag of its
// own, so it is shifted into place. The inner cast is needed because a scoped enum has no shift
// operator, the outer one because the shift yields a wider type.
constexpr std::uint16_t underline(vt::UnderlineStyle s) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(s) << vt::kUnderlineShift);
}

// Both stay above kCases, which copies them: objects at namespace scope in one file are
// initialised in order of definition.
const Color kFg = Color::default_fg();
const Color kBg = Color::default_bg();

// Semicolons separate parameters, colons bind subparameters to one: "4:3" is a curly underline,
// while "4;3" would be underline plus italic. In "1;2;3;22" three attributes go on and 22 takes
// two off, leaving italic. In "58;2;1;2;3;1" the colour's own 2;1;2;3 must be swallowed, or they
// would turn on dim and italic; only the last 1 counts.
const std::vector<Case> kCases = {
    {"reset", "", kFg, kBg, 0},
    {"bold", "1", kFg, kBg, vt::kBold},
    {"dim", "2", kFg, kBg, vt::kDim},
    {"italic", "3", kFg, kBg, vt::kItalic},
    {"underline", "4", kFg, kBg, underline(vt::UnderlineStyle::Single)},
    {"double underline (21)", "21", kFg, kBg, underline(vt::UnderlineStyle::Double)},
    {"double underline (4:2)", "4:2", kFg, kBg, underline(vt::UnderlineStyle::Double)},
    {"curly underline", "4:3", kFg, kBg, underline(vt::UnderlineStyle::Curly)},
    {"dotted underline", "4:4", kFg, kBg, underline(vt::UnderlineStyle::Dotted)},
    {"dashed underline", "4:5", kFg, kBg, underline(vt::UnderlineStyle::Dashed)},
    {"4:0 removes underline", "4;4:0", kFg, kBg, 0},
    {"blink", "5", kFg, kBg, vt::kBlink},
    {"rapid blink is blink", "6", kFg, kBg, vt::kBlink},
    {"inverse", "7", kFg, kBg, vt::kInverse},
    {"hidden", "8", kFg, kBg, vt::kHidden},
    {"strike", "9", kFg, kBg, vt::kStrike},
    {"22 clears bold and dim", "1;2;3;22", kFg, kBg, vt::kItalic},
    {"23 24 25 27 28 29 clear their attribute", "3;4;5;7;8;9;23;24;25;27;28;29", kFg, kBg, 0},
    {"0 resets everything", "1;31;42;0", kFg, kBg, 0},
    {"named foreground", "31", Color::named(NamedColor::Red), kBg, 0},
    {"named background", "44", kFg, Color::named(NamedColor::Blue), 0},
    {"bright foreground", "97", Color::named(NamedColor::BrightWhite), kBg, 0},
    {"bright background", "100", kFg, Color::named(NamedColor::BrightBlack), 0},
    {"39 and 49 restore the defaults", "31;41;39;49", kFg, kBg, 0},
    {"indexed stays apart from named", "38;5;1", Color::indexed(1), kBg, 0},
    {"indexed background", "48;5;200", kFg, Color::indexed(200), 0},
    {"indexed with colons", "38:5:123", Color::indexed(123), kBg, 0},
    {"direct colour", "38;2;10;20;30", Color::rgb(10, 20, 30), kBg, 0},
    {"direct background", "48;2;255;0;128", kFg, Color::rgb(255, 0, 128), 0},
    {"direct with colons", "38:2:1:2:3", Color::rgb(1, 2, 3), kBg, 0},
    {"direct with colons and colour space", "38:2::4:5:6", Color::rgb(4, 5, 6), kBg, 0},
    {"direct with colons and colour space id", "48:2:0:7:8:9", kFg, Color::rgb(7, 8, 9), 0},
    {"parameters after a direct colour still apply", "38;2;1;2;3;1", Color::rgb(1, 2, 3), kBg, vt::kBold},
    {"parameters after a colon colour still apply", "38:5:9;4", Color::indexed(9), kBg,
     underline(vt::UnderlineStyle::Single)},
    {"index out of range is ignored", "38;5;300", kFg, kBg, 0},
    {"component out of range is ignored", "38;2;1;2;999", kFg, kBg, 0},
    {"truncated direct colour is ignored", "38;2;1", kFg, kBg, 0},
    {"underline colour is consumed", "58;2;1;2;3;1", kFg, kBg, vt::kBold},
    {"underline colour with colons is consumed", "58:5:3;3", kFg, kBg, vt::kItalic},
    {"unknown codes are ignored", "53;73;1", kFg, kBg, vt::kBold},
    {"modifyOtherKeys is not SGR", ">4;1", kFg, kBg, 0},
};

TEST(VtSgr, PenReachesTheCell) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each row keeps the pen of one case out of the next.
    vt::Terminal t(2, 10);
    t.feed("\x1b[" + c.sgr + "mX");
    const vt::Cell& cell = t.cell(0, 0);
    EXPECT_EQ(cell.ch, U'X');
    EXPECT_EQ(cell.fg, c.fg);
    EXPECT_EQ(cell.bg, c.bg);
    EXPECT_EQ(cell.attrs, c.attrs);
  }
}

TEST(VtSgr, EraseTakesTheBackgroundOnly) {
  vt::Terminal t(2, 10);
  // Column 2 counts from one, so the erase runs from index 1 to the end of the row with a bold
  // red-on-blue pen. Column 5 was never printed on, yet it takes the blue.
  t.feed("abc\x1b[1;31;44m\x1b[2G\x1b[K");
  const vt::Cell& erased = t.cell(0, 5);
  EXPECT_EQ(erased.ch, 0u);
  EXPECT_EQ(erased.bg, Color::named(NamedColor::Blue));
  EXPECT_EQ(erased.fg, Color::default_fg());
  EXPECT_EQ(erased.attrs, 0);
  EXPECT_EQ(t.cell(0, 0).bg, Color::default_bg());  // before the cursor: untouched
}

TEST(VtSgr, PenSurvivesSaveAndRestoreCursor) {
  vt::Terminal t(2, 10);
  // ESC 7 saves the cursor at the origin together with the bold green pen. X is then printed
  // plain, and ESC 8 brings both back, so Y replaces X. The literals are split because a digit
  // after \x1b would be read as part of the hex escape.
  t.feed("\x1b[1;32m\x1b" "7\x1b[0mX\x1b" "8Y");
  EXPECT_EQ(t.cell(0, 0).ch, U'Y');
  EXPECT_TRUE(t.cell(0, 0).bold());
  EXPECT_EQ(t.cell(0, 0).fg, Color::named(NamedColor::Green));
}

}  // namespace
