// The lenient reply reader and the writer: a model's reply with its fence
// and preamble, clean-ups, and the read -> write -> read round trip.
#include "helpers.hpp"
#include "kromet/grid.hpp"
#include "kromet/parse.hpp"
#include "kromet/write.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

using Lines = std::vector<std::string>;

// Turns each issue into one line of text, in order, so comparing with a `Lines` value fails on an
// extra, missing or reordered issue as well as on a changed one.
Lines read_briefs(const std::string& text) { return testing::briefs(parse_reply_document(text, true).issues); }

const std::string kSlime =
    "kromet 1\n"
    "size 8x6\n"
    "palette aurora\n"
    "sprite slime 8x6\n"
    "........\n"
    "..gGGg..\n"
    ".gGWGGg.\n"
    "gGGGGGGg\n"
    "gggggggg\n"
    "........\n"
    "anim idle loop\n"
    "tween slime bob amount=1 frames=4\n";

TEST(ReplyReader, ModelStyleReply) {
  const std::string reply = "Sure! Here is your sprite:\n```kromet\n" + kSlime + "```\nHope you like it!\n";
  const auto r = parse_reply_document(reply, true);
  EXPECT_EQ(testing::briefs(r.issues),
            (Lines{"E008 1:1 warning+r dropped 1 line(s) of text before the `kromet` header",
                   "E008 2:1 warning+r stripped a markdown code fence",
                   "E003 16:1 warning+r don't know what to do with `Hope you like it!`"}));
  // Hints are not part of the brief text, so they need their own checks.
  EXPECT_EQ(*r.issues[0].hint, "start the reply with `kromet 1` — no preamble");
  EXPECT_EQ(*r.issues[1].hint, "emit the document on its own — no ``` fences, no commentary");
  ASSERT_EQ(r.document.sprites.size(), 1u);
  EXPECT_EQ(r.document.sprites[0].grid.width, 8);
  // Chatter around a document costs warnings and no error, so such a reply still counts as
  // readable.
  EXPECT_EQ(count_severity(r.issues, IssueSeverity::Error), 0u);
}

TEST(ReplyReader, CleanUps) {
  EXPECT_EQ(read_briefs("Here it is.\nAnd more.\n```\nsize 2x2\nsprite a\nkk\nkk\nanim i\nstep a\n```\n"),
            (Lines{"E008 1:1 warning+r dropped 2 line(s) of text before the code fence",
                   "E008 3:1 warning+r stripped a markdown code fence",
                   "E001 4:1 warning+r missing the `kromet 1` header line"}));
  // mkromet: the preamble goes, and the reader then finds no header word.
  EXPECT_EQ(read_briefs("Hi.\nSo.\nmkromet 1\nsize 2x2\nsprite a\nkk\nkk\n"),
            (Lines{"E010 0:0 error this is not a kromet document (first line must be `kromet 1`)"}));
  // Blank lines before the header are neither dropped nor noted.
  EXPECT_EQ(read_briefs("\n\n" + kSlime), Lines{});
  // CRLF, a byte order mark, echoed line numbers and the multiplication sign.
  std::string crlf;
  // Every line is rebuilt with its ending swapped, and the byte order mark goes in front of the
  // first one. The documents are compared directly, without the position stripping that the round
  // trip needs.
  for (const auto& l : testing::split_lines(kSlime)) crlf += l.text + "\r\n";
  EXPECT_EQ(parse_reply_document("\xEF\xBB\xBF" + crlf, true).document, parse_reply_document(kSlime, true).document);
  std::string numbered;
  int n = 0;
  for (const auto& l : testing::split_lines(kSlime)) numbered += std::to_string(++n) + "| " + l.text + "\n";
  EXPECT_EQ(parse_reply_document(numbered, true).document, parse_reply_document(kSlime, true).document);
  std::string times = kSlime;
  // The literal is split before the 6 because a hex escape takes in every hex digit that follows,
  // so `\x976` would be read as one escape. `find` hits the `size` line, which is why the document
  // width is checked.
  times.replace(times.find("8x6"), 3, "8\xC3\x97" "6");
  EXPECT_EQ(parse_reply_document(times, true).document.width, 8);
  // A tab inside a row becomes a blank: spaces for empty pixels.
  std::string tabbed = kSlime;
  // Four dots, a tab and three dots are again eight characters, so the row keeps its width and the
  // spaces warning is the only issue expected.
  tabbed.replace(tabbed.find("........\n..gGGg"), 8, "....\t...");
  EXPECT_EQ(read_briefs(tabbed), (Lines{"E106 5:1 warning+r this row uses spaces for empty pixels"}));
  // "12345| x" and "12 | x" keep their text.
  EXPECT_EQ(read_briefs("kromet 1\nsize 2x2\n12345| x\nsprite a\nkk\nkk\nanim i\nstep a\n"),
            (Lines{"E003 3:1 warning+r don't know what to do with `12345| x`"}));
}

TEST(Writer, GoldenText) {
  PixelDocument doc = new_document();
  // Grid cells hold indices into this list: 0 is written as `k` and 1 as `R`. The channels 11, 10,
  // 18 come out as `#0b0a12`.
  doc.palette = palette_new("custom", {{"black", U'k', 11, 10, 18}, {"red", U'R', 255, 77, 106}});
  doc.width = 4;
  doc.height = 2;
  // Set before `a` but expected after it: meta lines come out in key order, not in the order they
  // were set.
  doc.meta["title"] = "My Owl";
  doc.meta["a"] = "1";
  Sprite s;
  s.name = "body";
  s.grid = make_grid(4, 2);
  s.grid.at(0, 0) = 0;
  s.grid.at(3, 1) = 1;
  // Index 9 lies outside the two-colour palette and is written as `?`, while cells left untouched
  // by `make_grid` are written as `.`.
  s.grid.at(1, 1) = 9;
  doc.sprites.push_back(s);
  Anim a;
  a.name = "idle";
  a.each_ms = 100;
  a.loop_mode = LoopMode::PingPong;
  Step step;
  // A placement at 0,0 without ops is written as the bare sprite name. The second one shows the
  // full form, with offset and op list: `body@0,-1[dim,swap=k>R]`.
  step.placements = {Placement{"body", {}, 0, 0, {}},
                     Placement{"body", {FrameOp{FrameOpKind::Dim, 0, 0, 0}, FrameOp{FrameOpKind::Swap, 0, 'k', 'R'}}, 0, -1, {}}};
  step.ms = 80;
  a.entries.push_back(step);
  Tween t;
  t.sprite = "body";
  t.effect = TweenEffect::Spin;
  // Four frames and amount 1 are what a spin has by default, so the writer leaves both out and the
  // line is just `tween body spin`.
  t.frames = 4;
  t.amount = 1;
  a.entries.push_back(t);
  doc.anims.push_back(a);
  // An anim without entries is still written, with its loop mode spelled out and no `each`.
  Anim b;
  b.name = "blink";
  doc.anims.push_back(b);
  EXPECT_EQ(write_document(doc),
            "kromet 1\nsize 4x2\npalette\nk #0b0a12 black\nR #ff4d6a red\nmeta a \"1\"\nmeta title \"My Owl\"\n\n"
            "sprite body 4x2\nk...\n.?.R\n\nanim idle pingpong each 100ms\nstep body + body@0,-1[dim,swap=k>R] 80ms\n"
            "tween body spin\n\nanim blink loop\n");
}

// Positions differ between the two readings; the content must not.
PixelDocument without_positions(PixelDocument doc) {
  // The document is passed by value, so clearing positions here leaves the caller's copy as it
  // was.
  for (auto& s : doc.sprites) s.source = {};
  for (auto& a : doc.anims) {
    a.pos = {};
    for (auto& e : a.entries) {
      if (auto* st = std::get_if<Step>(&e)) {
        st->pos = {};
        for (auto& p : st->placements) p.pos = {};
      } else {
        // An entry that is not a step must be a tween. `std::get` throws for anything else, so a
        // third kind of entry would stop the test instead of slipping through with its position.
        std::get<Tween>(e).pos = {};
      }
    }
  }
  return doc;
}

TEST(Writer, RoundTrip) {
  // The input uses indented rows, a trailing comment, a `draw` block, `yoyo`, `fps` and a duration
  // ahead of the placements, so the round trip covers more than the writer's own spelling.
  const std::string text =
      "kromet 1\nsize 8x4\npalette\n  k #0b0a12 black\n  K #4a4a63 gray  # the light one\n  R #ff4d6a red\n"
      "meta title \"My Owl\"\nmeta by model\n"
      "sprite body 8x4\n  ..kkkk..\n  .kRRRRk.\n  .kRKKRk.\n  ..kkkk..\n"
      "draw pose 8x4 from body\n  dot 0,0 R\n"
      "anim idle yoyo each 90ms\n  step body 200ms\n  step pose + body@1,-1[flip=h,move=2,0]\n  step 50 body[rot=180,tint=K]\n"
      "  tween body bob\n  tween pose shake amount=2 total=600ms\n  tween body pulse frames=3\n"
      "anim walk fps 8\n  step body\n";
  const auto first = parse_reply_document(text, true);
  const std::string written = write_document(first.document);
  const auto second = parse_reply_document(written, true);
  EXPECT_EQ(without_positions(first.document), without_positions(second.document));
  // Writing must settle after one pass: the document read from written text gives that same text
  // again, byte for byte.
  EXPECT_EQ(write_document(second.document), written);
  // Warnings are allowed in the second reading, but an error would mean the writer produced text
  // its own reader rejects.
  for (const auto& i : second.issues) EXPECT_NE(i.severity, IssueSeverity::Error) << testing::brief(i);
}

TEST(Writer, ABuiltinChangedByRowsKeepsItsRows) {
  // Writing `palette pico8` alone would read back without the added colour
  // and turn its cells into unknown keys.
  const auto first = parse_reply_document(
      "kromet 1\nsize 2x1\npalette pico8\nz #123456 zed\nR #f00 red\nsprite a 2x1\nzR\nanim i\nstep a\n", true);
  const std::string written = write_document(first.document);
  // The black row is not in the input. Once a builtin is changed, its own colours are listed along
  // with the added ones.
  EXPECT_NE(written.find("palette pico8\nk #000000 black\n"), std::string::npos);
  const auto second = parse_reply_document(written, true);
  EXPECT_EQ(without_positions(first.document), without_positions(second.document));
  const auto plain = parse_reply_document("kromet 1\nsize 2x1\npalette pico8\nsprite a 2x1\nkR\nanim i\nstep a\n", true);
  // An unchanged builtin is written by name alone: the blank line before the sprite follows it
  // directly, with no colour rows.
  EXPECT_NE(write_document(plain.document).find("palette pico8\n\nsprite"), std::string::npos);
}

}  // namespace
}  // namespace kromet
