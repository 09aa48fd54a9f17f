// Critic replies read into readings, and readings turned into review notes.
#include "kromet/forge_critic.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

TEST(ParseCritique, Table) {
  using V = CriticVerdict;
  // `expected` lists what it was seen as, the fixes, the score and the verdict, in that order.
  struct Case {
    const char* reply;
    CriticReading expected;
  };
  // Scores are held to 10 (12 gives 10), the minus in -3 is ignored, and too many digits give no
  // score. A CORRECT line that does not say yes means No; without the line the verdict is Unsure.
  // Very short fixes such as "ok" are dropped, and a SCORE line ends the list.
  const Case cases[] = {
      {"**Reads as:** a small fox", {"a small fox", {}, {}, V::Unsure}},
      {"- READS_AS \u2014 a small fox\r\nCORRECT: Yes!\nSCORE: 7/10\n", {"a small fox", {}, 7, V::Yes}},
      {"1. READS_AS: a small fox", {"", {"1. READS_AS: a small fox"}, {}, V::Unsure}},
      {"READS_AS: x\nSCORE: 12\nCORRECT: unsure", {"x", {}, 10, V::No}},
      {"READS_AS: x\nSCORE: N/A\nCORRECT:", {"x", {}, {}, V::No}},
      {"READS_AS: x\nSCORE: 99999999999", {"x", {}, {}, V::Unsure}},
      {"READS_AS: x\nSCORE: -3", {"x", {}, 3, V::Unsure}},
      {"READS_AS: x\n**Fixes**\n1. Add a tail", {"x", {}, {}, V::Unsure}},
      {"READS_AS: x\nFixes\n1. Add a tail\n2) ok\n- eye\n- **Add eyes**\nSCORE: 4\n3. after the score",
       {"x", {"Add a tail", "**Add eyes**"}, 4, V::Unsure}},
      {"READS_AS: x\n**FIXES:** 1. lost on this line\n- widen the ears", {"x", {"widen the ears"}, {}, V::Unsure}},
      {"This looks like a blob of green.", {"", {"This looks like a blob of green."}, {}, V::Unsure}},
      {"a short reply", {"", {}, {}, V::Unsure}},
      {"", {"", {}, {}, V::Unsure}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_critique(c.reply), c.expected) << c.reply;
}

TEST(CritiqueFeedback, SentenceThenFixes) {
  // With nothing in the seen-as field the opening sentence is left out, and the fixes stand alone
  // despite the score and verdict.
  EXPECT_EQ(critique_feedback_text({"", {"Add a tail", "Widen it"}, 3, CriticVerdict::Yes}),
            (std::vector<std::string>{"Add a tail", "Widen it"}));
  const auto yes = critique_feedback_text({"a fox", {"Add a tail"}, 6, CriticVerdict::Yes});
  ASSERT_EQ(yes.size(), 2u);
  EXPECT_EQ(yes[0],
            "Someone shown this sprite, with no context, recognized it: \"a fox\". It scored 6/10. It reads, but it is "
            "not yet as good as it can be at this size. Make these changes, even where they change the silhouette or "
            "the layout; keep what they do not touch.");
  // Without a yes the sentence changes, and without a score no rating is mentioned.
  EXPECT_EQ(critique_feedback_text({"a box", {}, {}, CriticVerdict::Unsure})[0],
            "Someone shown this sprite, with no context, said it looks like: \"a box\". That is what you actually drew, "
            "not what you meant to draw.");
}

TEST(CritiqueFeedback, CopiedFixesAreCappedSoThePromptFits) {
  CriticReading r;
  for (int i = 0; i < 50; ++i) r.fixes.push_back("fix number " + std::to_string(i));
  // One overlong fix and 50 in total test both limits at once: the text is cut to 240 characters
  // plus an ellipsis, the list to kMaxFeedbackFixes.
  r.fixes[0] = std::string(1000, 'x');
  const auto notes = critique_feedback_text(r);
  ASSERT_EQ(notes.size(), kMaxFeedbackFixes);
  EXPECT_EQ(notes[0], std::string(240, 'x') + "\u2026");
  EXPECT_EQ(notes[1], "fix number 1");
}

}  // namespace
}  // namespace kromet
