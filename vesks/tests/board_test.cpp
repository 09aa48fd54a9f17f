// Board natively against the fake host: columns and fallbacks, the
// position rule and renumbering, drags, flashes, the confirmations.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_host.hpp"

namespace {

class BoardVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  // std::to_string writes six decimals, so positions closer than that can't be told apart in the
  // record. Giving o adds the writer's id, along with u.
  static std::string card(const std::string& t, double s, double p, const std::string& o = "") {
    return R"({"t":")" + t + R"(","s":)" + std::to_string(s) + R"(,"p":)" + std::to_string(p) + R"(,"c":1)" +
           (o.empty() ? "" : R"(,"u":5,"o":")" + o + "\"") + "}";
  }
  // Reads the position from the stored record rather than from the screen, so it checks what was
  // really written. Looking up a missing key with [] adds an empty value to the store.
  static double p_of(const std::string& key) {
    JObj o{};
    const std::string& v = fake.kv[key];
    EXPECT_TRUE(json_read_object(v.data(), static_cast<int>(v.size()), &o)) << v;
    double p = -1;
    jnum(&o, "p", &p);
    jobj_free(&o);
    return p;
  }
  // Counts whole texts equal to t, where drew() would also find "1" inside a longer text such as a
  // title.
  static int count_drawn(const std::string& t) {
    return static_cast<int>(std::count(fake.texts.begin(), fake.texts.end(), t));
  }
  // Columns are 221 wide from x 16, 249 and 482; cards start at y 104.
  static void drag(float x0, float y0, float x1, float y1) {
    // Arrives, presses, moves 10 units both ways, moves on to the target and releases there. Moves
    // carry -1 as the button, press and release carry 0.
    oa_pointer(2, x0, y0, -1);
    oa_pointer(0, x0, y0, 0);
    oa_pointer(2, x0 + 10, y0 + 10, -1);
    oa_pointer(2, x1, y1, -1);
    oa_pointer(1, x1, y1, 0);
  }
};

TEST_F(BoardVesk, UnusableFieldsFallBack) {
  // Columns are numbered 0 to 2, so 5 names none of them. The other title has nothing left once
  // its control character and spaces are gone.
  fake.kv["card:a"] = R"({"t":"five","s":5,"p":1,"c":1})";
  fake.kv["card:b"] = R"({"t":"\u0001  ","s":1})";
  boot();
  EXPECT_TRUE(fake.drew("five"));
  EXPECT_TRUE(fake.drew("Untitled card"));
  // Counts per column: To do holds the card of column 5.
  EXPECT_EQ(count_drawn("1"), 2);
  // Card b sits in Doing, so To do and Doing show 1 each and Done shows 0.
  EXPECT_EQ(count_drawn("0"), 1);
  EXPECT_TRUE(fake.drew("0 of 2 done"));
}

TEST_F(BoardVesk, DroppingBetweenCardsTooCloseRenumbersTheColumn) {
  fake.kv["card:a"] = card("alpha", 0, 1);
  fake.kv["card:b"] = card("beta", 0, 1.0000005);
  fake.kv["card:m"] = card("mover", 1, 1);
  boot();
  // Drag "mover" from Doing to between alpha (104..144) and beta (152..192).
  drag(260, 110, 60, 150);
  for (int i = 0; i < 3; ++i) {
    fake.now += 16;
    fake.frame();
  }
  // The gap between 1 and 1.0000005 is too small for a midpoint, so the column is numbered afresh
  // in its new order: alpha 1, mover 2, beta 3.
  EXPECT_EQ(p_of("card:m"), 2);
  EXPECT_EQ(p_of("card:a"), 1);
  EXPECT_EQ(p_of("card:b"), 3);
}

TEST_F(BoardVesk, AMidpointThatFitsIsUsedAlone) {
  fake.kv["card:a"] = card("alpha", 0, 1);
  fake.kv["card:b"] = card("beta", 0, 2);
  fake.kv["card:m"] = card("mover", 1, 1);
  boot();
  drag(260, 110, 60, 150);
  fake.now += 16;
  fake.frame();
  // The midpoint of 1 and 2 fits, so the moved card takes it and its neighbours keep their
  // positions.
  EXPECT_EQ(p_of("card:m"), 1.5);
  EXPECT_EQ(p_of("card:b"), 2);
}

TEST_F(BoardVesk, DroppingBelowAHugePositionRenumbers) {
  fake.kv["card:a"] = card("alpha", 0, 999999999.5);
  fake.kv["card:m"] = card("mover", 1, 1);
  boot();
  // Alpha's card ends at y 144, so a drop at 170 lands below it. The next whole step would be
  // 1000000000.5; the column is renumbered to 1 and 2 instead.
  drag(260, 110, 60, 170);
  for (int i = 0; i < 3; ++i) {
    fake.now += 16;
    fake.frame();
  }
  EXPECT_EQ(p_of("card:a"), 1);
  EXPECT_EQ(p_of("card:m"), 2);
}

TEST_F(BoardVesk, AnotherWritersChangeFlashesAndOursDoesNot) {
  fake.kv["card:a"] = card("alpha", 0, 1, "bbbbbbbb");
  boot();
  EXPECT_EQ(count_drawn("1"), 1);  // the count, once
  // The id in o differs from the card's earlier writer. The 1 is the number the fake host gives to
  // the first subscription.
  fake.event(3, 1, true, R"({"op":"put","id":"a","t":"alpha2","s":0,"p":1,"c":1,"u":9,"o":"cccccccc"})");
  fake.now += 16;
  fake.frame();
  EXPECT_TRUE(fake.drew("alpha2"));
  EXPECT_EQ(count_drawn("1"), 2);  // drawn again lit while the card flashes
  // Two seconds are enough for the flash to end, which takes the second drawing of the card away
  // again.
  fake.now += 2000;
  fake.frame();
  EXPECT_EQ(count_drawn("1"), 1) << ::testing::PrintToString(fake.texts);
  // Our own rename does not flash.
  fake.click(60, 110);
  fake.frame();
  ASSERT_TRUE(fake.drew("Edit"));
  // A menu 250 high centred in 420 starts at y 85, and x 360 is the middle of the width.
  fake.click(360, 85 + 48 + 18);  // the first entry of the menu (250 high)
  ASSERT_EQ(fake.prompts.size(), 1u);
  EXPECT_EQ(fake.prompts[0].label, "Edit card");
  fake.event(9, fake.prompts[0].id, true, std::string(200, 'r'));
  fake.now += 16;
  fake.frame();
  // The new title holds no "1", so a second one here could not come from the text itself.
  EXPECT_EQ(count_drawn("1"), 1);
  EXPECT_TRUE(fake.drew("Only the first 140 characters were kept."));
  EXPECT_NE(fake.kv["card:a"].find(R"("t":")" + std::string(140, 'r') + "\""), std::string::npos);
}

TEST_F(BoardVesk, ClearDoneAsksInTheSingular) {
  fake.kv["card:a"] = card("finished", 2, 1);
  fake.kv["card:b"] = card("open", 0, 1);
  boot();
  EXPECT_TRUE(fake.drew("Clear done"));
  fake.click(720 - 40, 420 - 48 + 24);
  fake.frame();
  EXPECT_TRUE(fake.drew("Clear 1 done card?"));
  EXPECT_TRUE(fake.drew("It goes for everyone here, and it"));
  fake.key(27);
  fake.frame();
  EXPECT_FALSE(fake.drew("Clear 1 done card?"));
  // Escape closes the question and leaves both cards in the store.
  EXPECT_EQ(fake.kv.size(), 2u);
}

TEST_F(BoardVesk, AddInAColumnPutsTheCardAtItsEnd) {
  fake.kv["card:a"] = card("first", 1, 4);
  boot();
  fake.click(249 + 100, 420 - 48 - 20);  // Doing's + button
  ASSERT_EQ(fake.prompts.size(), 1u);
  EXPECT_EQ(fake.prompts[0].label, "New card in Doing");
  fake.event(9, fake.prompts[0].id, true, "second");
  // The new card's key isn't known in advance, so the loop looks at whatever isn't card:a. Its
  // position is the last one in Doing plus one, 4 + 1 = 5, and the match stops before the value of
  // c.
  for (const auto& [key, value] : fake.kv) {
    if (key == "card:a") continue;
    EXPECT_NE(value.find(R"("t":"second","s":1,"p":5,"c":)"), std::string::npos) << value;
  }
}

}  // namespace
