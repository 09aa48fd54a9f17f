// Activity natively against the fake host: the stream read, RFC 3339
// times, ages, one colour per agent, the empty and off states.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_host.hpp"

// Gives milliseconds since 1970, or -1 for text it doesn't accept as a time. n is the length in
// bytes without the terminator, so 20 for "2026-11-19T12:00:00Z".
extern "C" double rfc3339(const char* s, int n);

namespace {

class ActivityVesk : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.reset();
    // Ages in the stream count back from this noon: 10:30 is 90 minutes earlier and shows as "1
    // h", 11:59:01 is 59 seconds earlier and shows as "now".
    fake.epoch = rfc3339("2026-11-19T12:00:00Z", 20);
  }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  // Replies to the latest recorded call, so a frame must have made that call first. The frame at
  // the end puts the reply into fake.texts for the checks.
  void answer(const std::string& reply) {
    ASSERT_FALSE(fake.calls.empty());
    EXPECT_EQ(fake.calls.back().verb, "tolvane:activity.recent");
    fake.event(1, fake.calls.back().id, true, reply);
    fake.frame();
  }
};

TEST_F(ActivityVesk, Times) {
  // The zone is required and its offset is subtracted, so 01:00 at +01:00 is 0. 2027 is no leap
  // year, which makes its 29 February unreadable.
  const std::pair<const char*, double> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01 00:00:01.5z", 1000},
      {"2027-02-29T00:00:00Z", -1},
      {"2028-02-29T00:00:00Z", rfc3339("2028-02-28T00:00:00Z", 20) + 86400000.0},
      {"1970-01-01T00:00:00", -1},
      {"1970-01-01T24:00:00Z", -1},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(rfc3339(text, static_cast<int>(std::strlen(text))), ms) << text;
}

TEST_F(ActivityVesk, TheStreamIsDrawnNewestFirst) {
  boot();
  EXPECT_TRUE(fake.drew("Looking\xE2\x80\xA6"));
  // The older entry comes first in the reply, so the order checked below can't simply be the
  // reply's own.
  answer(R"({"on":true,"entries":[)"
         R"({"what":"ran make","agent":"Claude","where":"here","at":"2026-11-19T10:30:00Z"},)"
         R"({"what":"edited a.c","agent":"Ona","where":"laptop","at":"2026-11-19T11:59:01Z"},)"
         R"({"agent":"nobody"},7]})");
  EXPECT_TRUE(fake.drew("newest first"));
  EXPECT_TRUE(fake.drew("1 h"));
  EXPECT_TRUE(fake.drew("now"));
  EXPECT_TRUE(fake.drew("Claude"));  // "here" is no place
  EXPECT_TRUE(fake.drew("Ona  \xC2\xB7  laptop"));
  std::vector<std::string> order;
  for (const auto& t : fake.texts)
    if (t == "ran make" || t == "edited a.c") order.push_back(t);
  EXPECT_EQ(order, (std::vector<std::string>{"edited a.c", "ran make"}));
  // Off, even with rows shown before.
  fake.now += 4000;
  fake.frame();
  answer(R"({"on":false})");
  EXPECT_TRUE(fake.drew("The activity stream is off."));
}

TEST_F(ActivityVesk, ARefusedCallSaysWhereTheStreamComesFrom) {
  // A refused call isn't recorded, so answer() has nothing to reply to here.
  fake.refuse_calls = true;
  boot();
  EXPECT_TRUE(fake.drew("What your agents do shows up here in tolvane."));
}

TEST_F(ActivityVesk, AtMostSixtyEntries) {
  boot();
  std::string reply = R"({"entries":[)";
  for (int i = 0; i < 100; ++i) reply += std::string(i ? "," : "") + R"({"what":"w)" + std::to_string(i) + R"("})";
  reply += "]}";
  answer(reply);
  // drew() matches parts of texts, but no other entry contains "w0", since no later number starts
  // with 0.
  EXPECT_TRUE(fake.drew("w0"));
  fake.key(35);
  fake.frame();
  EXPECT_TRUE(fake.drew("w59"));
  EXPECT_FALSE(fake.drew("w60"));
}

}  // namespace
