// Selection by character, word and line, across wrapped rows and into the
// history, and the text it gives.
#include <gtest/gtest.h>

#include <string>

#include "vt/terminal.hpp"

namespace {

using vt::Point;
using vt::SelectionKind;
using vt::Side;

TEST(VtSelection, CharacterSelectionWithinARow) {
  vt::Terminal t(3, 20);
  t.feed("hello world");
  // Points are row then column, both from zero. The left side of the first cell and the right side
  // of the last one take both in, so columns 2 to 7 are selected, including the space.
  t.select_start(SelectionKind::Character, {0, 2}, Side::Left);
  t.select_update({0, 7}, Side::Right);
  EXPECT_EQ(t.selection_text(), "llo wo");
  EXPECT_TRUE(t.is_selected(0, 2));
  EXPECT_TRUE(t.is_selected(0, 7));
  EXPECT_FALSE(t.is_selected(0, 1));
  EXPECT_FALSE(t.is_selected(0, 8));
}

TEST(VtSelection, SideOfTheCellDecidesWhetherItIsIn) {
  vt::Terminal t(3, 20);
  t.feed("abcdef");
  t.select_start(SelectionKind::Character, {0, 1}, Side::Right);  // right half of b: b is out
  t.select_update({0, 4}, Side::Left);                             // left half of e: e is out
  // The edges lie after column 1 and before column 4, which leaves columns 2 and 3.
  EXPECT_EQ(t.selection_text(), "cd");
  // Dragging backwards selects the same cells.
  t.select_start(SelectionKind::Character, {0, 4}, Side::Left);
  t.select_update({0, 1}, Side::Right);
  EXPECT_EQ(t.selection_text(), "cd");
  // A press and release on one half-cell covers nothing.
  t.select_start(SelectionKind::Character, {0, 3}, Side::Left);
  t.select_update({0, 3}, Side::Left);
  // Both ends are on the same edge, so there is no selection at all, rather than one with empty
  // text.
  EXPECT_FALSE(t.has_selection());
  EXPECT_EQ(t.selection_text(), "");
}

TEST(VtSelection, CharacterSelectionAcrossRowsEndsLinesAndTrimsBlanks) {
  vt::Terminal t(3, 20);
  t.feed("first\r\nsecond\r\nthird");
  t.select_start(SelectionKind::Character, {0, 2}, Side::Left);
  t.select_update({2, 2}, Side::Right);
  // A row without a wrap mark ends in a line break, and the unused columns after "first" and
  // "second" are not copied as spaces.
  EXPECT_EQ(t.selection_text(), "rst\nsecond\nthi");
}

TEST(VtSelection, WrappedRowsJoinWithoutALineBreak) {
  vt::Terminal t(4, 5);
  // The twelve letters take three rows of five columns, so "next" is on row 3. Only the break
  // before it was in the input, and only that one appears in the text.
  t.feed("abcdefghijkl\r\nnext");
  t.select_start(SelectionKind::Character, {0, 3}, Side::Left);
  t.select_update({3, 1}, Side::Right);
  EXPECT_EQ(t.selection_text(), "defghijkl\nne");
}

TEST(VtSelection, WordSelectionFollowsWrappedRows) {
  vt::Terminal t(4, 6);
  t.feed("go to /usr/local/bin now");  // "go to " / "/usr/l" / "ocal/b" / "in now"
  ASSERT_TRUE(t.row_wrapped(1));
  // The click is on the middle row of the word, so it has to grow in both directions across wrap
  // marks. No update is needed: a word selection covers its word from the start.
  t.select_start(SelectionKind::Word, {2, 2}, Side::Left);
  EXPECT_EQ(t.selection_text(), "/usr/local/bin");
  const auto range = t.selection();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->start, (Point{1, 0}));
  // The end point is inclusive: column 1 of row 3 is the n of "in", the last character of the
  // word.
  EXPECT_EQ(range->end, (Point{3, 1}));
}

// An underscore belongs to a word, while brackets, the comma and the quotes end it. Column 7 is
// inside foo_bar and column 16 is the a of baz.
TEST(VtSelection, WordSelectionStopsAtSeparators) {
  vt::Terminal t(3, 40);
  t.feed("call(foo_bar, \"baz\") [x]");
  t.select_start(SelectionKind::Word, {0, 7}, Side::Left);
  EXPECT_EQ(t.selection_text(), "foo_bar");
  t.select_start(SelectionKind::Word, {0, 16}, Side::Left);
  EXPECT_EQ(t.selection_text(), "baz");
  // On a separator, the separator alone.
  t.select_start(SelectionKind::Word, {0, 4}, Side::Left);
  EXPECT_EQ(t.selection_text(), "(");
  // Dragging a word selection widens both ends to whole words.
  t.select_start(SelectionKind::Word, {0, 1}, Side::Left);
  t.select_update({0, 8}, Side::Left);
  // The text between the two words comes along, here the bracket. The left side at column 8
  // doesn't cut the second word, as it would in a character selection.
  EXPECT_EQ(t.selection_text(), "call(foo_bar");
}

TEST(VtSelection, WordSelectionTakesWideCharactersWhole) {
  vt::Terminal t(3, 20);
  t.feed("ab \xe4\xb8\xad\xe6\x96\x87 cd");
  // The first wide character covers columns 3 and 4. A click on its second half must find the word
  // just as a click on the first half would.
  t.select_start(SelectionKind::Word, {0, 4}, Side::Left);  // the spacer half of 中
  EXPECT_EQ(t.selection_text(), "中文");
}

TEST(VtSelection, LineSelectionTakesTheWholeLogicalLine) {
  vt::Terminal t(5, 5);
  t.feed("one\r\nabcdefghijkl\r\nthree");
  // The long line covers rows 1 to 3, so starting on row 2 has to reach one row up and one row
  // down.
  t.select_start(SelectionKind::Line, {2, 1}, Side::Left);  // middle row of the wrapped line
  EXPECT_EQ(t.selection_text(), "abcdefghijkl");
  t.select_update({4, 0}, Side::Left);
  EXPECT_EQ(t.selection_text(), "abcdefghijkl\nthree");
  // Column 4 is blank, to the right of the text; the line is still selected, without trailing
  // blanks.
  t.select_start(SelectionKind::Line, {0, 4}, Side::Left);
  EXPECT_EQ(t.selection_text(), "one");
}

TEST(VtSelection, SelectionReachesIntoTheHistoryAndFollowsScrolling) {
  vt::Terminal t(2, 10, 100);
  t.feed("alpha\r\nbeta\r\ngamma");  // alpha in the history
  ASSERT_EQ(t.history_size(), 1);
  t.select_start(SelectionKind::Character, {-1, 0}, Side::Left);
  t.select_update({0, 3}, Side::Right);
  EXPECT_EQ(t.selection_text(), "alpha\nbeta");
  // The selection is tied to its text, not to screen positions: alpha moves from row -1 to -3 and
  // beta from 0 to -2, and the range reported afterwards has moved with them.
  t.feed("\r\ndelta\r\nepsilon");  // two more lines scroll off
  EXPECT_EQ(t.selection_text(), "alpha\nbeta");
  const auto range = t.selection();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->start, (Point{-3, 0}));
  EXPECT_TRUE(t.is_selected(-2, 1));
}

TEST(VtSelection, SelectionVanishesWhenItsTextLeavesTheHistory) {
  vt::Terminal t(2, 10, 2);
  t.feed("a\r\nb");
  t.select_start(SelectionKind::Line, {0, 0}, Side::Left);
  EXPECT_EQ(t.selection_text(), "a");
  // Two screen rows and two history rows hold four lines. Six have been written by now, so a and b
  // are gone, and the selection of a must go too instead of moving on to other text.
  t.feed("\r\nc\r\nd\r\ne\r\nf");
  EXPECT_FALSE(t.has_selection());
  EXPECT_EQ(t.selection_text(), "");
}

TEST(VtSelection, SelectAllFromTheOldestLine) {
  vt::Terminal t(2, 10, 100);
  t.feed("1\r\n2\r\n3\r\n4");
  // Negative rows count back into the history, so minus its size is the oldest row, here -2.
  t.select_start(SelectionKind::Line, {-t.history_size(), 0}, Side::Left);
  t.select_update({t.rows() - 1, t.cols() - 1}, Side::Right);
  EXPECT_EQ(t.selection_text(), "1\n2\n3\n4");
}

TEST(VtSelection, ClearedByResizeAndScreenSwitch) {
  vt::Terminal t(3, 10);
  t.feed("text");
  t.select_start(SelectionKind::Line, {0, 0}, Side::Left);
  ASSERT_TRUE(t.has_selection());
  // The text still fits in eight columns, yet the selection is dropped: a resize clears it whether
  // or not any row rewraps.
  t.resize(3, 8);
  EXPECT_FALSE(t.has_selection());
  t.select_start(SelectionKind::Line, {0, 0}, Side::Left);
  t.feed("\x1b[?1049h");
  EXPECT_FALSE(t.has_selection());
  t.select_start(SelectionKind::Line, {0, 0}, Side::Left);
  t.select_clear();
  EXPECT_FALSE(t.has_selection());
}

TEST(VtSelection, PointsOutsideTheGridAreClamped) {
  vt::Terminal t(2, 5, 10);
  t.feed("abc\r\ndef");
  // The history is empty, so the start becomes row 0, column 0, and the end becomes the last cell,
  // row 1, column 4.
  t.select_start(SelectionKind::Character, {-50, -3}, Side::Left);
  t.select_update({9, 99}, Side::Right);
  EXPECT_EQ(t.selection_text(), "abc\ndef");
  t.select_update({0, 1}, Side::Right);  // an update without a start changes nothing harmful
  // The start is still the clamped one from before, so the update only moves the end, and a and b
  // remain.
  EXPECT_EQ(t.selection_text(), "ab");
}

TEST(VtSelection, CombiningMarksAreCopied) {
  vt::Terminal t(2, 10);
  t.feed("cafe\xcc\x81!");
  t.select_start(SelectionKind::Word, {0, 0}, Side::Left);
  // The mark shares a cell with its e, and copying has to give both back. The exclamation mark
  // isn't a separator, so it belongs to the word.
  EXPECT_EQ(t.selection_text(), "cafe\xcc\x81!");
}

TEST(VtSelection, CharacterSelectionTakesWideCharactersWhole) {
  vt::Terminal t(2, 20);
  t.feed("\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97");  // three wide characters in columns 0-5
  // Each character covers two columns, so the ends at columns 1 and 2 widen to 0 and 3. Applying
  // the halves literally would split both characters.
  t.select_start(SelectionKind::Character, {0, 1}, Side::Left);  // right half of the first
  t.select_update({0, 2}, Side::Right);                            // left half of the second
  EXPECT_EQ(t.selection_text(), "中文");
  EXPECT_TRUE(t.is_selected(0, 0));
  EXPECT_TRUE(t.is_selected(0, 3));
  EXPECT_FALSE(t.is_selected(0, 4));
}

}  // namespace
