// Tracker natively against the fake host: values read from the store,
// day words, the axes' ticks, value texts and the change line.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_host.hpp"

// Ticks and XTicks repeat the layout of what y_ticks and x_ticks return. With C linkage the linker
// matches names alone, so a field changed on one side must be changed here too, or the tests read
// garbage.
struct Ticks {
  double v[8];
  int n;
  int decimals;
};
struct XTicks {
  int64_t day[16];
  char label[16][24];
  int n;
};
extern "C" Ticks y_ticks(double lo, double hi);
extern "C" XTicks x_ticks(int64_t F, int64_t G, float plot_w);
extern "C" bool day_words(const char* text, int n, int64_t now, int64_t* day);

namespace {

int64_t civil(int y, unsigned m, unsigned d) { return days_from_civil(y, m, d); }

class TrackerVesk : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.reset();
    // Noon keeps the clock twelve hours from either midnight, so "today" is plainly 10 March.
    fake.epoch = static_cast<double>(civil(2026, 3, 10)) * 86400000.0 + 12 * 3600000.0;  // a Tuesday
  }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  // v is pasted in as raw JSON: the caller passes 70 for a number, or adds its own quotes to store
  // a string.
  static std::string point(const std::string& d, const std::string& v, int c = 1) {
    return R"({"s":"w","d":")" + d + R"(","v":)" + v + R"(,"c":)" + std::to_string(c) + "}";
  }
  void add(const std::string& answer) {
    // Two seconds pass before each answer, so the presses of key 13 are not close together.
    fake.now += 2000;
    fake.key(13);
    ASSERT_FALSE(fake.prompts.empty());
    fake.event(9, fake.prompts.back().id, true, answer);
    fake.frame();
  }
  // Finds the point whose value is the string "70" and cuts out its date: 5 skips the characters
  // of "d":" and 10 is the length of 2026-03-09. Gives an empty string when there is none.
  static std::string written_day() {
    for (const auto& [key, value] : fake.kv)
      if (key.starts_with("point:") && value.find(R"("v":"70")") != std::string::npos)
        return value.substr(value.find(R"("d":")") + 5, 10);
    return "";
  }
};

// Two of the six points count. A decimal comma is read, but an exponent, 30 February and a hundred
// billion are refused, and of the two on 4 March the one with c 9 beats c 5.
TEST_F(TrackerVesk, ValuesAreReadByTheirRules) {
  fake.kv["series:w"] = R"({"n":"Weight","unit":"kg","k":0,"c":1})";
  fake.kv["point:a"] = point("2026-03-01", R"("72,5")");
  fake.kv["point:b"] = point("2026-03-02", R"("1e12")");
  fake.kv["point:c"] = point("2026-02-30", "70");
  fake.kv["point:d"] = point("2026-03-03", "100000000000");
  fake.kv["point:e"] = point("2026-03-04", "71", 5);
  fake.kv["point:f"] = point("2026-03-04", "73", 9);  // the later one that day wins
  boot();
  EXPECT_TRUE(fake.drew("2 values"));
  EXPECT_TRUE(fake.drew("72.5 kg"));
  EXPECT_TRUE(fake.drew("73.0 kg"));
  // The bytes are an upward triangle in UTF-8, and the change is 73.0 - 72.5 = 0.5, counted from
  // the first usable day.
  EXPECT_TRUE(fake.drew("\xE2\x96\xB2 0.5 since 1 Mar"));
}

// A weekday means its latest occurrence, today included. A date without a year means the latest
// one not after today: 14 March falls in 2025, and 29 February goes back to 2024, the last leap
// year.
TEST_F(TrackerVesk, DayWords) {
  const int64_t today = civil(2026, 3, 10);  // Tuesday
  const struct {
    const char* words;
    int64_t day;  // -1: no day
  } cases[] = {
      {"yesterday", today - 1},     {"today", today},
      {"tuesday", today},           {"sunday", today - 2},
      {"mon", today - 1},           {"mar 14", civil(2025, 3, 14)},
      {"2026/3/14", civil(2026, 3, 14)}, {"2026.03.14", civil(2026, 3, 14)},
      {"14/03/2026", -1},           {"-2", today - 2},
      {"in 0 days", today},         {"+1", today + 1},
      {"in 2 days", today + 2},     {"14th march", civil(2025, 3, 14)},
      {"march 14,", civil(2025, 3, 14)}, {"14. mar", civil(2025, 3, 14)},
      {"feb 29", civil(2024, 2, 29)}, {"march march 3", -1},
  };
  for (const auto& c : cases) {
    int64_t day = -1;
    const bool named = day_words(c.words, static_cast<int>(std::strlen(c.words)), today, &day);
    // The day is compared only when the words were accepted, so -1 in the table stands for a
    // refusal.
    EXPECT_EQ(named ? day : -1, c.day) << c.words;
  }
}

TEST_F(TrackerVesk, AnswersWriteTheirDayOrSayWhy) {
  fake.kv["series:w"] = R"({"n":"Weight","unit":"kg","k":0,"c":1})";
  boot();
  add("yesterday 70");
  EXPECT_EQ(written_day(), "2026-03-09");
  // Removes the point just written, so the refused answers below start from an empty series.
  std::erase_if(fake.kv, [](const auto& kv) { return kv.first.starts_with("point:"); });
  add("tomorrow 70");
  EXPECT_TRUE(fake.drew("That day hasn't come yet."));
  add("14/03/2026 70");
  EXPECT_TRUE(fake.drew("Couldn't read that. Type a number like 72.5, or a date first: 2026-03-09 72.5")) << ::testing::PrintToString(fake.texts);
  add("1e12");
  EXPECT_TRUE(fake.drew("Couldn't read that."));
  // Unlike 1e12 above, this is a readable number, so it gets the message about size.
  add("100000000000");
  EXPECT_TRUE(fake.drew("That number is too big to keep."));
}

TEST_F(TrackerVesk, AxisTicks) {
  // Equal ends leave no range to divide, so the axis opens half a unit to each side of 5.
  Ticks same = y_ticks(5, 5);
  ASSERT_EQ(same.n, 3);
  EXPECT_DOUBLE_EQ(same.v[0], 4.5);
  EXPECT_DOUBLE_EQ(same.v[2], 5.5);
  // The ends move outward to round values: 70.2 to 74.8 becomes 70 to 76, which four even ticks
  // cover in steps of 2.
  Ticks spread = y_ticks(70.2, 74.8);
  ASSERT_EQ(spread.n, 4);
  EXPECT_DOUBLE_EQ(spread.v[0], 70);
  EXPECT_DOUBLE_EQ(spread.v[3], 76);
  EXPECT_EQ(spread.decimals, 0);
  // Ticks run from the newest day backwards, a week apart: 21, 14 and 7 January.
  XTicks days = x_ticks(civil(2026, 1, 1), civil(2026, 1, 21), 400);
  ASSERT_EQ(days.n, 3);
  EXPECT_STREQ(days.label[0], "21 Jan");
  EXPECT_STREQ(days.label[2], "7 Jan");
  // Over five months the ticks are month starts, May back to January, and January shows its year
  // in place of its name.
  XTicks months = x_ticks(civil(2025, 12, 10), civil(2026, 5, 10), 400);
  ASSERT_EQ(months.n, 5);
  EXPECT_STREQ(months.label[0], "May");
  EXPECT_STREQ(months.label[4], "2026");
}

TEST_F(TrackerVesk, AFifthSeriesIsNotShown) {
  // Names and c rise together, so S4 comes last by either.
  for (int i = 0; i < 5; ++i)
    fake.kv["series:s" + std::to_string(i)] = R"({"n":"S)" + std::to_string(i) + R"(","c":)" + std::to_string(i) + "}";
  boot();
  EXPECT_TRUE(fake.drew("S3"));
  EXPECT_FALSE(fake.drew("S4"));
}

}  // namespace
