// Countdown natively against the fake host: readable days, yearly
// roll-over, counts and their units, the local day, the picker's range.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_host.hpp"

namespace {

// Milliseconds since 1970 for an hour of that day in UTC. Noon is the default, well away from
// midnight, and parts of an hour work: 23.5 is 23:30.
double at_utc(int y, unsigned m, unsigned d, double hours = 12) {
  return static_cast<double>(days_from_civil(y, m, d)) * 86400000.0 + hours * 3600000.0;
}

class CountdownVesk : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.reset();
    fake.epoch = at_utc(2027, 3, 1);
  }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  // One stored date record; r is 1 for a date that comes back yearly.
  static std::string date(const std::string& t, const std::string& d, int r = 0) {
    return R"({"t":")" + t + R"(","d":")" + d + R"(","r":)" + std::to_string(r) + R"(,"c":1})";
  }
};

TEST_F(CountdownVesk, UnusableDaysAreNotShown) {
  // 30 February doesn't exist, "2026-2-3" lacks its leading zeros and year 0000 is out of range.
  // The count at the bottom leaves these out too.
  fake.kv["date:a"] = date("bad day", "2026-02-30");
  fake.kv["date:b"] = date("short", "2026-2-3");
  fake.kv["date:c"] = date("year zero", "0000-01-01");
  fake.kv["date:d"] = date("fine", "2027-03-10");
  boot();
  EXPECT_FALSE(fake.drew("bad day"));
  EXPECT_FALSE(fake.drew("short"));
  EXPECT_FALSE(fake.drew("year zero"));
  EXPECT_TRUE(fake.drew("fine"));
  EXPECT_TRUE(fake.drew("1 date"));
}

// 29 February rolls to the 28th in a year without it. (A record of
// "1961-02-29" is no day at all: 1961 had no 29 February.)
TEST_F(CountdownVesk, AYearlyDateRollsOverWithinTheMonth) {
  fake.kv["date:a"] = date("Leap", "1960-02-29", 1);
  boot();
  EXPECT_TRUE(fake.drew("Tue 29 Feb 2028"));
  // The reset empties the store as well as the clock, so the record has to be put back before the
  // next boot.
  fake.reset();
  fake.epoch = at_utc(2027, 1, 10);
  fake.kv["date:a"] = date("Leap", "1960-02-29", 1);
  boot();
  EXPECT_TRUE(fake.drew("Sun 28 Feb 2027"));
  // From 10 January to 28 February is 21 days to the end of January and 28 more.
  EXPECT_TRUE(fake.drew("49"));
}

TEST_F(CountdownVesk, CountsAndUnits) {
  fake.kv["date:a"] = date("soon", "2027-03-02");
  fake.kv["date:b"] = date("later", "2030-07-18");  // 1,235 days on
  fake.kv["date:c"] = date("yesterday", "2027-02-28");
  fake.kv["date:d"] = date("three ago", "2027-02-26");
  boot();
  EXPECT_TRUE(fake.drew("Tomorrow"));
  EXPECT_TRUE(fake.drew("1,235"));
  // "day ago" is not a part of "days ago", so the singular and the plural are really checked
  // apart.
  EXPECT_TRUE(fake.drew("day ago"));
  EXPECT_TRUE(fake.drew("days ago"));
  EXPECT_TRUE(fake.drew("Past"));
  EXPECT_TRUE(fake.drew("2 past dates"));
}

TEST_F(CountdownVesk, TheLocalDayFollowsTheRoomsOffset) {
  fake.epoch = at_utc(2027, 3, 1, 23.5);
  fake.kv["date:a"] = date("next", "2027-03-02");
  boot();
  EXPECT_TRUE(fake.drew("Tomorrow"));
  // The offset is in minutes. 23:30 UTC on 1 March becomes 00:30 on 2 March, so the same date
  // turns from tomorrow into today without the clock moving.
  fake.event(6, 0, true, "tz=+60");
  fake.frame();
  EXPECT_TRUE(fake.drew("Today"));
}

TEST_F(CountdownVesk, TheDayItselfIsFestive) {
  fake.kv["date:a"] = date("Launch", "2027-03-01");
  boot();
  EXPECT_TRUE(fake.drew("Today"));
  // Fourteen marks above the block and fourteen below: a third are dots.
  const auto dots = std::count(fake.draws.begin(), fake.draws.end(), "fill_circle");
  // A third of fourteen is four or five dots per row, so two rows give at least eight. Circles are
  // recorded without coordinates, which lets std::count match the plain name.
  EXPECT_GE(dots, 8);
}

TEST_F(CountdownVesk, ClearPastAsksInTheSingular) {
  fake.kv["date:a"] = date("gone", "2027-02-20");
  boot();
  fake.click(720 - 40, 420 - 20);
  fake.frame();
  EXPECT_TRUE(fake.drew("Clear 1 past date?"));
  EXPECT_TRUE(fake.drew("It goes for everyone here."));
}

TEST_F(CountdownVesk, TitlesAreCleanedAndCut) {
  fake.width_per_size = 0.2;  // narrow enough that no title needs fitting
  fake.kv["date:a"] = date("  ", "2027-03-05");
  fake.kv["date:b"] = date(std::string(80, 't'), "2027-03-09");
  boot();
  EXPECT_TRUE(fake.drew(std::string(60, 't')));
  // The check for 60 would also pass on a longer title, since drew() matches parts; this one sets
  // the upper limit.
  EXPECT_FALSE(fake.drew(std::string(61, 't')));
  EXPECT_TRUE(fake.drew("Untitled"));
}

TEST_F(CountdownVesk, AddingNamesThenPicksADayWithinTheRange) {
  boot();
  fake.key(13);
  ASSERT_EQ(fake.prompts.size(), 1u);
  EXPECT_EQ(fake.prompts[0].label, "What are you counting down to?");
  fake.event(9, fake.prompts[0].id, true, "Launch");
  fake.frame();
  EXPECT_TRUE(fake.drew("Pick the day for Launch"));
  EXPECT_TRUE(fake.drew("March 2027"));
  // March 1900 is 127 steps of twelve months back from March 2027, and the remaining presses must
  // change nothing.
  for (int i = 0; i < 1000; ++i) fake.key(33);  // back twelve months at a time
  fake.frame();
  EXPECT_TRUE(fake.drew("March 1900"));
  // Two months back from March is January, so the third press already meets the start of the range
  // and the fourth, below, must stay there too.
  fake.key(37);
  fake.key(37);
  fake.key(37);
  fake.frame();
  EXPECT_TRUE(fake.drew("January 1900"));
  fake.key(37);
  fake.frame();
  EXPECT_FALSE(fake.drew("December 1899"));
}

TEST_F(CountdownVesk, AFullStoreRefusesBeforeAnyPrompt) {
  // These keys belong to no date, yet they fill the store: the limit is on the whole store, not on
  // the dates in it.
  for (int i = 0; i < 256; ++i) fake.kv["x:" + std::to_string(i)] = "{}";
  boot();
  fake.key(13);
  EXPECT_TRUE(fake.prompts.empty());
  fake.frame();
  EXPECT_TRUE(fake.drew("There's no room for another date here."));
}

}  // namespace
