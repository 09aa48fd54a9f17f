// Snippets natively against the fake host: starters, the two-step add,
// cleaning, typing through the host, the read-only menu.
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace {

// Drives the snippet list through the fake host: records go into its store, keys, clicks and
// answers go in as events, and the tests read back what was stored, asked, called or drawn. Unlike
// a plain start, a test that needs an empty or exact list stores the seeded mark before boot, or
// the starters would be added. Prompts and host calls are answered by the id the fake recorded for
// them.
class SnippetsVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  // Counts by key prefix, so the seeded mark is left out.
  static int snippets_kept() {
    int n = 0;
    for (const auto& [key, value] : fake.kv) n += key.starts_with("snip:");
    return n;
  }
};

TEST_F(SnippetsVesk, ANewRoomGetsTheStarters) {
  boot();
  EXPECT_EQ(snippets_kept(), 6);
  EXPECT_EQ(fake.kv.count("seeded"), 1u);
  EXPECT_TRUE(fake.drew("6 snippets"));
  EXPECT_TRUE(fake.drew("git status"));
}

TEST_F(SnippetsVesk, ARoomWithAnEntryOnlyGetsTheMark) {
  // One existing entry is enough to keep the six starters away, though the mark is still written.
  fake.kv["snip:mine"] = R"({"n":"Build","c":"make -j4","t":1})";
  boot();
  EXPECT_EQ(snippets_kept(), 1);
  EXPECT_EQ(fake.kv.count("seeded"), 1u);
}

TEST_F(SnippetsVesk, PastedLinesAreKeptOnOneLineAndACancelledNameStillSaves) {
  fake.kv["seeded"] = R"({"at":1})";
  boot();
  fake.key(78);
  ASSERT_EQ(fake.prompts.size(), 1u);
  EXPECT_EQ(fake.prompts[0].label, "Command to save, as you would type it");
  // Each line break becomes one space and the trailing one is dropped, so the command cannot run
  // halfway when typed.
  fake.event(9, fake.prompts[0].id, true, "git add -p\ngit commit\r\n");
  fake.now += 2000;
  fake.frame();
  ASSERT_EQ(fake.prompts.size(), 2u);
  EXPECT_EQ(fake.prompts[1].label, "A name for it");
  EXPECT_EQ(fake.prompts[1].initial, "git add -p git commit");
  // The false flag cancels the prompt; the name then falls back to the command, which was also its
  // initial text.
  fake.event(9, fake.prompts[1].id, false, "");
  ASSERT_EQ(snippets_kept(), 1);
  // The count asserted above makes sure lower_bound finds a real entry.
  const std::string v = fake.kv.lower_bound("snip:")->second;
  EXPECT_NE(v.find(R"({"n":"git add -p git commit","c":"git add -p git commit","t":)"), std::string::npos) << v;
}

TEST_F(SnippetsVesk, RecordsWithoutACommandAreNotShown) {
  fake.kv["seeded"] = R"({"at":1})";
  fake.kv["snip:a"] = R"({"n":"No command","t":1})";
  fake.kv["snip:b"] = R"({"n":"Blank","c":"   ","t":2})";
  // Without a name the command is the title: 70 letters are cut to 59 plus the ellipsis, 60
  // characters in all.
  fake.kv["snip:c"] = R"({"c":")" + std::string(70, 'x') + R"(","t":3})";
  boot();
  EXPECT_FALSE(fake.drew("No command"));
  EXPECT_FALSE(fake.drew("Blank"));
  EXPECT_TRUE(fake.drew("1 snippet"));
  EXPECT_TRUE(fake.drew(std::string(59, 'x') + "\xE2\x80\xA6"));
}

TEST_F(SnippetsVesk, PressingTypesIntoTheShellWithoutRunning) {
  fake.kv["seeded"] = R"({"at":1})";
  // The stored command ends in a line break, which must be gone from the call below, since in a
  // shell it would act as Enter.
  fake.kv["snip:a"] = "{\"n\":\"Status\",\"c\":\"git status\\n\",\"t\":1}";
  boot();
  fake.click(200, 56 + 26);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].verb, "tolvane:shell.type");
  EXPECT_EQ(fake.calls[0].args, R"({"text":"git status"})");
  fake.event(1, fake.calls[0].id, true, "");
  fake.frame();
  EXPECT_TRUE(fake.drew("Typed into your shell. Press Enter to run it."));
}

TEST_F(SnippetsVesk, AReadOnlyMenuOffersOnlyTypeOpenAndCopy) {
  fake.kv["seeded"] = R"({"at":1})";
  fake.kv["snip:a"] = R"({"n":"Status","c":"git status","t":1})";
  boot();
  fake.event(6, 0, true, "readonly");
  fake.frame();
  fake.click(720 - 34, 56 + 26);
  fake.frame();
  EXPECT_TRUE(fake.drew("Copy"));
  EXPECT_FALSE(fake.drew("Rename"));
  EXPECT_FALSE(fake.drew("Delete"));
}

}  // namespace
