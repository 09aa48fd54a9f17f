#include "vt/terminal.hpp"

#include <gtest/gtest.h>

TEST(VtTerminal, StartsBlankWithTheGivenSize) {
  vt::Terminal t(24, 80);
  EXPECT_EQ(t.rows(), 24);
  EXPECT_EQ(t.cols(), 80);
  EXPECT_EQ(t.scrollback_limit(), vt::kDefaultScrollbackLines);
  EXPECT_EQ(t.cell(23, 79), vt::Cell{});
}
