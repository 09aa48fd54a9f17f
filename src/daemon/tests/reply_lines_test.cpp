// The tool reply line builders: list and field limits, blank values, and
// text that must not bring control characters into a reply.
#include "daemon/reply_lines.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tolvane::daemon {
namespace {

TEST(ReplyLines, ListsAndFieldsKeepToTheirLimits) {
  std::vector<std::string> stores;
  for (int n = 0; n < 12; ++n) stores.push_back(fmt::format("store-{}", n));
  EXPECT_EQ(join_clipped_list(stores), "store-0, store-1, store-2, store-3, store-4, store-5, store-6, store-7, store-8, store-9");
  EXPECT_EQ(join_clipped_list({}), "");
  EXPECT_EQ(join_clipped_list({std::string(70, 'x')}), std::string(60, 'x') + "…");

  std::string reply = "head";
  push_field_line(reply, "Goal", "   \t ", 300);
  EXPECT_EQ(reply, "head");
  push_field_line(reply, "Goal", std::string(1000, 'g'), 300);
  EXPECT_EQ(reply, "head\nGoal: " + std::string(300, 'g') + "…");

  reply = "head";
  push_list_line(reply, "Risks", {"a", "b\n  c", "d", "e", "f", "g", "h"});
  EXPECT_EQ(reply, "head\nRisks: a; b c; d; e; f");
  push_list_line(reply, "None", {});
  EXPECT_EQ(reply, "head\nRisks: a; b c; d; e; f");
}

TEST(ReplyLines, ControlCharactersNeverReachTheReply) {
  std::string reply;
  push_field_line(reply, "Why", "ok\x1b[2J\x07 fine\x7f \xc2\x9b end \xff", 100);
  // The whole escape sequence goes, not just its ESC.
  EXPECT_EQ(reply, "\nWhy: ok fine  end \xEF\xBF\xBD");
  EXPECT_EQ(clean_text("a\r\nb\rc\x1b]0;title\x07" "d\u200be"), "a\nb\ncde");
  EXPECT_EQ(one_line_clip("  a \n\t b  ", 10), "a b");
}

}  // namespace
}  // namespace tolvane::daemon
