// Prompt texts. The fixed lines are what the models are tuned against; the
// prose paragraphs carry one point each, in a fixed place.
#include "kromet/forge_prompts.hpp"

#include "kromet/grid.hpp"
#include "kromet/palette.hpp"
#include "kromet/write.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <algorithm>

namespace kromet {
namespace {

// Builds the texts sent to the models, from small phrase helpers up to the complete message list.
// forge_messages is the entry for a new drawing: it takes the system prompt for the brief's mode,
// may add a worked example, and closes with a draft prompt. Optional parts such as motion and
// restart notes are either empty or bring their own leading blank line, so callers can append them
// without checking. The review and animation prompts stand apart from that list and embed the
// document itself, as ruled grids or as written text.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string bullet_lines(const std::vector<std::string>& notes) {
  std::vector<std::string> lines;
  for (const auto& n : notes) lines.push_back("- " + n);
  return join(lines, "\n");
}

std::string backticked(const std::vector<std::string>& names) {
  std::vector<std::string> items;
  for (const auto& n : names) items.push_back("`" + n + "`");
  return join(items, ", ");
}

// A missing count does not mean a still picture: the model is then asked for a simple idle
// animation.
std::string frames_phrase(std::optional<std::uint32_t> frames) {
  if (frames) return "Animate it over about " + std::to_string(*frames) + " frames.";
  return "Give it a simple idle animation \u2014 a `tween` is usually the right answer.";
}

// Returns nothing without a motion. Otherwise the paragraph starts with its own blank line,
// because the draft prompts append it directly to the sentence before it.
std::string motion_phrase(const std::optional<std::string>& motion) {
  if (!motion) return "";
  return "\n\nThis drawing will be animated next \u2014 " + *motion +
         " \u2014 and cannot be changed then, only posed. Draw it facing the way that motion reads (a walk or run "
         "reads side-on; a blink, breath or wave reads facing front), and leave room on the canvas for it to move.";
}

std::string size_text(std::uint16_t w, std::uint16_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

const std::string_view kExampleRequest = "Draw a green slime that bounces.";
// The grid is 16 rows of 16 characters and follows the rules the system prompt states: a one-pixel
// k outline, lowercase shade towards the bottom, and a single sprite moved by a tween. An edit
// must keep every row at 16, since the model is shown this as a correct answer.
const std::string_view kExampleDocument =
    "kromet 1\nsize 16x16\npalette aurora\n\nsprite slime 16x16\n"
    "................\n................\n.....kkkkkk.....\n...kkGGGGGGkk...\n..kGGGGGGGGGGk..\n"
    "..kGGWGGGGWGGk..\n.kGGGkGGGGkGGGk.\n.kGGGGGGGGGGGGk.\n.kGGGGGGGGGGGGk.\n.kGgGGGGGGGGgGk.\n"
    ".kggGGGGGGGGggk.\nkgggggGGGGgggggk\nkggggggggggggggk\n.kggggggggggggk.\n..kkkkkkkkkkkk..\n"
    "................\n\nanim idle loop each 140ms\ntween slime bob frames=6 amount=1\n";

// Lists the palette's keys with each shade and its brighter twin in one entry. Entries are
// collected first and then set in two columns, so their order follows the palette. A key is
// printed once even if the palette lists it again.
std::string color_key_legend(const Palette& palette) {
  std::vector<std::string> items;
  std::vector<char32_t> shown;
  auto was_shown = [&](char32_t k) { return std::find(shown.begin(), shown.end(), k) != shown.end(); };
  for (const auto& e : palette.colors) {
    if (was_shown(e.key)) continue;
    const auto idx = palette.find(e.key);
    if (!idx) continue;
    if (palette.lighter[*idx]) {
      const auto& twin = palette.colors[*palette.lighter[*idx]];
      const std::string head = e.name.substr(0, e.name.find('-'));
      // When the shade's name up to its first hyphen equals the twin's name, that one word labels
      // both: "green-dark" with the twin "green" is shown as "green". Otherwise both names are
      // written out.
      const std::string label = head == twin.name ? head : e.name + " / " + twin.name;
      items.push_back(key_text(e.key) + "/" + key_text(twin.key) + " " + label);
      shown.push_back(e.key);
      shown.push_back(twin.key);
    } else if (palette.darker[*idx]) {
      // This is the bright half of a pair and is printed with its shade. Skipping it here makes
      // the result the same whichever of the two comes first in the palette.
      continue;
    } else {
      items.push_back(key_text(e.key) + "  " + e.name);
      shown.push_back(e.key);
    }
  }
  std::vector<std::string> lines = {"  .  transparent"};
  // An odd last entry stands alone on its line. A left entry of 9 characters gets 11 spaces, so
  // the second column starts after 22 characters, the two of indent included.
  for (std::size_t i = 0; i < items.size(); i += 2) {
    std::string line = "  " + items[i];
    if (i + 1 < items.size()) {
      // Padded by characters, not display width.
      const std::size_t chars = base::utf8_length(items[i]);
      if (chars < 20) line.append(20 - chars, ' ');
      line += items[i + 1];
    }
    lines.push_back(std::move(line));
  }
  return join(lines, "\n");
}

// The width, height and palette name go into both the format sample and the drawing rules, so the
// two cannot disagree about the canvas.
std::string text_mode_system_prompt(const Palette& palette, std::uint16_t width, std::uint16_t height) {
  const std::string w = std::to_string(width), h = std::to_string(height), name = palette.name;
  // Each element is one line of the prompt and an empty one is a blank line. Neighbouring literals
  // without a comma between them form a single line, so a lost comma would silently run two lines
  // together.
  std::vector<std::string> l = {
      "You draw pixel-art sprites in KROML, a small text format. Reply with the document and NOTHING else \u2014 no "
      "explanation, no markdown fences, no closing remarks.",
      "",
      "THE FORMAT",
      "kromet 1",
      "size " + w + "x" + h,
      "palette " + name,
      "",
      "sprite <name> " + w + "x" + h,
      "<exactly " + h + " rows of exactly " + w + " characters each>",
      "",
      "anim <name> loop each 120ms",
      "step <sprite>                 # one frame",
      "step <sprite>[dim]            # the same drawing, one shade darker",
      "step <sprite>@0,-1            # the same drawing, moved up 1 pixel",
      "tween <sprite> bob frames=8 amount=2   # expands into 8 frames on its own",
      "",
      "COLORS \u2014 " + name + ". Lowercase is the SHADE, uppercase is the BRIGHT version.",
      color_key_legend(palette),
      "",
      "TRANSFORMS \u2014 inside [square brackets], comma separated",
      "  flip=h  flip=v  rot=90|180|270  move=x,y  dim  lit  tint=k  outline=k  swap=a>b",
      "",
      "TWEEN EFFECTS \u2014 one line becomes a whole animation",
      "  bob  sway  shake  pulse  flash  spin  wiggle",
      "",
      "DRAW THE WHOLE THING IN ONE SPRITE \u2014 the most important rule",
      "A `step` is a FRAME IN TIME, not a layer. Two sprites in two steps FLICKER one after the other instead of "
      "stacking: a head in one step and a body in the next is a character having a seizure. Head, body, arms and "
      "legs all go in the SAME sprite.",
      "",
      "A second sprite is only ever a second POSE of the same complete character (eyes shut for a blink, squashed "
      "for a bounce), and it always shows the whole character. (To genuinely stack drawings in one frame: `step body "
      "+ hat@4,1`. You will rarely need it.)",
      "",
      "Animate that one sprite with steps and tweens. Do NOT draw each frame by hand: hand-drawn frames drift out of "
      "alignment and the character wobbles.",
      "",
      "SILHOUETTE FIRST",
      "Decide the SHAPE of the subject before you place a single coloured pixel. The black outline alone, with every "
      "colour removed, must still say what it is: a cat is a circle with two triangle ears, a sword is a long thin "
      "blade with a crossbar, a laptop is a slanted screen hinged to a flat base. Then colour it in, then spend the "
      "spare pixels on the details that make it unmistakable.",
      "",
      "A rectangle with different-coloured regions inside it is NOT a drawing of anything. An outline that is a box "
      "has failed before it started.",
      "",
      "HOW TO DRAW WELL",
      "1. Every row is EXACTLY " + w + " characters. Count them. This is the mistake everyone makes.",
      "2. `.` is an empty pixel. Never use a space.",
      "3. Centre the drawing and make it BIG \u2014 fill 25\u201360% of the canvas, leaving about a 1-pixel "
      "transparent margin.",
      "4. Outline the whole silhouette in `k` (black) \u2014 a 1-pixel border, and nothing more. `k` is NOT a fill "
      "color: a stem or a body filled with `k` is a black hole, not a shape. Every enclosed area gets a real color.",
      "5. Fill with a color, then shade it: the color's lowercase twin on the bottom and right (in shadow), its "
      "uppercase twin on the top and left (lit from above).",
      "6. Eyes make a creature. Two dark pixels with a white highlight is enough.",
      "7. Use the colors you were actually asked for: red is `r`/`R`, not orange.",
  };
  return join(l, "\n");
}

// Rewrites a fix so that it still makes sense for a different layout. "Widen the ear (row 3, cols
// 4-5), then shade it" first loses the group and becomes "Widen the ear , then shade it"; the
// punctuation pass then removes the space before the comma.
std::string clean_fix(std::string_view fix) {
  // Grid coordinates mean nothing in a new layout: drop "(row ...)" groups.
  std::string kept;
  std::size_t at = 0;
  while (true) {
    const auto open = fix.find('(', at);
    const auto close = open == std::string_view::npos ? open : fix.find(')', open);
    // Without a complete pair of parentheses ahead, the rest is kept as it is, so an unclosed
    // group loses no text.
    if (open == std::string_view::npos || close == std::string_view::npos) {
      kept += fix.substr(at);
      break;
    }
    kept += fix.substr(at, open - at);
    // Lowered so that "(Row 3)" is recognised too. Only this copy changes; a group that stays is
    // copied from the original text.
    std::string inner(fix.substr(open + 1, close - open - 1));
    for (char& c : inner)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (inner.find("row") == std::string::npos && inner.find("col") == std::string::npos)
      kept += fix.substr(open, close - open + 1);
    // Continues after the first closing parenthesis. The position moves forward on each turn,
    // which ends the loop.
    at = close + 1;
  }
  // Removing a group that stood between two spaces leaves both of them; a pair is reduced to one
  // here.
  std::string spaced;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    spaced += kept[i];
    if (kept[i] == ' ' && i + 1 < kept.size() && kept[i + 1] == ' ') ++i;
  }
  // Runs after the spaces are paired up, so a mark that followed a removed group has a single
  // space before it left to drop.
  for (char mark : {':', ',', '.', ';'}) {
    std::string out;
    for (std::size_t i = 0; i < spaced.size(); ++i) {
      if (spaced[i] == ' ' && i + 1 < spaced.size() && spaced[i + 1] == mark) continue;
      out += spaced[i];
    }
    spaced = std::move(out);
  }
  std::string_view trimmed = base::trim_white_space(spaced);
  // Counts characters rather than bytes, and the ellipsis is added beyond the 240.
  if (base::utf8_length(trimmed) <= 240) return std::string(trimmed);
  // The text has no leading white space left, so trimming both ends of
  // the prefix trims its end.
  const std::string_view cut = base::trim_white_space(base::utf8_prefix(trimmed, 240));
  return std::string(cut) + "\u2026";
}

// Turns the reasons for starting over into up to two paragraphs, one for drawings seen as
// something else and one for drawings that stopped improving. Misreads of "cat" and then "rock"
// are listed in that order, joined by ", then ". With no reasons the result is empty and the
// prompt has no fresh-start section.
std::string restart_notes(std::string_view subject, const std::vector<RestartReason>& reasons) {
  const std::string subj(subject);
  std::vector<std::string> paragraphs;
  std::vector<std::string> seen;
  for (const auto& r : reasons)
    if (const auto* m = std::get_if<Misread>(&r)) seen.push_back("\"" + m->seen_as + "\"");
  if (!seen.empty())
    paragraphs.push_back("Earlier attempts were seen as " + join(seen, ", then ") + " \u2014 that is not " + subj +
                         ". Start from the silhouette of " + subj + ", not from those drawings.");
  std::vector<std::string> readings;
  // Points into the reasons list, which outlives this use. Every stalled drawing is named with its
  // score, but the requested fixes come from the latest one.
  const Stalled* last = nullptr;
  for (const auto& r : reasons) {
    if (const auto* s = std::get_if<Stalled>(&r)) {
      readings.push_back("\"" + s->reads_as + "\" (" + std::to_string(s->score) + "/10)");
      last = s;
    }
  }
  if (last != nullptr) {
    std::vector<std::string> fixes;
    // Four fixes at most, each passed through clean_fix because the model is told to leave the old
    // layout, where row and column numbers would mislead it.
    for (std::size_t i = 0; i < last->fixes.size() && i < 4; ++i) fixes.push_back("- " + clean_fix(last->fixes[i]));
    paragraphs.push_back("An earlier drawing read as " + join(readings, ", then ") +
                         " and stopped improving: each revision kept its layout, and the reviewer kept asking for:\n" +
                         join(fixes, "\n") + "\nDraw " + subj +
                         " with a new composition that does these from the start. Do not redraw that layout.");
  }
  if (paragraphs.empty()) return "";
  // The leading blank line separates this from the prompt it is appended to.
  return "\n\nThis is a fresh start. " + join(paragraphs, "\n\n");
}

// The motion and restart parts may be empty, and the closing instruction still follows after one
// blank line.
std::string draft_prompt(std::string_view subject, std::uint16_t width, std::uint16_t height,
                         std::optional<std::uint32_t> frames, const std::optional<std::string>& motion,
                         const std::vector<RestartReason>& reasons) {
  return "Draw: " + std::string(subject) + "\n\nCanvas: " + size_text(width, height) + ". " + frames_phrase(frames) +
         motion_phrase(motion) + restart_notes(subject, reasons) + "\n\nReply with the KROML document only.";
}

std::string draft_prompt_with_rough(std::string_view subject, const PixelDocument& rough, std::uint16_t width,
                                    std::uint16_t height, std::optional<std::uint32_t> frames,
                                    const std::optional<std::string>& motion,
                                    const std::vector<RestartReason>& reasons) {
  // Only the first sprite of the rough document is shown, written with the rough's own palette so
  // that its keys match its pixels. A rough without sprites leaves the grid empty.
  const std::string grid =
      rough.sprites.empty() ? "" : grid_text_with_ruler(rough.sprites.front().grid, rough.palette);
  const std::string subj(subject), size = size_text(width, height);
  return "Draw: " + subj + "\n\nCanvas: " + size + ". " + frames_phrase(frames) + "\n\nBelow is a rough " + size +
         " version, made automatically by shrinking a picture of the subject into this palette. Use it for the "
         "silhouette, proportions and colors \u2014 the picture is attached when you can see it. Then draw it "
         "CLEANLY: a continuous 1-pixel `k` outline, shading from the lowercase/uppercase pairs, no stray single "
         "pixels, and the details that make it read as " +
         subj + " at this size. Where the rough version is muddy, trust the subject over the grid." +
         motion_phrase(motion) + restart_notes(subject, reasons) + "\n\n" + grid +
         "\nReply with the complete KROML document only.";
}

// Shows every sprite as a grid with row and column numbers, so that notes naming a position can be
// followed. The subject is repeated after the notes because the model is also asked to check the
// silhouette against it.
std::string sprite_review_prompt(const PixelDocument& doc, const std::vector<std::string>& notes,
                                 std::string_view subject) {
  std::string blocks;
  for (const auto& s : doc.sprites) blocks += "sprite " + s.name + ":\n" + grid_text_with_ruler(s.grid, doc.palette) + "\n";
  const std::string subj(subject);
  return "Here is the sprite you drew, with row and column numbers so you can see exactly where each pixel is:\n\n" +
         blocks + "\nReview notes:\n" + bullet_lines(notes) + "\n\nRedraw it, fixing these. It is meant to be: " +
         subj + "\nIf it does not already read as " + subj +
         ", fix the silhouette first \u2014 moving a few pixels will not turn one thing into another.\n\nReply with "
         "the complete corrected document only.";
}

std::string animate_prompt(const PixelDocument& doc, std::string_view subject, std::string_view motion,
                           std::optional<std::uint32_t> frames) {
  // Every sprite in the document is named as untouchable, so this prompt expects the finished
  // drawing before any pose sprites are added to it.
  std::vector<std::string> names;
  for (const auto& s : doc.sprites) names.push_back(s.name);
  const std::string frames_text =
      frames ? " Aim for about " + std::to_string(*frames) + " frames in the main animation." : "";
  const std::vector<std::string> lines = {
      "This is a finished sprite of " + std::string(subject) + ":",
      "",
      write_document(doc) + "\n" + "Animate it: " + std::string(motion) + frames_text,
      "",
      "How:",
      "1. Keep " + backticked(names) + " EXACTLY as they are, pixel for pixel. They are the finished drawing.",
      "2. For each new pose \u2014 eyes shut, a limb moved, squashed for a landing \u2014 add a NEW sprite: a "
      "complete copy of the character with only the moving pixels changed. Same size, same position on the canvas, "
      "so the character does not jump between poses.",
      "3. Build each motion as its own `anim` from steps and tweens over those sprites. Give every step a duration "
      "(`step pose 120ms`) or the anim an `each`.",
      "4. Name the main loop `idle` unless the motion says otherwise. Stacking parts (`step top + legs_a`) is fine "
      "when only part of the body moves.",
      "",
      "CRAFT",
      "- Blink: eyes open for 2\u20134 seconds, then 1\u20132 frames shut (80\u2013120ms), then open. Never "
      "alternate open/shut frame by frame \u2014 that is a flicker, not a blink.",
      "- Breathe: the body rises or squashes by ONE pixel and back, slowly (400\u2013700ms a pose); the feet stay "
      "planted.",
      "- Walk (side-on): CONTACT (front leg forward, back leg back), PASSING (legs together, body 1px higher), "
      "CONTACT MIRRORED (the OTHER leg forward), PASSING again. The two contact poses must be mirror images, not the "
      "same stance twice. Arms swing opposite to the legs.",
      "- Walk (facing front): a march in place \u2014 lift one knee (that foot 1\u20132px up), down, lift the "
      "other, with the body dipping 1px on each step. Never spread the legs apart and together: that reads as a "
      "jumping jack.",
      "- Hold the extremes (a pose at the top of a jump, the moment of a hit) a little longer than the frames between "
      "them; that is what makes motion read as weight, not jitter.",
      "",
      "Reply with the complete KROML document only \u2014 every sprite, old and new, and every anim.",
  };
  return join(lines, "\n");
}

// By this stage the document also holds pose sprites, which may change. The caller therefore
// passes the finished names separately, where animate_prompt takes them all from the document.
std::string animation_review_prompt(const PixelDocument& doc, const std::vector<std::string>& notes,
                                    std::string_view subject, std::string_view motion,
                                    const std::vector<std::string>& finished) {
  return "Here is your animated sprite of " + std::string(subject) + ":\n\n" + write_document(doc) +
         "\nReview notes:\n" + bullet_lines(notes) + "\n\nThe motion should be: " + std::string(motion) +
         "\nFix these. " + backticked(finished) +
         " are the finished drawing: copy them EXACTLY, pixel for pixel, even if a note seems to ask you to change "
         "them \u2014 make the change in the pose sprites and the anims instead. Every pose is the same character "
         "with only the moving pixels changed.\n\nReply with the complete corrected document only.";
}

// Describes the sheet picture to the critic. The rows should come from the same AnimationSheet as
// the picture: anims that did not bake are absent there, and long ones list just the frames shown.
std::string animation_sheet_prompt(std::string_view subject, std::string_view motion, const std::vector<AnimRow>& rows,
                                   std::uint16_t width, std::uint16_t height, const Palette& palette) {
  std::vector<std::string> row_lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> durations;
    for (auto ms : rows[i].durations_ms) durations.push_back(std::to_string(ms) + "ms");
    // For a first row named idle with durations 2000 and 100 this gives row 1, 2 frame(s), shown
    // for 2000ms, 100ms. The critic needs these times to tell a hold from a flicker, which a still
    // picture cannot show.
    row_lines.push_back("  row " + std::to_string(i + 1) + ": `" + rows[i].name + "`, " +
                        std::to_string(rows[i].durations_ms.size()) + " frame(s), left to right, shown for " +
                        join(durations, ", "));
  }
  const std::string m(motion);
  // The four answer labels near the end are the ones parse_critique looks for. Renaming one here
  // without changing the parser would leave that part of the reading empty. The score range
  // likewise matches the parser's upper limit of 10.
  const std::vector<std::string> lines = {
      "This image shows every frame of the animations of a " + size_text(width, height) + " pixel-art sprite of " +
          std::string(subject) +
          ", enlarged. Each large square is one pixel; the grey checkerboard is empty space. One row per animation:",
      join(row_lines, "\n"),
      "",
      "The motion is supposed to be: " + m,
      "",
      "The artist can only use these color keys:",
      color_key_legend(palette),
      "",
      "The character's design is final: the artist may only add poses and change timing. Judge the MOTION, and ask "
      "only for changes to poses, frames and timing \u2014 never to the design itself.",
      "",
      "Be blunt. Use the timings: a frame shown for 2000ms is a hold, not a flicker. Does the change from frame to "
      "frame show that motion? Does the character stay the same character, with no features that shift, grow or "
      "vanish between frames by accident? Is any animation so subtle it reads as frozen, or so jumpy it reads as a "
      "glitch? Answer exactly this:",
      "",
      "READS_AS: <the motion you actually see, in a few words>",
      "CORRECT: <yes or no \u2014 would someone watching this recognize \"" + m + "\"?>",
      "SCORE: <0-10 \u2014 0 = no such motion, 5 = recognizable but crude, 8 = clearly it and smooth, 10 = could not "
      "be better at this size>",
      "FIXES:",
      "1. <a concrete change: which animation, which frame, where (rows/columns), and the color KEY>",
      "2. <another>",
      "3. <another>",
  };
  return join(lines, "\n");
}

// The two modes differ in the reply they ask for, but both fix the rows and characters to the
// brief's canvas. The JSON text mentions a required schema without including it, so the schema has
// to reach the model by another way, such as the request's format field.
std::string forge_system_prompt(const ForgeBrief& brief) {
  const auto w = brief.canvas.width, h = brief.canvas.height;
  if (!brief.json_mode) return text_mode_system_prompt(brief.palette, w, h);
  return "You draw pixel-art sprites. Reply with a JSON object matching the required schema \u2014 nothing else.\n\n"
         "Each sprite has `rows`: exactly " +
         std::to_string(h) + " strings of exactly " + std::to_string(w) +
         " characters. Each character is one pixel:\n\n" + palette_legend(brief.palette) +
         "\n\nLowercase is the SHADE of a color, uppercase is the BRIGHT version. `.` is an empty pixel.\n\n"
         "To animate, reference the same sprite from several `steps` with different `dx`/`dy`/`ops`, or use a "
         "single `tween`. Do not draw each frame by hand.\n\n"
         "Outline the whole shape in `k`, and shade it with the lowercase/uppercase pair of its main colour; leave a "
         "1-pixel transparent margin, and fill 25\u201360% of the canvas. A creature needs eyes.";
}

// Standard base64 with padding and without line breaks. The reserved size is exact: 4 bytes give
// (4 + 2) / 3 * 4 = 8 characters.
std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes into 24 bits, with missing ones as zero, and the lines below cut
    // them into four groups of six. A lone byte 0x4D gives the indices 19 and 16 and is written as
    // "TQ==".
    const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (i + 1 < bytes.size() ? std::uint32_t(bytes[i + 1]) << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Puts the system message first and the drawing request last. The subject comes from the argument,
// not from the brief's own field, so a caller can word it differently for one attempt.
std::vector<ForgeMessage> forge_messages(const ForgeBrief& brief, std::string_view subject,
                                         const std::vector<RestartReason>& reasons) {
  std::vector<ForgeMessage> out;
  out.push_back({Role::System, forge_system_prompt(brief), {}});
  const auto w = brief.canvas.width, h = brief.canvas.height;
  if (!brief.rough) {
    // The worked example is in the text format and drawn at 16x16, so in JSON mode or on another
    // canvas it would contradict the system prompt. It goes in as an earlier exchange, a user
    // request and the assistant's answer, ahead of the real request.
    if (!brief.json_mode && w == 16 && h == 16) {
      out.push_back({Role::User, std::string(kExampleRequest), {}});
      out.push_back({Role::Assistant, std::string(kExampleDocument), {}});
    }
    out.push_back({Role::User, draft_prompt(subject, w, h, brief.frames, brief.motion, reasons), {}});
    return out;
  }
  ForgeMessage user{Role::User,
                    draft_prompt_with_rough(subject, *brief.rough, w, h, brief.frames, brief.motion, reasons), {}};
  // The picture is attached only when the brief says the model can see pictures and one is
  // present. Otherwise the model works from the rough grid in the text, whose wording allows for
  // both cases.
  if (brief.sees_pictures && brief.subject_picture) user.images.push_back(base64_encode(*brief.subject_picture));
  out.push_back(std::move(user));
  return out;
}

}  // namespace kromet
