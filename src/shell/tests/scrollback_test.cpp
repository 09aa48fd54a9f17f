// Spill files on disk: names, the compressed write read back by the zstd
// tool, the round trip into a new terminal, pruning, damaged and oversized
// files, a decompression bomb, hostile sequences, and the divider.
#include "shell/scrollback.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <testkit/testkit.hpp>
#include <vector>
#include <vt/terminal.hpp>

#include "base/log.hpp"
#include "shell/scrollback_render.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A data folder of its own for each test, and the warnings it logs.
class SpillFiles : public ::testing::Test {
protected:
  // The callback holds a pointer to this fixture and appends to its list. The members are already
  // built when this body runs, so the list exists before the first warning can arrive.
  SpillFiles() {
    log::install_for_tests({.filter = "warn", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) {
                              warnings.emplace_back(line);
                            }});
  }
  // This body runs before the members are destroyed, so the callback that refers to them is
  // replaced while they still exist.
  ~SpillFiles() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }

  fs::path folder() const { return dir.path() / "tolvane" / "scrollback"; }

  // Compresses `text` with the zstd tool into the spill file of `key`.
  void write_with_tool(const std::string& key, const std::string& text) {
    // A test may call this before anything was saved, so the folder has to be made here. The
    // ASSERT below leaves only this helper; the calling test goes on.
    fs::create_directories(folder());
    const fs::path raw = dir.path() / "raw";
    testkit::write_file(raw, text);
    auto result = testkit::run({"zstd", "-q", "-f", raw.string(), "-o", (folder() / (key + ".zst")).string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // This must stay the first of these members: they are built in the order they are declared, and
  // the guard for XDG_DATA_HOME reads its path.
  testkit::TempDir dir;
  testkit::EnvGuard home{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard data{"XDG_DATA_HOME", dir.path().string()};
  std::vector<std::string> warnings;
};

// Negative rows are history, with the oldest at -history_size(). Blank rows at the end shrink to a
// single line end, so two models with a different number of empty rows below their text still
// compare equal.
std::string screen_text(const vt::Terminal& terminal) {
  std::string out;
  for (int r = -terminal.history_size(); r < terminal.rows(); ++r) out += terminal.row_text(r) + "\n";
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

TEST_F(SpillFiles, KeysThatNameAFile) {
  const struct {
    std::string key;
    bool ok;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"Ab-_9", true},
      {std::string(64, 'k'), true},
      {std::string(65, 'k'), false},
      {"", false},
      {"a.b", false},
      {"../escape", false},
      {"with space", false},
      {"sl/ash", false},
      {"\xC3\xA9t\xC3\xA9", false},
  };
  // Letters, digits, hyphen and underscore pass, up to 64 characters. A dot or a slash is refused,
  // so a key cannot name a file outside the folder.
  for (const auto& c : cases) {
    auto path = scrollback_path(c.key);
    EXPECT_EQ(path.has_value(), c.ok) << c.key;
    // EXPECT_EQ does not stop the test, so the path is read only if there is one.
    if (path) {
      EXPECT_EQ(*path, folder() / (c.key + ".zst"));
    }
  }
}

TEST_F(SpillFiles, RoundTripThroughTheFileIntoANewTerminal) {
  vt::Terminal before(8, 30, 1000);
  before.feed("$ ls\r\n\x1b[1;34mbin\x1b[0m  \x1b[32mnotes.txt\x1b[0m\r\n");
  // 45 characters in 30 columns take two rows, 30 and 15, which the rendered text has to join
  // again.
  before.feed(std::string(45, 'w') + "\r\n");  // wraps
  before.feed("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\r\n$ ");
  const std::string text = render_scrollback(before, 2000);
  save_scrollback("tab1", text);

  const fs::path file = folder() / "tab1.zst";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(folder() / "tab1.zst.tmp"));
  // A standard zstd tool reads what was written.
  auto tool = testkit::run({"zstd", "-d", "-c", "-q", file.string()});
  ASSERT_EQ(tool.exit_code, 0) << tool.err;
  EXPECT_EQ(tool.out, text);

  auto restored = load_scrollback("tab1", std::nullopt);
  ASSERT_TRUE(restored);
  // The rendered text already ends in CR LF, so nothing is put between it and the divider.
  EXPECT_EQ(*restored, text + earlier_divider(std::nullopt));

  // The same width as before makes the long line wrap at the same column. Its six rows, the
  // divider and the cursor row fill the 8 rows exactly, so nothing scrolls and row 1 is still the
  // one with the styled names.
  vt::Terminal after(8, 30, 1000);
  after.feed(*restored);
  // The same rows as before, then the divider.
  EXPECT_EQ(screen_text(after),
            screen_text(before) + "\xE2\x94\x80\xE2\x94\x80 earlier \xE2\x94\x80\xE2\x94\x80\n");
  // Styles come back too.
  EXPECT_TRUE(after.cell(1, 0).bold());
  EXPECT_EQ(after.cell(1, 0).fg, vt::Color::named(vt::NamedColor::Blue));
  // "bin" takes columns 0 to 2 and two blanks follow, so "notes.txt" starts at column 5.
  EXPECT_EQ(after.cell(1, 5).fg, vt::Color::named(vt::NamedColor::Green));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(SpillFiles, RestoredTextGetsAResetAndLineBreakBeforeTheDivider) {
  write_with_tool("open", "no line break at the end");
  EXPECT_EQ(load_scrollback("open", std::nullopt),
            "no line break at the end\x1b[0m\r\n" + earlier_divider(std::nullopt));
  // A second line break here would show as an empty row above the divider.
  write_with_tool("closed", "ends in a break\r\n");
  EXPECT_EQ(load_scrollback("closed", std::nullopt), "ends in a break\r\n" + earlier_divider(std::nullopt));
}

TEST_F(SpillFiles, AnyValidZstdDataIsRead) {
  // Two frames one after the other, with the content size in their headers
  // (the tool writes it): one text.
  write_with_tool("one", "first frame\r\n");
  write_with_tool("two", "second frame\r\n");
  testkit::write_file(folder() / "both.zst",
                      testkit::read_file(folder() / "one.zst") + testkit::read_file(folder() / "two.zst"));
  // A reader that stopped at the end of the first frame would return only its line.
  EXPECT_EQ(load_scrollback("both", std::nullopt),
            "first frame\r\nsecond frame\r\n" + earlier_divider(std::nullopt));
}

TEST_F(SpillFiles, NothingToRestore) {
  EXPECT_EQ(load_scrollback("missing", std::nullopt), std::nullopt);
  EXPECT_EQ(load_scrollback("bad.key", std::nullopt), std::nullopt);
  // A valid frame that holds no bytes gives nothing at all, not a lone divider.
  write_with_tool("empty", "");
  EXPECT_EQ(load_scrollback("empty", std::nullopt), std::nullopt);

  testkit::write_file(folder() / "garbage.zst", "this is not zstd data at all");
  EXPECT_EQ(load_scrollback("garbage", std::nullopt), std::nullopt);

  // A frame cut short is damaged, not a shorter text.
  write_with_tool("cut", std::string(100'000, 'z') + "tail of a long text that compresses");
  std::string whole = testkit::read_file(folder() / "cut.zst");
  // Losing the last 6 bytes leaves the start of the frame intact, so a reader could already have
  // text in hand when the data runs out. That text must not be returned.
  testkit::write_file(folder() / "cut.zst", whole.substr(0, whole.size() - 6));
  EXPECT_EQ(load_scrollback("cut", std::nullopt), std::nullopt);
  // None of the cases above may log. The message reads the first warning only when the check
  // fails, and then the list is not empty.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(SpillFiles, OversizedTextsAreRefusedWithAWarning) {
  // The two bytes of CR LF bring this to exactly the limit. Ending in a break also means the
  // loader adds only the divider, which the size check below relies on.
  write_with_tool("fits", std::string(kSpillReadLimit - 2, 'a') + "\r\n");
  auto fits = load_scrollback("fits", std::nullopt);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kSpillReadLimit + earlier_divider(std::nullopt).size());
  EXPECT_TRUE(warnings.empty());

  write_with_tool("over", std::string(kSpillReadLimit + 1, 'a'));
  EXPECT_EQ(load_scrollback("over", std::nullopt), std::nullopt);
  // This has to stop the test, because the next check reads the first entry.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "scrollback: " + (folder() / "over.zst").string() +
                             " is larger than anything this app writes; ignored");
}

TEST_F(SpillFiles, ADecompressionBombIsCutAtTheCap) {
  // 256 MiB of zeros compress to a few kilobytes; reading must stop at
  // the cap instead of inflating it all.
  fs::create_directories(folder());
  const fs::path bomb = folder() / "bomb.zst";
  // The path is passed as $0, so the script needs no quoting of its own for it. zstd reads from a
  // pipe here and cannot record the content size in the header, so a reader has to count while it
  // inflates.
  auto made = testkit::run({"sh", "-c", "head -c 256M /dev/zero | zstd -q -c > \"$0\"", bomb.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // 2u << 20 is 2 MiB. The check proves that the data really shrank, so what gets refused is the
  // inflated size.
  ASSERT_LT(fs::file_size(bomb), 2u << 20);
  EXPECT_EQ(load_scrollback("bomb", std::nullopt), std::nullopt);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("is larger than anything this app writes"), std::string::npos);
}

// The literals are split where a hex escape would otherwise swallow the characters after it, as
// with \x9B before "31m" or \x09 before "end".
TEST_F(SpillFiles, HostileSequencesNeverReachTheTerminal) {
  // Someone edits a spill file: a title, a clipboard write, a switch to the
  // alternate screen, cursor moves and a raw C1 sequence around real text.
  const std::string planted =
      "\x1b]0;owned\x07" "safe \x1b[31mred\x1b[0m\r\n"
      "\x1b]52;c;cm0gLXJmIH4=\x1b\\" "\x1b[?1049h" "\x1b[2J\x1b[5;5H" "\xC2\x9B" "31m"
      "\x1bP+q544e\x1b\\" "\x1b[6n" "\x1b[=5h" "\x07\x08\x09" "end\r\n";
  write_with_tool("planted", planted);
  auto restored = load_scrollback("planted", std::nullopt);
  ASSERT_TRUE(restored);
  // Colour sequences, text and line breaks stay. The C1 character is dropped on its own, so the
  // "31m" behind it remains as plain text in front of "end". The bell, backspace and tab go as
  // well.
  EXPECT_EQ(*restored, "safe \x1b[31mred\x1b[0m\r\n31mend\r\n" + earlier_divider(std::nullopt));

  vt::Terminal terminal(10, 40, 100);
  terminal.feed(*restored);
  EXPECT_EQ(terminal.title(), "");
  EXPECT_FALSE(terminal.modes().alt_screen);
  // The cursor position query would have left an answer here if it had got through.
  EXPECT_EQ(terminal.take_replies(), "");
  EXPECT_EQ(terminal.row_text(0), "safe red");
  // "safe " fills columns 0 to 4, so column 5 is the first letter of "red".
  EXPECT_EQ(terminal.cell(0, 5).fg, vt::Color::named(vt::NamedColor::Red));
}

TEST_F(SpillFiles, WriteFailuresAreWarningsAndKeepTheOldFile) {
  // The folder cannot be made: a file sits where it should be.
  fs::create_directories(folder().parent_path());
  testkit::write_file(folder(), "in the way");
  save_scrollback("tab", "text\r\n");
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is compared, since the reason after the colon comes from the system.
  EXPECT_TRUE(warnings[0].starts_with("scrollback: could not create " + folder().string() + ": "))
      << warnings[0];
  // The file in the way has to go before the next step can make the folder.
  fs::remove(folder());

  // The rename cannot replace a folder of the spill file's name; the
  // temporary file goes, and what was there stays.
  warnings.clear();
  // A file cannot be renamed over a folder, which forces the failure after the temporary file was
  // written. The inner folder shows that nothing was cleared away to make room.
  fs::create_directories(folder() / "stuck.zst" / "inside");
  save_scrollback("stuck", "text\r\n");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("scrollback: could not write " + (folder() / "stuck.zst").string() + ": "))
      << warnings[0];
  EXPECT_FALSE(fs::exists(folder() / "stuck.zst.tmp"));
  EXPECT_TRUE(fs::is_directory(folder() / "stuck.zst" / "inside"));

  // A later good write replaces an older file whole.
  warnings.clear();
  save_scrollback("good", "old\r\n");
  save_scrollback("good", "new\r\n");
  EXPECT_EQ(load_scrollback("good", std::nullopt), "new\r\n" + earlier_divider(std::nullopt));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(SpillFiles, PruningKeepsOnlyWhatIsAskedFor) {
  fs::create_directories(folder());
  // A temporary file goes even when its key is kept, as abc.zst.tmp does. ".zst" has an empty key
  // and goes too. "notes.txt" and "zst" lack the ending of a spill file and are left alone.
  for (const char* name : {"abc.zst", "abc.zst.tmp", "def.zst", "gone.zst", "notes.txt", ".zst",
                           "x.zst.tmp", "zst"})
    testkit::write_file(folder() / name, "x");
  // A key without a file is no error, and no file is made for it.
  const std::vector<std::string> keep = {"abc", "def", "not-there"};
  prune_scrollback(keep);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder())) left.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"abc.zst", "def.zst", "notes.txt", "zst"}));

  // An empty list removes every spill file but still leaves the other files in the folder.
  prune_scrollback({});
  left.clear();
  for (const auto& entry : fs::directory_iterator(folder())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "zst"}));

  fs::remove_all(folder());
  prune_scrollback(keep);  // a missing folder is fine
}

TEST(EarlierDivider, WithAndWithoutATime) {
  // The leading reset keeps a style left open by the restored text from colouring the divider;
  // after it the line is set to dim.
  EXPECT_EQ(earlier_divider(std::nullopt),
            "\x1b[0m\x1b[2m\xE2\x94\x80\xE2\x94\x80 earlier \xE2\x94\x80\xE2\x94\x80\x1b[0m\r\n");
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 stand for March 2026. The day is
  // written without padding, while hour and minute get two digits: 5 and 09:07.
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  EXPECT_EQ(format_saved_time(t), " \xC2\xB7 Mar 5 09:07");
  EXPECT_EQ(earlier_divider(t), "\x1b[0m\x1b[2m\xE2\x94\x80\xE2\x94\x80 earlier \xC2\xB7 Mar 5 09:07 "
                                "\xE2\x94\x80\xE2\x94\x80\x1b[0m\r\n");
  // Months run from 0 to 11, so 12 is out of range and gives an empty text.
  t.tm_mon = 12;
  EXPECT_EQ(format_saved_time(t), "");
}

TEST(LocalTimeFromRfc3339, ConvertsToLocalTime) {
  // With UTC as the local zone the expected values do not depend on the machine. The tzset call
  // after it makes the C library take up the new value.
  testkit::EnvGuard tz("TZ", "UTC");
  ::tzset();
  // The offset is subtracted to reach UTC: 14:07 at +02:00 is 12:07, and at -01:30 it is 15:37.
  // 01:00 at +03:00 falls back to 22:00 on the day before. Months count from 0. A missing offset,
  // month 13 or text after the offset gives no time.
  const struct {
    const char* text;
    std::optional<std::array<int, 4>> month_day_hour_minute;
  } cases[] = {
      {"2026-03-05T14:07:09+02:00", std::array{2, 5, 12, 7}},
      {"2026-03-05T14:07:09.123-01:30", std::array{2, 5, 15, 37}},
      {"2026-12-31T23:59:59Z", std::array{11, 31, 23, 59}},
      {"2026-03-05T01:00:00+03:00", std::array{2, 4, 22, 0}},
      {"2026-03-05T14:07:09", std::nullopt},
      {"2026-13-05T14:07:09Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-03-05T14:07:09+02:00 trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto local = local_time_from_rfc3339(c.text);
    // Past this line both sides hold a value or neither does, so the one check that follows covers
    // both reads below.
    ASSERT_EQ(local.has_value(), c.month_day_hour_minute.has_value()) << c.text;
    if (!local) continue;
    // The outer parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ((std::array{local->tm_mon, local->tm_mday, local->tm_hour, local->tm_min}),
              *c.month_day_hour_minute)
        << c.text;
  }
}

}  // namespace
}  // namespace tolvane
