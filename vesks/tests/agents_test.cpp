// Agents natively against the fake host: columns by exact state words,
// tiles found for agents here, cards pressed to focus, the summary.
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace {

class AgentsVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  int call_of(const std::string& verb) {
    for (int i = static_cast<int>(fake.calls.size()) - 1; i >= 0; --i)
      if (fake.calls[i].verb == verb) return fake.calls[i].id;
    return -1;
  }
};

TEST_F(AgentsVesk, ColumnsAndTheSummary) {
  boot();
  fake.event(1, call_of("tolvane:agents.list"), true,
             R"({"agents":[{"name":"a","state":"asking you","where":"here","tile":3},)"
             R"({"name":"b","state":"waiting on you","where":"laptop"},)"
             R"({"name":"c","state":"Working","where":"here","kind":"brammock"},)"
             R"({"name":"d","state":"done","where":"laptop"}]})");
  fake.frame();
  EXPECT_TRUE(fake.drew("2 waiting on you"));
  EXPECT_FALSE(fake.drew("working"));
  EXPECT_TRUE(fake.drew("has a question for you"));
  EXPECT_TRUE(fake.drew("laptop  \xC2\xB7  done"));
  EXPECT_TRUE(fake.drew("Working"));  // c's state, shown in Done
  // No agent needs the tile list: c is a brammock run.
  fake.now += 10000;
  fake.frame();
  EXPECT_EQ(call_of("tolvane:tiles.list"), -1);
}

TEST_F(AgentsVesk, AnAgentHereFindsItsShellByFolder) {
  boot();
  fake.event(1, call_of("tolvane:agents.list"), true,
             R"({"agents":[{"name":"proj","state":"working","where":"here","doing":"tests"}]})");
  fake.frame();
  const int tiles = call_of("tolvane:tiles.list");
  ASSERT_GT(tiles, 0);
  fake.event(1, tiles, true, R"({"tiles":[{"id":9,"kind":"shell","title":"zsh","cwd":"/home/me/proj/"}]})");
  fake.frame();
  const float cw = (720 - 48) / 3.0f;
  fake.click(16 + cw + 8 + 40, 56 + 36 + 30);  // the Working column's card
  EXPECT_EQ(fake.calls.back().verb, "tolvane:tile.focus");
  EXPECT_EQ(fake.calls.back().args, R"({"id":9})");
  fake.event(1, fake.calls.back().id, false, "");  // refused at once
  fake.frame();
  EXPECT_TRUE(fake.drew("Couldn't switch to that agent from here."));
}

TEST_F(AgentsVesk, EmptyStates) {
  boot();
  EXPECT_TRUE(fake.drew("Looking for agents\xE2\x80\xA6"));
  fake.event(1, call_of("tolvane:agents.list"), true, R"({"agents":[]})");
  fake.frame();
  EXPECT_TRUE(fake.drew("No agents running."));
}

}  // namespace
