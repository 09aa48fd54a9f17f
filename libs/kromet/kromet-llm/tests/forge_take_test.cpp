// Takes read from canned replies of a fake chat backend, ranked and
// accepted; round records and their status lines; the choice of models.
#include "kromet/forge_take.hpp"

#include "kromet/palette.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

// A backend that answers from a list, as a model would, without a network.
class CannedBackend final : public ChatBackend {
 public:
  // The list must not be empty, since chat takes next_ modulo its size.
  explicit CannedBackend(std::vector<std::string> replies) : replies_(std::move(replies)) {}
  std::string name() const override { return "canned"; }
  ForgeTask<ForgeChatReply> chat(const ForgeChatRequest&) const override {
    // The reply is picked when chat is called, not when the task runs, and the lambda holds its
    // own copy of the text. Replies come round again: with four of them, the fifth call gets the
    // first.
    const std::string text = replies_.at(next_++ % replies_.size());
    return ForgeTask<ForgeChatReply>([text] { return ForgeResult<ForgeChatReply>(ForgeChatReply{{text, {}}, {}, {}, {}}); });
  }
  ForgeTask<std::vector<ModelInfo>> list_models() const override {
    return ForgeTask<std::vector<ModelInfo>>([] { return ForgeResult<std::vector<ModelInfo>>(std::vector<ModelInfo>{}); });
  }
  ForgeTask<std::string> version() const override {
    return ForgeTask<std::string>([] { return ForgeResult<std::string>(std::string("canned")); });
  }

 private:
  std::vector<std::string> replies_;
  // Mutable because chat is const and still has to move on to the next reply.
  mutable std::size_t next_ = 0;  // the test's own sequence, one thread
};

// Sixteen rows of sixteen cells. Each row must end in a newline, the last one too: json_reply uses
// the result of find unchecked, and npos + 1 wraps to 0, which would start its loop over without
// end.
const std::string kRows =
    "................\n................\n.....kkkkkk.....\n...kkGGGGGGkk...\n..kGGGGGGGGGGk..\n"
    "..kGGWGGGGWGGk..\n.kGGGkGGGGkGGGk.\n.kGGGGGGGGGGGGk.\n.kGGGGGGGGGGGGk.\n.kGgGGGGGGGGgGk.\n"
    ".kggGGGGGGGGggk.\nkgggggGGGGgggggk\nkggggggggggggggk\n.kggggggggggggk.\n..kkkkkkkkkkkk..\n"
    "................\n";
// Must stay below kRows, because namespace-scope strings of one file are initialised in the order
// they are defined.
const std::string kClean = "kromet 1\nsize 16x16\npalette aurora\n\nsprite slime 16x16\n" + kRows +
                           "\nanim idle loop each 140ms\ntween slime bob frames=6 amount=1\n";

// Builds the same slime and the same bob tween as kClean in JSON form, so that a test can compare
// the two grids cell for cell. The rows hold nothing but letters and dots, so they need no
// escaping.
std::string json_reply() {
  std::string rows;
  std::size_t start = 0;
  while (start < kRows.size()) {
    const auto nl = kRows.find('\n', start);
    // The first row gets just an opening quote, later rows a comma before it, which leaves no
    // trailing comma in the array.
    rows += (rows.empty() ? "\"" : ",\"") + kRows.substr(start, nl - start) + "\"";
    start = nl + 1;
  }
  return R"({"sprites":[{"name":"slime","rows":[)" + rows +
         R"(]}],"anims":[{"name":"idle","mode":"loop","steps":[],"tweens":[{"sprite":"slime","effect":"bob","frames":6,"amount":1}]}]})";
}

ForgeBrief brief(bool json_mode) {
  ForgeBrief b;
  b.subject = "a green slime";
  b.json_mode = json_mode;
  b.palette = aurora();
  return b;
}

// The order of the replies matters: index 2 is the JSON one, and brief(i == 2) switches JSON mode
// on for that take alone.
TEST(ReadReplyDocument, CannedRepliesInBothModes) {
  CannedBackend backend({kClean, "Here you go:\n```\n" + kClean + "```\n", json_reply(), "I cannot draw that."});
  std::vector<ForgeTake> takes;
  for (int i = 0; i < 4; ++i) {
    auto reply = backend.chat({}).run();
    ASSERT_TRUE(reply.has_value());
    takes.push_back(read_reply_document(brief(i == 2), reply->message.content));
  }
  EXPECT_TRUE(take_rank_key(takes[0], false).clean);
  EXPECT_TRUE(take_rank_key(takes[1], false).clean);
  EXPECT_TRUE(take_rank_key(takes[2], false).clean);
  ASSERT_EQ(takes[2].document.sprites.size(), 1u);
  // The text reader and the JSON reader must arrive at the same cells.
  EXPECT_EQ(takes[2].document.sprites[0].grid, takes[0].document.sprites[0].grid);
  EXPECT_FALSE(take_rank_key(takes[3], false).clean);
  // A reply with no drawing in it gets this extreme value. Rank fields are stored so that greater
  // is better, hence the negative sign.
  EXPECT_EQ(take_rank_key(takes[3], false).penalty, -INT64_MAX);
  EXPECT_FALSE(take_is_good_enough(takes[3], false, 0));
  // reply_text keeps the reply as it came, with the sentence before the fence; that sentence is 12
  // characters long.
  EXPECT_EQ(takes[1].reply_text.substr(0, 12), "Here you go:");

  // The fenced reply carries repair notes, so the plain one ranks higher.
  EXPECT_GT(take_rank_key(takes[0], false), take_rank_key(takes[3], false));
  // Greater or equal, so a tie between the two passes as well.
  EXPECT_GE(take_rank_key(takes[0], false), take_rank_key(takes[1], false));

  // JSON mode falls back to the text reader for a text document and for
  // JSON after a sentence.
  EXPECT_TRUE(take_rank_key(read_reply_document(brief(true), kClean), false).clean);
  // JSON mode does not dig the object out from behind the sentence, so no sprite is read.
  const auto prose = read_reply_document(brief(true), "Sure! " + json_reply());
  EXPECT_TRUE(prose.document.sprites.empty());
}

// An error outweighs the critic: a clean take with a No ranks above a take with one error, even
// when that one has a Yes and the score 10.
TEST(TakeRank, FieldOrderDecides) {
  ForgeTake clean_no = read_reply_document(brief(false), kClean);
  clean_no.vision = CriticReading{"a box", {}, 9, CriticVerdict::No};
  // The step names a sprite the document does not have, which is the one error.
  ForgeTake one_error = read_reply_document(brief(false), kClean + "\nanim bad\nstep nosuch\n");
  one_error.vision = CriticReading{"slime", {}, 10, CriticVerdict::Yes};
  EXPECT_LT(take_rank_key(one_error, false), take_rank_key(clean_no, false));

  ForgeTake unsure = read_reply_document(brief(false), kClean);
  unsure.vision = CriticReading{"slime", {}, {}, CriticVerdict::Unsure};
  // The second argument changes what an Unsure reading is worth: rank 0 when it is true, 1 when it
  // is false.
  EXPECT_EQ(take_rank_key(unsure, true).vision_rank, 0);
  EXPECT_EQ(take_rank_key(unsure, false).vision_rank, 1);
  unsure.character_changes = 2;
  // Changes are negated, so 2 becomes -2 and a take with fewer changes compares greater.
  EXPECT_EQ(take_rank_key(unsure, false).changes, -2);
}

TEST(TakeIsGoodEnough, VisionThresholds) {
  ForgeTake t = read_reply_document(brief(false), kClean);
  ASSERT_TRUE(take_is_good_enough(t, false, 0));
  // The same take passes without vision, but once vision is asked for, a missing reading fails it.
  EXPECT_FALSE(take_is_good_enough(t, true, 7));
  // The threshold is 7 and inclusive: 7 passes, 6 fails. A Yes without a score passes, while
  // Unsure fails even with 10.
  const std::pair<CriticReading, bool> cases[] = {
      {{"s", {}, 7, CriticVerdict::Yes}, true},
      {{"s", {}, 6, CriticVerdict::Yes}, false},
      {{"s", {}, {}, CriticVerdict::Yes}, true},
      {{"s", {}, 10, CriticVerdict::Unsure}, false},
  };
  for (const auto& [reading, good] : cases) {
    t.vision = reading;
    EXPECT_EQ(take_is_good_enough(t, true, 7), good);
  }

  // A 5x5 sprite in one piece passes however full; a 16x16 at 90% fails;
  // an anim of one frame is frozen.
  const auto tiny = read_reply_document(brief(false), "kromet 1\nsize 5x5\n\nsprite t 5x5\nkkkkk\nkkkkk\nkkkkk\nkkkkk\nkkkk.\n");
  // 24 of its 25 cells are filled, 96 %, a larger share than in the 16x16 sprite below that fails.
  EXPECT_TRUE(take_is_good_enough(tiny, false, 0));
  std::string full = "kromet 1\nsize 16x16\n\nsprite f 16x16\n";
  // Rows 0 to 13 give 224 filled cells and row 14 gives 15 more, so 239 of 256, about 93 %.
  for (int y = 0; y < 16; ++y) full += y < 14 ? "kkkkkkkkkkkkkkkk\n" : (y == 14 ? "kkkkRRRRRRRRRRR.\n" : "................\n");
  EXPECT_FALSE(take_is_good_enough(read_reply_document(brief(false), full), false, 0));
  const auto frozen = read_reply_document(brief(false), "kromet 1\nsize 16x16\npalette aurora\n\nsprite slime 16x16\n" +
                                                             kRows + "\nanim idle\nstep slime\n");
  // The slime itself passes in kClean, so the single step in place of the six-frame tween is what
  // fails here.
  EXPECT_FALSE(take_is_good_enough(frozen, false, 0));
}

TEST(ForgeRounds, RecordsAndSummaries) {
  const ForgeChatReply reply{{"text", {}}, {StopReason::Kind::Other, "load"}, 12u, 1500u};
  std::vector<DocIssue> issues(3);
  issues[0].severity = IssueSeverity::Error;
  issues[1].severity = IssueSeverity::Advice;
  issues[2].severity = IssueSeverity::Advice;
  ForgeRound r = forge_round_record(3, ForgePhase::Revise, reply, issues, {"fb"}, true, "kept");
  EXPECT_EQ(r.reply_text, "text");
  EXPECT_EQ(r.stop_reason.text, "load");
  EXPECT_EQ(r.duration_ms, 1500u);
  // One error and two pieces of advice: advice shows up in neither count.
  EXPECT_EQ(forge_step_summary(r), "revise \u2014 round 3 (1 error(s), 0 warning(s)) \u2014 kept");
  r.vision = CriticReading{"slime", {}, 8, CriticVerdict::Yes};
  // A reading on a Revise round leaves its line unchanged; the Look and Watch rounds below do
  // print theirs.
  EXPECT_EQ(forge_step_summary(r), "revise \u2014 round 3 (1 error(s), 0 warning(s)) \u2014 kept");

  ForgeRound advice = forge_round_record(1, ForgePhase::Draft, reply, {issues[1]}, {}, false, "rejected");
  // A round whose only issue is advice is reported as clean.
  EXPECT_EQ(forge_step_summary(advice), "draft \u2014 round 1 (clean) \u2014 rejected");
  issues[0].severity = IssueSeverity::Warning;
  issues[1].severity = IssueSeverity::Warning;
  // The severities are now Warning, Warning, Advice, hence two warnings.
  EXPECT_EQ(forge_step_summary(forge_round_record(2, ForgePhase::Repair, reply, issues, {}, false, "n")),
            "repair \u2014 round 2 (0 error(s), 2 warning(s)) \u2014 n");

  ForgeRound look;
  look.phase = ForgePhase::Look;
  look.vision = CriticReading{"a small red fox", {}, 8, CriticVerdict::Yes};
  EXPECT_EQ(forge_step_summary(look), "look \u2014 reads as \"a small red fox\" (yes, 8/10)");
  look.vision = CriticReading{"a box", {}, {}, CriticVerdict::No};
  // Without a score the "/10" part drops out and the verdict stands alone.
  EXPECT_EQ(forge_step_summary(look), "look \u2014 reads as \"a box\" (no)");
  look.phase = ForgePhase::Watch;
  look.vision->verdict = CriticVerdict::Unsure;
  EXPECT_EQ(forge_step_summary(look), "watch \u2014 moves as \"a box\" (unsure)");
}

TEST(ModelChoice, FindAndPickVision) {
  auto m = [](std::string name, std::string size, std::vector<std::string> caps) {
    return TagModel{std::move(name), {"gguf", std::move(size)}, std::move(caps)};
  };
  const std::vector<TagModel> tags = {m("W:13b", "13B", {}), m("W:7b", "7B", {}), m("W-phi3:latest", "", {})};
  // A name without a tag matches the first listed model with that name before the colon, here 13b
  // although 7b is smaller.
  EXPECT_EQ(find_model(tags, "W"), "W:13b");
  auto with_exact = tags;
  with_exact.push_back(m("W", "", {}));
  // An exact name wins even when it is listed last.
  EXPECT_EQ(find_model(with_exact, "W"), "W");
  EXPECT_EQ(find_model(tags, "w"), std::nullopt);
  // The part before the colon has to match whole; "W-phi" is just a prefix of "W-phi3".
  EXPECT_EQ(find_model(tags, "W-phi"), std::nullopt);

  const std::vector<TagModel> vision = {m("big", "7.6B", {"vision"}), m("none", "", {"vision"}),
                                        m("small", "494M", {"completion", "vision"}), m("tiny", "1M", {"completion"})};
  // The smallest model with vision wins: 494M beats 7.6B, "tiny" has no vision, and the empty size
  // of "none" does not count as small.
  EXPECT_EQ(pick_vision_model(vision, std::nullopt), "small");
  // Neither size is usable, so the earlier model is taken.
  EXPECT_EQ(pick_vision_model({vision[1], m("none2", "x", {"vision"})}, std::nullopt), "none");
  EXPECT_EQ(pick_vision_model({vision[3]}, std::nullopt), std::nullopt);
  // A model named by the caller beats the choice by size.
  EXPECT_EQ(pick_vision_model(vision, std::string("big")), "big");
}

}  // namespace
}  // namespace kromet
