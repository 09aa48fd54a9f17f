// Whiteboard natively against the fake host: which stored marks are
// readable, taps and shapes, erasing and clearing, tombstones, read-only.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_host.hpp"

namespace {

// Tests seed fake.kv before boot() when they need stored marks, and press the toolbar through
// tap() at positions taken from the 720 by 420 page. SetUp empties the shared fake host before
// each test.
class WhiteboardVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    oa_init(720, 420, 1, 3);
    fake.frame();
  }
  static int marks_drawn() {
    // Each mark is one stroke; the toolbar's three width samples are strokes too.
    const int strokes = static_cast<int>(std::count(fake.draws.begin(), fake.draws.end(), "stroke"));
    // A read-only room has no toolbar, so the three samples are taken off only when "Pen" was
    // drawn.
    return fake.drew("Pen") ? strokes - 3 : strokes;
  }
  // p is a flat list of x y pairs. more replaces the colour and width fields as a whole, so a case
  // can break or leave out one of them.
  static std::string mark(const std::string& k, const std::string& p, const std::string& more = R"("c":1,"w":0)") {
    return R"({"k":")" + k + R"(",)" + more + R"(,"t":5,"p":")" + p + R"(","u":5,"o":"a1b2c3d4"})";
  }
  // A press and a release at one spot with no move between, which the tools must tell from a drag.
  static void tap(float x, float y) {
    oa_pointer(0, x, y, 0);
    oa_pointer(1, x, y, 0);
  }
};

// Each refused case breaks one rule: the number of points for its kind, whole and non-negative
// coordinates, c or w in range, or a known kind. A missing w is accepted.
TEST_F(WhiteboardVesk, OnlyUsableMarksAreDrawn) {
  const std::pair<std::string, bool> cases[] = {
      {mark("rect", "1 1 9 1 9 9 1 9"), true},
      {mark("rect", "1 1 9 1 9 9"), false},
      {mark("line", "1 1 9 9 5 5"), false},
      {mark("pen", "1 1"), false},
      {mark("ell", "1 1 2 2 3 3 4 4 5 5 6 6 7 7"), false},
      {mark("line", "1.5 2 3 4"), false},
      {mark("line", "1 2 -3 4"), false},
      {mark("line", "1 2 3 4", R"("c":6,"w":0)"), false},
      {mark("line", "1 2 3 4", R"("c":-1,"w":0)"), false},
      {mark("line", "1 2 3 4", R"("c":1,"w":3)"), false},
      {mark("line", "1 2 3 4", R"("c":1)"), true},
      {mark("text", "1 2 3 4"), false},
  };
  for (const auto& [value, drawn] : cases) {
    // The mark goes straight into the store, so each case needs an empty host and a new boot to be
    // read.
    fake.reset();
    fake.kv["shape:m1"] = value;
    boot();
    EXPECT_EQ(marks_drawn(), drawn ? 1 : 0) << value;
  }
}

TEST_F(WhiteboardVesk, APenTapIsADashOfItsWidth) {
  boot();
  const struct {
    int width;
    const char* points;
  } cases[] = {{0, "99 50 102 50"}, {1, "98 50 102 50"}, {2, "97 50 104 50"}};
  for (const auto& c : cases) {
    fake.kv.clear();
    // The width buttons start at x 412 and are 30 apart; 15 more is the middle, so they are
    // pressed at 427, 457 and 487.
    tap(412 + 30 * c.width + 15, 420 - 24);  // the width
    tap(100, 50);
    ASSERT_EQ(fake.kv.size(), 1u);
    const std::string v = fake.kv.begin()->second;
    EXPECT_NE(v.find(std::string(R"("p":")") + c.points + "\""), std::string::npos) << v;
    EXPECT_NE(v.find(R"("w":)" + std::to_string(c.width)), std::string::npos) << v;
  }
  // A tap with the line tool draws nothing.
  fake.kv.clear();
  // Tool buttons start at x 12 and are 46 apart. Index 1 is the line, 2 the rectangle and 4 the
  // eraser, and 20 more lands inside the button.
  tap(12 + 46 + 20, 420 - 24);
  tap(100, 50);
  EXPECT_TRUE(fake.kv.empty());
}

TEST_F(WhiteboardVesk, ShapesAreStoredAndPublished) {
  boot();
  tap(12 + 46 * 2 + 20, 420 - 24);  // Rect
  oa_pointer(0, 10, 20, 0);
  oa_pointer(2, 50, 60, -1);
  oa_pointer(1, 50, 60, 0);
  ASSERT_EQ(fake.kv.size(), 1u);
  EXPECT_NE(fake.kv.begin()->second.find(R"("k":"rect","c":0,"w":0,"t":)"), std::string::npos);
  // Dragging from 10 20 to 50 60 stores all four corners, going round from where the press began.
  EXPECT_NE(fake.kv.begin()->second.find(R"("p":"10 20 50 20 50 60 10 60")"), std::string::npos);
  ASSERT_EQ(fake.published.size(), 1u);
  EXPECT_EQ(fake.published[0].topic, "wb");
  EXPECT_TRUE(fake.published[0].text.starts_with(R"({"op":"put","id":")"));
  fake.frame();
  EXPECT_EQ(marks_drawn(), 1);
}

TEST_F(WhiteboardVesk, ErasingAndClearingLeaveTombstones) {
  fake.kv["shape:m1"] = mark("line", "10 10 100 10");
  fake.kv["shape:m2"] = mark("line", "10 100 100 100");
  fake.kv["shape:m3"] = mark("line", "10 200 100 200");
  boot();
  tap(12 + 46 * 4 + 20, 420 - 24);  // Erase
  // The line lies at y 10, so a tap 5 units off must still hit it.
  tap(50, 15);
  EXPECT_TRUE(fake.kv["shape:m1"].starts_with(R"({"x":1,"u":)"));
  EXPECT_TRUE(fake.published.back().text.starts_with(R"({"op":"del","id":"m1","u":)"));
  // m1 is already a tombstone; this has to turn the other two into tombstones as well.
  tap(720 - 40, 420 - 24);  // Clear, without asking
  EXPECT_TRUE(fake.kv["shape:m2"].starts_with(R"({"x":1,)"));
  EXPECT_TRUE(fake.kv["shape:m3"].starts_with(R"({"x":1,)"));
  fake.frame();
  EXPECT_TRUE(fake.drew("Nothing drawn yet."));
}

TEST_F(WhiteboardVesk, OldTombstonesGoAtStart) {
  // Ages of 31 and 29 days fall on either side of the limit, and these tombstones carry no writer.
  const long long day = 86400000, now = static_cast<long long>(fake.epoch);
  fake.kv["shape:old"] = R"({"x":1,"u":)" + std::to_string(now - 31 * day) + "}";
  fake.kv["shape:new"] = R"({"x":1,"u":)" + std::to_string(now - 29 * day) + "}";
  boot();
  EXPECT_EQ(fake.kv.count("shape:old"), 0u);
  EXPECT_EQ(fake.kv.count("shape:new"), 1u);
}

TEST_F(WhiteboardVesk, AReadOnlyRoomShowsOnlyTheBoard) {
  boot();
  fake.event(6, 0, true, "readonly");
  fake.frame();
  EXPECT_TRUE(fake.drew("Nothing drawn yet."));
  EXPECT_FALSE(fake.drew("Start sketching"));
  EXPECT_FALSE(fake.drew("Pen"));
  EXPECT_TRUE(fake.drew("read-only"));
  // With the pen, the tool in hand after boot, this tap would store a dash in a writable room.
  tap(100, 50);
  EXPECT_TRUE(fake.kv.empty());
}

}  // namespace
