// The line diff of an edit's before and after (context, elision notes, the
// matching and its fall-back for large changes) and the fenced code block.
#include "agents/activity_text.hpp"

#include "agents/activity.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tolvane::agents {
namespace {

using Kind = DiffLine::Kind;

std::string numbered(int from, int to, std::string_view changed_at = {}, int at = -1) {
  std::string out;
  for (int i = from; i <= to; ++i) out += i == at ? std::string(changed_at) + "\n" : fmt::format("line {}\n", i);
  return out;
}

std::string kinds(const std::vector<DiffLine>& lines) {
  std::string out;
  for (const DiffLine& line : lines) out += "=-+~"[static_cast<int>(line.kind)];
  return out;
}

TEST(LineDiff, ContextAndElisionNotes) {
  const auto equal = line_diff(numbered(1, 10), numbered(1, 10));
  EXPECT_EQ(kinds(equal), "~===");
  EXPECT_EQ(equal[0].text, "7 unchanged lines");
  EXPECT_EQ(equal[1].text, "line 8");

  const auto one = line_diff(numbered(1, 20), numbered(1, 20, "changed", 10));
  EXPECT_EQ(kinds(one), "~===-+===~");
  EXPECT_EQ(one[0].text, "6 unchanged lines");
  EXPECT_EQ(one[4], (DiffLine{Kind::Removed, "line 10"}));
  EXPECT_EQ(one[5], (DiffLine{Kind::Added, "changed"}));
  EXPECT_EQ(one[9].text, "7 unchanged lines");

  // Four common leading lines: the singular note.
  EXPECT_EQ(line_diff("a\nb\nc\nd\nx\n", "a\nb\nc\nd\ny\n")[0].text, "1 unchanged line");
  // CRLF lines equal LF lines; an empty text has no lines.
  EXPECT_EQ(kinds(line_diff("a\r\nb\r\n", "a\nb")), "==");
  EXPECT_EQ(kinds(line_diff("", "x")), "+");
  EXPECT_TRUE(line_diff("", "").empty());
  // The tail never reaches into the head: "a a" against "a" is one removal.
  EXPECT_EQ(kinds(line_diff("a\na\n", "a\n")), "=-");
}

TEST(LineDiff, ReplacedBlocksListRemovalsFirstAndLargeChangesAreNotMatched) {
  EXPECT_EQ(kinds(line_diff("x\na\nb\ny\n", "x\nc\nd\ny\n")), "=--++=");
  EXPECT_EQ(kinds(line_diff("a\nb\nc\n", "a\nX\nc\n")), "=-+=");
  EXPECT_EQ(kinds(line_diff("a\nb\nc\nd\n", "b\nd\ne\n")), "-=-=+");

  // 401 lines on one side: no matching, even where lines agree.
  std::string big_old, big_new;
  for (int i = 0; i < 401; ++i) big_old += fmt::format("{}\n", i % 2 ? "same" : "old");
  for (int i = 0; i < 3; ++i) big_new += "same\n";
  big_old = "top\n" + big_old + "end\n";
  big_new = "top\n" + big_new + "end\n";
  const auto big = line_diff(big_old, big_new);
  ASSERT_EQ(big.size(), 1u + 401u + 3u + 1u);
  EXPECT_EQ(big[401].kind, Kind::Removed);
  EXPECT_EQ(big[402].kind, Kind::Added);

  EXPECT_EQ(diff_lines(numbered(1, 5), numbered(1, 5, "new", 5)),
            "  … 1 unchanged line\n  line 2\n  line 3\n  line 4\n- line 5\n+ new");
}

TEST(FencedBlock, FenceOutgrowsTheBodysBackticks) {
  EXPECT_EQ(fenced_block("x = 1\n\n", "py"), "```py\nx = 1\n```");
  EXPECT_EQ(fenced_block("a ```` b\n\n", "md"), "`````md\na ```` b\n`````");
  EXPECT_EQ(fenced_block("``", ""), "```\n``\n```");
}

TEST(EntryTitle, AgentAndTheLineCutAtFortyCharacters) {
  ActivityEntry entry;
  entry.origin = PlatformAgent{"builder", std::nullopt};
  entry.title = std::string(40, 'x');
  EXPECT_EQ(entry_title(entry), "builder · " + std::string(40, 'x'));
  entry.title = "  " + std::string(41, 'y') + "\n";
  EXPECT_EQ(entry_title(entry), "builder · " + std::string(39, 'y') + "…");
  entry.title.clear();
  entry.kind = ActivityKind::Commit;
  EXPECT_EQ(entry_title(entry), "builder · " + std::string(activity_kind_word(ActivityKind::Commit)));
}

}  // namespace
}  // namespace tolvane::agents
