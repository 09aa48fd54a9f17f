// Split natively against the fake host: amount words, even splits with
// their remainder cents, the fewest payments to settle up, the editor.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_host.hpp"

// Tests cost sharing from the typed amount to the payments that settle it. amount_word is declared
// here so that its parsing can be checked directly; the other tests store people and costs, open
// the balances or the editor, and look at the drawn texts or the saved record. Amounts are whole
// cents throughout, which is why division leaves remainders that have to go to someone.
extern "C" bool amount_word(const char* s, int n, int64_t* cents);

namespace {

class SplitVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  static void person(const std::string& id, const std::string& name, int c) {
    fake.kv["person:" + id] = R"({"n":")" + name + R"(","c":)" + std::to_string(c) + "}";
  }
  // The amount a is in cents, p is the payer's id, f holds the sharers' ids separated by spaces
  // (empty for everyone), and x is 1 for a payment.
  static void cost(const std::string& id, long long a, const std::string& p, const std::string& f, int x = 0) {
    fake.kv["cost:" + id] = R"({"t":"c","a":)" + std::to_string(a) + R"(,"p":")" + p + R"(","f":")" + f + R"(","x":)" +
                           std::to_string(x) + R"(,"c":1760000000000})";
  }
};

TEST_F(SplitVesk, AmountWords) {
  // A lone mark before exactly three digits groups thousands (1,234 is 123400 cents), unless a
  // zero or more than three digits stand before it: 12345,678 is a decimal and rounds to 1234568.
  // With both marks present the last is the decimal one.
  const std::pair<const char*, long long> cases[] = {
      {"42,50", 4250},       {"42.50", 4250},     {"1,234", 123400},   {"12.500", 1250000}, {"0,500", 50},
      {"0.555", 56},         {"42.5549", 4255},   {"12345,678", 1234568}, {"1.234,56", 123456}, {"1,234.56", 123456},
      {"42.50.", 4250},      {"(42.50)", 4250},   {"\xE2\x82\xAC" "42", 4200}, {"42\xE2\x82\xAC", 4200},
      {"1,23.45", -1},       {"-5", -1},          {"dinner", -1},
  };
  for (const auto& [word, cents] : cases) {
    int64_t got = -1;
    const bool ok = amount_word(word, static_cast<int>(std::strlen(word)), &got);
    // A refused word counts as -1, which no accepted row uses.
    EXPECT_EQ(ok ? got : -1, cents) << word;
  }
}

TEST_F(SplitVesk, RemainderCentsGoToTheIdsThatSortFirst) {
  person("aa", "Ann", 1);
  person("bb", "Bob", 2);
  person("cc", "Cid", 3);
  // 1000 cents among three is 333 each with 1 left over, which goes to aa: 334. Cid paid it all
  // and bears 333, so 667 comes back.
  cost("x1", 1000, "cc", "");
  boot();
  fake.key(39);  // Balances
  fake.frame();
  EXPECT_TRUE(fake.drew("owes 3.34"));
  EXPECT_TRUE(fake.drew("owes 3.33"));
  EXPECT_TRUE(fake.drew("is owed 6.67"));
}

TEST_F(SplitVesk, TwoPaymentsSettleTwoPairs) {
  person("aa", "Ann", 1);
  person("bb", "Bob", 2);
  person("cc", "Cid", 3);
  person("dd", "Dee", 4);
  cost("x1", 500, "aa", "bb");  // Ann +5, Bob -5
  cost("x2", 300, "cc", "dd");  // Cid +3, Dee -3
  boot();
  fake.key(39);
  fake.frame();
  EXPECT_TRUE(fake.drew("Bob pays Ann"));
  EXPECT_TRUE(fake.drew("Dee pays Cid"));
  int pays = 0;
  // The spaces around the word keep the count to lines that name a payer and a receiver.
  for (const auto& t : fake.texts) pays += t.find(" pays ") != std::string::npos;
  EXPECT_EQ(pays, 2);
}

TEST_F(SplitVesk, APaymentWithTwoReceiversCountsAsACost) {
  person("aa", "Ann", 1);
  person("bb", "Bob", 2);
  person("cc", "Cid", 3);
  // Two receivers share the 600 cents, 300 each; Ann is not among them and bears nothing.
  cost("x1", 600, "aa", "bb cc", 1);
  boot();
  fake.key(39);
  fake.frame();
  EXPECT_TRUE(fake.drew("owes 3.00"));
}

TEST_F(SplitVesk, AddingACostThroughTheEditor) {
  person("aa", "Ann", 1);
  person("bb", "Bob", 2);
  boot();
  fake.key(13);
  ASSERT_EQ(fake.prompts.size(), 1u);
  fake.event(9, fake.prompts[0].id, true, "Dinner out 42,50");
  fake.frame();
  EXPECT_TRUE(fake.drew("Who paid?"));
  // No payer yet: Enter does not save.
  fake.key(13);
  // Only the two people are stored, so the refused save wrote no cost.
  EXPECT_EQ(fake.kv.size(), 2u);
  // Choose Ann (the first payer chip) and save.
  const float px = (720 - 480) / 2.0f, rows_g = 32, ph = 2 * rows_g + 192, py = (420 - ph) / 2;
  // The panel is 480 wide and 2 * 32 + 192 = 256 high, centred at corner 120, 82, which puts this
  // click at 150, 172.
  fake.click(px + 20 + 10, py + 80 + 10);
  fake.key(13);
  ASSERT_EQ(fake.kv.size(), 3u);
  std::string v;
  for (const auto& [key, value] : fake.kv)
    if (key.starts_with("cost:")) v = value;
  EXPECT_NE(v.find(R"({"t":"Dinner out","a":4250,"p":"aa","f":"","x":0,"c":)"), std::string::npos) << v;
  // A cost without an amount.
  fake.now += 2000;
  fake.key(13);
  // The newest prompt is the one to answer, since the first cost's prompt is still in the list.
  fake.event(9, fake.prompts.back().id, true, "Dinner");
  fake.frame();
  EXPECT_TRUE(fake.drew("That has no amount. End with one, like Dinner 42.50."));
}

TEST_F(SplitVesk, ALaterPersonSharesCostsSplitBetweenEveryone) {
  person("aa", "Ann", 1);
  // The empty sharer list is worked out from the people present, so Bob joins a cost older than
  // himself.
  cost("x1", 1000, "aa", "");
  boot();
  fake.click(16 + 60, 80);  // the "+" pill after Ann's
  ASSERT_FALSE(fake.prompts.empty());
  fake.event(9, fake.prompts.back().id, true, "Bob");
  fake.frame();
  EXPECT_TRUE(fake.drew("Bob now shares the costs split between everyone."));
}

}  // namespace
