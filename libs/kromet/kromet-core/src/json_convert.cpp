// JSON-mode replies into documents, and the schema that shapes the replies.
#include "kromet/critique.hpp"
#include "kromet/json_mode.hpp"
#include "kromet/palette.hpp"
#include "kromet/parse.hpp"
#include "kromet/text.hpp"
#include "messages.hpp"
#include <base/utf8.hpp>

#include <algorithm>

namespace kromet {

namespace {

// Unknown keys reported one by one per sprite; the rest in one summary.
constexpr std::uint64_t kQuotedUnknownKeys = 64;

// Matches whole, case-sensitive spellings, the same seven that json_mode_schema lists for `ops`,
// so the two lists must change together. Flip carries 0 for h and 1 for v. Rot carries the number
// of quarter turns less one, so `rot=270` gives 2. For anything else the empty result makes
// json_doc_convert report the word and leave it out.
std::optional<FrameOp> json_op(std::string_view op) {
  if (op == "dim") return FrameOp{FrameOpKind::Dim, 0, 0, 0};
  if (op == "lit") return FrameOp{FrameOpKind::Lit, 0, 0, 0};
  if (op == "flip=h") return FrameOp{FrameOpKind::Flip, 0, 0, 0};
  if (op == "flip=v") return FrameOp{FrameOpKind::Flip, 1, 0, 0};
  if (op == "rot=90") return FrameOp{FrameOpKind::Rot, 0, 0, 0};
  if (op == "rot=180") return FrameOp{FrameOpKind::Rot, 1, 0, 0};
  if (op == "rot=270") return FrameOp{FrameOpKind::Rot, 2, 0, 0};
  return std::nullopt;
}

}  // namespace

// A bad part does not fail the conversion: it is reported in `issues`, or quietly replaced by a
// default, and the rest of the reply still becomes a document. Sprites are converted before anims,
// and the critique runs last.
ConvertResult json_doc_convert(const JsonDoc& reply, const Palette& palette, std::uint16_t width,
                               std::uint16_t height) {
  ConvertResult r;
  PixelDocument& doc = r.document;
  doc.version = 1;
  doc.width = width;
  doc.height = height;
  doc.palette = palette;
  auto push = [&](DocIssue i) { r.issues.push_back(std::move(i)); };
  std::uint64_t total_cells = 0, dropped = 0;
  std::string first_dropped;

  for (const JsonSprite& js : reply.sprites) {
    std::uint64_t widest = 0;
    // Width is counted in characters, not bytes, so a key that takes several bytes in UTF-8 still
    // fills one cell.
    for (const auto& row : js.rows) widest = std::max<std::uint64_t>(widest, base::utf8_length(row));
    const std::uint64_t tall = js.rows.size();
    // An oversized sprite is reported but kept: the clamps below cut it to its top left part. The
    // limit is spelled out as "512" in the issue, so that text must follow kMaxSide.
    if (widest > kMaxSide || tall > kMaxSide) {
      push(make_issue(Msg::JsonTooBig, {}, {clip40(js.name), num(widest), num(tall), "512", "512"}, {"512", "512"}));
    }
    if (!is_usable_name(js.name)) {
      // The writer could not carry this name back; the sprite is refused.
      push(make_issue(Msg::JsonUnusableSprite, {}, {clip40(js.name)}));
      continue;
    }
    // Clamping comes before the narrowing cast, so a width of 70000 becomes kMaxSide instead of
    // wrapping in 16 bits. The lower bound gives a sprite with no rows, or only empty ones, a side
    // of 1 rather than 0.
    const auto w = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(widest, 1, kMaxSide));
    const auto h = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(tall, 1, kMaxSide));
    // The same total as the text reader's: a reply cannot make more cells
    // than 64 full-size sprites.
    if (total_cells + std::uint64_t(w) * h > kMaxDocumentCells) {
      // The loop goes on after a refusal, so a smaller sprite further down can still fit. Only the
      // first refused name is kept, for the single issue raised after the loop.
      if (dropped == 0) first_dropped = clip40(js.name);
      ++dropped;
      continue;
    }
    total_cells += std::uint64_t(w) * h;
    Sprite sprite;
    sprite.name = js.name;
    sprite.grid = make_grid(w, h);
    std::uint64_t quoted = 0, more = 0;
    std::uint64_t more_first = 0, more_last = 0;
    for (std::size_t row = 0; row < js.rows.size() && row < kMaxSide; ++row) {
      const auto cells = row_cells(js.rows[row]);
      // A row shorter than the widest one leaves its remaining cells as make_grid set them, and
      // cells past the clamped width are ignored.
      for (std::size_t c = 0; c < cells.size() && c < w; ++c) {
        const char32_t ch = cells[c];
        // These four characters leave the cell as make_grid set it and skip the palette lookup, so
        // they are not reported as unknown keys.
        if (ch == ' ' || ch == '.' || ch == '-' || ch == '_') continue;
        if (const auto idx = palette.find(ch)) {
          sprite.grid.at(std::uint32_t(c), std::uint32_t(row)) = *idx;
        } else if (quoted < kQuotedUnknownKeys) {
          ++quoted;
          push(make_issue(Msg::JsonUnknownKey, {}, {js.name, num(std::uint64_t(row + 1)), key_text(ch), palette.name},
                          {palette_keys(palette)}));
        } else {
          // Past the quota, unknown keys are only counted, with the first and last row that held
          // one, counted from 1. A sprite with 70 unknown keys yields 64 single issues and one
          // summary of 6.
          if (more == 0) more_first = row + 1;
          ++more;
          more_last = row + 1;
        }
      }
    }
    if (more > 0) {
      push(make_issue(Msg::MoreUnknownKeys, {}, {num(more), clip40(js.name), num(more_first), num(more_last)},
                      {palette.name, palette_keys(palette)}));
    }
    doc.sprites.push_back(std::move(sprite));
  }
  if (dropped > 0) push(make_issue(Msg::PixelTotal, {}, {num(dropped), first_dropped}));

  for (const JsonAnim& ja : reply.anims) {
    if (!is_usable_name(ja.name)) {
      push(make_issue(Msg::JsonUnusableAnim, {}, {clip40(ja.name)}));
      continue;
    }
    Anim anim;
    anim.name = ja.name;
    // A mode that does not parse falls back to looping without an issue.
    anim.loop_mode = parse_loop_mode(ja.mode).value_or(LoopMode::Loop);
    // An absent duration becomes 120 ms, and an explicit 0 becomes 1 ms.
    anim.each_ms = ja.each_ms ? std::max<std::uint32_t>(*ja.each_ms, 1) : 120;
    // Tweens are appended before steps, so in an anim that has both, the tween entries come first
    // wherever the reply put them.
    for (const JsonTween& jt : ja.tweens) {
      const auto effect = parse_tween_effect(jt.effect);
      if (!effect) {
        push(make_issue(Msg::JsonNotAnEffect, {}, {jt.effect}));
        continue;
      }
      if (!is_usable_name(jt.sprite)) {
        push(make_issue(Msg::JsonUnusableReference, {}, {clip40(ja.name), clip40(jt.sprite)}));
        continue;
      }
      Tween t;
      t.sprite = jt.sprite;
      t.effect = *effect;
      // A frame count out of range is pulled to 1 or 256 without an issue, while an amount out of
      // range below drops the whole tween with one.
      t.frames = jt.frames ? std::clamp<std::uint32_t>(*jt.frames, 1, 256) : effect_default_frames(*effect);
      t.amount = jt.amount.value_or(effect_default_amount(*effect));
      if (t.amount < -64 || t.amount > 64) {
        push(make_issue(Msg::JsonAmountRange, {}, {num(t.amount)}));
        continue;
      }
      anim.entries.push_back(std::move(t));
    }
    for (const JsonStep& js : ja.steps) {
      if (!is_usable_name(js.sprite)) {
        push(make_issue(Msg::JsonUnusableReference, {}, {clip40(ja.name), clip40(js.sprite)}));
        continue;
      }
      Placement p;
      p.sprite = js.sprite;
      p.dx = js.dx;
      p.dy = js.dy;
      // An unknown transform costs only itself: the step keeps its placement and its other
      // transforms.
      for (const std::string& op : js.ops) {
        if (const auto f = json_op(op)) {
          p.ops.push_back(*f);
        } else {
          push(make_issue(Msg::JsonNotATransform, {}, {op}));
        }
      }
      Step step;
      step.placements.push_back(std::move(p));
      // A duration of 0 reads back as 1 ms from text; it is 1 ms here too.
      if (js.ms) step.ms = std::max<std::uint32_t>(*js.ms, 1);
      anim.entries.push_back(std::move(step));
    }
    doc.anims.push_back(std::move(anim));
  }
  critique_document(doc, r.issues);
  return r;
}

// The schema asks for less than json_doc_convert accepts: frames run 2 to 32 here but 1 to 256
// there, and amounts -8 to 8 here but -64 to 64 there. A reply produced without the schema can
// therefore still convert.
nlohmann::json json_mode_schema(const Palette& palette, std::uint16_t width, std::uint16_t height,
                                std::uint64_t max_sprites) {
  using nlohmann::json;
  // The class starts with the transparent dot and gains each palette key. The four escaped
  // characters have a meaning inside brackets and would otherwise change the class. With keys `k`
  // and `R` and a width of 16 the pattern is `^[.kR]{16}$`.
  std::string key_class = ".";
  for (const auto& c : palette.colors) {
    if (c.key == '-' || c.key == '\\' || c.key == ']' || c.key == '^') key_class += '\\';
    key_class += key_text(c.key);
  }
  const std::string row_pattern = "^[" + key_class + "]{" + std::to_string(width) + "}$";
  const std::string name_pattern = "^[a-z][a-z0-9_]{0,15}$";
  // Each object refuses properties it does not list, so a field added to one of the records below
  // must be added to its property list too.
  auto object = [](json properties, json required) {
    return json{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)},
                {"required", std::move(required)}};
  };
  auto name = [&] { return json{{"type", "string"}, {"pattern", name_pattern}}; };
  auto integer = [](std::int64_t lo, std::int64_t hi) {
    return json{{"type", "integer"}, {"minimum", lo}, {"maximum", hi}};
  };
  // Equal minItems and maxItems, with the fixed repeat count in the row pattern, pin the drawing
  // to exactly `height` rows of `width` keys.
  const json sprite = object(
      {{"name", name()},
       {"rows", {{"type", "array"}, {"minItems", height}, {"maxItems", height},
                 {"items", {{"type", "string"}, {"pattern", row_pattern}}}}}},
      json::array({"name", "rows"}));
  const json step = object(
      {{"sprite", name()},
       {"ms", integer(20, 2000)},
       {"dx", integer(-32, 32)},
       {"dy", integer(-32, 32)},
       {"ops", {{"type", "array"}, {"maxItems", 4},
                {"items", {{"type", "string"},
                           {"enum", json::array({"dim", "lit", "flip=h", "flip=v", "rot=90", "rot=180", "rot=270"})}}}}}},
      json::array({"sprite"}));
  const json tween = object(
      {{"sprite", name()},
       {"effect", {{"type", "string"},
                   {"enum", json::array({"bob", "sway", "shake", "pulse", "flash", "spin", "wiggle"})}}},
       {"frames", integer(2, 32)},
       {"amount", integer(-8, 8)}},
      json::array({"sprite", "effect"}));
  // `steps` is required but may be empty, which lets an anim consist of tweens alone.
  const json anim = object(
      {{"name", name()},
       {"mode", {{"type", "string"}, {"enum", json::array({"loop", "once", "pingpong"})}}},
       {"each_ms", integer(20, 2000)},
       {"steps", {{"type", "array"}, {"maxItems", 32}, {"items", step}}},
       {"tweens", {{"type", "array"}, {"maxItems", 4}, {"items", tween}}}},
      json::array({"name", "mode", "steps"}));
  return object({{"sprites", {{"type", "array"}, {"minItems", 1}, {"maxItems", max_sprites}, {"items", sprite}}},
                 {"anims", {{"type", "array"}, {"minItems", 1}, {"maxItems", 8}, {"items", anim}}}},
                json::array({"sprites", "anims"}));
}

}  // namespace kromet
