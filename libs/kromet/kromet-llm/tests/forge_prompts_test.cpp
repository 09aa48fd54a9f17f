// Prompt texts: the fixed lines exactly, the paragraphs in their slots, and
// the message lists of a from-scratch drawing request.
#include "kromet/forge_prompts.hpp"

#include "kromet/palette.hpp"
#include "kromet/parse.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

// Splits at each newline and keeps empty lines, so line numbers in the tests match the prompt.
// "a\n" gives "a" and "", which is why the checks on `back()` also show that a prompt has no
// trailing newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(DraftPrompt, Golden) {
  // The shortest form: no frame count, no planned motion and no restart notes.
  EXPECT_EQ(draft_prompt("a red fox", 16, 16, std::nullopt, std::nullopt, {}),
            "Draw: a red fox\n\nCanvas: 16x16. Give it a simple idle animation \u2014 a `tween` is usually the right "
            "answer.\n\nReply with the KROML document only.");
  // Two misreadings share one paragraph, joined by "then". The motion given here is for a later
  // step, so it affects the facing and the free room, not the animation line.
  EXPECT_EQ(draft_prompt("a fox", 32, 16, 6u, std::string("a walk"), {Misread{"a box"}, Misread{"a blob"}}),
            "Draw: a fox\n\nCanvas: 32x16. Animate it over about 6 frames.\n\nThis drawing will be animated next "
            "\u2014 a walk \u2014 and cannot be changed then, only posed. Draw it facing the way that motion reads (a "
            "walk or run reads side-on; a blink, breath or wave reads facing front), and leave room on the canvas for "
            "it to move.\n\nThis is a fresh start. Earlier attempts were seen as \"a box\", then \"a blob\" \u2014 "
            "that is not a fox. Start from the silhouette of a fox, not from those drawings.\n\nReply with the KROML "
            "document only.");
}

TEST(RestartNotes, ParagraphsAndFixes) {
  EXPECT_EQ(restart_notes("x", {}), "");
  // The misreading stands between the two stalls to show that notes are grouped by kind, not by
  // input order: misreadings come first, then all stalls in one paragraph.
  const std::vector<RestartReason> both = {
      Stalled{"a cat", {"never shown"}, 3},
      Misread{"a box"},
      Stalled{"a dog", {"Widen the ears (rows 2-4, cols 5-7) .", "(row 3)", "Add a tail (like a fox)", "four", "five"}, 6},
  };
  // Only the last stall's fixes are listed, so "never shown" is absent, and only four of them, so
  // "five" is absent too. "(row 3)" cleans down to nothing but still takes one of the four places,
  // which leaves the bare "- ".
  EXPECT_EQ(restart_notes("a fox", both),
            "\n\nThis is a fresh start. Earlier attempts were seen as \"a box\" \u2014 that is not a fox. Start from "
            "the silhouette of a fox, not from those drawings.\n\nAn earlier drawing read as \"a cat\" (3/10), then "
            "\"a dog\" (6/10) and stopped improving: each revision kept its layout, and the reviewer kept asking "
            "for:\n- Widen the ears.\n- \n- Add a tail (like a fox)\n- four\nDraw a fox with a new composition that "
            "does these from the start. Do not redraw that layout.");
  // A stall without fixes keeps the lead-in, followed directly by the blank line.
  EXPECT_NE(restart_notes("a fox", {Stalled{"a cat", {}, 1}}).find("asking for:\n\nDraw a fox"), std::string::npos);
}

TEST(CleanFix, Table) {
  // Brackets that mention rows or columns are removed in any case, and "(the colour red)" goes
  // too, while "(like a fox)" and an unclosed bracket stay. Double spaces are replaced in one
  // pass, so three become two. In the last case 239 letters plus " b" make 241 characters; the cut
  // at 240 ends in a space, which is trimmed before the ellipsis.
  const std::pair<std::string, std::string> cases[] = {
      {"Widen the ears (rows 2-4, columns 5-7) .", "Widen the ears."},
      {"Add a tail (like a fox)", "Add a tail (like a fox)"},
      {"Shift it (ROW 3) left", "Shift it left"},
      {"Recolour (the colour red) now", "Recolour now"},
      {"Open (row 3 and more", "Open (row 3 and more"},
      {"a   b", "a  b"},
      {"  x , y ; z  ", "x, y; z"},
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(239, 'a') + "  b", std::string(239, 'a') + "\u2026"},
  };
  for (const auto& [fix, cleaned] : cases) EXPECT_EQ(clean_fix(fix), cleaned) << fix;
}

TEST(ColorKeyLegend, PairsSinglesAndPadding) {
  // k/K and r/R are pairs in the two letter cases, while `s` has no partner and so tests the
  // single form.
  const Palette p = palette_new("t", {{"black", U'k', 0, 0, 0}, {"gray", U'K', 90, 90, 90}, {"red", U'R', 250, 50, 50},
                                      {"red-dark", U'r', 120, 20, 20}, {"sky", U's', 100, 150, 250}});
  // Pairs come first, two to a line with padding between them, and singles follow. A pair of `red`
  // and `red-dark` shows just the base name, while unrelated names such as black and gray are both
  // shown.
  EXPECT_EQ(color_key_legend(p), "  .  transparent\n  k/K black / gray    r/R red\n  s  sky");
  EXPECT_NE(color_key_legend(aurora()).find("\n  k/K black / gray"), std::string::npos);
}

TEST(SystemPrompts, FixedLines) {
  // Width and height differ, so a swap would show: the size line puts width first, the row line
  // height first.
  const auto lines = lines_of(text_mode_system_prompt(aurora(), 16, 24));
  // Stops the test before the fixed indices below could run past the end.
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[4], "size 16x24");
  EXPECT_EQ(lines[5], "palette aurora");
  EXPECT_EQ(lines[8], "<exactly 24 rows of exactly 16 characters each>");
  // Pins the column where the remark starts, so a change in the spacing of this example line is
  // noticed.
  EXPECT_EQ(lines[11].find('#'), 30u);
  EXPECT_EQ(lines[14], "tween <sprite> bob frames=8 amount=2   # expands into 8 frames on its own");
  EXPECT_EQ(lines.back(), "7. Use the colors you were actually asked for: red is `r`/`R`, not orange.");
  const std::string all = text_mode_system_prompt(aurora(), 16, 24);
  EXPECT_NE(all.find("1. Every row is EXACTLY 16 characters."), std::string::npos);
  EXPECT_NE(all.find("fill 25\u201360% of the canvas"), std::string::npos);

  ForgeBrief brief;
  brief.palette = aurora();
  brief.json_mode = true;
  // Not square again, for the JSON wording: 16 strings for the height, 32 characters for the
  // width.
  brief.canvas = {32, 16};
  const std::string json = forge_system_prompt(brief);
  EXPECT_NE(json.find("`rows`: exactly 16 strings of exactly 32 characters."), std::string::npos);
  EXPECT_NE(json.find("fill 25\u201360% of the canvas"), std::string::npos);
  EXPECT_NE(json.back(), '\n');
}

TEST(AnimationPrompts, SheetAndReview) {
  // The second row has no durations: it still gets its line and number, ending in "shown for "
  // with a trailing space.
  const auto sheet = animation_sheet_prompt("a fox", "a slow blink", {{"idle", {120, 2000}}, {"empty", {}}}, 16, 16, aurora());
  const auto lines = lines_of(sheet);
  EXPECT_EQ(lines[1], "  row 1: `idle`, 2 frame(s), left to right, shown for 120ms, 2000ms");
  EXPECT_EQ(lines[2], "  row 2: `empty`, 0 frame(s), left to right, shown for ");
  EXPECT_EQ(lines[4], "The motion is supposed to be: a slow blink");
  EXPECT_NE(sheet.find("CORRECT: <yes or no \u2014 would someone watching this recognize \"a slow blink\"?>"),
            std::string::npos);
  EXPECT_EQ(lines.back(), "3. <another>");

  const PixelDocument doc = parse_reply_document("kromet 1\nsize 4x1\n\nsprite a 4x1\nkkkk\n", true).document;
  // Without a frame count the line ends after the motion; with 8 the next check expects a sentence
  // added to the same line.
  const std::string animate = animate_prompt(doc, "a bar", "a wave", std::nullopt);
  EXPECT_NE(animate.find("\nAnimate it: a wave\n\nHow:\n1. Keep `a` EXACTLY"), std::string::npos);
  EXPECT_NE(animate_prompt(doc, "a bar", "a wave", 8u).find("Animate it: a wave Aim for about 8 frames in the main animation.\n"),
            std::string::npos);
  // The names to keep come from the argument, not the document, which has no sprite `b`.
  const std::string review = animation_review_prompt(doc, {"one", "two"}, "a bar", "a wave", {"a", "b"});
  EXPECT_NE(review.find("Review notes:\n- one\n- two\n\nThe motion should be: a wave\nFix these. `a`, `b` are"),
            std::string::npos);
  const std::string sprite_review = sprite_review_prompt(doc, {"fix"}, "a bar");
  EXPECT_TRUE(sprite_review.starts_with("Here is the sprite you drew, with row and column numbers so you can see "
                                        "exactly where each pixel is:\n\nsprite a:\n"));
}

TEST(ForgeMessages, CountsExampleAndPicture) {
  ForgeBrief b;
  b.palette = aurora();
  auto m = forge_messages(b, "a slime", {});
  // System prompt, example request, example reply and the real request. The example is left out
  // for the 16x24 canvas, in JSON mode and when there is a rough, which leaves two messages.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].content, "Draw a green slime that bounces.");
  EXPECT_EQ(m[2].role, Role::Assistant);
  // The model is shown this reply as a pattern, so it must parse without issues.
  EXPECT_EQ(parse_reply_document(m[2].content, true).issues.size(), 0u);
  b.canvas = {16, 24};
  EXPECT_EQ(forge_messages(b, "a slime", {}).size(), 2u);
  b.canvas = {16, 16};
  b.json_mode = true;
  EXPECT_EQ(forge_messages(b, "a slime", {}).size(), 2u);

  b.json_mode = false;
  b.rough = parse_reply_document("kromet 1\nsize 16x16\n\nsprite r 2x1\nkk\n", true).document;
  b.sees_pictures = true;
  m = forge_messages(b, "a slime", {});
  ASSERT_EQ(m.size(), 2u);
  // Being able to see pictures is not enough; without a subject picture nothing is attached.
  EXPECT_TRUE(m[1].images.empty());
  b.subject_picture = std::vector<std::uint8_t>{1, 2, 3};
  // Three bytes fill exactly four base64 characters; the fourth byte below starts a new group and
  // needs the "==" padding.
  EXPECT_EQ(forge_messages(b, "a slime", {})[1].images, (std::vector<std::string>{"AQID"}));
  b.subject_picture = std::vector<std::uint8_t>{1, 2, 3, 4};
  EXPECT_EQ(forge_messages(b, "a slime", {})[1].images, (std::vector<std::string>{"AQIDBA=="}));
  b.sees_pictures = false;
  // The picture is still set, but a model that cannot see pictures must not be sent one.
  EXPECT_TRUE(forge_messages(b, "a slime", {})[1].images.empty());

  const PixelDocument empty_rough;
  // An empty rough adds no text of its own, which leaves two blank lines before the closing
  // sentence.
  EXPECT_TRUE(draft_prompt_with_rough("x", empty_rough, 16, 16, std::nullopt, std::nullopt, {})
                  .ends_with("over the grid.\n\n\nReply with the complete KROML document only."));
}

}  // namespace
}  // namespace kromet
