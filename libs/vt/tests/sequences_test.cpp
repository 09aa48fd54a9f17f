// Table tests: a few bytes in, the screen text, cursor and replies out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/terminal.hpp"

namespace {

// Screen rows as text, trailing empty rows dropped.
std::vector<std::string> screen(const vt::Terminal& t) {
  std::vector<std::string> out;
  // An empty row above some text stays as an empty string, which is why a case that prints only on
  // row 1 expects an empty string first.
  for (int r = 0; r < t.rows(); ++r) out.push_back(t.row_text(r));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// One table entry: the bytes to feed and the state expected afterwards. Parameters in the input
// count from one, while the expected positions count from zero, so "\x1b[2;3HX" prints in row 1,
// column 2 and leaves the cursor at row 1, column 3.
struct Case {
  const char* name;
  std::string input;
  // Compared with the result of screen(), so an empty list means that the whole screen is blank.
  std::vector<std::string> screen;
  int row;
  // Never more than 9 on ten columns: after the last column is filled the cursor stays there with
  // a wrap pending, and only the next printed character moves it to the next row.
  int col;
};

// A 4 x 10 terminal throughout.
const std::vector<Case> kCases = {
    {"plain text", "abc", {"abc"}, 0, 3},
    {"CR LF", "ab\r\ncd", {"ab", "cd"}, 1, 2},
    {"LF keeps the column", "ab\ncd", {"ab", "  cd"}, 1, 4},
    {"BS then overwrite", "abc\bX", {"abX"}, 0, 3},
    {"BS stops at column 0", "\b\bX", {"X"}, 0, 1},
    {"HT to the next stop", "a\tb", {"a       b"}, 0, 9},
    {"HT stops at the last column", "\t\t\tX", {"         X"}, 0, 9},
    {"auto-wrap", "0123456789AB", {"0123456789", "AB"}, 1, 2},
    {"pending wrap cancelled by CR", "0123456789\rX", {"X123456789"}, 0, 1},
    {"pending wrap: cursor stays on the last column", "0123456789", {"0123456789"}, 0, 9},
    {"no auto-wrap overwrites the last column", "\x1b[?7l0123456789AB", {"012345678B"}, 0, 9},
    {"CUP", "\x1b[2;3HX", {"", "  X"}, 1, 3},
    {"CUP defaults to home", "abc\x1b[HX", {"Xbc"}, 0, 1},
    {"CUP clamps to the screen", "\x1b[99;99HX", {"", "", "", "         X"}, 3, 9},
    {"HVP", "\x1b[3;2fX", {"", "", " X"}, 2, 2},
    {"CUU", "\x1b[3;5H\x1b[AX", {"", "    X"}, 1, 5},
    {"CUD", "\x1b[2BX", {"", "", "X"}, 2, 1},
    {"CUF clamps", "\x1b[99CX", {"         X"}, 0, 9},
    {"CUB", "abcd\x1b[2DX", {"abXd"}, 0, 3},
    {"CUU 0 moves one", "\x1b[3;1H\x1b[0AX", {"", "X"}, 1, 1},
    {"CHA", "abcdef\x1b[2GX", {"aXcdef"}, 0, 2},
    {"HPA", "abcdef\x1b[3`X", {"abXdef"}, 0, 3},
    {"HPR", "ab\x1b[2aX", {"ab  X"}, 0, 5},
    {"VPA", "ab\x1b[3dX", {"ab", "", "  X"}, 2, 3},
    {"VPR", "a\x1b[2eX", {"a", "", " X"}, 2, 2},
    {"CNL", "ab\x1b[2EX", {"ab", "", "X"}, 2, 1},
    {"CPL", "\x1b[3;5H\x1b[FX", {"", "X"}, 1, 1},
    {"EL to end", "abcdef\x1b[3G\x1b[K", {"ab"}, 0, 2},
    {"EL to start", "abcdef\x1b[3G\x1b[1K", {"   def"}, 0, 2},
    {"EL whole line", "abcdef\x1b[2K", {}, 0, 6},
    {"ED to end", "ab\r\ncd\r\nef\x1b[2;2H\x1b[J", {"ab", "c"}, 1, 1},
    {"ED to start", "ab\r\ncd\r\nef\x1b[2;1H\x1b[1J", {"", " d", "ef"}, 1, 0},
    {"ED all", "ab\r\ncd\x1b[2J", {}, 1, 2},
    {"DECSED treated as ED", "ab\r\ncd\x1b[?2J", {}, 1, 2},
    {"ECH", "abcdef\x1b[2G\x1b[2X", {"a  def"}, 0, 1},
    {"ECH clamps at the margin", "abcdef\x1b[5G\x1b[99X", {"abcd"}, 0, 4},
    {"ICH", "abcdef\x1b[2G\x1b[2@", {"a  bcdef"}, 0, 1},
    {"ICH pushes cells off the row", "0123456789\x1b[1G\x1b[3@", {"   0123456"}, 0, 0},
    {"DCH", "abcdef\x1b[2G\x1b[2P", {"adef"}, 0, 1},
    {"IL", "a\r\nb\r\nc\x1b[2H\x1b[L", {"a", "", "b", "c"}, 1, 0},
    {"DL", "a\r\nb\r\nc\x1b[1H\x1b[M", {"b", "c"}, 0, 0},
    {"IL outside the region does nothing", "a\r\nb\x1b[2;3r\x1b[4H\x1b[L", {"a", "b"}, 3, 0},
    {"LF scrolls inside DECSTBM", "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[3;1H\nX", {"1", "3", "X", "4"}, 2, 1},
    {"DECSTBM homes the cursor", "abc\x1b[2;3r", {"abc"}, 0, 0},
    {"DECSTBM with top >= bottom is ignored", "\x1b[3;3r\x1b[4;1H\nX", {"", "", "", "X"}, 3, 1},
    {"RI at the top scrolls down", "a\x1b[H\x1bMb", {"b", "a"}, 0, 1},
    {"SU", "a\r\nb\x1b[S", {"b"}, 1, 1},
    {"SD", "a\x1b[T", {"", "a"}, 0, 1},
    {"IND", "a\x1b" "Db", {"a", " b"}, 1, 2},
    {"NEL", "a\x1b" "Eb", {"a", "b"}, 1, 1},
    {"CSI ? 1049 l on the main screen restores the saved cursor", "\x1b[2;3H\x1b" "7\x1b[H\x1b[?1049lX",
     {"", "  X"}, 1, 3},
    {"DECSC / DECRC", "ab\x1b" "7\x1b[3;3Hx\x1b" "8c", {"abc", "", "  x"}, 0, 3},
    {"SCOSC / SCORC", "ab\x1b[s\x1b[3;3Hx\x1b[uc", {"abc", "", "  x"}, 0, 3},
    {"TBC all then HTS", "\x1b[3g\x1b[4G\x1bH\r\tX", {"   X"}, 0, 4},
    {"TBC at the cursor", "\x1b[9G\x1b[0g\r\tX", {"         X"}, 0, 9},
    {"CHT", "\x1b[2IX", {"         X"}, 0, 9},
    {"CHT to the next stop", "ab\x1b[IX", {"ab      X"}, 0, 9},
    {"CBT", "\x1b[10G\x1b[ZX", {"        X"}, 0, 9},
    {"REP", "a\x1b[3b", {"aaaa"}, 0, 4},
    {"REP wraps", "ab\x1b[9b", {"abbbbbbbbb", "b"}, 1, 1},
    {"REP repeats the combining marks with the character", "e\xcc\x81\xcc\xa3\x1b[2b",
     {"e\xcc\x81\xcc\xa3" "e\xcc\x81\xcc\xa3" "e\xcc\x81\xcc\xa3"}, 0, 3},
    {"REP of a plain character after a marked one", "e\xcc\x81x\x1b[b", {"e\xcc\x81xx"}, 0, 3},
    {"a space at the end of a wrapped row is text", "012345678 abc", {"012345678 ", "abc"}, 1, 3},
    {"an erased end of a wrapped row is not", "0123456789abc\x1b[1;8H\x1b[K", {"0123456", "abc"}, 0, 7},
    {"IRM inserts", "abc\x1b[4h\x1b[2GX", {"aXbc"}, 0, 2},
    {"LNM makes LF a new line", "\x1b[20ha\nb", {"a", "b"}, 1, 1},
    {"DEC special graphics", "\x1b(0qxl\x1b(Bq", {"─│┌q"}, 0, 4},
    {"SO / SI switch to G1 and back", "\x1b)0\x0eq\x0fq", {"─q"}, 0, 2},
    {"origin mode", "\x1b[2;3r\x1b[?6h\x1b[1;1HX", {"", "X"}, 1, 1},
    {"origin mode clamps to the region", "\x1b[2;3r\x1b[?6h\x1b[9;1HX", {"", "", "X"}, 2, 1},
    {"unknown sequences are consumed",
     "a\x1b[?999hb\x1b[5$qc\x1bP1$qm\x1b\\d\x1b]52;c;Zm9v\x07" "e\x1b_apc\x1b\\fg\x1b[>4;1mh",
     {"abcdefgh"}, 0, 8},
    {"DEL is ignored", "a\x7f" "b", {"ab"}, 0, 2},
    {"CAN aborts a sequence", "a\x1b[3\x18" "b", {"ab"}, 0, 2},
    {"control inside CSI is executed", "a\x1b[2\nCX", {"a", "   X"}, 1, 4},
    {"ESC restarts a sequence", "a\x1b[3\x1b[2CX", {"a  X"}, 0, 4},
    {"too many parameters are dropped", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;"
                                        "28;29;30;31;32;33;34;35mX", {"X"}, 0, 1},
    {"huge parameter saturates", "\x1b[99999999999999999999CX", {"         X"}, 0, 9},
    {"UTF-8", "\xc3\xa9t\xc3\xa9", {"été"}, 0, 3},
    {"wide characters take two columns", "\xe4\xb8\xad\xe6\x96\x87!", {"中文!"}, 0, 5},
    {"invalid UTF-8 becomes U+FFFD", "a\xff" "b\xc3(", {"a\xef\xbf\xbd" "b\xef\xbf\xbd("}, 0, 5},
    {"overlong UTF-8 is rejected", "\xc0\xaf", {"\xef\xbf\xbd\xef\xbf\xbd"}, 0, 2},
    {"surrogates are rejected", "\xed\xa0\x80x", {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"}, 0, 4},
    {"combining mark joins the previous cell", "e\xcc\x81x", {"e\xcc\x81x"}, 0, 2},
    {"overwriting half of a wide character blanks it", "\xe4\xb8\xad\x1b[2GX", {" X"}, 0, 2},
    {"DECSTR keeps the text", "ab\x1b[!p", {"ab"}, 0, 2},
    {"DECALN fills the screen with E and homes the cursor", "ab\x1b[3;4H\xe4\xb8\xad\x1b#8",
     {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}, 0, 0},
    {"DECALN resets the margins", "\x1b[1;2r\x1b#8\x1b[4H\nX", {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "X"}, 3, 1},
    {"RIS clears the screen", "ab\r\ncd\x1b" "c", {}, 0, 0},
};

TEST(VtSequences, ScreenAndCursorAfterInput) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each case, so modes, margins, tab stops and character sets changed by one
    // entry can't affect the next.
    vt::Terminal t(4, 10);
    t.feed(c.input);
    EXPECT_EQ(screen(t), c.screen);
    // The cursor is checked as well because many sequences change nothing visible. For "ab\ncd"
    // the line feed keeps column 2, so the text ends at row 1, column 4.
    EXPECT_EQ(t.cursor().row, c.row);
    EXPECT_EQ(t.cursor().col, c.col);
  }
}

// Each input puts a control string between a and b, and nothing of the string may be printed. What
// ends a string depends on its kind: the APC case has a BEL inside, and the y after it must still
// be swallowed until the terminator.
TEST(VtSequences, StringSequencesAreConsumedWhateverTheirLength) {
  struct StringCase {
    const char* name;
    std::string input;
  };
  // Printable filler, so any part of a string that leaks out would show on the screen.
  const std::string big(100 * 1024, 'q');
  const std::vector<StringCase> cases = {
      {"DCS ended by ST", "a\x1bP1;2|" + big + "\x1b\\b"},
      {"DCS request", "a\x1bP$qm\x1b\\b"},
      {"APC with BEL inside", "a\x1b_x\x07y\x1b\\b"},
      {"PM", "a\x1b^" + big + "\x1b\\b"},
      {"SOS", "a\x1bX" "hidden\x1b\\b"},
      {"OSC without terminator, then CAN", "a\x1b]2;" + big + "\x18" "b"},
      {"OSC ended by ESC and another sequence", "a\x1b]0;t\x1b[Cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::Terminal t(2, 10);
    // Pieces of 1000 bytes spread the long strings over more than a hundred calls, so the parser
    // has to remember between calls that it is inside a string.
    for (std::size_t i = 0; i < c.input.size(); i += 1000) t.feed(c.input.substr(i, 1000));
    // In the case named "another" the string is cut off by a cursor-right sequence, which must
    // still take effect: it skips one column and leaves a gap between a and b.
    const std::string want = std::string(c.name).find("another") != std::string::npos ? "a b" : "ab";
    EXPECT_EQ(t.row_text(0), want);
    // Leaked filler would wrap on to this row.
    EXPECT_EQ(t.row_text(1), "");
  }
}

TEST(VtSequences, RawC1BytesAreNotControls) {
  // In a UTF-8 stream 0x9B is a stray continuation byte, not CSI.
  vt::Terminal t(2, 10);
  // Taken as CSI, the byte would turn "2C" into a cursor movement and give "a  b". Instead it
  // becomes a replacement character and "2C" is printed. The literal is split so that 2 and C
  // aren't read as part of the hex escape.
  t.feed("a\x9b" "2Cb");
  EXPECT_EQ(t.row_text(0), "a\xef\xbf\xbd" "2Cb");
}

TEST(VtSequences, TabStopsExtendWhenTheScreenWidens) {
  vt::Terminal t(2, 10);
  // Ten columns have room for a stop at column 8 only. The new columns need stops at 16 and 24, or
  // the third tab would run to the last column instead of putting X in column 24.
  t.resize(2, 30);
  t.feed("\t\t\tX");
  EXPECT_EQ(t.cursor().col, 25);
  EXPECT_EQ(t.cell(0, 24).ch, U'X');
}

// Reuses the table with a cut after each byte, so escape sequences and multi-byte characters are
// split at every possible place. The reference is the same input fed in one call; whether that
// result is right is checked by the table test above.
TEST(VtSequences, EveryInputGivesTheSameResultWhenFedByteByByte) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    vt::Terminal whole(4, 10);
    whole.feed(c.input);
    vt::Terminal bytes(4, 10);
    // The view refers to the loop variable, which stays alive for the whole call.
    for (const char ch : c.input) bytes.feed(std::string_view(&ch, 1));
    EXPECT_EQ(screen(bytes), screen(whole));
    EXPECT_EQ(bytes.cursor().col, whole.cursor().col);
    EXPECT_EQ(bytes.cursor().row, whole.cursor().row);
  }
}

struct ReplyCase {
  const char* name;
  std::string input;
  // The exact bytes expected back; empty when the terminal must stay silent.
  std::string reply;
};

TEST(VtSequences, Replies) {
  const std::vector<ReplyCase> cases = {
      {"DA1", "\x1b[c", "\x1b[?62;22c"},
      {"DA1 with 0", "\x1b[0c", "\x1b[?62;22c"},
      {"DA2", "\x1b[>c", "\x1b[>1;10;0c"},
      {"DSR status", "\x1b[5n", "\x1b[0n"},
      {"CPR", "\x1b[2;3H\x1b[6n", "\x1b[2;3R"},
      {"CPR in origin mode is relative to the region", "\x1b[2;4r\x1b[?6h\x1b[2;1H\x1b[6n", "\x1b[2;1R"},
      {"DECXCPR", "\x1b[3;7H\x1b[?6n", "\x1b[?3;7R"},
      {"text area in characters", "\x1b[18t", "\x1b[8;4;10t"},
      {"screen in characters", "\x1b[19t", "\x1b[9;4;10t"},
      {"text area in pixels", "\x1b[14t", "\x1b[4;64;80t"},
      {"cell in pixels", "\x1b[16t", "\x1b[6;16;8t"},
      {"two queries in order", "\x1b[5n\x1b[6n", "\x1b[0n\x1b[1;1R"},
      {"unanswered queries", "\x1b[>4;1m\x1b[22t\x1b[?1$p\x1b[99n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::Terminal t(4, 10);
    // Width comes first here, but the pixel replies give height first: 4 rows of 16 make 64 and 10
    // columns of 8 make 80, hence "4;64;80".
    t.set_cell_pixel_size(8, 16);
    t.feed(c.input);
    EXPECT_EQ(t.take_replies(), c.reply);
    // Taking the replies empties the queue, so no answer is delivered twice.
    EXPECT_EQ(t.take_replies(), "");  // drained
  }
}

TEST(VtSequences, ReplyQueueIsBoundedWhenNobodyDrainsIt) {
  vt::Terminal t(4, 10);
  std::string flood;
  // Each request is answered with 9 bytes, so 20000 of them would make 180000 bytes, well past the
  // 64 KiB bound.
  for (int i = 0; i < 20000; ++i) flood += "\x1b[c";
  t.feed(flood);
  const std::string replies = t.take_replies();
  EXPECT_LE(replies.size(), 64u * 1024u);
  EXPECT_GT(replies.size(), 0u);
  // 65536 isn't a multiple of 9, so cutting at the bound would leave part of a reply for the
  // reader. At most 7281 whole replies, 65529 bytes, can fit.
  EXPECT_EQ(replies.size() % 9, 0u);  // whole replies only
}

TEST(VtSequences, AnySplitOfAMixedStreamGivesTheSameCellsAndHistory) {
  std::string stream;
  for (int i = 0; i < 40; ++i) {
    stream += "\x1b[1;3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 ";
    stream += "\x1b]2;title " + std::to_string(i) + "\x07\x1b[38:2::1:2:3mrgb\x1b[m\x1bP$q\"p\x1b\\";
    // A visit to the alternate screen in the middle of a line must bring the cursor back, so that
    // the line goes on where it stopped.
    if (i % 7 == 0) stream += "\x1b[?1049h\x1b[Halt\x1b[?1049l";
    // Switches to line drawing and back, then adds a four-byte character; both carry parser state
    // across a cut.
    if (i % 5 == 0) stream += "\x1b(0lqk\x1b(B\xf0\x9f\x98\x80";
    stream += "\r\n";
  }
  vt::Terminal whole(6, 17, 100);
  whole.feed(stream);
  // Size 1 cuts at every byte, and the other sizes move the cuts to different places in the lines.
  for (const std::size_t chunk : {1u, 2u, 3u, 5u, 7u, 64u}) {
    SCOPED_TRACE(chunk);
    vt::Terminal split(6, 17, 100);
    for (std::size_t i = 0; i < stream.size(); i += chunk) split.feed(stream.substr(i, chunk));
    // Has to stop the test on failure: the loop below takes its row numbers from the first
    // terminal, and with another history size they would name different lines in the second.
    ASSERT_EQ(split.history_size(), whole.history_size());
    for (int r = -whole.history_size(); r < whole.rows(); ++r) {
      for (int c = 0; c < whole.cols(); ++c) {
        ASSERT_EQ(split.cell(r, c), whole.cell(r, c)) << r << "," << c;
        // The text of the cell is compared too, which covers the combining mark that sits on the
        // e.
        ASSERT_EQ(split.cell_text(r, c), whole.cell_text(r, c)) << r << "," << c;
      }
      ASSERT_EQ(split.row_wrapped(r), whole.row_wrapped(r)) << r;
    }
    EXPECT_EQ(split.title(), whole.title());
  }
  // Checks the reference itself, so the comparison can't pass merely because both terminals have
  // missed the titles.
  EXPECT_EQ(whole.title(), "title 39");
}

}  // namespace
