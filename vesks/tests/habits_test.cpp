// Habits natively against the fake host: reading done days, streaks,
// ticking within the kept 400 days, the week range, limits on habits.
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace {

double at_utc(int y, unsigned m, unsigned d) {
  return static_cast<double>(days_from_civil(y, m, d)) * 86400000.0 + 12 * 3600000.0;
}

std::string ymd(int64_t day) {
  int64_t y;
  unsigned m, d;
  civil_from_days(day, &y, &m, &d);
  char b[16];
  std::snprintf(b, sizeof b, "%04lld%02u%02u", static_cast<long long>(y), m, d);
  return b;
}

class HabitsVesk : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.reset();
    fake.epoch = at_utc(2026, 11, 19);  // a Thursday
    today = days_from_civil(2026, 11, 19);
  }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  static std::string habit(const std::string& n, const std::string& d) {
    return R"({"n":")" + n + R"(","d":)" + d + R"(,"c":1})";
  }
  int64_t today = 0;
  // The cell of a day in the shown week (this week): Monday is 16 Nov.
  static float cell_x(int weekday) { return 720 - 438 + 21 + 42 * static_cast<float>(weekday); }
};

TEST_F(HabitsVesk, DoneDaysAreReadOnceEach) {
  fake.kv["habit:a"] = habit("Read", R"("20261114,20261114;20261301 2026111")");
  fake.kv["habit:b"] = habit("Walk", "20261114");
  boot();
  // Saturday the 14th is in last week: each habit counts one day there.
  fake.key(37);
  fake.frame();
  int ones = 0;
  for (const auto& t : fake.texts) ones += t == "1 of 7";
  EXPECT_EQ(ones, 2);
}

TEST_F(HabitsVesk, Streaks) {
  const struct {
    std::vector<int> back;  // days before today that are done
    const char* streak;
  } cases[] = {{{0, 1, 2}, "3 days"}, {{1, 2}, "2 days"}, {{2}, "\xE2\x80\x93"}, {{0}, "1 day"}};
  for (const auto& c : cases) {
    fake.reset();
    fake.epoch = at_utc(2026, 11, 19);
    std::string d;
    for (int b : c.back) d += (d.empty() ? "" : " ") + ymd(today - b);
    fake.kv["habit:a"] = habit("Run", "\"" + d + "\"");
    boot();
    EXPECT_TRUE(fake.drew(c.streak)) << c.streak;
  }
}

TEST_F(HabitsVesk, TickingTodayAndTheLatest400Days) {
  std::string d;
  for (int i = 400; i >= 1; --i) d += (d.empty() ? "" : " ") + ymd(today - i);
  fake.kv["habit:a"] = habit("Old", "\"" + d + "\"");
  boot();
  fake.click(cell_x(3), 100 + 20);  // today
  std::string v = fake.kv["habit:a"];
  EXPECT_EQ(v.find(ymd(today - 400)), std::string::npos);  // the oldest dropped
  EXPECT_NE(v.find(ymd(today)), std::string::npos);
  fake.frame();
  EXPECT_TRUE(fake.drew("All done today"));
  EXPECT_TRUE(fake.drew("400 days"));
  // A day older than the latest 400 (weeks back) is refused.
  for (int i = 0; i < 58; ++i) fake.key(37);
  fake.frame();
  fake.click(cell_x(0), 100 + 20);
  fake.frame();
  EXPECT_TRUE(fake.drew("Only the latest 400 days are kept."));
}

TEST_F(HabitsVesk, AFutureDayShowsButCannotBeTapped) {
  fake.kv["habit:a"] = habit("Plan", "\"" + ymd(today + 2) + "\"");
  boot();
  const std::string before = fake.kv["habit:a"];
  fake.click(cell_x(5), 100 + 20);
  EXPECT_EQ(fake.kv["habit:a"], before);
  EXPECT_TRUE(fake.drew("1 of 7"));
}

TEST_F(HabitsVesk, TwelveHabitsAtMostAndNamesOfForty) {
  boot();
  fake.key(13);
  ASSERT_EQ(fake.prompts.size(), 1u);
  fake.event(9, fake.prompts[0].id, true, std::string(60, 'n'));
  fake.frame();
  EXPECT_TRUE(fake.drew("Names are kept to 40 characters."));
  EXPECT_NE(fake.kv.begin()->second.find(R"("n":")" + std::string(40, 'n') + "\""), std::string::npos);
  for (int i = 0; i < 11; ++i) fake.kv["habit:x" + std::to_string(i)] = habit("h", R"("")");
  oa_init(720, 420, 1, 0);
  fake.frame();
  fake.key(13);
  fake.frame();
  EXPECT_TRUE(fake.drew("12 habits is the most. Delete one to add another."));
}

TEST_F(HabitsVesk, StepsBackStopAtTheEarliestWeek) {
  fake.kv["habit:a"] = habit("Any", R"("")");
  boot();
  for (int i = 0; i < 100; ++i) fake.key(37);
  fake.frame();
  // 52 weeks back from the week of 16 Nov 2026: 17 Nov 2025.
  EXPECT_TRUE(fake.drew("17\xE2\x80\x93" "23 Nov 2025"));
  fake.reset();
  fake.epoch = at_utc(2026, 11, 19);
  fake.kv["habit:a"] = habit("Any", R"("20230101")");
  boot();
  for (int i = 0; i < 600; ++i) fake.key(37);
  fake.frame();
  EXPECT_TRUE(fake.drew("26 Dec\xE2\x80\x93" "1 Jan 2023"));
}

}  // namespace
