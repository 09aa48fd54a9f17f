// Timer natively against the fake host: reading the record, the minutes
// people type, starting and finishing with the chime, the texts of times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_host.hpp"


namespace {

// Tests the shared timer by storing its record, moving the fake clocks and reading the ring's
// digits, the drawn texts and the record written back. Two clocks matter: now paces input, while
// epoch is the wall time in which a record's end is kept, so pass moves both before it draws.
// Number parsing is checked directly, then again through the minutes prompt, where the range rule
// applies on top of it. Lengths and times in the records are in milliseconds.
class TimerVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  void pass(double ms) {
    fake.now += ms;
    fake.epoch += ms;
    fake.frame();
  }
  // The clock digits as drawn, one character at a time inside the ring
  // (left of the panel at x 376).
  static std::string digits() {
    // A draw counts if exactly one byte stands between "text " and " @", so labels such as "25
    // min" are passed over. The digits join in the order they were drawn.
    std::string out;
    for (const auto& d : fake.draws) {
      if (!d.starts_with("text ") || d.find(" @") != 6) continue;
      const char c = d[5];
      const int x = std::stoi(d.substr(d.find('@') + 1));
      if ((std::isdigit(static_cast<unsigned char>(c)) || c == ':') && x < 376) out += c;
    }
    return out;
  }
  void minutes(const std::string& answer) {
    // Callers must have booted first. A failed ASSERT below leaves only this helper, and the
    // calling test goes on.
    fake.now += 2000;
    oa_pointer(2, 376 + 300, 113 + 40, -1);  // the Custom chip
    oa_pointer(0, 376 + 300, 113 + 40, 0);
    oa_pointer(1, 376 + 300, 113 + 40, 0);
    ASSERT_FALSE(fake.prompts.empty());
    EXPECT_EQ(fake.prompts.back().label, "How many minutes? From 1 to 600");
    fake.event(9, fake.prompts.back().id, true, answer);
    fake.frame();
  }
};

TEST_F(TimerVesk, TheRecordIsReadByItsRules) {
  // Lengths are held within limits: 100000000 ms is over 27 hours but shows as 10 hours, and 500
  // ms shows as one second. A running state (s 1) without an end time falls back to Ready with its
  // full length.
  const struct {
    const char* value;
    const char* shown;
    const char* digits;
  } cases[] = {
      {R"({"s":0,"l":500,"n":"Tea"})", "Ready", "00:01"},
      {R"({"s":0,"l":100000000})", "10 h", "10:00:00"},
      {R"({"s":1,"l":60000})", "Ready", "01:00"},
      {R"({"s":0,"l":3660000})", "1 h 1 min", "1:01:00"},
      {R"({"s":0,"l":1500000})", "25 min", "25:00"},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.kv["timer"] = c.value;
    boot();
    EXPECT_TRUE(fake.drew(c.shown)) << c.value;
    EXPECT_EQ(digits(), c.digits) << c.value;
  }
  fake.reset();
  // A finished state whose end is still 30 seconds ahead is shown as running, with the time left
  // taken from the end and not from the 60-second length.
  fake.kv["timer"] = R"({"s":3,"e":)" + std::to_string(static_cast<long long>(fake.epoch) + 30000) + R"(,"l":60000})";
  boot();
  EXPECT_TRUE(fake.drew("Ends at"));
  EXPECT_EQ(digits(), "00:30");
}

TEST_F(TimerVesk, NumbersAreReadWithTheirMarks) {
  // A lone comma before three digits groups thousands (1,500 is 1500) unless a zero leads (0,500
  // is 0.5). Negative numbers are read here, so refusing them is up to the caller. The last mark
  // in 1.234,5 is the decimal one.
  const std::pair<const char*, double> ok[] = {{"40", 40},        {"1.5", 1.5},   {"1,5", 1.5},     {"1,500", 1500},
                                               {"-5", -5},        {"1.234,5", 1234.5}, {"0,500", 0.5}, {"\xE2\x88\x92" "2", -2},
                                               {"1 000", 1000},   {"$3", 3}};
  for (const auto& [text, value] : ok) {
    double v = 0;
    EXPECT_TRUE(read_number(text, static_cast<int>(std::strlen(text)), &v)) << text;
    EXPECT_DOUBLE_EQ(v, value) << text;
  }
  // Groups must be three digits long, and a minus may not stand between digits.
  for (const char* bad : {"", "12,34,5", "1.2.3,4", "forty", "1-2", "1,2345,678"}) {
    double v = 0;
    EXPECT_FALSE(read_number(bad, static_cast<int>(std::strlen(bad)), &v)) << bad;
  }
}

TEST_F(TimerVesk, MinutesAnswers) {
  // Shows the comma rule at work: 1,5 is 90 seconds, but 1,500 reads as 1500 and falls outside 1
  // to 600. A unit other than minutes is refused as not a number, so 40 hours never becomes 40
  // minutes.
  const std::pair<const char*, const char*> cases[] = {
      {"40", "40 min"},
      {"40 min", "40 min"},
      {"40 MINUTES", "40 min"},
      {"1.5", "1 min 30 sec"},
      {"1,5", "1 min 30 sec"},
      {"1,500", "Choose from 1 to 600 minutes."},
      {"-5", "Choose from 1 to 600 minutes."},
      {"forty", "That isn't a number. Type the minutes, like 40."},
      {"40 hours", "That isn't a number. Type the minutes, like 40."},
  };
  for (const auto& [answer, shown] : cases) {
    fake.reset();
    boot();
    minutes(answer);
    EXPECT_TRUE(fake.drew(shown)) << answer;
  }
}

TEST_F(TimerVesk, StartingRunsDownAndFinishingChimesAndKeepsTheRecord) {
  fake.kv["timer"] = R"({"s":0,"r":60000,"l":60000,"n":"Tea"})";
  boot();
  fake.key(32);
  // Moves only now, not epoch, so the end stays a full 60 seconds away and the next pass leaves
  // exactly 00:30.
  fake.now += 100;
  fake.key(32);  // within 300 ms: still running
  EXPECT_NE(fake.kv["timer"].find(R"("s":1)"), std::string::npos) << fake.kv["timer"];
  pass(30000);
  EXPECT_EQ(digits(), "00:30");
  // Leaves 500 ms on the clock, so the pass of 600 below crosses the end by 100.
  pass(29500);
  std::vector<std::string> tones;
  auto take_tones = [&] {
    for (const auto& d : fake.draws)
      if (d.starts_with("tone")) tones.push_back(d);
  };
  pass(600);  // reaches zero
  take_tones();
  EXPECT_NE(fake.kv["timer"].find(R"("s":3)"), std::string::npos) << fake.kv["timer"];
  int done = 0;
  for (const auto& [key, value] : fake.kv) done += key.starts_with("done:");
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(fake.drew("Done"));
  // Tones are gathered after every pass, so a chime spread over several frames is still seen whole
  // and in order.
  for (int i = 0; i < 5; ++i) {
    pass(100);
    take_tones();
  }
  EXPECT_EQ(tones, (std::vector<std::string>{"tone 659", "tone 783", "tone 1046"}));
}

TEST_F(TimerVesk, TheFinishedEntryHasOneKeyForEveryScreen) {
  const long long e = static_cast<long long>(fake.epoch) - 1000;
  fake.kv["timer"] = R"({"s":1,"e":)" + std::to_string(e) + R"(,"l":60000,"n":"Tea"})";
  boot();
  // Swaps the halves of the length, so 60000 (0xEA60) becomes 0xEA600000, before the high and then
  // the low half of the end time are mixed in. The key depends on nothing else, so screens that
  // see the same end arrive at the same entry.
  const uint32_t l32 = 60000, rot = (l32 << 16) | (l32 >> 16);
  char id[9];
  hex8(mix32(mix32(rot ^ static_cast<uint32_t>(static_cast<uint64_t>(e) >> 32)) ^ static_cast<uint32_t>(e)), id);
  EXPECT_EQ(fake.kv.count(std::string("done:") + id), 1u);
  // A second screen finding the same end writes nothing new.
  fake.kv["timer"] = R"({"s":1,"e":)" + std::to_string(e) + R"(,"l":60000,"n":"Tea"})";
  const auto before = fake.kv;
  oa_init(720, 420, 1, 0);
  fake.frame();
  EXPECT_EQ(fake.kv.count(std::string("done:") + id), 1u);
}

TEST_F(TimerVesk, FinishedLabels) {
  const struct {
    double ago;
    const char* label;
  } cases[] = {{59000, "Done"}, {60000, "Ended 1 min ago"}, {25 * 3600000.0, "Ended 1 day ago"},
               {400 * 86400000.0, "Ended long ago"}};
  for (const auto& c : cases) {
    fake.reset();
    fake.kv["timer"] = R"({"s":3,"e":)" + std::to_string(static_cast<long long>(fake.epoch - c.ago)) + R"(,"l":60000})";
    fake.kv["seen"] = "";
    boot();
    EXPECT_TRUE(fake.drew(c.label)) << c.ago;
  }
}

TEST_F(TimerVesk, ANewTimerShowsTwoHintsAndNoReset) {
  // No record is stored, so this is the state before a length was ever picked.
  boot();
  EXPECT_TRUE(fake.drew("Pick a length and press Start."));
  EXPECT_TRUE(fake.drew("Everyone who has this sees the same clock."));
  EXPECT_FALSE(fake.drew("Reset"));
}

}  // namespace
