// The panels' text helpers: ellipsis cuts by characters, home-relative and
// short paths, terminal tab titles and the in-order match score.
#include "base/ui_text.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane {
namespace {

// Runs the panel text helpers over tables of inputs and expected results. Tests whose results
// depend on the home folder set HOME through a guard first, which keeps them independent of the
// account running them. Many rows sit on a boundary: a limit equal to the length, a limit of zero,
// text of several bytes per character, or a folder that merely begins like the home folder.
TEST(UiText, TruncateEllipsisCountsCharactersNotBytes) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"abcdef", 4, "abc…"}, {"abcdef", 6, "abcdef"}, {"abcdef", 9, "abcdef"}, {"abcdef", 1, "…"},
      {"abcdef", 0, ""},     {"", 0, ""},             {"ééééé", 3, "éé…"},      {"a🔔b🔔c", 4, "a🔔b…"},
      {"日本語", 3, "日本語"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_ellipsis(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(UiText, TrimEllipsisTrimsFirstAndGivesEllipsisAtZero) {
  // The limit applies after trimming: "  abcdef " is nine characters but fits a limit of 6. The
  // ideographic space and the no-break space count as white space too.
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"  abcdef ", 4, "abc…"}, {"  abcdef ", 0, "…"}, {"  abcdef ", 6, "abcdef"}, {"   ", 0, ""},
      {"   ", 5, ""},           {"\u3000x\u00a0", 1, "x"}, {"ab😀d", 3, "ab…"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ellipsis(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(UiText, TildePathReplacesOnlyTheWholeHomeFolder) {
  // The trailing slash is deliberate: it must not stop "/home/ann" itself from becoming "~".
  testkit::EnvGuard home("HOME", "/home/ann/");
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"/home/ann", "~"}, {"/home/ann/x", "~/x"}, {"/home/ann/", "~/"}, {"/home/annex", "/home/annex"},
      {"/home", "/home"}, {"relative/home/ann", "relative/home/ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(tilde_path(c.path), c.want) << c.path;
}

TEST(UiText, TildePathLeavesPathsAloneWhenHomeIsTheRoot) {
  testkit::EnvGuard home("HOME", "/");
  EXPECT_EQ(tilde_path("/etc/x"), "/etc/x");
}

TEST(UiText, ShortPathKeepsTheLastTwoParts) {
  testkit::EnvGuard home("HOME", "/home/ann");
  // "~" counts as a part, so "~/x" has two and stays whole, while "~/a/b" has three and gets the
  // "…" although no folder name is dropped.
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"/home/ann/src/app/main", "~/…/app/main"}, {"/usr/local/bin", "/…/local/bin"}, {"/home/ann/x", "~/x"},
      {"/a/b", "/a/b"}, {"/a//b/c", "/…/b/c"}, {"a/b/c", "/…/b/c"}, {"/", "/"}, {"/home/ann/a/b", "~/…/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_path(c.path), c.want) << c.path;
}

TEST(UiText, TabTitleCombinesTerminalTitleAndFolder) {
  testkit::EnvGuard home("HOME", "/home/ann");
  const std::optional<std::string> none;
  // The folder is left out when the title already holds it, either shortened or in full. A user
  // title wins by being present, so even an empty one is returned as it is.
  const struct {
    TabTitleParts tab;
    std::string_view want;
  } cases[] = {
      {{none, "vim notes.md", "/home/ann/src/app/x"}, "vim notes.md  ·  ~/…/app/x"},
      {{none, "ann@box: ~/…/app/x", "/home/ann/src/app/x"}, "ann@box: ~/…/app/x"},
      {{none, "cd /home/ann/src/app/x", "/home/ann/src/app/x"}, "cd /home/ann/src/app/x"},
      {{none, "", "/home/ann/src/app/x"}, "~/…/app/x"},
      {{none, "htop", none}, "htop"},
      {{none, "", none}, "shell"},
      {{std::string("build"), "vim", "/tmp"}, "build"},
      {{std::string(""), "vim", "/tmp"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tab_title(c.tab), c.want) << c.tab.terminal_title;
}

TEST(UiText, FuzzyScoreRewardsRunsAndTakesTheEarliestMatch) {
  // "abc" in itself gives 5 + 8 + 11 = 24; with gaps each match gives 5, so 15. "aab" gives 10,
  // not 13, because the first "a" is taken and the second one breaks the run.
  const struct {
    std::string_view text, query;
    std::int32_t want;
  } cases[] = {
      {"abc", "abc", 24}, {"axbxc", "abc", 15}, {"aab", "ab", 10}, {"ab", "abc", -1},
      {"anything", "", 0}, {"", "", 0}, {"", "a", -1}, {"ABC", "abc", -1},
      {"né😀x", "é😀", 13}, {"xéy", "e", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(fuzzy_score(c.text, c.query), c.want) << c.text << " / " << c.query;
}

}  // namespace
}  // namespace tolvane
