// Regex natively against the fake host: the engine's errors and
// matching, the step budget, the screen's rows and chips.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_host.hpp"

extern "C" {
#include "../regex/engine.h"
}

namespace {

// Checks the pattern engine on its own, then the screen built on it. The engine tests go through
// run, which compiles a pattern, matches it and flattens the outcome to one string, so one table
// of expected strings can cover errors and spans alike. Text is decoded to code points first, so
// match positions count characters, not bytes. The screen tests put JSON records in the fake
// host's store, start with oa_init, draw a frame and look for the texts it drew.
std::vector<uint32_t> chars(const std::string& s) {
  std::vector<uint32_t> out;
  for (int i = 0; i < static_cast<int>(s.size());) {
    uint32_t cp;
    i = utf8_next(s.data(), static_cast<int>(s.size()), i, &cp);
    out.push_back(cp);
  }
  return out;
}

// "start-end" of every match, or the error with its position.
std::string run(const std::string& pattern, const std::string& text, bool icase = false) {
  // Read only when rx_compile returns null. Its position counts from 1: in "^*" the star is at 2.
  RxError error;
  RxProgram* p = rx_compile(pattern.data(), static_cast<int>(pattern.size()), icase, false, false, &error);
  if (!p) return std::string(error.message) + " @" + std::to_string(error.position);
  auto t = chars(text);
  RxResult r;
  int64_t spent = 0;
  rx_match_all(p, t.data(), static_cast<int>(t.size()), 1000000, &spent, &r);
  // A stop is written first and the matches found before it follow. An empty string means the
  // search finished without a match.
  std::string out = r.stopped ? "stopped" : "";
  for (int i = 0; i < r.n; ++i) out += (out.empty() ? "" : " ") + std::to_string(r.matches[i].start) + "-" + std::to_string(r.matches[i].end);
  rx_result_free(&r);
  rx_free(p);
  return out;
}

TEST(RegexEngine, ErrorsSayWhatAndWhere) {
  const std::pair<const char*, const char*> cases[] = {
      {"a{1001}", "A repeat count over 1000 is too many to try. @2"},
      {"a{2,1}", "The numbers in {n,m} are the wrong way round. @2"},
      {"(?<=a)b", "Looking behind (?<= ) isn't supported here. @1"},
      {"(?<n>a)(?<n>b)", "Two groups have the same name. @8"},
      {"\\2(a)", "A back reference names a group that isn't there. @1"},
      {"*a", "There is nothing to repeat here. @1"},
      {"a**", "Two repeats in a row. @3"},
      {"[b-a]", "A range in [ ] is the wrong way round. @2"},
      {"[a-\\d]", "A range in [ ] must end in a single character. @4"},
      {"[abc", "This [ is never closed with ]. @1"},
      {"(ab", "This group is never closed. @1"},
      {"ab)", "This ) has no ( to close. @3"},
      {"(?x)", "Unknown group: after (? comes :, =, ! or <name>. @1"},
      {"a\\", "The pattern ends with a lone \\. @2"},
      {"(?<>a)", "A group's name is empty. @1"},
      {"(?<a-b>x)", "A group's name is letters, digits and _. @5"},
      {"\\k<zz>", "\\k<name> names a group that isn't there. @1"},
      {"^*", "There is nothing to repeat here. @2"},
  };
  for (const auto& [pattern, message] : cases) EXPECT_EQ(run(pattern, "x"), message) << pattern;
  std::string groups;
  // The first 32 groups fill characters 1 to 96, so the error at 97 points at the opening of the
  // 33rd.
  for (int i = 0; i < 33; ++i) groups += "(a)";
  EXPECT_EQ(run(groups, "a"), "Too many groups. @97");
  // Each count is within the limit of 1000, but nested they ask for 1000 * 1000 copies, so the
  // size of the whole is refused.
  EXPECT_EQ(run("(a{1000}){1000}", "a"), "This pattern is too big to try. @1");
}

TEST(RegexEngine, Matching) {
  // Rows with a less obvious rule: x* also matches empty at the end of the text (3-3), a back
  // reference to a group that took no part matches empty (so "b" gives 0-1), and \w does not take
  // in é.
  const struct {
    const char* pattern;
    const char* text;
    const char* found;
    bool icase;
  } cases[] = {
      {"x*", "abc", "0-0 1-1 2-2 3-3", false},
      {"(a)|\\1b", "b", "0-1", false},
      {"[A-Z]", "q", "0-1", true},
      {"\\w", "\xC3\xA9", "", false},
      {"a+?", "aaa", "0-1 1-2 2-3", false},
      {"(?<y>\\d{4})-\\k<y>", "2024-2024", "0-9", false},
      {"foo(?=bar)", "foobar foobaz", "0-3", false},
      {"\\bis\\b", "this is", "5-7", false},
      {"(\\w+)@([\\w.]+\\.\\w+)", "ana@example.org", "0-15", false},
      {"a{2,3}", "aaaaa", "0-3 3-5", false},
      {"[^\\s]+", "a bc", "0-1 2-4", false},
      {"(a*)*b", "aaab", "0-4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.pattern, c.text, c.icase), c.found) << c.pattern;
}

TEST(RegexEngine, ARunawayPatternStopsWithinItsBudget) {
  // Without a b to end on, the nested stars can divide 40 letters in exponentially many ways. The
  // bare word also shows that no match was reported.
  EXPECT_EQ(run("(a*)*b", std::string(40, 'a')), "stopped");
}

class RegexVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    fake.kv["seeded"] = R"({"at":1})";
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
};

TEST_F(RegexVesk, ANewRoomGetsTheExample) {
  // Does not use boot, which stores the seeded mark beforehand and so keeps the example out.
  oa_init(720, 420, 1, 0);
  fake.frame();
  EXPECT_EQ(fake.kv.count("seeded"), 1u);
  EXPECT_NE(fake.kv["pattern"].find(R"x("p":"(\\w+)@([\\w.]+\\.\\w+)")x"), std::string::npos) << fake.kv["pattern"];
  fake.now += 500;
  fake.frame();
  EXPECT_TRUE(fake.drew("1 of 3 lines match"));  // the host without a dot does not match
}

TEST_F(RegexVesk, ResultLinesAndTheStop) {
  fake.kv["pattern"] = R"x({"p":"(a*)*b","i":false})x";
  fake.kv["s:a"] = R"({"t":")" + std::string(30, 'a') + R"(","c":1})";
  fake.kv["s:b"] = R"({"t":"aab","c":2})";
  boot();
  EXPECT_TRUE(fake.drew("Stopped: this pattern takes too long on this line"));
  // The second sample still gets its match after the first one was stopped. The literal is split
  // because a hex escape would otherwise swallow the two a's as further digits.
  EXPECT_TRUE(fake.drew("1 match   1 \xE2\x80\x9C" "aa\xE2\x80\x9D"));
}

TEST_F(RegexVesk, AnEmptyPatternAndAReadOnlyRoom) {
  fake.kv["s:a"] = R"({"t":"abc","c":1})";
  boot();
  EXPECT_TRUE(fake.drew("Type a pattern"));
  EXPECT_TRUE(fake.drew("Matches light up as you type a pattern."));
  fake.event(6, 0, true, "readonly");
  fake.frame();
  EXPECT_TRUE(fake.drew("No pattern"));
  fake.click(300, 170);
  fake.frame();
  EXPECT_FALSE(fake.drew("This sample"));
}

TEST_F(RegexVesk, OnlySixtySamples) {
  fake.kv["pattern"] = R"({"p":"x"})";
  // Every sample contains an x, so 60 of 60 can only come from the cap on samples and not from a
  // line that failed to match.
  for (int i = 0; i < 61; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "s:%03d", i);
    fake.kv[key] = R"({"t":"x)" + std::to_string(i) + R"(","c":)" + std::to_string(i) + "}";
  }
  boot();
  EXPECT_TRUE(fake.drew("60 of 60 lines match"));
}

TEST_F(RegexVesk, TwelveGroupsShowAtMostNineChips) {
  std::string p;
  for (int i = 0; i < 12; ++i) p += "(a)";
  // No sample is stored, so the chips come from the pattern's groups alone.
  fake.kv["pattern"] = R"({"p":")" + p + R"("})";
  boot();
  EXPECT_TRUE(fake.drew("9"));
  EXPECT_FALSE(fake.drew("10"));
}

}  // namespace
