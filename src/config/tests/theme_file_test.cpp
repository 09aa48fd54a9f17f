// Theme file texts: the record reading rules with their exact error texts,
// and the colour rule, as tables of texts and what each must give.
#include "config/theme_file.hpp"

#include "config/theme.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

// A complete theme text, with `extra` put before the first table and
// `replace` applied to it (a pair of old and new text).
std::string theme_text(std::string_view top = "", std::string_view old_text = "",
                       std::string_view new_text = "") {
  std::string text = std::string(R"(name = "t"
description = "d"
)") + std::string(top) + R"(
[surfaces]
bg_deep = "#000001"
bg_panel = "#000002"
bg_bar = "#000003"
bg_modal = "#000004"

[text]
fg_bright = "#000005"
fg_muted = "#000006"
fg_ghost = "#000007"

[accents]
neon = "#000008"
magenta = "#000009"
cyan = "#00000a"
purple = "#00000b"
amber = "#00000c"
danger = "#00000d"

[borders]
idle = "#00000e"
active = "#00000f"

[terminal]
fg = "#000010"
bg = "#000011"
cursor = "#000012"
selection_bg = "#000013"

[terminal.palette]
black = "#000020"
red = "#000021"
green = "#000022"
yellow = "#000023"
blue = "#000024"
magenta = "#000025"
cyan = "#000026"
white = "#000027"
bright_black = "#000028"
bright_red = "#000029"
bright_green = "#00002a"
bright_yellow = "#00002b"
bright_blue = "#00002c"
bright_magenta = "#00002d"
bright_cyan = "#00002e"
bright_white = "#00002f"
)";
  // Only the first match is changed, and `top` is already in the text by then. A missing match
  // fails the running test but lets it go on, so the second check keeps `replace` from throwing on
  // npos.
  if (!old_text.empty()) {
    auto at = text.find(old_text);
    EXPECT_NE(at, std::string::npos) << old_text;
    if (at != std::string::npos) text.replace(at, old_text.size(), new_text);
  }
  return text;
}

// Takes the text by value, so calls can be nested and the caller's copy stays whole. Only the
// first match changes, so `old_text` must be long enough to pick the right line: `red = "#000021"`
// does not hit `bright_red`, because the value there differs.
std::string replaced(std::string text, std::string_view old_text, std::string_view new_text) {
  auto at = text.find(old_text);
  EXPECT_NE(at, std::string::npos) << old_text;
  if (at != std::string::npos) text.replace(at, old_text.size(), new_text);
  return text;
}

// The last line of a report: the message itself, after any place heading.
std::string message_of(const std::string& report) {
  // The expected messages are one line long, so cutting at the last newline is enough. A report
  // without a newline comes back whole.
  auto nl = report.rfind('\n');
  return nl == std::string::npos ? report : report.substr(nl + 1);
}

TEST(ThemeFile, ReadsEveryFieldIntoItsPlace) {
  auto file = read_theme_file(theme_text());
  // Leaves the test on failure, because the lines below reach into the result. The error text is
  // only asked for once the check has failed.
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->name, "t");
  EXPECT_EQ(file->description, "d");
  EXPECT_EQ(file->surfaces.bg_deep, "#000001");
  EXPECT_EQ(file->surfaces.bg_modal, "#000004");
  EXPECT_EQ(file->text.fg_ghost, "#000007");
  EXPECT_EQ(file->accents.neon, "#000008");
  EXPECT_EQ(file->accents.danger, "#00000d");
  EXPECT_EQ(file->borders.idle, "#00000e");
  EXPECT_EQ(file->borders.active, "#00000f");
  EXPECT_EQ(file->terminal.selection_bg, "#000013");
  EXPECT_EQ(file->terminal.palette.black, "#000020");
  EXPECT_EQ(file->terminal.palette.bright_magenta, "#00002d");
  EXPECT_EQ(file->terminal.palette.bright_white, "#00002f");
}

// `message` selects one of three outcomes: empty means the text reads, a string means it fails
// with exactly that message, and null means it fails with the wording left open, as for faults in
// the TOML syntax itself.
struct ReadCase {
  const char* what;
  std::string text;
  const char* message;  // empty: the text must read
};

TEST(ThemeFile, ReadingRulesAndErrorTexts) {
  const std::string full = theme_text();
  // Rows that give `text` or `borders` a new kind of value first rename or remove the header
  // table, since defining the key twice would be a syntax error and hide the rule under test. New
  // top-level keys go right after `name`, ahead of the first header. Renaming [terminal.palette]
  // leaves an unknown table, which is skipped, so `palette` counts as missing. Integers are
  // reported in decimal: 0x060a0c is 6 * 65536 + 10 * 256 + 12 = 395788. The palette row lacks
  // `surfaces` too, yet the wrong type is what gets reported.
  const ReadCase cases[] = {
      {"no description reads as empty", replaced(full, "description = \"d\"\n", ""), ""},
      {"empty text", "", "missing field `name`"},
      {"key case matters", replaced(full, "name = ", "Name = "), "missing field `name`"},
      {"unknown keys of every kind are skipped",
       theme_text("zzz = 5\nextra = [1, 2]\n[unknown]\nx = 1\n[surfaces.more]\ny = 'q'\n",
                  "fg_ghost = \"#000007\"", "fg_ghost = \"#000007\"\nnote = { a = 1 }"),
       ""},
      {"first missing key of a table in field order",
       replaced(replaced(full, "bg_bar = \"#000003\"\n", ""), "bg_modal = \"#000004\"\n", ""),
       "missing field `bg_bar`"},
      {"no palette", replaced(full, "[terminal.palette]", "[terminal.colours]"),
       "missing field `palette`"},
      {"accents are visited before text whatever the order in the file",
       replaced(replaced(full, "fg_muted = \"#000006\"\n", ""), "amber = \"#00000c\"\n", ""),
       "missing field `amber`"},
      {"integer for a colour", replaced(full, "bg_deep = \"#000001\"", "bg_deep = 0x060a0c"),
       "invalid type: integer `395788`, expected a string"},
      {"boolean for the name", replaced(full, "name = \"t\"", "name = true"),
       "invalid type: boolean `true`, expected a string"},
      {"float for a description", replaced(full, "description = \"d\"", "description = 1.0"),
       "invalid type: floating point `1.0`, expected a string"},
      {"table for a colour", replaced(full, "fg = \"#000010\"", "fg = { a = 1 }"),
       "invalid type: map, expected a string"},
      {"integer for a table", replaced(replaced(full, "[text]\n", "[texts]\n"), "name = \"t\"",
                                       "name = \"t\"\ntext = 5"),
       "invalid type: integer `5`, expected struct TextFile"},
      {"string for the palette", "name = 't'\n[terminal]\npalette = 'x'\n",
       "invalid type: string \"x\", expected struct TerminalPaletteFile"},
      {"missing table",
       replaced(full, "[borders]\nidle = \"#00000e\"\nactive = \"#00000f\"\n", ""),
       "missing field `borders`"},
      {"too few elements",
       replaced(replaced(full, "[borders]\nidle = \"#00000e\"\nactive = \"#00000f\"\n", ""),
                "name = \"t\"", "name = \"t\"\nborders = [\"#00000e\"]"),
       "invalid length 1, expected struct BordersFile with 2 elements"},
      {"extra elements are ignored",
       replaced(replaced(full, "[borders]\nidle = \"#00000e\"\nactive = \"#00000f\"\n", ""),
                "name = \"t\"", "name = \"t\"\nborders = [\"#00000e\", \"#00000f\", 7]"),
       ""},
      {"inline table reads like a header table",
       replaced(replaced(full, "[borders]\nidle = \"#00000e\"\nactive = \"#00000f\"\n", ""),
                "name = \"t\"", "name = \"t\"\nborders = { idle = \"#00000e\", active = \"#00000f\" }"),
       ""},
      {"wrong element in an array",
       replaced(replaced(full, "[borders]\nidle = \"#00000e\"\nactive = \"#00000f\"\n", ""),
                "name = \"t\"", "name = \"t\"\nborders = [1]"),
       "invalid type: integer `1`, expected a string"},
      {"duplicate key is a syntax error", replaced(full, "name = \"t\"", "name = \"t\"\nname = \"u\""),
       nullptr},
      {"not TOML", "name = = 3\n", nullptr},
  };
  for (const ReadCase& c : cases) {
    auto file = read_theme_file(c.text);
    // Null is tested before the dereference, so rows with open wording fall through to the last
    // branch.
    if (c.message && *c.message == '\0') {
      EXPECT_TRUE(file) << c.what << ": " << (file ? "" : file.error());
    } else if (c.message) {
      // An assertion rather than an expectation, since error() is read next. It ends the whole
      // test, so later rows are not run after a failure here.
      ASSERT_FALSE(file) << c.what;
      EXPECT_EQ(message_of(file.error()), c.message) << c.what << "\n" << file.error();
    } else {
      EXPECT_FALSE(file) << c.what;
    }
  }
}

TEST(ThemeFile, ArraysStandForTablesWithTheirFieldsInOrder) {
  // The header table has to go before an array can take the key `borders`. The third element put
  // in below has no field to fill and is dropped.
  std::string text = replaced(theme_text(), "[borders]\nidle = \"#00000e\"\nactive = \"#00000f\"\n", "");
  text = replaced(text, "name = \"t\"", "name = \"t\"\nborders = [\"#aaaaaa\", \"#bbbbbb\", \"#cccccc\"]");
  auto file = read_theme_file(text);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->borders.idle, "#aaaaaa");
  EXPECT_EQ(file->borders.active, "#bbbbbb");

  // The fifth element of a terminal array is the palette, itself an array.
  std::string palette = "[";
  // Builds sixteen strings from "#100000" to "#100015". The index is written in decimal with a
  // leading zero below 10, so each string has six digits and shows its own position.
  for (int i = 0; i < 16; ++i) palette += (i ? ", " : "") + std::string("\"#1000") + (i < 10 ? "0" : "") + std::to_string(i) + "\"";
  palette += "]";
  std::string terminal = theme_text();
  // Cuts from [terminal] to the end, which drops [terminal.palette] as well because it is the last
  // table. The key `terminal` is then free to be set as an array near the top.
  terminal = terminal.substr(0, terminal.find("[terminal]"));
  terminal = replaced(terminal, "name = \"t\"",
                      "name = \"t\"\nterminal = [\"#000010\", \"#000011\", \"#000012\", \"#000013\", " +
                          palette + "]");
  file = read_theme_file(terminal);
  ASSERT_TRUE(file) << file.error();
  // Position decides the field: the third element is the cursor, and in the inner array the first
  // is black and the sixteenth bright white.
  EXPECT_EQ(file->terminal.cursor, "#000012");
  EXPECT_EQ(file->terminal.palette.black, "#100000");
  EXPECT_EQ(file->terminal.palette.bright_white, "#100015");
}

TEST(ThemeFile, ErrorsNameTheirPlaceInTheText) {
  std::string text = replaced(theme_text(), "bg_deep = \"#000001\"", "bg_deep = 0x060a0c");
  auto file = read_theme_file(text);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().starts_with("TOML parse error at line 5, column 11\n")) << file.error();
  EXPECT_NE(file.error().find("\n5 | bg_deep = 0x060a0c\n"), std::string::npos) << file.error();

  // A syntax error gets the same heading. Only its line is pinned here; the column is left open.
  auto syntax = read_theme_file("name = \"t\"\nheight = = 3\n");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().starts_with("TOML parse error at line 2, column")) << syntax.error();
}

TEST(ThemeFile, ColourRule) {
  struct ColourCase {
    std::string text;
    std::string error;  // empty: gives (26, 43, 60, 255)
  };
  // Outer white space goes first, U+3000 included, then the leading # signs, even two. A space
  // after the # is kept, so "# 1a2b3c" has seven bytes and fails. Length is judged before digits
  // and in bytes: three two-byte letters make six and get as far as the digit check. A plus sign
  // is no digit. The last text opens with a byte that announces a three-byte sequence, but only
  // two bytes are there.
  const ColourCase cases[] = {
      {"#1A2b3C", ""},
      {"1a2b3c", ""},
      {"##1a2b3c", ""},
      {" #1a2b3c ", ""},
      {"\u3000#1a2b3c\t\n", ""},
      {"#abc", "color 'abc' must be #RRGGBB"},
      {"#1a2b3c4d", "color '1a2b3c4d' must be #RRGGBB"},
      {"", "color '' must be #RRGGBB"},
      {"# 1a2b3c", "color ' 1a2b3c' must be #RRGGBB"},
      {"#1a2b3g", "invalid digit found in string"},
      {"#+a2b3c", "invalid digit found in string"},
      {"\u00e9\u00e9\u00e9", "invalid digit found in string"},  // three two-byte letters
      {"1\u00e92b3", "invalid digit found in string"},          // one straddles a pair
      {"\xec\x6e", "color '\xec\x6e' must be #RRGGBB"},        // regression: not UTF-8 overran the trim
  };
  for (const ColourCase& c : cases) {
    auto colour = parse_hex_color(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(colour) << c.text << ": " << colour.error();
      // 1a, 2b and 3c are 26, 43 and 60, whichever case the digits are in.
      EXPECT_EQ(*colour, Color::rgb(26, 43, 60)) << c.text;
      EXPECT_EQ(colour->alpha, 255);
    } else {
      ASSERT_FALSE(colour) << c.text;
      EXPECT_EQ(colour.error(), c.error) << c.text;
    }
  }
}

TEST(ThemeFile, FirstFailingColourDecidesTheError) {
  // Both bad colours are still strings, so the text reads and the fault appears only when colours
  // are parsed. "12345" breaks the length rule and "zzzzzz" the digit rule, so the message tells
  // which was reached first: the border, ahead of the palette. Such an error carries no place
  // heading.
  std::string text = replaced(theme_text(), "idle = \"#00000e\"", "idle = \"#12345\"");
  text = replaced(text, "red = \"#000021\"", "red = \"#zzzzzz\"");
  auto theme = theme_from_toml(text);
  ASSERT_FALSE(theme);
  EXPECT_EQ(theme.error(), "color '12345' must be #RRGGBB");
}

TEST(ThemeFile, EveryBuiltInTextReadsWithItsOwnName) {
  // Adding a built-in theme means raising this count, along with the names and counts in
  // theme_test.cpp.
  ASSERT_EQ(builtin_themes().size(), 7u);
  for (const BuiltinTheme& entry : builtin_themes()) {
    auto theme = theme_from_toml(entry.text);
    ASSERT_TRUE(theme) << entry.name << ": " << theme.error();
    // The table's name is the key for lookup and the text's name is what the theme carries, so the
    // two must be kept equal by hand in each built-in entry.
    EXPECT_EQ(theme->name, entry.name);
    EXPECT_FALSE(theme->description.empty());
  }
}

}  // namespace
}  // namespace tolvane
