// The message table. Each row is the exact text the model or the user reads;
// the tests check them through the readers that raise them.
#include "messages.hpp"

#include <array>
#include <cassert>

namespace kromet {

namespace {

using K = IssueKind;

// Rows whose hint ends in `shape lines are: {}` leave the list to a value, so its wording lives
// only here. The adjacent literals are joined without a separator, which is why the first two
// pieces end in a space.
constexpr std::string_view kShapeList =
    "rect X,Y WxH C · ellipse CX,CY RX,RY C · circle CX,CY R C · line X,Y X,Y C · poly X,Y X,Y X,Y C · "
    "dot X,Y C · stamp X,Y ROW/ROW · mirror · outline C · shade (C is a palette key; add `on KEYS` to "
    "paint only over those colors)";

// Rows appear in the order of `Msg`; `message_row` checks that.
constexpr MessageRow kRows[] = {
    {Msg::EmptyDocument, K::E009, "the document is empty",
     "a document is `kromet 1`, then `size`, `palette`, `sprite`, `anim`"},
    {Msg::MissingHeader, K::E001, "missing the `kromet 1` header line",
     "the first line of the document must be exactly `kromet 1`"},
    {Msg::NotADocument, K::E010, "this is not a kromet document (first line must be `kromet 1`)",
     "if it is meant to be one, make `kromet 1` its first line, followed by `size 16x16`, a `sprite <name>` "
     "line with its rows, and an `anim` — no other kind of file can be read as one"},
    {Msg::NoVersion, K::E002, "the header has no version number", "write `kromet 1`"},
    {Msg::WrongVersion, K::E002, "this is kromet format {}, but this build speaks 1", "write `kromet 1`"},
    {Msg::UnknownLine, K::E003, "don't know what to do with `{}`",
     "lines start with one of: {} — and the reply should contain nothing but the document"},
    {Msg::HeldBackLines, K::E003,
     "…and {} more line(s) that are not part of the document (lines {} to {}), not quoted",
     "delete every line that is not part of the document — lines start with one of: {}"},
    {Msg::OutsideAnim, K::E003, "`{}` outside any anim",
     "put step/tween lines under an `anim <name>` line, indented or not"},
    {Msg::NoSpritesNoAnims, K::E009, "this document defines no sprites and no anims",
     "draw something: `sprite <name> 16x16` followed by 16 rows of color keys, then `anim idle loop` and a "
     "`step <name>` line"},
    {Msg::InferredSize, K::E007, "no `size` line; inferred {}x{} from the drawings",
     "add `size {}x{}` after the header — with a declared size, a dropped row is caught; without one, it is "
     "invisible"},
    {Msg::PixelTotal, K::E011,
     "the drawings here add up to more than 16,777,216 pixels, so {} sprite(s) from `{}` on were not loaded",
     "delete or shrink sprites until they add up to at most 16,777,216 pixels — that is 64 sprites at 512x512"},

    {Msg::SizeNotASize, K::E004, "`{}` is not a canvas size", "write it as `{}` — width, the letter x, height"},
    {Msg::SizeZero, K::E004, "`{}` has a side of zero", "both sides must be at least 1, e.g. `{}`"},
    {Msg::SizeTooLarge, K::E004, "`{}` is bigger than the largest canvas, 512x512",
     "use at most 512 on each side — pixel art reads best at 16x16 to 64x64, e.g. `{}`"},
    {Msg::SpriteTooBig, K::E004,
     "sprite `{}` is drawn {} pixels wide and {} tall, but a sprite is at most 512x512",
     "{} — pixel art reads best at 16x16 to 64x64; then declare it with `size WxH` after the header"},

    {Msg::UnknownPalette, K::E005, "no builtin palette named '{}'",
     "use one of: aurora, pico8, sweetie, gameboy, grays — or declare colors inline with a bare `palette` "
     "line followed by `<key> #rrggbb <name>` rows"},
    {Msg::NotAPaletteEntry, K::E006, "`{}` is not a palette entry",
     "each color is `<key> #rrggbb <name>` — one alphanumeric key, a hex color, and a name, e.g. "
     "`R #ff4d6a red`"},
    {Msg::EmptyPalette, K::E006, "the palette has no colors in it",
     "either name a builtin (`palette aurora`) or list colors under `palette` — builtins: aurora, pico8, "
     "sweetie, gameboy, grays"},

    {Msg::SpriteNoName, K::E209, "this sprite has no name", "write `sprite <name> 16x16`, e.g. `sprite idle 16x16`"},
    {Msg::UnusableName, K::E209, "`{}` is not a usable sprite name",
     "names are letters, digits, `_` and `-`, starting with a letter"},
    {Msg::RowShort, K::E101, "this row has {} cells, but the sprite is {} wide",
     "add {} more character(s) to this row — pad with `.` for transparent"},
    {Msg::RowLong, K::E102, "this row has {} cells, but the sprite is {} wide", "remove {} character(s) from this row"},
    {Msg::RowsMissing, K::E103, "sprite `{}` is {} rows tall but only {} row(s) were drawn",
     "add {} more row(s) of exactly {} characters each, or change the sprite's declared height to {}"},
    {Msg::RowsSurplus, K::E104, "sprite `{}` is {} rows tall but {} row(s) were drawn",
     "delete the last {} row(s), or declare the sprite as {}x{}"},
    {Msg::UnknownKeySuggest, K::E105, "unknown color key `{}` at column {}",
     "`{}` is not in the `{}` palette — did you mean {}? Remember: lowercase is the shade, uppercase is the "
     "bright version of the same color."},
    {Msg::UnknownKeyList, K::E105, "unknown color key `{}` at column {}",
     "`{}` is not in the `{}` palette. Valid keys: {} (and `.` for transparent). Remember: lowercase is the "
     "shade, uppercase is the bright version of the same color."},
    {Msg::MoreUnknownKeys, K::E105, "…and {} more unknown color key(s) in sprite `{}` (lines {} to {}), not quoted",
     "every cell is `.` or a key of the `{}` palette: {}"},
    {Msg::SpacesInRow, K::E106, "this row uses spaces for empty pixels", "write `.` for a transparent pixel, never a space"},

    {Msg::DrawNoName, K::E209, "this drawing has no name", "write `draw <name> 32x32`, e.g. `draw owl 32x32`"},
    {Msg::DrawWord, K::E205, "don't know what `{}` means on a `draw` line",
     "write `draw <name> 32x32`, or `draw <name> 32x32 from <sprite>` for a pose; the shapes go on the lines below"},
    {Msg::FromNoSprite, K::E202, "`from` names no sprite", "write `draw <name> 32x32 from <sprite>`"},
    {Msg::FromMissing, K::E202, "`{}` starts from `{}`, which is not drawn above it",
     "a pose starts from a finished drawing: put that `sprite` or `draw`                                  block "
     "before this one, and spell its name the same"},
    {Msg::NotAShapeLine, K::E205, "`{}` is not a shape", "shape lines are: {}"},
    {Msg::NoShapes, K::E103, "`{}` has no shapes under it", "put shape lines under the `draw` line: {}"},
    {Msg::TooManyShapes, K::E011, "`{}` has more than 400 shape lines; the rest were not drawn",
     "a drawing is a few dozen shapes: delete lines, or split the subject                              into two "
     "sprites"},
    {Msg::DrewNothing, K::W307, "this `{}` drew nothing",
     "it is off the {}x{} canvas, hidden by its own `on`, or the same color                          as what is "
     "already there: x runs 0 to {} and y runs 0 to {}"},

    {Msg::AnimNoName, K::E209, "this anim has no name", "write `anim <name> loop`, e.g. `anim idle loop`"},
    {Msg::AnimWord, K::E003, "`{}` means nothing on an anim line",
     "an anim line is `anim <name> [loop|once|pingpong] [each 120ms]`"},
    {Msg::NeedsValue, K::E204, "`{}` needs a value", "write `each 120ms`, or `fps 12`"},
    {Msg::NotADuration, K::E204, "`{}` is not a duration", "write a duration like `120ms` or `1s`"},
    {Msg::NotAFrameRate, K::E204, "`{}` is not a frame rate", "write `fps 12`"},
    {Msg::StepPlacesNothing, K::E206, "this step places nothing", "write `step <sprite> 120ms`, e.g. `step idle 120ms`"},
    {Msg::StepNoSprite, K::E206, "this step has a duration but no sprite", "write `step <sprite> 120ms`"},
    {Msg::UnclosedBracket, K::E205, "`{}` opens `[` but never closes it",
     "close the transform list with `]`, e.g. `idle[flip=h]`"},
    {Msg::BadOffset, K::E206, "`@{}` is not an offset", "an offset is `@x,y` — two whole numbers, e.g. `@3,-2`"},
    {Msg::NoSpriteName, K::E206, "a placement with no sprite name", "write the sprite's name, e.g. `step idle 120ms`"},
    {Msg::NotATransform, K::E205, "`{}` is not a transform",
     "transforms are: flip=h|v|hv, rot=90|180|270, move=x,y, swap=a>b, tint=k, outline=k, dim, lit"},
    {Msg::TransformKey, K::E205, "transform `{}` names color `{}`, which is not in the `{}` palette", "use one of: {}"},
    {Msg::TweenNoEffect, K::E207, "this tween names no effect", "write `tween {} <effect>` — effects: {}"},
    {Msg::NotAnEffect, K::E207, "`{}` is not an effect", "effects: {}"},
    {Msg::NotASetting, K::E208, "`{}` is not a tween setting", "settings are `frames=8`, `amount=2`, `total=800ms`"},
    {Msg::FramesRange, K::E208, "`frames={}` is out of range", "frames is a whole number from 1 to 256, e.g. `frames=8`"},
    {Msg::AmountRange, K::E208, "`amount={}` is out of range",
     "amount is a whole number of pixels, -64 to 64, e.g. `amount=2`"},
    {Msg::TotalNotDuration, K::E208, "`total={}` is not a duration", "write `total=800ms` or `total=1s`"},

    {Msg::FenceNote, K::E008, "stripped a markdown code fence", "emit the document on its own — no ``` fences, no commentary"},
    {Msg::PreambleNote, K::E008, "dropped {} line(s) of text before the `{}` header", "start the reply with `{} 1` — no preamble"},
    {Msg::FencePreambleNote, K::E008, "dropped {} line(s) of text before the code fence",
     "start the reply with `kromet 1` — no preamble, no fences"},

    {Msg::BakeNoSprite, K::E202, "no sprite called `{}`", "draw it, or point the step at a sprite that exists"},
    {Msg::BakeNoFrames, K::E203, "anim `{}` has no frames to play", "add `step <sprite> 120ms` lines"},
    {Msg::BudgetAnims, K::E011, "this document declares {} anims; the most one document may have is {}",
     "merge or delete anims until there are at most {} — a whole character sheet (idle, walk, run, jump and "
     "hurt in four directions) is about 24"},
    {Msg::BudgetFrames, K::E011, "the anims here add up to {} frames; the most a document may bake is {}",
     "cut frames until they total at most {} — `{}` alone has {}; a tween reads fine at `frames=8`, and a still "
     "pose needs one `step`, not a hundred"},
    {Msg::BudgetWork, K::E011,
     "baking every anim means compositing {} pixels — {} frames on a {}x{} canvas — and the budget is {}",
     "at {}x{}, cut to about {} frames in total (you have {}; `{}` has {}), or shrink the canvas — `size 64x64` "
     "costs a sixty-fourth of `size 512x512` per frame"},

    {Msg::DuplicateSprite, K::E201, "there are two sprites called `{}`",
     "give each sprite a different name — the second one wins, silently"},
    {Msg::DuplicateAnim, K::E201, "there are two anims called `{}`", "give each anim a different name"},
    {Msg::NeverDrawn, K::E202, "anim `{}` places a sprite called `{}`, which was never drawn", ""},
    {Msg::NoAnimation, K::W308, "this document has drawings but no animation",
     "add `anim idle loop` and at least one `step <sprite>` line, or the sprite can never be played"},
    {Msg::AnimNoSteps, K::E203, "anim `{}` has no steps", "add `step <sprite> 120ms` lines beneath it"},
    {Msg::AllFramesIdentical, K::A407, "every frame of anim `{}` is identical — it will look frozen",
     "make the frames differ: give a step a transform like `[dim]` or `@0,-1`, use a second drawing, or replace "
     "the steps with a `tween <sprite> bob` line"},
    {Msg::FramesIdentical, K::W304, "frames {} and {} of anim `{}` are pixel-identical",
     "either make them different, or delete one and double the other's duration"},
    {Msg::OffCanvas, K::W307, "`{}@{},{}` lands completely outside the {}x{} canvas",
     "the offset must keep some of the sprite on screen — x between {} and {}, y between {} and {}"},
    {Msg::SpriteEmpty, K::W301, "sprite `{}` is entirely transparent — nothing was drawn",
     "fill some cells with color keys; `.` means transparent, so a grid of all dots is an empty picture"},
    {Msg::SpriteOneColor, K::W306, "sprite `{}` uses only one color (`{}`) — it will read as a silhouette",
     "add at least a dark outline and one highlight; in this palette, lowercase is the shade of a color and "
     "uppercase is the bright version, so `r` and `R` shade each other"},
    {Msg::SpriteCutOff, K::W305, "sprite `{}` has {} solid edges running off the canvas — it is cut off",
     "shrink the shape so it sits inside the canvas with a 1-pixel transparent margin, or draw it on a bigger "
     "canvas"},
    {Msg::SpriteUnused, K::W302, "sprite `{}` is never used by any anim", "add `step {}` to an anim, or delete the sprite"},
    {Msg::ColorUnused, K::W303, "color `{}` ({}) is declared but never used",
     "either draw with it or remove it from the palette"},

    {Msg::ShapeNotAShape, K::E205, "`{}` is not a shape", "shape lines are: {}"},
    {Msg::ShapeOn, K::E205, "`on` takes exactly one thing after it, at the end of the line",
     "write `on` then the keys to paint over with no spaces, e.g. `ellipse 15,17 9,8 N on n`; `on *` is anything "
     "drawn, `on .` is only empty pixels"},
    {Msg::ShapeShadeArgs, K::E205, "`shade` has extra words after it",
     "`shade` takes nothing: it darkens each color's bottom and right edges"},
    {Msg::ShapeMirrorArgs, K::E205, "`mirror` has extra words after it",
     "`mirror` takes nothing: it copies the left half onto the right"},
    {Msg::ShapeStampArgs, K::E205, "`stamp` takes a corner and its rows",
     "write `stamp X,Y ROW/ROW/ROW`, e.g. `stamp 10,12 kWk/kkk` — `.` leaves a pixel alone, `_` erases it"},
    {Msg::ShapeOutlineArgs, K::E205, "`outline` takes one color", "write `outline k` after the shapes it should go around"},
    {Msg::ShapeOutlineDot, K::E205, "an outline needs a color, not `.`", "write `outline k`"},
    {Msg::ShapeMissing, K::E205, "this `{}` is missing its numbers or its color",
     "write it like `{}` — the color is the last word (before any `on`)"},
    {Msg::ShapeNotAColor, K::E205, "`{}` is not a color",
     "a color is one palette key ({}), or `.` to erase; it is the last word of the line"},
    {Msg::ShapeKeySuggest, K::E105, "`{}` is not a color in palette `{}`",
     "did you mean `{}`? This palette's keys are: {}"},
    {Msg::ShapeKeyList, K::E105, "`{}` is not a color in palette `{}`", "use one of this palette's keys: {}"},
    {Msg::ShapeFewPoints, K::E205, "this needs at least {} point(s) before its color", "write it like `{}`"},
    {Msg::ShapeManyPoints, K::E205, "{} points on one line; the most is {}", "split it into several lines"},
    {Msg::ShapeNotAPoint, K::E205, "`{}` is not a point", "a point is `X,Y` with no space, e.g. `{}`"},
    {Msg::ShapeNotASize, K::E205, "`{}` is not a size",
     "a rectangle is its top-left corner then `WIDTHxHEIGHT`, both at least 1: `rect 4,6 10x8 R`"},
    {Msg::ShapeNegativeRadius, K::E205, "a radius cannot be negative",
     "radii are how far the shape reaches from its center, e.g. `ellipse 16,18 10,9 N`"},

    {Msg::JsonTooBig, K::E004, "sprite `{}` is {} pixels wide and {} tall, but a sprite is at most {}x{}",
     "send at most {} rows of at most {} characters each"},
    {Msg::JsonUnknownKey, K::E105, "sprite `{}` row {} uses `{}`, which is not in the `{}` palette",
     "valid keys are: {} (and `.`)"},
    {Msg::JsonNotAnEffect, K::E207, "`{}` is not an effect", "effects: bob, sway, shake, pulse, flash, spin, wiggle"},
    {Msg::JsonNotATransform, K::E205, "`{}` is not a transform",
     "in JSON mode the transforms are: dim, lit, flip=h, flip=v, rot=90, rot=180, rot=270"},
    {Msg::JsonUnusableSprite, K::E209, "`{}` is not a usable sprite name",
     "names are letters, digits, `_` and `-`, starting with a letter"},
    {Msg::JsonUnusableAnim, K::E209, "`{}` is not a usable anim name",
     "names are letters, digits, `_` and `-`, starting with a letter"},
    {Msg::JsonUnusableReference, K::E209, "anim `{}` names `{}`, which is not a usable sprite name",
     "names are letters, digits, `_` and `-`, starting with a letter"},
    {Msg::JsonAmountRange, K::E208, "`amount={}` is out of range",
     "amount is a whole number of pixels, -64 to 64, e.g. `amount=2`"},
};

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run and can be passed
// straight to make_issue as a hint value.
std::string_view shape_list_text() { return kShapeList; }

// Finds the row by using the id itself as the index, with no search. That works only if `Msg`
// counts up from 0 without gaps and has its rows in the same order. A new id in the middle of the
// enum needs its row at the same place in kRows, or every later id would return its neighbour's
// text. The reference points into a constant table and stays valid for the whole run.
const MessageRow& message_row(Msg id) {
  const MessageRow& row = kRows[static_cast<std::size_t>(id)];
  // Catches a row out of place when its id is first raised in a build with assertions; where
  // NDEBUG is defined the check disappears and the row is returned as it is. If two rows were
  // swapped, only those two ids would trip it, so a mistake shows up only when an affected message
  // is used. The row has already been read at this point, so the id itself must be within the
  // table.
  assert(row.id == id && "message table rows follow the order of Msg");
  return row;
}

// Copies the template in one pass and replaces each `{}` with the next value. The RowShort text
// `this row has {} cells, but the sprite is {} wide` with the values 14 and 16 becomes `this row
// has 14 cells, but the sprite is 16 wide`. Inserted values are not scanned again, so a `{}`
// inside a quoted name or line comes out unchanged and uses up no value.
std::string fill(std::string_view tpl, std::initializer_list<std::string_view> values) {
  std::string out;
  // The extra 32 bytes leave room for short values and only save reallocations; a longer result
  // simply grows the string.
  out.reserve(tpl.size() + 32);
  // Values are matched to placeholders by order alone. Rewording a template so that its
  // placeholders change places means reordering the values at every caller, and a value shown
  // twice must be passed twice, as JsonTooBig does with its two `512`s. Values left over at the
  // end are ignored.
  auto next = values.begin();
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    // The length test comes before the look at the next character, so a `{` at the very end is
    // copied as it stands. A brace that is not followed at once by its partner is ordinary text.
    // The last test stops the iterator from being read past the end of the list.
    if (tpl[i] == '{' && i + 1 < tpl.size() && tpl[i + 1] == '}' && next != values.end()) {
      out += *next++;
      // Steps onto the closing brace, and the loop's own increment then moves past it.
      ++i;
    } else {
      // Also takes placeholders for which no value is left, so too short a list shows as a literal
      // `{}` in the text. The TweenNoEffect hint, which has two placeholders, would keep the
      // second one if it were given a single value.
      out += tpl[i];
    }
  }
  return out;
}

// Severity follows from the numeric value of the kind, so the ranges depend on the order of the
// enumerators in IssueKind. Inserting a kind in the middle shifts all later ones and needs new
// bounds here. Values 26 to 33 and 52 to 59 are warnings, 34 to 40 and everything from 60 are
// advice, and the rest, 0 to 25 and 41 to 51, are errors.
IssueSeverity default_severity(IssueKind kind) {
  const auto k = static_cast<unsigned>(kind);
  // Both ends of each range belong to it: 26 and 33 are warnings, while 25 is an error and 34 is
  // advice.
  if ((k >= 26 && k <= 33) || (k >= 52 && k <= 59)) return IssueSeverity::Warning;
  // The last range has no upper end, so a kind appended after the existing ones becomes advice
  // unless a test is added for it.
  if ((k >= 34 && k <= 40) || k >= 60) return IssueSeverity::Advice;
  // The strict answer is the default: a kind that no range covers, such as 45, counts as an error
  // rather than slipping through as a warning.
  return IssueSeverity::Error;
}

// The id settles the wording, the hint, the kind and the severity; the caller adds only the
// position and the values. When json_doc_convert meets the transform `spin`, it passes
// JsonNotATransform with that word and gets the message "`spin` is not a transform", kind E205 and
// the row's fixed hint. The values are views that are copied into the result during the call, so
// temporaries such as `num(tall)` may be passed directly.
DocIssue make_issue(Msg id, SourcePos pos, std::initializer_list<std::string_view> message_values,
                    std::initializer_list<std::string_view> hint_values) {
  const MessageRow& row = message_row(id);
  DocIssue issue;
  // Message and hint are filled separately, each from the start of its own list, so a value needed
  // in both has to appear in both. JsonTooBig takes five values for its message and two for its
  // hint.
  issue.message = fill(row.message, message_values);
  // A row with an empty hint, such as NeverDrawn, leaves the field unset instead of storing an
  // empty string. Code that prints a hint must allow for that, as analyze_document does with
  // `value_or`.
  if (!row.hint.empty()) issue.hint = fill(row.hint, hint_values);
  issue.pos = pos;
  issue.kind = row.kind;
  // Severity comes from the kind and not from the row, so UnknownKeySuggest and UnknownKeyList,
  // both E105, start out with the same one. Changing a row's kind can therefore change its
  // severity too.
  issue.severity = default_severity(row.kind);
  return issue;
}

// Takes and returns the issue by value, so it can be wrapped around a make_issue call in a single
// expression. With `lenient_reading` false the issue comes back unchanged; with true it is marked
// as a repaired warning.
DocIssue lenient(DocIssue issue, bool lenient_reading) {
  if (lenient_reading) {
    // Replaces whatever severity make_issue derived, so this has to run after it. An error is
    // lowered to a warning, and advice would be raised to one.
    issue.severity = IssueSeverity::Warning;
    // The count is set, not added to, so passing an issue through twice still leaves 1.
    issue.repaired = 1;
  }
  // A parameter taken by value is moved on return, so the message and hint are not copied again.
  return issue;
}

}  // namespace kromet
