// The `[letvin]` section reader over the shapes a hand-edited file takes.
#include "hub/letvin.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Parses one TOML text with a table per case and hands its nodes to the reader: a missing or
// non-text pat reads as empty, while a missing or non-text base_url, or a node that is no table,
// gives nothing.
TEST(LetvinSection, NeedsATableWithATextBaseUrl) {
  toml::table file = toml::parse(R"(
    [full]
    base_url = " https://letvin.example/ "
    pat = "abc"
    [no_pat]
    base_url = "https://letvin.example"
    [pat_not_text]
    base_url = "u"
    pat = 7
    [no_url]
    pat = "abc"
    [url_not_text]
    base_url = 3
  )");
  // Written as a last line of the text, this key would belong to [url_not_text], so it is added
  // after parsing.
  file.insert_or_assign("not_a_table", "x");
  auto full = read_letvin_section(file.get("full"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->base_url, " https://letvin.example/ ");
  EXPECT_EQ(full->pat, "abc");
  auto no_pat = read_letvin_section(file.get("no_pat"));
  ASSERT_TRUE(no_pat);
  EXPECT_EQ(no_pat->base_url, "https://letvin.example");
  EXPECT_EQ(no_pat->pat, "");
  EXPECT_EQ(read_letvin_section(file.get("pat_not_text"))->pat, "");
  EXPECT_FALSE(read_letvin_section(file.get("no_url")));
  EXPECT_FALSE(read_letvin_section(file.get("url_not_text")));
  EXPECT_FALSE(read_letvin_section(file.get("not_a_table")));
  EXPECT_FALSE(read_letvin_section(nullptr));
}

}  // namespace
}  // namespace tolvane
