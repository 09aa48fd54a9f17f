// What survives the filter on restored spill text: text, line breaks and
// SGR; every other sequence goes whole, even when cut short or malformed.
#include "shell/scrollback_filter.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vt/terminal.hpp>

#include <base/utf8.hpp>

namespace tolvane {
namespace {

// Pins filter_restored_output in two ways: a table gives the exact output for chosen inputs, and a
// seeded random run checks properties that must hold for any bytes. The random run feeds two fresh
// models per round, one with the raw input and one with the filtered text. The raw one only counts
// inputs that would have had an effect, which shows that the silence of the other means something.
TEST(FilterRestoredOutput, KeepsTextLineBreaksAndSgrOnly) {
  // Literals are split after some hex escapes because \x takes every hex digit that follows:
  // "\x07b" would be read as one escape. The malformed row expects five replacements: one for FF,
  // one for the C3 without its continuation, and one for each byte of ED A0 80.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text and line breaks", "a b\r\nc\n", "a b\r\nc\n"},
      {"SGR with semicolons and colons", "\x1b[0;1;38;2;1;2;3;4:3mX\x1b[m", "\x1b[0;1;38;2;1;2;3;4:3mX\x1b[m"},
      {"UTF-8 text", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"OSC ended by BEL", "a\x1b]0;title\x07" "b", "ab"},
      {"OSC ended by ST", "a\x1b]52;c;ZGF0YQ==\x1b\\b", "ab"},
      {"OSC 8 hyperlink around text", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"OSC cut off by the end", "a\x1b]0;never ends", "a"},
      {"OSC aborted by CAN", "a\x1b]0;t\x18" "b", "ab"},
      {"OSC ended by another escape", "a\x1b]0;t\x1b[31mb", "a\x1b[31mb"},
      {"DCS, SOS, PM and APC", "\x1bPq#0\x1b\\\x1bXs\x1b\\\x1b^p\x1b\\\x1b_a\x1b\\ok", "ok"},
      {"cursor moves and erases", "\x1b[2J\x1b[H\x1b[5;5Hx\x1b[K", "x"},
      {"private modes", "\x1b[?1049h\x1b[?2004hx", "x"},
      {"private marker on an m final", "\x1b[>4;2mx\x1b[?5mz", "xz"},
      {"intermediate before m", "\x1b[1 mx", "x"},
      {"status queries", "\x1b[6n\x1b[c\x1b[>cx", "x"},
      {"CSI cut by a control", "\x1b[31\nx", "\nx"},
      {"CSI cut by the end", "x\x1b[31", "x"},
      {"ESC at the end", "x\x1b", "x"},
      {"two-byte escapes", "\x1b" "7\x1b" "8\x1b" "c\x1b(0\x1b=x", "x"},
      {"C0 controls other than CR and LF", "a\x07\x08\x09\x0b\x0c\x0e\x7f" "b", "ab"},
      {"C1 controls in UTF-8", "a\xC2\x9B" "31m\xC2\x9D" "0;t\xC2\x9C" "b", "a31m0;tb"},
      {"malformed UTF-8 becomes a replacement", "a\xFF\xC3(\xED\xA0\x80z",
       "a\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_restored_output(c.in), c.out) << c.name;
}

// Whatever the bytes, what comes out is valid UTF-8 whose only escapes are
// SGR sequences, and a terminal fed with it keeps its title, modes and
// silence. Inputs are mixed from the bytes that start or end sequences.
TEST(FilterRestoredOutput, NothingButTextAndSgrSurvivesRandomInput) {
  // Whole characters stand beside lone lead and continuation bytes, so random joins give both
  // valid and broken UTF-8.
  const std::string alphabet[] = {"\x1b", "[", "]", "P", "_", "^", "X", "\\", "\x07", "\x18", "0", "1",
                                  ";", ":", "?", ">", "m", "h", "H", "n", "c", " ", "a", "\r", "\n",
                                  "\x9b", "\xC2\x9B", "\xC2", "\xE6\x97\xA5", "\xFF", "\x7f", "\x08"};
  std::mt19937 random(20261217);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 80);
  int hostile = 0;  // inputs that, unfiltered, would reply or switch a mode
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    // The length is drawn once, in the initialiser; zero gives an empty input.
    for (int i = length(random); i > 0; --i) in += alphabet[pick(random)];
    const std::string out = filter_restored_output(in);
    ASSERT_TRUE(::base::is_valid_utf8(out)) << testing::PrintToString(in);
    for (std::size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at + 1)) {
      // For "\x1b[0;31m" at 0 the search starts at index 2 and stops on the m at 6. No stop gives
      // npos, which must be ruled out before out[end] is read.
      const std::size_t end = out.find_first_not_of("0123456789;:", at + 2);
      ASSERT_TRUE(out.compare(at, 2, "\x1b[") == 0 && end != std::string::npos && out[end] == 'm')
          << testing::PrintToString(in);
    }
    // Unsigned, since bytes of multi-byte characters could be negative as plain char and fail the
    // comparison.
    for (unsigned char c : out) ASSERT_TRUE(c >= 0x20 || c == '\r' || c == '\n' || c == 0x1b);

    vt::Terminal raw(5, 20, 10);
    raw.feed(in);
    if (!raw.take_replies().empty() || raw.modes().alt_screen || !raw.take_events().empty()) ++hostile;

    vt::Terminal terminal(5, 20, 10);
    terminal.feed(out);
    ASSERT_EQ(terminal.title(), "") << testing::PrintToString(in);
    ASSERT_EQ(terminal.take_replies(), "") << testing::PrintToString(in);
    ASSERT_FALSE(terminal.modes().alt_screen);
    ASSERT_TRUE(terminal.take_events().empty());
  }
  // Guards the test itself: if a changed alphabet or length made nearly every input harmless, the
  // checks above would pass without proving much.
  EXPECT_GT(hostile, 100);
}

}  // namespace
}  // namespace tolvane
