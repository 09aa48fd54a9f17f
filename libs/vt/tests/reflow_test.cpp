// Resize: wrapped lines rewrap to the new width in the history and on the
// screen, the text comes back unchanged when the width does, and the cursor
// stays on its character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/terminal.hpp"

namespace {

// All logical lines (history and screen), joined at wrap marks, with colours
// and attributes of every cell, so a round trip must keep styling too.
struct Styled {
  // Holds one space for a cell that has no text, so a gap inside a line still counts as a column
  // when two texts are compared.
  std::string text;
  // One entry per character rather than per column: the second half of a wide character is left
  // out, so the entries don't depend on where rows break.
  std::vector<vt::Cell> cells;
  // The defaulted comparison needs both the text and the cells to match, so a lost colour fails a
  // test even when the characters are right.
  bool operator==(const Styled&) const = default;
};

// Walks from the oldest history row, -history_size(), down to the last screen row and adds each
// row to the current line until it meets one without a wrap mark. Because history and screen are
// read as one sequence, the result doesn't depend on which rows a resize moved between them. Empty
// lines at the end are dropped, since the number of unused rows varies with the screen size.
std::vector<Styled> logical_lines(const vt::Terminal& t) {
  std::vector<Styled> out;
  Styled cur;
  for (int r = -t.history_size(); r < t.rows(); ++r) {
    const auto row = t.row(r);
    int end = static_cast<int>(row.size());
    // Only the last row of a logical line is trimmed. Blanks at the end of a wrapped row lie in
    // the middle of the line. A blank with a background colour differs from a default cell, so it
    // stops the trimming and is compared as well.
    if (!t.row_wrapped(r)) {
      while (end > 0 && row[static_cast<std::size_t>(end - 1)] == vt::Cell{}) --end;
    }
    for (int c = 0; c < end; ++c) {
      const vt::Cell& cell = row[static_cast<std::size_t>(c)];
      // Both kinds of spacer are skipped. The one left at the margin in front of a wide character
      // exists only at some widths, so keeping it would make equal lines differ.
      if (cell.leading_wide_spacer() || cell.wide_spacer()) continue;
      cur.text += t.cell_text(r, c).empty() ? " " : t.cell_text(r, c);
      vt::Cell plain = cell;
      plain.flags &= static_cast<std::uint8_t>(~vt::kLeadingWideSpacer);
      cur.cells.push_back(plain);
    }
    if (!t.row_wrapped(r)) {
      out.push_back(cur);
      cur = {};
    }
  }
  while (!out.empty() && out.back().text.empty()) out.pop_back();
  return out;
}

// Blank rows between text stay in the result as empty strings; only those after the last text row
// are removed, so expected lists needn't be padded to the screen height.
std::vector<std::string> screen(const vt::Terminal& t) {
  std::vector<std::string> out;
  for (int r = 0; r < t.rows(); ++r) out.push_back(t.row_text(r));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Each line strains a different part of the rewrapping: 61 bold red columns that need two rows at
// width 40, two-column characters next to a combining mark, an empty line, a blue fill up to the
// margin made by erasing, and 70 digits. The last line leaves the cursor after a prompt.
const std::string kMixed =
    "plain short line\r\n"
    "\x1b[1;31ma long red bold line that wraps over several rows of the grid\x1b[0m\r\n"
    "wide: \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe4\xb8\xb2 and combining e\xcc\x81 marks\r\n"
    "\r\n"
    "\x1b[44mbackground\x1b[K\x1b[0m\r\n"
    "0123456789012345678901234567890123456789012345678901234567890123456789\r\n"
    "$ ";

// The history limit of 1000 is far above the number of rows the text needs at these widths, so a
// difference can't come from old rows being discarded.
TEST(VtReflow, NarrowThenWidenGivesTheTextBackUnchanged) {
  for (const int narrow : {1, 2, 3, 7, 10, 13, 25, 39}) {
    SCOPED_TRACE(narrow);
    vt::Terminal t(6, 40, 1000);
    t.feed(kMixed);
    const auto before = logical_lines(t);
    t.resize(6, narrow);
    // A two-column character has no room in a single column, so for width 1 the test only requires
    // that both resizes complete, and compares nothing.
    if (narrow >= 2) {
      auto narrowed = logical_lines(t);
      EXPECT_EQ(narrowed.size(), before.size());
      // EXPECT_EQ doesn't stop the test on a size mismatch, so the loop is bounded by the shorter
      // list to keep the indexes valid.
      for (std::size_t i = 0; i < std::min(narrowed.size(), before.size()); ++i) {
        EXPECT_EQ(narrowed[i].text, before[i].text);
      }
    }
    t.resize(6, 40);
    if (narrow >= 2) {
      // Back at the starting width, the cells are compared too, not only the text.
      EXPECT_EQ(logical_lines(t), before);
    }
  }
}

TEST(VtReflow, WidenThenNarrowGivesTheTextBack) {
  vt::Terminal t(6, 20, 1000);
  t.feed(kMixed);
  const auto before = logical_lines(t);
  t.resize(6, 80);
  // The blue line has 20 coloured cells at width 20 and must still have 20 at width 80: widening
  // may add default blanks, which are trimmed here, but must not stretch the fill.
  EXPECT_EQ(logical_lines(t), before);
  t.resize(6, 20);
  EXPECT_EQ(logical_lines(t), before);
}

TEST(VtReflow, WidenJoinsWrappedRowsOnTheScreen) {
  vt::Terminal t(4, 5, 100);
  t.feed("abcdefghij\r\nxy");
  EXPECT_EQ(screen(t), (std::vector<std::string>{"abcde", "fghij", "xy"}));
  // The ten letters fit in 12 columns, so their two rows become one without a wrap mark. The line
  // below moves up, and the cursor goes with it from row 2 to row 1, still in column 2.
  t.resize(4, 12);
  EXPECT_EQ(screen(t), (std::vector<std::string>{"abcdefghij", "xy"}));
  EXPECT_FALSE(t.row_wrapped(0));
  EXPECT_EQ(t.cursor().row, 1);
  EXPECT_EQ(t.cursor().col, 2);
}

TEST(VtReflow, NarrowPushesOverflowIntoTheHistory) {
  vt::Terminal t(3, 10, 100);
  t.feed("0123456789\r\nabcdefghij\r\n$ ");
  // Two ten-character lines need two rows each at width 5, which makes five rows with the prompt.
  // Three fit, so the two halves of the first line go to the history, and the first half carries
  // the wrap mark.
  t.resize(3, 5);
  EXPECT_EQ(t.history_size(), 2);
  EXPECT_EQ(t.row_text(-2), "01234");
  EXPECT_TRUE(t.row_wrapped(-2));
  EXPECT_EQ(t.row_text(-1), "56789");
  EXPECT_EQ(screen(t), (std::vector<std::string>{"abcde", "fghij", "$"}));
  EXPECT_EQ(t.cursor().row, 2);
  EXPECT_EQ(t.cursor().col, 2);
}

// Regression: rows below the cursor that no longer fit when the screen
// narrows (or loses rows) were dropped, neither on the screen nor in the
// history. They go to the history like the rows above the cursor.
TEST(VtReflow, RowsBelowTheCursorThatNoLongerFitGoToTheHistory) {
  std::string lines;
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    // Each line is exactly 20 columns wide and has its own letter and digit, so a lost, repeated
    // or reordered line shows up in the comparison.
    want.push_back(std::string(19, static_cast<char>('a' + i)) + std::to_string(i));
    lines += want.back() + (i < 9 ? "\r\n" : "");
  }
  struct Case {
    const char* name;
    int rows;
    int cols;
  };
  // Rows needed against rows available: 20 against 10 when narrower, 10 against 4 with fewer rows,
  // and 30 against 3 for both, since 20 characters take three rows of 7. The surplus of at most 27
  // rows stays below the history limit of 100.
  for (const Case c : {Case{"narrower", 10, 10}, Case{"fewer rows", 4, 20}, Case{"both", 3, 7}}) {
    SCOPED_TRACE(c.name);
    vt::Terminal t(10, 20, 100);
    t.feed(lines + "\x1b[H");  // ten full lines, cursor at home
    t.resize(c.rows, c.cols);
    std::vector<std::string> texts;
    for (const auto& l : logical_lines(t)) texts.push_back(l.text);
    EXPECT_EQ(texts, want);
    EXPECT_EQ(t.cursor().row, 0);
    t.resize(10, 20);
    texts.clear();
    for (const auto& l : logical_lines(t)) texts.push_back(l.text);
    EXPECT_EQ(texts, want);
  }
}

TEST(VtReflow, CursorStaysOnItsCharacter) {
  vt::Terminal t(5, 20, 100);
  t.feed("first line\r\nthe quick brown fox jumps over\x1b[2;17H");  // on the f of fox
  // A copy, so the resizes below can't change the value they are checked against.
  const vt::Cell under = t.cell(t.cursor().row, t.cursor().col);
  // The widths are applied one after another to the same terminal, so a small cursor error would
  // carry over into the next step. The f is at offset 16 of its line: column 2 of the third row at
  // width 7, and column 0 of the fifth row at width 4.
  for (const int cols : {7, 11, 30, 4, 20}) {
    SCOPED_TRACE(cols);
    t.resize(5, cols);
    EXPECT_EQ(t.cell(t.cursor().row, t.cursor().col).ch, under.ch);
  }
}

TEST(VtReflow, CursorAfterTheTextKeepsItsDistance) {
  vt::Terminal t(4, 20, 100);
  t.feed("abc   ");  // cursor at column 6, past the trimmed text
  // The cursor must not be pulled back to column 3, where the visible text ends.
  t.resize(4, 10);
  EXPECT_EQ(t.cursor().row, 0);
  EXPECT_EQ(t.cursor().col, 6);
}

TEST(VtReflow, PendingWrapSurvivesAndWrapsOnTheNextCharacter) {
  vt::Terminal t(4, 10, 100);
  t.feed("0123456789");
  // Ten characters fill the row and leave the cursor on column 9 with a wrap pending. Once there
  // is room, X must go into column 10; treating column 9 as the plain cursor position would
  // overwrite the 9.
  t.resize(4, 20);
  t.feed("X");
  EXPECT_EQ(t.row_text(0), "0123456789X");
  t.resize(4, 5);  // "0123456789X" over three rows; the cursor after X
  t.feed("Y");
  EXPECT_EQ(t.row_text(2), "XY");
}

TEST(VtReflow, WideCharacterMovesWholeAcrossTheNewMargin) {
  vt::Terminal t(4, 10, 100);
  // The literal is split because a hex escape takes in as many hex digits as follow, and c and d
  // are hex digits.
  t.feed("ab\xe4\xb8\xad" "cd");
  // After "ab" one column is left, too few for the wide character. Column 2 therefore gets a
  // spacer and the character starts the next row. Widening again has to remove that spacer, or a
  // gap would appear inside the text.
  t.resize(4, 3);
  EXPECT_EQ(t.row_text(0), "ab");
  EXPECT_TRUE(t.cell(0, 2).leading_wide_spacer());
  EXPECT_TRUE(t.row_wrapped(0));
  EXPECT_TRUE(t.cell(1, 0).wide());
  EXPECT_EQ(t.row_text(1), "中c");
  t.resize(4, 10);
  EXPECT_EQ(t.row_text(0), "ab中cd");
  EXPECT_FALSE(t.cell(0, 2).leading_wide_spacer());
}

TEST(VtReflow, RowsOnlyResizeKeepsTheTopOfTheScreen) {
  vt::Terminal t(6, 10, 100);
  t.feed("\x1b[2J\x1b[Hprompt");
  // The rows below the prompt are blank, so they can be dropped to lose height. Pushing the top
  // row out instead would put the prompt into the history.
  t.resize(3, 10);
  EXPECT_EQ(t.row_text(0), "prompt");
  EXPECT_EQ(t.history_size(), 0);
  t.resize(8, 10);
  EXPECT_EQ(t.row_text(0), "prompt");
  EXPECT_EQ(t.cursor().row, 0);
  EXPECT_EQ(t.cursor().col, 6);
}

TEST(VtReflow, ShrinkingRowsKeepsTheCursorLineVisible) {
  vt::Terminal t(6, 10, 100);
  t.feed("1\r\n2\r\n3\r\n4\r\n5");
  // The cursor is on row 4, below the new height, so the three rows at the top go to the history
  // and the cursor ends on the last row.
  t.resize(2, 10);
  EXPECT_EQ(screen(t), (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(t.history_size(), 3);
  EXPECT_EQ(t.cursor().row, 1);
}

TEST(VtReflow, HistoryLimitHoldsAfterReflow) {
  vt::Terminal t(3, 40, 10);
  std::string s;
  for (int i = 0; i < 30; ++i) s += std::string(39, static_cast<char>('a' + i % 26)) + "\r\n";
  t.feed(s);
  // A 39-character line takes eight rows at width 5, so even the few lines kept before the resize
  // rewrap to far more than ten rows, and the limit must be applied again.
  t.resize(3, 5);
  EXPECT_EQ(t.history_size(), 10);
}

TEST(VtReflow, AlternateScreenIsCutNotReflowed) {
  vt::Terminal t(3, 10, 100);
  t.feed("\x1b[?1049h0123456789abc");
  // Reflowing would put "4567" on row 1. Here the row is cut after four columns, "abc" stays where
  // it was, and nothing reaches the history.
  t.resize(3, 4);
  EXPECT_EQ(t.row_text(0), "0123");
  EXPECT_EQ(t.row_text(1), "abc");
  EXPECT_EQ(t.history_size(), 0);
}

TEST(VtReflow, ExtremeSizesAndBack) {
  vt::Terminal t(5, 20, 100);
  t.feed(kMixed);
  t.resize(1, 1);
  // On a single cell this prints a character that is too wide for the screen and addresses a
  // position outside it, before the jump to a very large grid. Only the ability to go on working
  // is checked afterwards, not the old text.
  t.feed("z\xe4\xb8\xad\x1b[5;5HQ");
  t.resize(1000, 4096);
  t.resize(5, 20);
  t.feed("\x1b[H\x1b[2J" "after");
  EXPECT_EQ(t.row_text(0), "after");
}

}  // namespace
