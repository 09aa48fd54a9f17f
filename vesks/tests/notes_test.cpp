// Notes natively against the fake host: the wall's order and cleaning,
// the 600-character limit, relative times, the panel and its dialogs.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_host.hpp"

namespace {

class NotesVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  // Builds a stored note. The text goes through the library's own JSON writer so that newlines and
  // quotes are escaped. The time is cast to a whole number because std::to_string would print a
  // double with six decimals.
  static std::string note(const std::string& t, double c, int p = 0) {
    Str s{};
    json_write_string(&s, t.data(), static_cast<int>(t.size()));
    std::string out = R"({"t":)" + std::string(str_c(&s)) + R"(,"k":2,"p":)" + std::to_string(p) + R"(,"c":)" +
                      std::to_string(static_cast<long long>(c)) + "}";
    str_free(&s);
    return out;
  }
  // Draw positions of a text: "text <t> @x,y".
  static std::vector<std::string> at(const std::string& t) {
    // The result keeps the order of drawing, so the last entry is the one drawn latest. The " @"
    // after the text makes the match exact: "Delete" does not find "Delete this note?".
    std::vector<std::string> out;
    for (const auto& d : fake.draws)
      if (d.starts_with("text " + t + " @")) out.push_back(d.substr(d.find('@') + 1));
    return out;
  }
};

// The cat is the oldest but pinned, so it leads. The dog is newest. The ant and the bee share a
// time and fall back to their keys, a before b. The fifth note is nothing but white space and is
// neither drawn nor counted.
TEST_F(NotesVesk, TheWallOrdersPinnedThenNewestThenKey) {
  const double now = fake.epoch;
  fake.kv["note:b"] = note("bee", now - 1000);
  fake.kv["note:a"] = note("ant", now - 1000);
  fake.kv["note:c"] = note("cat", now - 5000, 1);
  fake.kv["note:d"] = note("dog", now);
  fake.kv["note:e"] = note(" \n \n ", now);
  boot();
  std::vector<std::string> order;
  for (const auto& t : fake.texts)
    if (t == "ant" || t == "bee" || t == "cat" || t == "dog") order.push_back(t);
  EXPECT_EQ(order, (std::vector<std::string>{"cat", "dog", "ant", "bee"}));
  EXPECT_TRUE(fake.drew("4 notes"));
  // Three columns of cards 221 wide on 720 x 420.
  EXPECT_EQ(at("cat"), std::vector<std::string>{"30,98"});
  // Columns are 233 apart, a card of 221 and a gap of 12, so the texts start at 30, 263 and 496.
  EXPECT_EQ(at("dog"), std::vector<std::string>{"263,98"});
  EXPECT_EQ(at("ant"), std::vector<std::string>{"496,98"});
}

TEST_F(NotesVesk, SixHundredCharactersFitAndMoreAreOfferedBack) {
  boot();
  fake.key(13);
  ASSERT_EQ(fake.prompts.size(), 1u);
  fake.event(9, fake.prompts[0].id, true, std::string(600, 'a'));
  fake.frame();
  ASSERT_EQ(fake.kv.size(), 1u);
  // Moves past the spacing between prompts, so that Enter opens one at once instead of queueing
  // it.
  fake.now += 2000;
  fake.key(13);
  ASSERT_EQ(fake.prompts.size(), 2u);
  fake.event(9, fake.prompts[1].id, true, std::string(601, 'b'));
  fake.frame();
  EXPECT_EQ(fake.kv.size(), 1u);
  EXPECT_TRUE(fake.drew("Notes hold up to 600 characters. That one has 601."));
  // The shortening prompt waits for the same spacing and is opened by the frame. It carries all
  // 601 characters, so the person loses nothing of what was typed.
  fake.now += 2000;
  fake.frame();
  ASSERT_EQ(fake.prompts.size(), 3u);
  EXPECT_EQ(fake.prompts[2].label, "Shorten it to 600 characters (now 601)");
  EXPECT_EQ(fake.prompts[2].initial.size(), 601u);
}

TEST_F(NotesVesk, TextIsCleanedForTheWall) {
  fake.kv["note:a"] = note("one\r\n\n\n\ntwo\tthree", fake.epoch);
  // One millisecond older than the other note, which fixes it as the second card.
  fake.kv["note:b"] = note(std::string(700, 'z'), fake.epoch - 1);
  boot();
  fake.click(30, 100);  // opens the first note
  fake.frame();
  // One blank line between the paragraphs: lines "one", "", "two three".
  auto one = at("one"), two = at("two three");
  ASSERT_EQ(one.size(), 2u);  // on the wall and in the panel
  ASSERT_EQ(two.size(), 2u);
  // Index 1 is the panel's copy, as the wall is drawn first. The 44 between the two lines is two
  // steps of 22, one of them for the blank line.
  const int y1 = std::stoi(one[1].substr(one[1].find(',') + 1)), y2 = std::stoi(two[1].substr(two[1].find(',') + 1));
  EXPECT_EQ(y2 - y1, 44);
  fake.key(27);
  fake.frame();
  // Escape has closed the first panel, so this click reaches the wall and opens the second card.
  fake.click(263, 100);  // the agent's long note ends with the mark of a cut
  fake.frame();
  std::string body;  // the panel's lines, drawn 20 in from its left at 140
  for (const auto& d : fake.draws)
    if (d.starts_with("text z") && d.find(" @160,") != std::string::npos) body += d.substr(5, d.find(" @") - 5);
  // 700 characters are cut to 600, and the ellipsis comes on top of those rather than in place of
  // the last one.
  EXPECT_EQ(std::count(body.begin(), body.end(), 'z'), 600);
  EXPECT_TRUE(body.ends_with("\xE2\x80\xA6"));
}

TEST_F(NotesVesk, RelativeTimes) {
  // K is global, so the offset is switched off here and days change at UTC midnight.
  K.tz_set = false;
  const double day = 86400000, midnight = 20000 * day;  // a UTC midnight
  // Past the hours, calendar days are counted, not spans of 24 hours. The fourth and fifth rows
  // are both 26 hours apart, but one crosses a single midnight and the other two. Day 20000 is 4
  // October 2024. The year is added only when it differs from the current one, as in the last row.
  struct Case {
    double t, now;
    const char* words;
  } cases[] = {
      {midnight, midnight + 59000, "just now"},
      {midnight, midnight + 5 * 60000, "5 min ago"},
      {midnight, midnight + 23 * 3600000.0, "23 h ago"},
      {midnight + 60000, midnight + 60000 + 26 * 3600000.0, "yesterday"},
      {midnight - 2 * 3600000.0, midnight + 24 * 3600000.0, "2 days ago"},
      {midnight - 60000, midnight + 26 * 3600000.0, "2 days ago"},
      {midnight, midnight + 31 * day, "4 Oct"},
      {midnight - 400 * day, midnight, "31 Aug 2023"},
  };
  Str out{};
  for (const auto& c : cases) {
    relative_time(c.t, c.now, &out);
    EXPECT_STREQ(str_c(&out), c.words) << c.t << " " << c.now;
  }
  str_free(&out);
}

TEST_F(NotesVesk, DeletingAsksOverThePanelAndCancelComesBack) {
  fake.kv["note:a"] = note("shopping list, milk, eggs, bread and a few other things", fake.epoch);
  boot();
  fake.click(30, 100);
  fake.frame();
  EXPECT_TRUE(fake.drew("Added just now")) << ::testing::PrintToString(fake.texts);
  EXPECT_TRUE(fake.drew("Delete"));
  const auto del = at("Delete");
  ASSERT_FALSE(del.empty());
  // The position comes back as "x,y" text. Pressing 5 to the right and 4 up from it lands on the
  // button.
  const float dx = std::stof(del[0].substr(0, del[0].find(','))) + 5, dy = std::stof(del[0].substr(del[0].find(',') + 1)) - 4;
  fake.click(dx, dy);
  fake.frame();
  EXPECT_TRUE(fake.drew("Delete this note?"));
  std::string shown;
  // The sentence may be wrapped over several draws, so the texts are joined with blanks before
  // searching.
  for (const auto& t : fake.texts) shown += t + " ";
  EXPECT_NE(shown.find("\xE2\x80\x9Cshopping list, milk, eggs, bread and a\xE2\x80\xA6\xE2\x80\x9D will be gone"),
            std::string::npos)
      << shown;
  EXPECT_FALSE(fake.drew("Added just now"));  // the panel hides behind it
  fake.key(27);
  fake.frame();
  EXPECT_TRUE(fake.drew("Added just now"));
  fake.click(dx, dy);
  fake.frame();
  // The positions are read again because the dialog has its own Delete button. back() takes the
  // one drawn last.
  const auto confirm = at("Delete");
  ASSERT_FALSE(confirm.empty());
  fake.click(std::stof(confirm.back().substr(0, confirm.back().find(','))) + 5,
             std::stof(confirm.back().substr(confirm.back().find(',') + 1)) - 4);
  fake.frame();
  EXPECT_TRUE(fake.kv.empty());
  EXPECT_TRUE(fake.drew("No notes yet."));
}

// Thirty lines are more than the panel can show, and lines outside its view are not drawn. That is
// how the test can tell the scroll position.
TEST_F(NotesVesk, ThePanelOfALongNoteScrollsWithinItsHeight) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "\n";
  fake.kv["note:a"] = note(text, fake.epoch);
  boot();
  fake.click(30, 100);
  fake.frame();
  EXPECT_TRUE(fake.drew("line 0"));
  EXPECT_FALSE(fake.drew("line 29"));
  fake.key(35);  // End
  fake.frame();
  EXPECT_TRUE(fake.drew("line 29"));
  // Colour mode: Escape leaves it, a second Escape closes the panel.
  const auto colour = at("Colour");
  ASSERT_FALSE(colour.empty());
  fake.click(std::stof(colour[0].substr(0, colour[0].find(','))) + 5,
             std::stof(colour[0].substr(colour[0].find(',') + 1)) - 4);
  fake.frame();
  // In colour mode the Colour button gives way to Cancel, so its label shows which mode the panel
  // is in.
  EXPECT_FALSE(fake.drew("Colour"));
  EXPECT_TRUE(fake.drew("Cancel"));
  fake.key(27);
  fake.frame();
  EXPECT_TRUE(fake.drew("Colour"));
  fake.key(27);
  fake.frame();
  EXPECT_FALSE(fake.drew("Colour"));
}

TEST_F(NotesVesk, PinningRewritesOnlyThePin) {
  fake.kv["note:a"] = note("pin me", fake.epoch - 5000);
  boot();
  fake.click(30, 100);
  fake.frame();
  const auto pin = at("Pin");
  ASSERT_FALSE(pin.empty());
  fake.click(std::stof(pin[0].substr(0, pin[0].find(','))) + 3, std::stof(pin[0].substr(pin[0].find(',') + 1)) - 4);
  fake.frame();
  const std::string v = fake.kv["note:a"];
  EXPECT_NE(v.find(R"("p":1)"), std::string::npos) << v;
  EXPECT_NE(v.find(R"("t":"pin me","k":2)"), std::string::npos) << v;
  // The write keeps the text and "k" as they were and adds no "e" to the record.
  EXPECT_EQ(v.find(R"("e":)"), std::string::npos) << v;
  EXPECT_TRUE(fake.drew("Unpin"));
}

}  // namespace
