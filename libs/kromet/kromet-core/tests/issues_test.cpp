// Issue codes, order, summaries and text form; the name helpers; and the
// word readers shared by the format.
#include "kromet/issues.hpp"
#include "kromet/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kromet {
namespace {

DocIssue issue(std::string message, std::uint32_t line, IssueSeverity sev, IssueKind kind,
               std::optional<std::string> hint = std::nullopt, std::uint32_t column = 1) {
  DocIssue i;
  i.message = std::move(message);
  i.hint = std::move(hint);
  i.pos = {line, line == 0 ? 0 : column, 0};
  i.severity = sev;
  i.kind = kind;
  return i;
}

TEST(Issues, CodesTextAndOrder) {
  EXPECT_EQ(issue_code(IssueKind::E001), "E001");
  EXPECT_EQ(issue_code(IssueKind::E011), "E011");
  EXPECT_EQ(issue_code(IssueKind::E101), "E101");
  EXPECT_EQ(issue_code(IssueKind::E508), "E508");
  EXPECT_EQ(issue_code(IssueKind::E510), "E510");
  EXPECT_EQ(issue_code(IssueKind::A703), "A703");
  // These two pin the numeric values of the kinds. Adding or removing a kind ahead of them would
  // shift the numbers and fail here.
  EXPECT_EQ(static_cast<int>(IssueKind::E510), 49);
  EXPECT_EQ(static_cast<int>(IssueKind::A703), 62);
  EXPECT_EQ(issue_text(issue("unknown color key `Z` at column 3", 7, IssueSeverity::Error, IssueKind::E105, "use k")),
            "error [E105] line 7: unknown color key `Z` at column 3\n  fix: use k");
  // Without a line the `line N:` part is left out, and without a hint there is no `fix:` line.
  EXPECT_EQ(issue_text(issue("no line", 0, IssueSeverity::Advice, IssueKind::A407)), "advice [A407] no line");

  std::vector<DocIssue> list = {issue("w305", 4, IssueSeverity::Warning, IssueKind::W305),
                                issue("e202", 4, IssueSeverity::Error, IssueKind::E202),
                                issue("first", 2, IssueSeverity::Error, IssueKind::E003),
                                issue("second", 2, IssueSeverity::Error, IssueKind::E003),
                                issue("col", 2, IssueSeverity::Advice, IssueKind::A407, {}, 0)};
  sort_issues(list);
  std::vector<std::string> order;
  for (const auto& i : list) order.push_back(i.message);
  EXPECT_EQ(order, (std::vector<std::string>{"col", "first", "second", "e202", "w305"}));
}

TEST(Issues, Summary) {
  std::vector<DocIssue> list;
  // Eleven errors, followed by two pieces of advice that the summary must neither list nor count.
  for (int i = 1; i <= 11; ++i) list.push_back(issue("e" + std::to_string(i), i, IssueSeverity::Error, IssueKind::E003, "h"));
  list.push_back(issue("a1", 1, IssueSeverity::Advice, IssueKind::A407));
  list.push_back(issue("a2", 2, IssueSeverity::Advice, IssueKind::A407));
  const std::string s = summarize_issues(list, 8);
  EXPECT_TRUE(s.starts_with("1. (line 1) e1 — h\n2. (line 2) e2 — h\n"));
  // Eight of the eleven errors are listed, which leaves 3. Counting the advice would have made it
  // 5.
  EXPECT_TRUE(s.ends_with("8. (line 8) e8 — h\n...and 3 more of the same kind. Fix every occurrence, not just the ones listed.\n"));
  EXPECT_EQ(summarize_issues({issue("bare", 0, IssueSeverity::Error, IssueKind::E010)}, 8), "1. bare\n");
  // A limit of 0 lists nothing but still gives the count.
  EXPECT_EQ(summarize_issues(list, 0), "...and 11 more of the same kind. Fix every occurrence, not just the ones listed.\n");
  EXPECT_EQ(summarize_issues({issue("a", 1, IssueSeverity::Advice, IssueKind::A407)}, 8), "");
}

TEST(Names, EditDistanceAndLists) {
  // Two swapped letters cost two edits, as there is no single step for a swap.
  EXPECT_EQ(edit_distance("idle", "idel"), 2u);
  // The accented letter is two bytes but one character, so replacing it costs 1.
  EXPECT_EQ(edit_distance("hello", "h\xC3\xA9llo"), 1u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance_within("idle", "idel", 2), 2u);
  // The limit is inclusive: distance 2 is answered for limit 2, and for limit 1 there is no
  // answer.
  EXPECT_EQ(edit_distance_within("idle", "idel", 1), std::nullopt);
  EXPECT_EQ(edit_distance_within("kitten", "sitting", 3), 3u);
  // The lengths differ by 5, which alone puts the distance over 3.
  EXPECT_EQ(edit_distance_within("abc", "abcdefgh", 3), std::nullopt);
  // The banded distance agrees with the full one wherever it answers.
  const char* words[] = {"", "a", "ab", "ba", "abc", "acb", "walk", "walking", "idle", "idle2", "jump", "junp", "héllo"};
  for (const char* a : words) {
    for (const char* b : words) {
      const std::size_t full = edit_distance(a, b);
      for (std::size_t limit = 0; limit < 8; ++limit) {
        const auto banded = edit_distance_within(a, b, limit);
        // For `walk` and `walking` the full distance is 3, so limits 0 to 2 must give nothing and
        // 3 to 7 must give 3. Running both loops over the same words also covers each pair in both
        // orders.
        EXPECT_EQ(banded, full <= limit ? std::optional<std::size_t>(full) : std::nullopt) << a << " " << b << " " << limit;
      }
    }
  }
  // Long names cost no more than the band.
  const std::string long_a(200000, 'a'), long_b(200000, 'b');
  // A full table for these names would have 40 billion cells, so the answer has to come from a
  // narrow band or an early stop.
  EXPECT_EQ(edit_distance_within(long_a, long_b, 3), std::nullopt);

  std::vector<std::string> names;
  for (int i = 0; i < 14; ++i) names.push_back("n" + std::to_string(i));
  names[0] = std::string(41, 'x');
  // Twelve of the 14 names are written out and the rest become a count. The first name has 41
  // letters and is cut to 40.
  EXPECT_EQ(name_list_text(names),
            std::string(40, 'x') + "…, n1, n2, n3, n4, n5, n6, n7, n8, n9, n10, n11, … and 2 more");
  EXPECT_EQ(name_list_text({"a"}), "a");

  PixelDocument doc = new_document();
  for (const char* n : {"body", "arm", "body", "leg"}) doc.sprites.push_back(Sprite{n, {}, {}});
  // With no anims each sprite is unplayed, and a name declared twice is listed twice.
  EXPECT_EQ(unplayed_sprites(doc), (std::vector<std::string>{"body", "arm", "body", "leg"}));
  Anim a;
  a.entries.push_back(Step{{Placement{"body", {}, 0, 0, {}}}, std::nullopt, {}});
  doc.anims.push_back(a);
  // One placement of `body` clears both sprites of that name, because they are matched by name.
  EXPECT_EQ(unplayed_sprites(doc), (std::vector<std::string>{"arm", "leg"}));
}

TEST(Words, Durations) {
  // A bare number means milliseconds, and results below 1 are raised to 1. Too large a value is
  // treated in two ways: plain digits past 4294967295 are refused, while `99999999999s` is held at
  // that maximum. Signs, exponents and capitals are partly allowed, but `nan`, `inf`, hex and
  // negative values are not.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"1.5s", 1500}, {"0.2ms", 1}, {"0", 1}, {"120", 120}, {"+120", 120}, {"5m", std::nullopt}, {"120MS", 120},
      {" 2s ", 2000}, {"1e3ms", 1000}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"-5", std::nullopt}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"1e40ms", std::nullopt},
      {"99999999999s", 4294967295u}, {"nanms", std::nullopt}, {"infs", std::nullopt}, {"ms", std::nullopt},
      {"0x10ms", std::nullopt}};
  for (const auto& [text, ms] : cases) EXPECT_EQ(parse_duration(text), ms) << text;
}

TEST(Words, SizesOffsetsCommentsAndClipping) {
  // Turns the result into one word to compare. The fault is looked at only when there is no size.
  auto size = [](std::string_view t) {
    const auto r = parse_canvas_size(t);
    if (r.size) return std::to_string(r.size->width) + "x" + std::to_string(r.size->height);
    return std::string(r.fault == SizeFault::Zero ? "zero" : r.fault == SizeFault::TooLarge ? "large" : "not");
  };
  EXPECT_EQ(size("16x16"), "16x16");
  EXPECT_EQ(size("16X16"), "16x16");
  EXPECT_EQ(size("032x032"), "32x32");
  EXPECT_EQ(size("512x512"), "512x512");
  EXPECT_EQ(size("513x1"), "large");
  // Zero is reported ahead of too large, even though the other side has more digits than an
  // integer can hold. Such digits count as too large, as the next case shows, not as malformed.
  EXPECT_EQ(size("0x999999999999999999999999"), "zero");
  EXPECT_EQ(size("99999999999999999999999x1"), "large");
  EXPECT_EQ(size("+1x1"), "not");
  EXPECT_EQ(size("x1"), "not");
  EXPECT_EQ(size("16"), "not");

  EXPECT_TRUE(parse_offset(" 3 , -2 "));
  EXPECT_EQ(parse_offset("3,-2")->dy, -2);
  EXPECT_FALSE(parse_offset("3"));
  EXPECT_FALSE(parse_offset("3,"));
  // One past the largest 32-bit value is refused, while the smallest, below, is still read.
  EXPECT_FALSE(parse_offset("2147483648,0"));
  EXPECT_EQ(parse_offset("-2147483648,0")->dx, std::numeric_limits<std::int32_t>::min());

  // A `#` opens a comment at the start of the line or after a space. Directly after another
  // character it belongs to the text, as in a row of pixels.
  EXPECT_EQ(strip_comment("kk#k"), "kk#k");
  EXPECT_EQ(strip_comment("kk #k"), "kk ");
  EXPECT_EQ(strip_comment("# all"), "");
  EXPECT_EQ(strip_comment("a#b #c"), "a#b #c");  // only the first `#` counts
  // Keywords match in any case but as whole words.
  EXPECT_TRUE(is_keyword("SPRITE"));
  EXPECT_FALSE(is_keyword("sprites"));
  EXPECT_TRUE(is_usable_name("a-b_9"));
  EXPECT_FALSE(is_usable_name("9a"));
  EXPECT_FALSE(is_usable_name(""));
  EXPECT_EQ(clip40(std::string(40, 'a')), std::string(40, 'a'));
  // The limit counts characters, not bytes: 39 letters and one `é` make 40, and the second `é`
  // gives way to the ellipsis.
  EXPECT_EQ(clip40(std::string(39, 'a') + "éé"), std::string(39, 'a') + "é…");
  // The no-break space and the ideographic space are trimmed like ordinary ones.
  EXPECT_EQ(trim("\xC2\xA0 x \xE3\x80\x80"), "x");
  // Four bytes make three cells, and the trailing space is one of them.
  EXPECT_EQ(row_cells("a\xC3\xA9 ").size(), 3u);
}

}  // namespace
}  // namespace kromet
