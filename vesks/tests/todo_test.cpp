// To-do natively against the fake host: adding, ticking, clearing,
// tombstones, merging edits from two writers, prompts.
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace {

// Every test shares the one global fake host, so SetUp empties it first. A test that needs stored
// items puts them into fake.kv before boot(), and clicks and messages come after it.
class TodoVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  // Starts a 720 by 420 page and runs one frame, so there is a picture to check. The click
  // positions in the tests are worked out from these two sizes.
  void boot() {
    oa_init(720, 420, 1, 7);
    fake.frame();
  }
  // Adds an item through the "New item" prompt.
  void add(const std::string& text) {
    // The answer goes to the newest prompt's id, so a click that opened nothing stops here instead
    // of answering an older prompt.
    fake.click(720 - 54, 28);
    ASSERT_FALSE(fake.prompts.empty());
    ASSERT_EQ(fake.prompts.back().label, "New item");
    fake.event(9, fake.prompts.back().id, true, text);
    // The clock moves on a millisecond, so what follows doesn't share the answer's instant.
    fake.epoch += 1;
    fake.frame();
  }
  // The text is pasted in unescaped, so it must hold no quotes or backslashes. d is a number
  // rather than a bool so that a test can store a bad value such as 2.
  static std::string item(const std::string& t, int d, long long c, long long u, const std::string& o = "a1b2c3d4") {
    return R"({"t":")" + t + R"(","d":)" + std::to_string(d) + R"(,"c":)" + std::to_string(c) + R"(,"u":)" +
           std::to_string(u) + R"(,"o":")" + o + R"("})";
  }
};

TEST_F(TodoVesk, AddTickAndClearDone) {
  boot();
  EXPECT_TRUE(fake.drew("Nothing here yet."));
  add("milk");
  EXPECT_TRUE(fake.drew("milk"));
  EXPECT_TRUE(fake.drew("0 of 1 done"));
  ASSERT_EQ(fake.kv.size(), 1u);
  const std::string key = fake.kv.begin()->first;
  // "item:" is 5 characters and the id 8, which is why substr(5) below yields the bare id.
  EXPECT_EQ(key.size(), 13u);
  ASSERT_EQ(fake.published.size(), 1u);
  EXPECT_EQ(fake.published[0].topic, "todo");
  EXPECT_TRUE(fake.published[0].text.starts_with(R"({"op":"put","id":")" + key.substr(5) + R"(","t":"milk","d":0,"c":)"));
  fake.click(20, 56 + 20);  // the ring of the first row
  fake.frame();
  EXPECT_TRUE(fake.drew("1 of 1 done"));
  EXPECT_NE(fake.kv[key].find(R"("d":1)"), std::string::npos);
  fake.click(720 - 66, 420 - 20);  // Clear done
  fake.frame();
  EXPECT_TRUE(fake.drew("Nothing here yet."));
  // Clearing keeps the key and replaces its value with a tombstone. Had the key gone, [] would
  // create an empty string and this check would fail.
  EXPECT_TRUE(fake.kv[key].starts_with(R"({"x":1,"u":)")) << fake.kv[key];
  EXPECT_TRUE(fake.published.back().text.starts_with(R"({"op":"del","id":)"));
}

TEST_F(TodoVesk, UnreadableEntriesAreNotShown) {
  fake.kv["item:aaaaaaa1"] = item("   ", 0, 1, 1);
  fake.kv["item:aaaaaaa2"] = item("two", 2, 1, 1);
  // A boolean d counts as done, and u and o may be missing.
  fake.kv["item:aaaaaaa3"] = R"({"t":"yes","d":true,"c":5})";
  fake.kv["item:aaaaaaa4"] = R"({"t":"no c","d":0})";
  fake.kv["item:BAD"] = item("bad key", 0, 1, 1);
  boot();
  EXPECT_FALSE(fake.drew("two"));
  EXPECT_FALSE(fake.drew("no c"));
  EXPECT_FALSE(fake.drew("bad key"));
  EXPECT_TRUE(fake.drew("yes"));
  // This total also covers the blank item, which has no text to look for: had it been listed, the
  // count would be out of 2.
  EXPECT_TRUE(fake.drew("1 of 1 done"));
}

TEST_F(TodoVesk, OldTombstonesAreClearedAtStart) {
  // A day in milliseconds. Tombstones of 31 and 29 days sit on either side of the limit, so the
  // older goes and the younger stays.
  const long long day = 86400000;
  const long long now = static_cast<long long>(fake.epoch);
  fake.kv["item:00000031"] = R"({"x":1,"u":)" + std::to_string(now - 31 * day) + R"(,"o":"a1b2c3d4"})";
  fake.kv["item:00000029"] = R"({"x":1,"u":)" + std::to_string(now - 29 * day) + R"(,"o":"a1b2c3d4"})";
  boot();
  EXPECT_EQ(fake.kv.count("item:00000031"), 0u);
  EXPECT_EQ(fake.kv.count("item:00000029"), 1u);
  EXPECT_TRUE(fake.drew("Nothing here yet."));
}

TEST_F(TodoVesk, TheLaterEditWinsAndATieGoesToTheGreaterWriter) {
  fake.kv["item:0000000a"] = item("first", 0, 1, 100, "bbbbbbbb");
  boot();
  auto put = [](const std::string& t, long long u, const std::string& o) {
    return R"({"op":"put","id":"0000000a","t":")" + t + R"(","d":0,"c":1,"u":)" + std::to_string(u) + R"(,"o":")" + o +
           R"("})";
  };
  // The stored version is time 100 by "bbbbbbbb". Time is compared first, so 99 loses even with
  // the greatest writer; at 100 "aaaaaaaa" loses and "cccccccc" wins.
  fake.event(3, 1, true, put("older", 99, "ffffffff"));
  fake.frame();
  EXPECT_TRUE(fake.drew("first"));
  fake.event(3, 1, true, put("tie low", 100, "aaaaaaaa"));
  fake.frame();
  EXPECT_TRUE(fake.drew("first"));
  fake.event(3, 1, true, put("tie high", 100, "cccccccc"));
  fake.frame();
  EXPECT_TRUE(fake.drew("tie high"));
  // The version to beat is now 100 by "cccccccc", so the same writer's deletion at 101 wins on
  // time.
  fake.event(3, 1, true, R"({"op":"del","id":"0000000a","u":101,"o":"cccccccc"})");
  fake.frame();
  EXPECT_TRUE(fake.drew("Nothing here yet."));
}

TEST_F(TodoVesk, PromptsCleanCutAndOpenOnce) {
  boot();
  fake.key(13);
  // The first prompt is still unanswered, so a second press must not open another.
  fake.key(13);
  ASSERT_EQ(fake.prompts.size(), 1u);
  fake.event(9, fake.prompts[0].id, true, std::string(250, 'x') + "\x01");
  fake.frame();
  ASSERT_EQ(fake.kv.size(), 1u);
  // Both quotes are part of the search, so exactly 200 of the 250 letters must have been kept.
  EXPECT_NE(fake.kv.begin()->second.find(R"("t":")" + std::string(200, 'x') + R"(")"), std::string::npos);
  // A refused prompt writes the log line.
  fake.refuse_prompts = true;
  fake.key(78);
  ASSERT_EQ(fake.logs.size(), 1u);
  EXPECT_EQ(fake.logs[0], "todo: this page can't collect text, so items can't be added or edited here");
}

TEST_F(TodoVesk, ThePressOnTheCrossOfARowNotHoveredDoesNothing) {
  fake.kv["item:0000000a"] = item("keep", 0, 1, 1);
  boot();
  oa_pointer(0, 720 - 36, 56 + 20, 0);  // no move first: the row is not hovered
  oa_pointer(1, 720 - 36, 56 + 20, 0);
  fake.frame();
  EXPECT_TRUE(fake.drew("keep"));
  // Same spot as before, but through the fake's full click, and now the row goes.
  fake.click(720 - 36, 56 + 20);
  fake.frame();
  EXPECT_FALSE(fake.drew("keep"));
}

TEST_F(TodoVesk, AReadOnlyRoomChangesNothing) {
  fake.kv["item:0000000a"] = item("look", 0, 1, 1);
  boot();
  fake.event(6, 0, true, "readonly");
  fake.frame();
  EXPECT_TRUE(fake.drew("read-only"));
  // This is the first row's ring, which ticks the item when the room can be written.
  fake.click(20, 76);
  fake.key(13);
  EXPECT_TRUE(fake.prompts.empty());
  EXPECT_TRUE(fake.published.empty());
}

}  // namespace
