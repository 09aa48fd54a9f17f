// JSON mode: the strict reader, the conversion into a document, and the
// schema.
#include "helpers.hpp"
#include "kromet/grid.hpp"
#include "kromet/json_mode.hpp"
#include "kromet/palette.hpp"
#include "kromet/write.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

using Lines = std::vector<std::string>;

bool reads(std::string_view text) { return std::holds_alternative<JsonDoc>(parse_json_doc(text)); }
// Reads a text that should be valid. On an error the test is marked as failed and an empty
// document is returned, so a caller that indexes into the result must not count on an entry being
// there.
JsonDoc doc_of(std::string_view text) {
  auto r = parse_json_doc(text);
  if (auto* e = std::get_if<Error>(&r)) ADD_FAILURE() << text << ": " << e->text();
  return std::holds_alternative<JsonDoc>(r) ? std::get<JsonDoc>(r) : JsonDoc{};
}
// Returns the error's text, or `read` when the text was accepted, so an unexpected success shows
// up as a plain mismatch.
std::string error_of(std::string_view text) {
  auto r = parse_json_doc(text);
  return std::holds_alternative<Error>(r) ? std::get<Error>(r).text() : "read";
}

TEST(JsonDocReader, ShapesAndTypes) {
  // An empty object and an empty array both give the default document.
  EXPECT_EQ(doc_of("{}"), JsonDoc{});
  EXPECT_EQ(doc_of(" [ ] "), JsonDoc{});
  // `rows` must be present, but it may be empty, as the next check shows.
  EXPECT_EQ(error_of(R"({"sprites":[{"name":"a"}]})"), "json: missing field `rows`");
  EXPECT_EQ(doc_of(R"({"sprites":[{"name":"a","rows":[]}]})").sprites[0].rows.size(), 0u);
  // The unknown `palette` field is skipped whatever it contains. The sprite is given as an array,
  // whose values are taken by position: name, then rows.
  const JsonDoc mixed = doc_of(R"({"palette":{"x":[1,{"y":null}]},"sprites":[["a",["kk","k."]]]})");
  EXPECT_EQ(mixed.sprites, (std::vector<JsonSprite>{{"a", {"kk", "k."}}}));
  // A null `ms` reads as not given, and the missing `dy` becomes 0. `dx` has no such empty state,
  // so null is refused for it below.
  const JsonDoc step = doc_of(R"({"anims":[{"name":"i","steps":[{"sprite":"a","ms":null,"dx":-2}]}]})");
  EXPECT_EQ(step.anims[0].steps[0], (JsonStep{"a", std::nullopt, -2, 0, {}}));
  EXPECT_FALSE(reads(R"({"anims":[{"name":"i","steps":[{"sprite":"a","dx":null}]}]})"));
  EXPECT_EQ(doc_of(R"({"anims":[{"name":"i","each_ms":120}]})").anims[0].each_ms, 120u);
  // The field takes plain digits that fit 32 bits without a sign. A fraction, an exponent, a minus
  // or a value one too large is an error, even where the number would come out whole.
  for (const char* bad : {"120.0", "-1", "4294967296", "1e2", "-0"}) {
    EXPECT_FALSE(reads(std::string(R"({"anims":[{"name":"i","each_ms":)") + bad + "}]}")) << bad;
  }
  EXPECT_EQ(error_of(R"({"anims":[{"name":"i","tweens":[{"sprite":"a"}]}]})"), "json: missing field `effect`");
  // In array form a missing value is reported by how many values were found, since there is no
  // field name to give.
  EXPECT_EQ(error_of(R"({"anims":[{"name":"i","tweens":[["a"]]}]})"),
            "json: invalid length 1, expected struct JsonTween with 4 elements");
  // An anim needs only its name; the values left off the end of the array take their defaults.
  EXPECT_EQ(doc_of(R"({"anims":[["i"]]})").anims[0], (JsonAnim{"i", "", std::nullopt, {}, {}}));
  // Field names are case-sensitive, so `Name` does not count as `name` and the real one is then
  // missing.
  EXPECT_EQ(error_of(R"({"sprites":[{"Name":"a","rows":[]}]})"), "json: missing field `name`");
  // A repeated field is an error rather than the last one winning, here and inside an anim.
  EXPECT_EQ(error_of(R"({"sprites":[],"sprites":[]})"), "json: duplicate field `sprites`");
  EXPECT_FALSE(reads(R"({"anims":[{"name":"i","name":"i"}]})"));
  // Nothing but the JSON itself is accepted: words before or after it, an empty text and a byte
  // order mark all fail.
  EXPECT_FALSE(reads("Here you go: {}"));
  EXPECT_EQ(error_of("{} and more"), "json: trailing characters at line 1 column 4");
  EXPECT_FALSE(reads(""));
  EXPECT_FALSE(reads("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(reads(R"({"sprites":"a"})"));
  EXPECT_FALSE(reads(R"({"sprites":[{"name":"a","rows":["x"],"extra":1}], "anims":[1,2,3]})"));
  EXPECT_FALSE(reads(R"([[],[],[]])"));
  // Deep nesting in a skipped value is fine; deep values are never stored.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Skipping 100000 nested arrays must not take a level of the call stack for each one. Under
  // `sprites` the same value is refused, because it does not have the shape of a sprite.
  EXPECT_TRUE(reads("{\"x\":" + deep + "}"));
  EXPECT_FALSE(reads("{\"sprites\":" + deep + "}"));
}

// Reads the JSON and converts it for a 16x16 canvas. The default palette has just `k` and `r`, so
// other letters in a row are errors.
ConvertResult convert(const std::string& json, const Palette& p = palette_new("custom", {{"k", U'k', 0, 0, 0}, {"r", U'r', 255, 0, 0}})) {
  return json_doc_convert(doc_of(json), p, 16, 16);
}

// Keeps the errors that come from the conversion, in their order. Warnings, advice and the three
// error codes raised by the critique are dropped.
Lines conversion_issues(const ConvertResult& r) {
  Lines out;
  for (const auto& i : r.issues) {
    // The critique's findings are tested on their own.
    const auto code = issue_code(i.kind);
    if (code[0] == 'E' && code != "E201" && code != "E202" && code != "E203") {
      out.push_back(testing::brief(i));
    }
  }
  return out;
}

TEST(JsonConvert, Sprites) {
  const auto empty = convert("{}");
  EXPECT_EQ(empty.document.width, 16);
  EXPECT_TRUE(conversion_issues(empty).empty());
  EXPECT_EQ(empty.issues.size(), 2u);  // the critique: two colours nothing uses
  // A sprite without rows becomes a single transparent pixel, so later code need not deal with a
  // grid of size zero.
  const auto none = convert(R"({"sprites":[{"name":"a","rows":[]}]})");
  EXPECT_EQ(none.document.sprites[0].grid.width, 1);
  EXPECT_EQ(none.document.sprites[0].grid.at(0, 0), kTransparent);
  // The longest row sets the width.
  const auto ragged = convert(R"({"sprites":[{"name":"a","rows":["kkk","kkkkk","kkkk"]}]})");
  EXPECT_EQ(ragged.document.sprites[0].grid.width, 5);
  EXPECT_EQ(ragged.document.sprites[0].grid.height, 3);
  const auto wide = convert(R"({"sprites":[{"name":"a","rows":[")" + std::string(600, 'k') + "\"]}]}");
  EXPECT_EQ(conversion_issues(wide), (Lines{"E004 0:0 error sprite `a` is 600 pixels wide and 1 tall, but a sprite is at most 512x512"}));
  EXPECT_EQ(*wide.issues[0].hint, "send at most 512 rows of at most 512 characters each");
  // The oversized sprite is reported but stays in the document, cut to 512 columns.
  EXPECT_EQ(wide.document.sprites[0].grid.width, 512);
  // `.`, `_` and `-` all mean transparent, so the row reads back as `.k..r`.
  const auto keys = convert(R"({"sprites":[{"name":"a","rows":[".k_-r"]}]})");
  EXPECT_EQ(grid_rows_text(keys.document.sprites[0].grid, keys.document.palette)[0], ".k..r");
  const auto no_r = convert(R"({"sprites":[{"name":"a","rows":[".k_-r"]}]})", palette_new("mine", {{"k", U'k', 0, 0, 0}}));
  // Rows are counted from 1 in the message. The position is 0:0 and the message itself names the
  // sprite and the row.
  EXPECT_EQ(conversion_issues(no_r), (Lines{"E105 0:0 error sprite `a` row 1 uses `r`, which is not in the `mine` palette"}));
  EXPECT_EQ(*no_r.issues[0].hint, "valid keys are: k (and `.`)");
  // A palette key that is also a transparent mark stays transparent.
  const auto dash = convert(R"({"sprites":[{"name":"a","rows":["-k"]}]})", palette_new("p", {{"d", U'-', 0, 0, 0}, {"k", U'k', 0, 0, 0}}));
  EXPECT_EQ(dash.document.sprites[0].grid.at(0, 0), kTransparent);
}

TEST(JsonConvert, Anims) {
  const auto r = convert(R"({"sprites":[{"name":"a","rows":["kr","rk"]}],"anims":[
    {"name":"i","mode":"bounce","each_ms":0,"steps":[{"sprite":"a","ops":["dim","Dim"," dim","flip=v"]},{"sprite":"a","ms":0}],
     "tweens":[{"sprite":"a","effect":"float"},{"sprite":"a","effect":"glow"},{"sprite":"a","effect":"wiggle","frames":1000},
               {"sprite":"a","effect":"wiggle"},{"sprite":"a","effect":"wiggle","frames":0}]},
    {"name":"j","mode":"sideways","steps":[{"sprite":"a"}]}]})");
  // Tweens are converted before steps, so `glow` is reported ahead of the transforms although the
  // JSON lists the steps first. Transforms must match exactly; capitals and spaces are not
  // forgiven.
  EXPECT_EQ(conversion_issues(r), (Lines{"E207 0:0 error `glow` is not an effect", "E205 0:0 error `Dim` is not a transform",
                                         "E205 0:0 error ` dim` is not a transform"}));
  const Anim& i = r.document.anims[0];
  // `bounce` is taken as another word for ping-pong.
  EXPECT_EQ(i.loop_mode, LoopMode::PingPong);
  // A time of 0 is raised to 1, here and for the second step below.
  EXPECT_EQ(i.each_ms, 1u);
  // Of the five tweens `glow` is dropped, and the two steps are kept even though one had unknown
  // transforms.
  ASSERT_EQ(i.entries.size(), 6u);  // four tweens, then two steps
  // `float` is accepted as another word for bob.
  EXPECT_EQ(std::get<Tween>(i.entries[0]).effect, TweenEffect::Bob);
  // Frame counts are held between 1 and 256: 1000 becomes 256, and the 0 further down becomes 1.
  // The wiggle without a count gets 2.
  EXPECT_EQ(std::get<Tween>(i.entries[1]).frames, 256u);
  EXPECT_EQ(std::get<Tween>(i.entries[2]).frames, 2u);
  EXPECT_EQ(std::get<Tween>(i.entries[2]).amount, 1);
  EXPECT_EQ(std::get<Tween>(i.entries[3]).frames, 1u);
  // `dim` and `flip=v` remain; the two misspelled ones are left out without losing the placement.
  EXPECT_EQ(std::get<Step>(i.entries[4]).placements[0].ops.size(), 2u);
  EXPECT_FALSE(std::get<Step>(i.entries[4]).ms);
  EXPECT_EQ(std::get<Step>(i.entries[5]).ms, 1u);
  // An unknown mode falls back to looping and raises no error, and a missing time becomes 120.
  EXPECT_EQ(r.document.anims[1].loop_mode, LoopMode::Loop);
  EXPECT_EQ(r.document.anims[1].each_ms, 120u);
}

TEST(JsonConvert, RefusesWhatTheTextFormCannotCarryBack) {
  // Names with a space or an `@` would be read differently once written as text, where a space
  // separates words and `@` starts an offset. They are refused here instead of being changed on
  // the way back.
  const auto r = convert(R"({"sprites":[{"name":"my cat","rows":["k"]},{"name":"cat","rows":["k"]}],"anims":[
    {"name":"big loop","steps":[{"sprite":"cat"}]},
    {"name":"i","steps":[{"sprite":"a+b@1"},{"sprite":"cat"}],"tweens":[{"sprite":"cat","effect":"bob","amount":1000}]}]})");
  // Each refusal drops just the part it concerns: a sprite, a whole anim, a tween, a step. What is
  // left is one sprite, `cat`, and one anim, `i`.
  EXPECT_EQ(conversion_issues(r),
            (Lines{"E209 0:0 error `my cat` is not a usable sprite name", "E209 0:0 error `big loop` is not a usable anim name",
                   "E208 0:0 error `amount=1000` is out of range",
                   "E209 0:0 error anim `i` names `a+b@1`, which is not a usable sprite name"}));
  // What was accepted survives writing and reading unchanged.
  const auto again = parse_reply_document(write_document(r.document), true);
  EXPECT_EQ(write_document(again.document), write_document(r.document));
  // The counts are needed as well, since two empty documents would also compare equal.
  EXPECT_EQ(again.document.sprites.size(), 1u);
  EXPECT_EQ(again.document.anims.size(), 1u);
}

TEST(JsonConvert, KeepsTheDocumentPixelTotal) {
  // 65 full-size sprites: the 65th is not converted, as the text reader
  // would not load it either.
  JsonDoc reply;
  // One sprite is 512 x 512 = 262,144 pixels, and 64 of them make exactly 16,777,216. The total
  // may reach the limit but not pass it, so the 65th is the first one left out.
  const std::vector<std::string> rows(512, std::string(512, 'k'));
  for (int i = 0; i < 65; ++i) reply.sprites.push_back({"s" + std::to_string(i), rows});
  const auto r = json_doc_convert(reply, aurora(), 16, 16);
  EXPECT_EQ(r.document.sprites.size(), 64u);
  EXPECT_EQ(conversion_issues(r),
            (Lines{"E011 0:0 error the drawings here add up to more than 16,777,216 pixels, so 1 sprite(s) from `s64` on "
                   "were not loaded"}));
}

TEST(JsonSchema, CompactText) {
  const Palette p = palette_new("custom", {{"k", U'k', 0, 0, 0}, {"R", U'R', 0, 0, 0}, {"r", U'r', 0, 0, 0}});
  // The two 16s appear as the length in the row pattern and as the exact number of rows. The keys
  // in the pattern follow the palette's order, after the `.`.
  const std::string text = json_mode_schema(p, 16, 16, 4).dump();
  // The whole text is compared, so a changed limit, name or order of fields fails here. Fields
  // come out in alphabetical order, not in the order they were set.
  EXPECT_EQ(text,
            R"({"additionalProperties":false,"properties":{"anims":{"items":{"additionalProperties":false,"properties":{)"
            R"("each_ms":{"maximum":2000,"minimum":20,"type":"integer"},"mode":{"enum":["loop","once","pingpong"],"type":"string"},)"
            R"("name":{"pattern":"^[a-z][a-z0-9_]{0,15}$","type":"string"},"steps":{"items":{"additionalProperties":false,)"
            R"("properties":{"dx":{"maximum":32,"minimum":-32,"type":"integer"},"dy":{"maximum":32,"minimum":-32,"type":"integer"},)"
            R"("ms":{"maximum":2000,"minimum":20,"type":"integer"},"ops":{"items":{"enum":["dim","lit","flip=h","flip=v","rot=90",)"
            R"("rot=180","rot=270"],"type":"string"},"maxItems":4,"type":"array"},"sprite":{"pattern":"^[a-z][a-z0-9_]{0,15}$",)"
            R"("type":"string"}},"required":["sprite"],"type":"object"},"maxItems":32,"type":"array"},"tweens":{"items":{)"
            R"("additionalProperties":false,"properties":{"amount":{"maximum":8,"minimum":-8,"type":"integer"},"effect":{"enum":)"
            R"(["bob","sway","shake","pulse","flash","spin","wiggle"],"type":"string"},"frames":{"maximum":32,"minimum":2,)"
            R"("type":"integer"},"sprite":{"pattern":"^[a-z][a-z0-9_]{0,15}$","type":"string"}},"required":["sprite","effect"],)"
            R"("type":"object"},"maxItems":4,"type":"array"}},"required":["name","mode","steps"],"type":"object"},"maxItems":8,)"
            R"("minItems":1,"type":"array"},"sprites":{"items":{"additionalProperties":false,"properties":{"name":{"pattern":)"
            R"("^[a-z][a-z0-9_]{0,15}$","type":"string"},"rows":{"items":{"pattern":"^[.kRr]{16}$","type":"string"},)"
            R"("maxItems":16,"minItems":16,"type":"array"}},"required":["name","rows"],"type":"object"},"maxItems":4,"minItems":1,)"
            R"("type":"array"}},"required":["sprites","anims"],"type":"object"})");
  // `-` and `]` have a meaning of their own inside a character class, so the pattern must put a
  // backslash before them. Unescaped, `]` would close the class early.
  const Palette odd = palette_new("p", {{"a", U'-', 0, 0, 0}, {"b", U']', 0, 0, 0}, {"c", U'x', 0, 0, 0}});
  EXPECT_EQ(json_mode_schema(odd, 3, 1, 4)["properties"]["sprites"]["items"]["properties"]["rows"]["items"]["pattern"],
            "^[.\\-\\]x]{3}$");
  // With no colors the class still holds `.`, so it is never empty and a blank row remains valid.
  EXPECT_EQ(json_mode_schema(palette_new("e", {}), 5, 1, 4)["properties"]["sprites"]["items"]["properties"]["rows"]["items"]["pattern"],
            "^[.]{5}$");
}

}  // namespace
}  // namespace kromet
