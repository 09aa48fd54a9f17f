// History, the alternate screen, modes, titles, events and the bounds on
// what program output can make the model hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/terminal.hpp"

namespace {

// Returns the visible rows as text without the empty ones at the bottom, so a blank screen is an
// empty vector. Empty rows above some text are kept.
std::vector<std::string> screen(const vt::Terminal& t) {
  std::vector<std::string> out;
  for (int r = 0; r < t.rows(); ++r) out.push_back(t.row_text(r));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The line break goes between lines and not after the last one, so the last line stays on the
// cursor's row. Thirty lines on five rows therefore push exactly 25 off the top.
std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    if (i != from) s += "\r\n";
    s += "line " + std::to_string(i);
  }
  return s;
}

TEST(VtTerminal, StartsBlankWithTheGivenSize) {
  vt::Terminal t(24, 80);
  EXPECT_EQ(t.rows(), 24);
  EXPECT_EQ(t.cols(), 80);
  EXPECT_EQ(t.scrollback_limit(), vt::kDefaultScrollbackLines);
  EXPECT_EQ(t.history_size(), 0);
  EXPECT_EQ(t.cell(23, 79), vt::Cell{});
  EXPECT_TRUE(t.cursor().visible);
}

TEST(VtTerminal, SizesAreClampedToSaneBounds) {
  vt::Terminal t(0, -5);
  EXPECT_EQ(t.rows(), 1);
  EXPECT_EQ(t.cols(), 1);
  // The upper limits hold for resize as well as for the constructor. They are tested as ceilings,
  // so the exact clamped size is left open here.
  t.resize(1'000'000, 1'000'000);
  EXPECT_LE(t.rows(), 1000);
  EXPECT_LE(t.cols(), 4096);
}

TEST(VtTerminal, OutOfRangeReadsGiveEmptyCells) {
  vt::Terminal t(2, 4);
  // With no history, row -1 is already out of range; row 2 and column 4 are each one past the end.
  EXPECT_EQ(t.cell(-1, 0), vt::Cell{});
  EXPECT_EQ(t.cell(2, 0), vt::Cell{});
  EXPECT_EQ(t.cell(0, 4), vt::Cell{});
  EXPECT_TRUE(t.row(5).empty());
  EXPECT_EQ(t.row_text(-3), "");
}

TEST(VtTerminal, LinesScrolledOffTheTopGoToTheHistoryNewestFirst) {
  // Of the 25 lines that scroll off, the limit of 10 keeps the newest, 16 to 25. Row -1 is the
  // latest to leave the screen and more negative rows are older.
  vt::Terminal t(5, 20, 10);
  t.feed(numbered_lines(1, 30));
  EXPECT_EQ(t.history_size(), 10);
  EXPECT_EQ(t.row_text(-1), "line 25");
  EXPECT_EQ(t.row_text(-10), "line 16");
  EXPECT_EQ(t.row_text(0), "line 26");
  EXPECT_EQ(t.row_text(4), "line 30");
}

TEST(VtTerminal, HistoryKeepsWrapMarks) {
  vt::Terminal t(2, 5, 100);
  // Eight letters wrap at five columns, which makes five rows in all: abcde, fgh, x, y, z. Two
  // stay on the screen and three go to the history.
  t.feed("abcdefgh\r\nx\r\ny\r\nz");
  ASSERT_EQ(t.history_size(), 3);
  EXPECT_EQ(t.row_text(-3), "abcde");
  EXPECT_TRUE(t.row_wrapped(-3));
  EXPECT_EQ(t.row_text(-2), "fgh");
  // This row ended with a real line break, so it carries no wrap mark.
  EXPECT_FALSE(t.row_wrapped(-2));
}

TEST(VtTerminal, ZeroScrollbackKeepsNoHistory) {
  vt::Terminal t(3, 10, 0);
  t.feed(numbered_lines(1, 10));
  EXPECT_EQ(t.history_size(), 0);
  EXPECT_EQ(screen(t), (std::vector<std::string>{"line 8", "line 9", "line 10"}));
}

TEST(VtTerminal, ScrollRegionBelowTheTopDoesNotFeedTheHistory) {
  vt::Terminal t(4, 10, 100);
  // The region covers screen rows 1 to 3 counted from zero, and the cursor starts on its bottom
  // row. Five of the six lines scroll the region, but what leaves it is discarded because row 0
  // lies above it.
  t.feed("status\x1b[2;4r\x1b[4;1H" + numbered_lines(1, 6));
  EXPECT_EQ(t.history_size(), 0);
  EXPECT_EQ(t.row_text(0), "status");
}

TEST(VtTerminal, EraseSavedLinesClearsTheHistory) {
  vt::Terminal t(3, 10, 100);
  t.feed(numbered_lines(1, 10));
  ASSERT_GT(t.history_size(), 0);
  t.feed("\x1b[3J");
  EXPECT_EQ(t.history_size(), 0);
  EXPECT_EQ(t.row_text(2), "line 10");
}

TEST(VtTerminal, AlternateScreenKeepsTheMainScreenAndHistoryIntact) {
  vt::Terminal t(3, 10, 100);
  // Five lines on three rows leave two in the history. The bold red pen is set before the switch
  // so that the end of the test can tell whether it was saved.
  t.feed(numbered_lines(1, 5) + "\x1b[1;31m");
  const auto main_before = screen(t);
  const int history_before = t.history_size();
  const auto cursor_before = t.cursor();

  t.feed("\x1b[?1049h");
  EXPECT_TRUE(t.modes().alt_screen);
  EXPECT_TRUE(screen(t).empty());  // a fresh, clear screen
  // The H ends the cursor-home sequence, so the text printed is "alt".
  t.feed("\x1b[Halt\r\n" + numbered_lines(1, 20));  // scrolls inside the alternate screen
  EXPECT_EQ(t.history_size(), history_before);     // ...without touching the history

  t.feed("\x1b[?1049l");
  EXPECT_FALSE(t.modes().alt_screen);
  EXPECT_EQ(screen(t), main_before);
  EXPECT_EQ(t.history_size(), history_before);
  EXPECT_EQ(t.row_text(-1), "line 2");
  EXPECT_EQ(t.cursor().row, cursor_before.row);
  EXPECT_EQ(t.cursor().col, cursor_before.col);
  t.feed("X");  // the pen saved with the cursor is back
  EXPECT_TRUE(t.cell(cursor_before.row, cursor_before.col).bold());
}

TEST(VtTerminal, AlternateScreenVariants) {
  // 47 keeps what the alternate screen held; 1047 clears it on entry.
  vt::Terminal t(3, 10);
  // Cursor home comes before "alt" because the row is later compared from column 0.
  t.feed("main\x1b[?47h\x1b[Halt\x1b[?47l");
  EXPECT_EQ(t.row_text(0), "main");
  t.feed("\x1b[?47h");
  EXPECT_EQ(t.row_text(0), "alt");
  t.feed("\x1b[?47l\x1b[?1047h");
  EXPECT_EQ(t.row_text(0), "");
  t.feed("\x1b[?1047l");
  EXPECT_EQ(t.row_text(0), "main");
  // 1048 saves and restores the cursor alone.
  t.feed("\x1b[2;3H\x1b[?1048h\x1b[H\x1b[?1048l");
  // The sequence names row 2, column 3 counted from one, which is row 1, column 2 here.
  EXPECT_EQ(t.cursor().row, 1);
  EXPECT_EQ(t.cursor().col, 2);
}

TEST(VtTerminal, ResizeWhileOnTheAlternateScreenReflowsTheMainOne) {
  vt::Terminal t(3, 10, 100);
  // On the main screen the 13 characters wrap after ten. Narrowing to five columns joins them back
  // into one logical line and cuts it into 5, 5 and 3, with the cursor still behind the c at row
  // 2, column 3.
  t.feed("0123456789abc\x1b[?1049h\x1b[Hfull screen");
  t.resize(3, 5);
  // The main screen was hidden during the resize, so its new layout can only be read after leaving
  // the alternate one.
  t.feed("\x1b[?1049l");
  EXPECT_EQ(screen(t), (std::vector<std::string>{"01234", "56789", "abc"}));
  EXPECT_EQ(t.cursor().row, 2);
  EXPECT_EQ(t.cursor().col, 3);
}

// The Es of the alignment pattern are in the default rendition; the pen
// stays as the program set it.
TEST(VtTerminal, AlignmentPatternUsesTheDefaultRenditionAndKeepsThePen) {
  vt::Terminal t(2, 4);
  t.feed("\x1b[1;41m\x1b#8");
  // Equality with a cell that has only its character set also proves that the colours and
  // attributes are the defaults, despite the bold pen on red.
  EXPECT_EQ(t.cell(1, 3), (vt::Cell{.ch = U'E'}));
  t.feed("X");
  EXPECT_TRUE(t.cell(0, 0).bold());
  EXPECT_NE(t.cell(0, 0).bg, vt::Color::default_bg());
}

// The pointer to member lets one loop check different boolean fields of Modes. The mouse mode is
// an enum and has a test of its own.
struct ModeCase {
  const char* name;
  std::string set;
  std::string reset;
  bool vt::Modes::*field;
};

TEST(VtTerminal, ModesFollowSetAndReset) {
  // Sequences with a question mark set private modes; insert and new line use the plain form. The
  // last row sets two modes at once and resets them in the other order, and only bracketed paste
  // is looked at.
  const std::vector<ModeCase> cases = {
      {"bracketed paste", "\x1b[?2004h", "\x1b[?2004l", &vt::Modes::bracketed_paste},
      {"application cursor", "\x1b[?1h", "\x1b[?1l", &vt::Modes::app_cursor},
      {"application keypad", "\x1b=", "\x1b>", &vt::Modes::app_keypad},
      {"focus reporting", "\x1b[?1004h", "\x1b[?1004l", &vt::Modes::focus_reporting},
      {"SGR mouse encoding", "\x1b[?1006h", "\x1b[?1006l", &vt::Modes::mouse_sgr},
      {"origin", "\x1b[?6h", "\x1b[?6l", &vt::Modes::origin},
      {"insert", "\x1b[4h", "\x1b[4l", &vt::Modes::insert},
      {"new line", "\x1b[20h", "\x1b[20l", &vt::Modes::linefeed_newline},
      {"several modes in one sequence", "\x1b[?1;2004h", "\x1b[?2004;1l", &vt::Modes::bracketed_paste},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::Terminal t(3, 10);
    // Each mode in the table must start off, otherwise the check after setting it would prove
    // nothing.
    EXPECT_FALSE(t.modes().*c.field);
    t.feed(c.set);
    EXPECT_TRUE(t.modes().*c.field);
    t.feed(c.reset);
    EXPECT_FALSE(t.modes().*c.field);
  }
  // Autowrap starts on, so it does not fit the loop above and is checked the other way round.
  vt::Terminal t(3, 10);
  EXPECT_TRUE(t.modes().autowrap);
  t.feed("\x1b[?7l");
  EXPECT_FALSE(t.modes().autowrap);
}

// Mouse tracking is a single value and not a set of flags: a later set replaces the earlier one,
// and a reset counts only when it names the mode in force.
TEST(VtTerminal, MouseModes) {
  vt::Terminal t(3, 10);
  EXPECT_EQ(t.modes().mouse, vt::MouseMode::None);
  t.feed("\x1b[?1000h");
  EXPECT_EQ(t.modes().mouse, vt::MouseMode::Click);
  t.feed("\x1b[?1002h");
  EXPECT_EQ(t.modes().mouse, vt::MouseMode::Drag);
  t.feed("\x1b[?1003h");
  EXPECT_EQ(t.modes().mouse, vt::MouseMode::Motion);
  t.feed("\x1b[?1000l");  // not the active one: no change
  EXPECT_EQ(t.modes().mouse, vt::MouseMode::Motion);
  t.feed("\x1b[?1003l");
  EXPECT_EQ(t.modes().mouse, vt::MouseMode::None);
}

TEST(VtTerminal, CursorShapeAndVisibility) {
  struct Case {
    std::string input;
    vt::CursorShape shape;
    bool blinking;
  };
  const std::vector<Case> cases = {
      {"\x1b[0 q", vt::CursorShape::Block, true},      {"\x1b[1 q", vt::CursorShape::Block, true},
      {"\x1b[2 q", vt::CursorShape::Block, false},     {"\x1b[3 q", vt::CursorShape::Underline, true},
      {"\x1b[4 q", vt::CursorShape::Underline, false}, {"\x1b[5 q", vt::CursorShape::Bar, true},
      {"\x1b[6 q", vt::CursorShape::Bar, false},
  };
  for (const auto& c : cases) {
    // Drops the ESC byte, so a failure prints readable text such as "[3 q".
    SCOPED_TRACE(c.input.substr(1));
    vt::Terminal t(3, 10);
    // Starting from a steady bar makes the other shapes prove a real change, including those that
    // ask for what a new terminal may already show.
    t.feed("\x1b[6 q" + c.input);
    EXPECT_EQ(t.cursor().shape, c.shape);
    EXPECT_EQ(t.cursor().blinking, c.blinking);
  }
  vt::Terminal t(3, 10);
  t.feed("\x1b[?25l");
  EXPECT_FALSE(t.cursor().visible);
  t.feed("\x1b[?25h");
  EXPECT_TRUE(t.cursor().visible);
}

TEST(VtTerminal, SoftAndHardResetRestoreDefaults) {
  vt::Terminal t(3, 10);
  // Hides the cursor, turns autowrap off and insert, application cursor and keypad on, makes the
  // pen bold, narrows the scroll region and selects the line-drawing character set.
  t.feed("text\x1b[?25l\x1b[?7l\x1b[4h\x1b[?1h\x1b=\x1b[1m\x1b[2;3r\x1b(0");
  // The soft reset restores the modes but leaves the text on the screen.
  t.feed("\x1b[!p");
  EXPECT_TRUE(t.cursor().visible);
  EXPECT_TRUE(t.modes().autowrap);
  EXPECT_FALSE(t.modes().insert);
  EXPECT_FALSE(t.modes().app_cursor);
  EXPECT_FALSE(t.modes().app_keypad);
  EXPECT_EQ(t.row_text(0), "text");
  // In the line-drawing set a q would come out as a horizontal bar, so reading a q back shows
  // ASCII is active. The line break on the bottom row scrolls it from row 2 to row 1.
  t.feed("\x1b[3;1Hq\r\n");  // full-screen region again, ASCII charset, plain pen
  EXPECT_EQ(t.row_text(1), "q");
  EXPECT_FALSE(t.cell(2, 0).bold());

  // ESC c is the hard reset: it also leaves the alternate screen, clears the text and homes the
  // cursor. The literal is split because c is a hex digit and would join the escape.
  t.feed("\x1b[?2004h\x1b[?1049h\x1b" "c");
  EXPECT_FALSE(t.modes().alt_screen);
  EXPECT_FALSE(t.modes().bracketed_paste);
  EXPECT_TRUE(screen(t).empty());
  EXPECT_EQ(t.cursor().row, 0);
}

TEST(VtTerminal, TitlesAndBellsBecomeEvents) {
  vt::Terminal t(3, 10);
  // The first BEL ends the OSC string and the second is a real bell. OSC strings may end with BEL
  // or with ESC and a backslash. The icon name alone raises no event, which leaves three in the
  // queue.
  t.feed("\x1b]0;both\x07\x07\x1b]2;title only\x1b\\\x1b]1;icon only\x07");
  EXPECT_EQ(t.title(), "title only");
  EXPECT_EQ(t.icon_name(), "icon only");
  const auto events = t.take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, vt::EventKind::Title);
  EXPECT_EQ(events[0].text, "both");
  EXPECT_EQ(events[1].kind, vt::EventKind::Bell);
  EXPECT_EQ(events[2].kind, vt::EventKind::Title);
  EXPECT_EQ(events[2].text, "title only");
  // Taking the events empties the queue.
  EXPECT_TRUE(t.take_events().empty());
  EXPECT_TRUE(screen(t).empty());  // none of it is text
}

TEST(VtTerminal, TitleSplitAtEveryPossibleByte) {
  // The title holds a two-byte and a three-byte character and ends in a two-byte terminator, so
  // cuts fall inside each of them. The parser and the UTF-8 decoder must both carry their state
  // from one feed to the next. The first and last cuts feed an empty string on one side.
  const std::string seq = "a\x1b]2;caf\xc3\xa9 \xe2\x9c\x93\x1b\\b";
  for (std::size_t cut = 0; cut <= seq.size(); ++cut) {
    SCOPED_TRACE(cut);
    vt::Terminal t(3, 10);
    t.feed(seq.substr(0, cut));
    t.feed(seq.substr(cut));
    EXPECT_EQ(t.title(), "caf\xc3\xa9 \xe2\x9c\x93");
    EXPECT_EQ(t.row_text(0), "ab");
  }
}

TEST(VtTerminal, TitleIsCleanedAndCapped) {
  vt::Terminal t(3, 10);
  // The literals are split because b and c are hex digits and would extend the escapes before
  // them.
  t.feed("\x1b]2;a\x01" "b\xff" "c\x07");
  EXPECT_EQ(t.title(), "ab\xef\xbf\xbd" "c");  // control dropped, bad byte replaced
  // A title above the limit is cut to 1024 bytes and still replaces the old one, unlike the
  // oversized string in the next test.
  t.feed("\x1b]2;" + std::string(5000, 'x') + "\x07");
  EXPECT_EQ(t.title().size(), 1024u);
}

TEST(VtTerminal, OversizedOscIsDroppedWhole) {
  vt::Terminal t(3, 10);
  t.feed("\x1b]2;old\x07");
  std::string big = "\x1b]2;";
  // At 70 KiB the whole string is discarded instead of being cut, so the old title stays. The
  // parser must remember across feeds that it is discarding, and go on until the terminator;
  // otherwise the rest would be printed as text.
  big += std::string(70 * 1024, 'y');
  // Fed in 4 KiB reads, as a pty would deliver it.
  for (std::size_t i = 0; i < big.size(); i += 4096) t.feed(big.substr(i, 4096));
  t.feed("\x07" "after");
  EXPECT_EQ(t.title(), "old");
  EXPECT_EQ(t.row_text(0), "after");
}

TEST(VtTerminal, EventQueueIsBounded) {
  vt::Terminal t(3, 10);
  // Of 5000 bells, 1024 events are held, so a caller that is slow to collect them does not make
  // the queue grow without limit.
  t.feed(std::string(5000, '\x07'));
  EXPECT_EQ(t.take_events().size(), 1024u);
}

TEST(VtTerminal, WideCharacterAtTheRightMarginWrapsWhole) {
  vt::Terminal t(3, 10);
  // Nine digits leave one free column and the character needs two. Column 9 gets a spacer that
  // marks the gap, and the character moves whole to the next row.
  t.feed("123456789\xe4\xb8\xad");
  EXPECT_TRUE(t.cell(0, 9).leading_wide_spacer());
  EXPECT_TRUE(t.row_wrapped(0));
  EXPECT_EQ(t.row_text(0), "123456789");
  EXPECT_EQ(t.cell(1, 0).ch, U'中');
  EXPECT_TRUE(t.cell(1, 0).wide());
  EXPECT_TRUE(t.cell(1, 1).wide_spacer());
  // The right half has no text of its own, so joining the cells of a row does not yield the
  // character twice.
  EXPECT_EQ(t.cell_text(1, 1), "");
  EXPECT_EQ(t.cursor().row, 1);
  EXPECT_EQ(t.cursor().col, 2);
}

TEST(VtTerminal, WideCharacterAtTheMarginWithoutAutowrapStaysOnTheRow) {
  vt::Terminal t(3, 10);
  // With no wrap allowed, the character takes columns 8 and 9 and replaces the 9 already printed
  // there.
  t.feed("\x1b[?7l123456789\xe4\xb8\xad");
  EXPECT_EQ(t.row_text(0), "12345678中");
  EXPECT_TRUE(t.cell(0, 8).wide());
  EXPECT_FALSE(t.row_wrapped(0));
  EXPECT_EQ(t.row_text(1), "");
}

TEST(VtTerminal, WideCharacterFillingTheLastTwoColumnsWrapsOnTheNextCharacter) {
  vt::Terminal t(3, 10);
  // The character fits exactly, so the wrap stays pending and the row is marked only when x
  // arrives.
  t.feed("12345678\xe4\xb8\xad");
  EXPECT_TRUE(t.cell(0, 8).wide());
  EXPECT_FALSE(t.row_wrapped(0));
  t.feed("x");
  EXPECT_TRUE(t.row_wrapped(0));
  EXPECT_EQ(t.row_text(1), "x");
}

TEST(VtTerminal, CombiningMarksAreKeptAndCapped) {
  vt::Terminal t(3, 10);
  // The two marks take no column: they join the a, and b goes to column 1. The cell's text is the
  // base letter followed by its marks in order of arrival.
  t.feed("a\xcc\x81\xcc\x82" "b");
  ASSERT_EQ(t.combining(0, 0).size(), 2u);
  EXPECT_EQ(t.combining(0, 0)[0], U'\u0301');
  EXPECT_EQ(t.cell_text(0, 0), "a\xcc\x81\xcc\x82");
  EXPECT_TRUE(t.combining(0, 1).empty());
  t.feed("\rc");  // overwriting the cell drops its marks
  EXPECT_TRUE(t.combining(0, 0).empty());
  std::string many = "\rd";
  // Six of the fifty marks are kept, which bounds what one cell can hold.
  for (int i = 0; i < 50; ++i) many += "\xcc\x81";
  t.feed(many);
  EXPECT_EQ(t.combining(0, 0).size(), 6u);
}

TEST(VtTerminal, CombiningMarkOnAWideCharacterAndAfterWrap) {
  vt::Terminal t(3, 4);
  // The first mark arrives when the cell before the cursor is the right half of the wide
  // character, and has to go to the left half in column 0. The row is then full after b.
  t.feed("\xe4\xb8\xad\xcc\x81" "ab\xcc\x82");
  EXPECT_EQ(t.cell_text(0, 0), "中\xcc\x81");
  EXPECT_EQ(t.cell_text(0, 3), "b\xcc\x82");  // pending wrap: the mark still joins the last cell
}

TEST(VtTerminal, ScrolledBackViewStaysOnItsText) {
  vt::Terminal t(3, 10, 100);
  t.feed(numbered_lines(1, 10));
  t.scroll_display(2);
  EXPECT_EQ(t.display_offset(), 2);
  const int shown = 0 - t.display_offset();
  EXPECT_EQ(t.row_text(shown), "line 6");
  t.feed("\r\nline 11\r\nline 12");
  EXPECT_EQ(t.display_offset(), 4);
  EXPECT_EQ(t.row_text(0 - t.display_offset()), "line 6");
  // Scrolling too far stops at the oldest line, and a negative amount moves back towards the
  // newest.
  t.scroll_display(1000);
  EXPECT_EQ(t.display_offset(), t.history_size());
  t.scroll_display(-3);
  EXPECT_EQ(t.display_offset(), t.history_size() - 3);
  t.scroll_to_bottom();
  EXPECT_EQ(t.display_offset(), 0);
}

TEST(VtTerminal, WriteTakesBytes) {
  vt::Terminal t(3, 10);
  // The check mark's three bytes are split over two writes, so the decoder must keep the first two
  // until the last one arrives.
  const std::string s = "hi\xe2\x9c";
  t.write(std::as_bytes(std::span(s.data(), s.size())));
  const std::string rest = "\x93";
  t.write(std::as_bytes(std::span(rest.data(), rest.size())));
  EXPECT_EQ(t.row_text(0), "hi✓");
}

TEST(VtTerminal, MoveKeepsTheModel) {
  vt::Terminal a(3, 10);
  a.feed("moved");
  vt::Terminal b = std::move(a);
  EXPECT_EQ(b.row_text(0), "moved");
}

TEST(VtTerminal, HistoryRowsReadBackExactlyAsTheyWereOnScreen) {
  // Rows of every kind the history stores differently: plain Latin-1,
  // several styles, wide characters and spacers, combining marks, erased
  // cells with a background, a wrap mark, an empty row.
  vt::Terminal t(8, 12, 100);
  // The text fills the eight rows exactly, so nothing scrolls yet. Row 5 holds twelve characters
  // and wraps because the wide one no longer fits, which puts that one alone on row 6.
  t.feed("plain \xc3\xa9t\xc3\xa9\r\n"
         "\x1b[1;31mred\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[48;5;20m bg\x1b[0m\r\n"
         "\xe4\xb8\xad\xe6\x96\x87 x\xcc\x81 \xe2\x9c\x93\r\n"
         "\x1b[44m\x1b[K\x1b[0mover blue\r\n"
         "\r\n"
         "0123456789ab\xe4\xb8\xad\r\n"
         "\x1b[7;4:3mstyled\x1b[0m");
  // Holds copies, since the rows on the screen change once they scroll away.
  struct Snapshot {
    std::vector<vt::Cell> cells;
    std::vector<std::string> texts;
    bool wrapped;
  };
  std::vector<Snapshot> before;
  for (int r = 0; r < t.rows(); ++r) {
    Snapshot s{{t.row(r).begin(), t.row(r).end()}, {}, t.row_wrapped(r)};
    for (int c = 0; c < t.cols(); ++c) s.texts.push_back(t.cell_text(r, c));
    before.push_back(s);
  }
  ASSERT_TRUE(before[5].wrapped);
  // Eight line feeds on the bottom row push all eight rows into the history. Screen row r becomes
  // row r - 8, so row 5 is read back as -3.
  t.feed("\x1b[8;1H" + std::string(8, '\n'));
  ASSERT_EQ(t.history_size(), 8);
  for (int r = 0; r < 8; ++r) {
    SCOPED_TRACE(r);
    const int h = r - 8;
    const Snapshot& want = before[static_cast<std::size_t>(r)];
    const auto row = t.row(h);
    EXPECT_EQ(std::vector<vt::Cell>(row.begin(), row.end()), want.cells);
    EXPECT_EQ(t.row_wrapped(h), want.wrapped);
    // The text is compared as well as the cells so that the combining mark on row 2 is checked
    // along with its letter.
    for (int c = 0; c < t.cols(); ++c) EXPECT_EQ(t.cell_text(h, c), want.texts[static_cast<std::size_t>(c)]);
  }
}

TEST(VtTerminal, ReadingTheWholeHistoryGivesEveryRowAndHeldRowsStayValid) {
  vt::Terminal t(2, 20, 5000);
  t.feed(numbered_lines(1, 4002));
  ASSERT_EQ(t.history_size(), 4000);
  const auto held = t.row(-4000);  // the oldest, "line 1"
  // Reads rows -4000 to -3000, 1001 in all, while the first row is still held.
  for (int r = -4000; r < 0; ++r) {
    if (r > -4000 + 1000) break;  // fewer than 1024 further reads: still valid
    ASSERT_EQ(t.row_text(r), "line " + std::to_string(4001 + r));
  }
  EXPECT_EQ(held[0].ch, U'l');
  EXPECT_EQ(held[5].ch, U'1');
  // A full pass reads 4000 rows, far more than the 1024 for which a held row stays valid, so the
  // held one is not used from here on. The second pass shows that rows read long ago can be
  // fetched again.
  for (int pass = 0; pass < 2; ++pass) {
    for (int r = -4000; r < 0; ++r) ASSERT_EQ(t.row_text(r), "line " + std::to_string(4001 + r));
  }
  t.feed("\r\nmore");  // a write drops what the reads expanded
  EXPECT_EQ(t.row_text(-1), "line 4001");
}

}  // namespace
