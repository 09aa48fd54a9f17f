// Dev tools natively against the fake host: JSON checked with its
// positions, Base64 and URL both ways, JWTs read, times, UUIDs, and what
// is pasted never leaving the instance's memory.
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace {

class DevtoolsVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  // Chooses a tab by its keys from JSON and pastes the text.
  void paste(int tab, const std::string& text) {
    // Steps start from the tab now shown, so the number names a tab only just after boot(); later
    // on, 0 stays on the current one.
    for (int i = 0; i < tab; ++i) fake.key(39);
    fake.now += 2000;
    fake.key(13);
    ASSERT_FALSE(fake.prompts.empty());
    fake.event(9, fake.prompts.back().id, true, text);
    fake.frame();
  }
  // Presses the i-th button of the row, the buttons being 90 apart. On the Base64 and URL tabs 1
  // chooses decoding; on the UUID tab 0 makes a new one.
  void mode(int i) {
    fake.click(16 + 10 + static_cast<float>(i) * 90, 176);
    fake.frame();
  }
};

TEST_F(DevtoolsVesk, JsonIsCheckedWithItsPosition) {
  // Lines and columns count from 1. In the first case the ] is the eleventh character, and it is
  // blamed rather than the comma before it. Text that is never closed is reported where it opens,
  // and a blank input just past its end.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":[1,2,]})", "Not JSON: line 1, column 11: a comma before ] is not allowed"},
      {"42", "Valid JSON: a number"},
      {"{}", "Valid JSON: an object with 0 keys"},
      {"[1]", "Valid JSON: a list of 1 item"},
      {"{\n  \"a\": 01}", "Not JSON: line 2, column 8: a number can't start with 0"},
      {"'x'", "Not JSON: line 1, column 1: text must be in double quotes"},
      {"", ""},
      {"  ", "Not JSON: line 1, column 3: there is nothing here"},
      {"[1] 2", "Not JSON: line 1, column 5: there is more after the end"},
      {"\"abc", "Not JSON: line 1, column 1: this text is never closed with \""},
      {"tru", "Not JSON: line 1, column 1: true or false"},
  };
  for (const auto& [text, status] : cases) {
    // A fresh host and a new boot put each case back on the JSON tab.
    fake.reset();
    boot();
    paste(0, text);
    // An empty paste has no expected status, so nothing is checked for it.
    if (*status) {
      EXPECT_TRUE(fake.drew(status)) << text << " " << ::testing::PrintToString(fake.texts);
    }
  }
}

TEST_F(DevtoolsVesk, Base64BothWays) {
  boot();
  paste(1, "h\xC3\xA9llo");
  EXPECT_TRUE(fake.drew("aMOpbGxv"));
  // The count is in bytes, not characters: the five letters take six bytes in UTF-8 because the
  // accented one takes two.
  EXPECT_TRUE(fake.drew("Encoded 6 bytes"));
  fake.reset();
  boot();
  fake.key(39);
  fake.frame();
  mode(1);
  fake.now += 2000;
  fake.key(13);
  // The space inside the pasted text is skipped rather than refused.
  fake.event(9, fake.prompts.back().id, true, "aMOp bGxv");
  fake.frame();
  EXPECT_TRUE(fake.drew("h\xC3\xA9llo"));
  EXPECT_TRUE(fake.drew("Decoded: 6 bytes of text"));
  // Four characters carry three bytes, so missing padding can be worked out: seven characters give
  // five bytes. One character left over, as in the case of five, holds just six bits and can't
  // make a byte.
  for (const auto& [text, status] : std::vector<std::pair<std::string, std::string>>{
           {"aGVsbG8", "Decoded: 5 bytes of text"},
           {"aGVsbG8=a", "Not Base64: there is more after the = at the end."},
           {"aGV*", "Not Base64: character 4 can't be in it."},
           {"aGVsb", "Not Base64: it is one character short (or one too long)."},
           {"/w==", "Decoded: 1 bytes, not text, so shown as hex"}}) {
    fake.now += 2000;
    fake.key(13);
    fake.event(9, fake.prompts.back().id, true, text);
    fake.frame();
    EXPECT_TRUE(fake.drew(status)) << text;
  }
}

TEST_F(DevtoolsVesk, UrlDecodingNamesTheBadPercent) {
  boot();
  fake.key(39);
  fake.key(39);
  fake.frame();
  mode(1);
  fake.now += 2000;
  fake.key(13);
  fake.event(9, fake.prompts.back().id, true, "%zz and more");
  fake.frame();
  EXPECT_TRUE(fake.drew("Not encoded: the % at character 1 isn't followed by two hex digits."));
  fake.now += 2000;
  fake.key(13);
  // A plus sign stays a plus sign here, and two escapes in a row can form one UTF-8 character.
  fake.event(9, fake.prompts.back().id, true, "a%20b+c%C3%A9");
  fake.frame();
  EXPECT_TRUE(fake.drew("a b+c\xC3\xA9"));
}

TEST_F(DevtoolsVesk, AJwtIsReadNotChecked) {
  boot();
  // {"alg":"HS256"} . {"sub":"1","exp":1}
  paste(3, "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIiwiZXhwIjoxfQ.sig");
  EXPECT_TRUE(fake.drew("Read, not checked: anyone can write a token that says this."));
  fake.key(35);  // the end of the output
  fake.frame();
  // An exp of 1 is one second after the start of 1970. The match ends at the bracket, so the text
  // after it is left open.
  EXPECT_TRUE(fake.drew("Expires: 1970-01-01 00:00:01 UTC ("));
  fake.now += 2000;
  fake.key(13);
  fake.event(9, fake.prompts.back().id, true, "abc.def");
  fake.frame();
  EXPECT_TRUE(fake.drew("Not a token: a token is three parts with dots between them."));
}

TEST_F(DevtoolsVesk, Times) {
  // The size of the number picks the unit: ten digits are read as seconds and thirteen as
  // milliseconds, here for the same moment.
  const std::pair<const char*, const char*> cases[] = {
      {"1700000000", "Read as seconds since 1970"},
      {"1700000000000", "Read as milliseconds since 1970"},
      {"2026-02-30", "Not a time: type a number, or a date like 2026-11-24 10:05"},
      {"2026-11-24 10:05Z", "Read as a date in the zone it gives"},
      {"2026-11-24", "Read as a date in UTC"},
  };
  for (const auto& [text, status] : cases) {
    fake.reset();
    boot();
    paste(4, text);
    EXPECT_TRUE(fake.drew(status)) << text;
  }
  fake.reset();
  boot();
  paste(4, "1700000000");
  EXPECT_TRUE(fake.drew("UTC: 2023-11-14 22:13:20"));
  EXPECT_TRUE(fake.drew("ISO 8601: 2023-11-14T22:13:20Z"));
}

TEST_F(DevtoolsVesk, UuidsAreVersionFourAndTheNinthPushesOut) {
  // The step makes successive random numbers differ; at 0 the fake host repeats one number, which
  // the vesk takes as having no random source.
  fake.random_step = 0.1234567;
  boot();
  for (int i = 0; i < 5; ++i) fake.key(39);
  fake.frame();
  // Nine are made and eight stay. mode() ends with a frame, so the texts counted below are those
  // of the last one.
  for (int i = 0; i < 9; ++i) mode(0);
  int shown = 0;
  for (const auto& t : fake.texts) {
    // A UUID has 36 characters with its first dash at index 8. Index 14 holds the version digit
    // and index 19 the variant, which must be 8, 9, a or b.
    if (t.size() == 36 && t[8] == '-') {
      ++shown;
      EXPECT_EQ(t[14], '4') << t;
      EXPECT_TRUE(t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b') << t;
    }
  }
  EXPECT_EQ(shown, 8);
  // Without random numbers no UUID is made.
  fake.random_step = 0;
  mode(0);
  EXPECT_TRUE(fake.drew("Random numbers aren't available here, so no UUID can be made."));
}

TEST_F(DevtoolsVesk, WhatIsPastedIsNeverKeptOrLogged) {
  boot();
  paste(3, "eyJhbGciOiJIUzI1NiJ9.eyJzZWNyZXQiOiJodW50ZXIyIn0.sig");
  paste(0, R"({"password":"hunter2"})");
  // The store, the message bus and the log must all be empty after two pastes, not merely free of
  // the pasted words.
  EXPECT_TRUE(fake.kv.empty());
  EXPECT_TRUE(fake.published.empty());
  EXPECT_TRUE(fake.logs.empty());
}

}  // namespace
