// The top bar's status group by the row's width and the command bar's
// state, written with this platform's chord names.
#include "app/deck/tab_strip.hpp"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

std::vector<std::string> texts(const std::vector<StatusPart>& parts) {
  std::vector<std::string> out;
  for (const StatusPart& part : parts) out.push_back(part.text);
  return out;
}

TEST(TopBar, StatusGroupByWidthAndBarState) {
  using V = std::vector<std::string>;
  struct Case {
    bool shown, live;
    float width;
    V want;
  } cases[] = {
      {true, false, 559.0f, V{"▼ Alt+↓ bar"}},
      {true, false, 560.0f, V{"▼ Alt+↓ bar", "·", "Ctrl+Shift+K palette"}},
      {true, false, 759.0f, V{"▼ Alt+↓ bar", "·", "Ctrl+Shift+K palette"}},
      {true, false, 760.0f, V{"▼ Alt+↓ bar", "·", "Ctrl+Shift+K palette", "·", "Ctrl+Shift+P switch"}},
      {true, true, 300.0f, V{"▼ bar live · Alt+↑ back"}},
      {false, false, 300.0f, V{"Alt+Shift+J show bar"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(top_bar_status(c.shown, c.live, c.width)), c.want) << c.width;
  EXPECT_EQ(top_bar_status(true, true, 100.0f)[0].tone, StatusTone::Live);
  EXPECT_EQ(top_bar_status(true, false, 900.0f)[1].tone, StatusTone::Ghost);
}

}  // namespace
}  // namespace tolvane::app
