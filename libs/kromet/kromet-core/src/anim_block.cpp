// Anim blocks: the `anim` header with its options, then step and tween lines.
// Every problem is an error issue; the block keeps what it can.
#include "kromet/palette.hpp"
#include "kromet/parse.hpp"
#include "kromet/text.hpp"
#include "kromet/transform.hpp"
#include "messages.hpp"

#include <cmath>

namespace kromet {

namespace {

// Reads one anim block from the shared ParseState into an Anim. parse_anim_block takes the header
// words, then advances the state's cursor over the lines below, handing step lines to
// read_step_line and tween lines to read_tween. A step line is cut at its plus signs, and
// parse_placement turns the pieces into sprites with offsets and palette-checked transforms.
// Problems are appended to the state's issue list while reading goes on with defaults or without
// the bad part. The effect table supplies both the tween defaults and the wording of the messages.
struct EffectRow {
  TweenEffect effect;
  std::string_view name;
  std::string_view description;
  std::uint32_t frames;
  std::int32_t amount;
};

// Rows must stand in the order of the TweenEffect values, because effect_row uses the value as the
// index. A new effect needs its row here and its word in parse_tween_effect.
constexpr EffectRow kEffects[] = {
    {TweenEffect::Bob, "bob", "float up and down (amount = pixels)", 8, 2},
    {TweenEffect::Sway, "sway", "drift left and right (amount = pixels)", 8, 2},
    {TweenEffect::Shake, "shake", "jitter in place (amount = pixels)", 6, 1},
    {TweenEffect::Pulse, "pulse", "darken and brighten along the palette ramp", 6, 1},
    {TweenEffect::Flash, "flash", "one bright frame, then normal", 4, 1},
    {TweenEffect::Spin, "spin", "rotate a full turn in 90-degree steps", 4, 1},
    {TweenEffect::Wiggle, "wiggle", "alternate between normal and mirrored", 2, 1},
};

const EffectRow& effect_row(TweenEffect e) { return kEffects[static_cast<std::size_t>(e)]; }

std::string effect_names() {
  std::string out;
  for (const auto& row : kEffects) {
    if (!out.empty()) out += ", ";
    out += row.name;
  }
  return out;
}

std::string effect_list_described() {
  std::string out;
  for (const auto& row : kEffects) {
    if (!out.empty()) out += ", ";
    out += std::string(row.name) + " (" + std::string(row.description) + ")";
  }
  return out;
}

void push(ParseState& st, DocIssue issue) { st.issues.push_back(std::move(issue)); }

// Steps split at "+" outside square brackets, so `idle[move=+1,0]` stays one
// placement.
std::vector<std::string_view> split_placements(std::string_view text) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') {
      // A closing bracket at depth 0 is ignored, so a stray one can't push the depth below zero
      // and hide later plus signs.
      ++depth;
    } else if (text[i] == ']' && depth > 0) {
      --depth;
    } else if (text[i] == '+' && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last plus sign is added even when empty: "a+" gives "a" and "".
  // read_step_line drops the empty pieces.
  out.push_back(text.substr(start));
  return out;
}

// Seven characters are enough, since "offset=" is the longest of the three prefixes.
// parse_placement asks this to decide whether a number after a comma belongs to the item before
// it.
bool starts_with_move_word(std::string_view item) {
  const std::string lower = ascii_lower(item.substr(0, 7));
  return lower.starts_with("move=") || lower.starts_with("offset=") || lower.starts_with("shift=");
}

// Declared ahead because parse_anim_block calls it and its body stands at the end of the file.
std::optional<Step> read_step_line(ParseState& st, const SourceLine& line, const Palette& palette);

// Appends one Tween to the anim, or nothing when the effect word is absent or unknown. Bad
// settings don't cost the tween: each is reported and the value held so far stays.
void read_tween(ParseState& st, const SourceLine& line, Anim& anim) {
  const SourcePos pos = line_pos(line.line);
  const auto words = split_words(prepare_line(line.text));
  if (words.size() < 2) return;
  const std::string_view sprite = words[1];
  if (words.size() < 3) {
    push(st, make_issue(Msg::TweenNoEffect, pos, {}, {clip40(sprite), effect_names()}));
    return;
  }
  const auto effect = parse_tween_effect(words[2]);
  if (!effect) {
    push(st, make_issue(Msg::NotAnEffect, pos, {clip40(words[2])}, {effect_list_described()}));
    return;
  }
  Tween t;
  t.sprite = std::string(sprite);
  t.effect = *effect;
  // Defaults go in before the settings are read, so `tween idle bob` alone gives 8 frames with
  // amount 2, and a rejected setting falls back to them.
  t.frames = effect_row(*effect).frames;
  t.amount = effect_row(*effect).amount;
  t.pos = pos;
  // Settings start at the fourth word, in whatever order. When one is repeated, the last valid
  // value wins.
  for (std::size_t i = 3; i < words.size(); ++i) {
    const std::string_view w = words[i];
    const std::size_t eq = w.find('=');
    if (eq == std::string_view::npos) {
      push(st, make_issue(Msg::NotASetting, pos, {clip40(w)}));
      continue;
    }
    const std::string_view key = w.substr(0, eq);
    const std::string_view value = w.substr(eq + 1);
    const std::string k = ascii_lower(key);
    if (k == "frames" || k == "n") {
      // The false argument turns off the minus sign, so "-4" fails to parse and gets the same
      // range issue as 0 or 257.
      const auto v = parse_i32(value, false);
      if (v && *v >= 1 && *v <= 256) {
        t.frames = static_cast<std::uint32_t>(*v);
      } else {
        push(st, make_issue(Msg::FramesRange, pos, {clip40(value)}));
      }
    } else if (k == "amount" || k == "amp" || k == "height" || k == "distance") {
      // Negative amounts are accepted here, unlike frame counts; -64 and 64 are both still in
      // range.
      const auto v = parse_i32(value);
      if (v && *v >= -64 && *v <= 64) {
        t.amount = *v;
      } else {
        push(st, make_issue(Msg::AmountRange, pos, {clip40(value)}));
      }
    } else if (k == "total" || k == "ms" || k == "duration") {
      if (const auto d = parse_duration(value)) {
        // total_ms is set only by a readable duration; otherwise it stays unset and the tween
        // carries no total of its own.
        t.total_ms = d;
      } else {
        push(st, make_issue(Msg::TotalNotDuration, pos, {clip40(value)}));
      }
    } else {
      push(st, make_issue(Msg::NotASetting, pos, {clip40(key)}));
    }
  }
  anim.entries.push_back(std::move(t));
}

}  // namespace

std::string_view effect_name(TweenEffect e) { return effect_row(e).name; }
std::string_view effect_description(TweenEffect e) { return effect_row(e).description; }
std::uint32_t effect_default_frames(TweenEffect e) { return effect_row(e).frames; }
std::int32_t effect_default_amount(TweenEffect e) { return effect_row(e).amount; }

std::string_view loop_mode_name(LoopMode mode) {
  switch (mode) {
    case LoopMode::Loop: return "loop";
    case LoopMode::Once: return "once";
    case LoopMode::PingPong: return "pingpong";
  }
  // Reached only for a value outside the enumeration; the switch returns for each named mode.
  return "loop";
}

// Maps synonyms to one effect, so the word the document used is not kept: "hover" and "float" both
// become Bob, whose table name is "bob".
std::optional<TweenEffect> parse_tween_effect(std::string_view word) {
  const std::string w = ascii_lower(trim(word));
  if (w == "bob" || w == "float" || w == "hover") return TweenEffect::Bob;
  if (w == "sway") return TweenEffect::Sway;
  if (w == "shake" || w == "jitter") return TweenEffect::Shake;
  if (w == "pulse" || w == "breathe") return TweenEffect::Pulse;
  if (w == "flash" || w == "blink") return TweenEffect::Flash;
  if (w == "spin" || w == "rotate") return TweenEffect::Spin;
  if (w == "wiggle") return TweenEffect::Wiggle;
  return std::nullopt;
}

std::optional<LoopMode> parse_loop_mode(std::string_view word) {
  const std::string w = ascii_lower(trim(word));
  if (w == "loop" || w == "looping") return LoopMode::Loop;
  if (w == "once" || w == "oneshot" || w == "one-shot") return LoopMode::Once;
  if (w == "pingpong" || w == "ping-pong" || w == "yoyo" || w == "bounce") return LoopMode::PingPong;
  return std::nullopt;
}

// Reads a piece such as `idle@3,2[flip=h]`. The bracket part is taken out first, then the rest is
// split at "@". Only an empty sprite name loses the placement; a bad offset or transform is
// reported and left out.
std::optional<Placement> parse_placement(ParseState& st, std::string_view text, SourcePos pos,
                                         const Palette& palette) {
  const std::string_view t = trim(text);
  std::string name_part;
  std::string_view ops_text;
  bool has_ops = false;
  const std::size_t lb = t.find('[');
  if (lb != std::string_view::npos) {
    has_ops = true;
    const std::size_t rb = t.find(']', lb + 1);
    if (rb != std::string_view::npos) {
      ops_text = t.substr(lb + 1, rb - lb - 1);
      // Text on both sides of the bracket is joined, so `idle[dim]@3,2` reads the same as
      // `idle@3,2[dim]`.
      name_part = std::string(t.substr(0, lb)) + std::string(t.substr(rb + 1));
    } else {
      push(st, make_issue(Msg::UnclosedBracket, pos, {clip40(t)}));
      // With no closing bracket the rest of the text counts as transforms, so `idle[dim` is
      // reported and still dims.
      ops_text = t.substr(lb + 1);
      name_part = std::string(t.substr(0, lb));
    }
  } else {
    name_part = std::string(t);
  }
  const std::string_view np = trim(name_part);
  Placement p;
  p.pos = pos;
  const std::size_t at = np.find('@');
  if (at != std::string_view::npos) {
    p.sprite = std::string(trim(np.substr(0, at)));
    const std::string_view off = np.substr(at + 1);
    if (const auto o = parse_offset(off)) {
      p.dx = o->dx;
      p.dy = o->dy;
    } else {
      // The sprite is kept at the default offset, so one bad number doesn't remove it from the
      // frame.
      push(st, make_issue(Msg::BadOffset, pos, {clip40(off)}));
    }
  } else {
    p.sprite = std::string(np);
  }
  if (p.sprite.empty()) {
    push(st, make_issue(Msg::NoSpriteName, pos, {}));
    return std::nullopt;
  }
  if (!has_ops) return p;

  std::vector<std::string> items;
  std::size_t start = 0;
  // The condition is "<=" so that a start just past a trailing comma is still a valid, empty
  // piece. Empty pieces are skipped without an issue.
  while (start <= ops_text.size()) {
    const std::size_t comma = ops_text.find(',', start);
    const std::string_view piece =
        trim(ops_text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      // Rejoins the comma inside a move. `move=1,-2,dim` splits into "move=1", "-2" and "dim";
      // "-2" is a whole number after a move word that has no comma yet, so the items become
      // "move=1,-2" and "dim". The comma test stops a third number from joining as well.
      if (!items.empty() && items.back().find(',') == std::string::npos && starts_with_move_word(items.back()) &&
          parse_i32(piece)) {
        items.back() += ",";
        items.back() += piece;
      } else {
        items.emplace_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (const std::string& item : items) {
    const auto op = parse_transform(item);
    if (!op) {
      push(st, make_issue(Msg::NotATransform, pos, {clip40(item)}));
      continue;
    }
    // parse_transform doesn't know the palette, so the keys are checked here. Only the first
    // missing key of a swap is reported, and an op with a missing key is never stored.
    std::optional<char32_t> missing;
    if (op->kind == FrameOpKind::Swap || op->kind == FrameOpKind::Tint || op->kind == FrameOpKind::Outline) {
      if (!palette.find(static_cast<char32_t>(op->a))) {
        missing = static_cast<char32_t>(op->a);
      } else if (op->kind == FrameOpKind::Swap && !palette.find(static_cast<char32_t>(op->b))) {
        missing = static_cast<char32_t>(op->b);
      }
    }
    if (missing) {
      push(st, make_issue(Msg::TransformKey, pos, {item, key_text(*missing), palette.name}, {palette_keys(palette)}));
      continue;
    }
    p.ops.push_back(*op);
  }
  return p;
}

// Expects the cursor just after the header, and leaves it on the first non-blank line that is
// neither step nor tween, or at the end. Without a name it returns nothing and doesn't move the
// cursor, so the lines below are left to the caller.
std::optional<Anim> parse_anim_block(ParseState& st, const SourceLine& header, const Palette& palette) {
  const SourcePos pos = line_pos(header.line);
  const auto words = split_words(prepare_line(header.text));
  if (words.size() < 2) {
    push(st, make_issue(Msg::AnimNoName, pos, {}));
    return std::nullopt;
  }
  Anim anim;
  anim.name = std::string(words[1]);
  anim.pos = pos;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string_view w = words[i];
    // Loop words are tried first and may stand anywhere after the name; the last one wins.
    if (const auto mode = parse_loop_mode(w)) {
      anim.loop_mode = *mode;
      continue;
    }
    const std::string lower = ascii_lower(w);
    if (lower != "each" && lower != "fps") {
      push(st, make_issue(Msg::AnimWord, pos, {clip40(w)}));
      continue;
    }
    if (i + 1 >= words.size()) {
      push(st, make_issue(Msg::NeedsValue, pos, {lower}));
      continue;
    }
    // The value is consumed before it is checked, so a bad one is reported once and not read again
    // as an option.
    const std::string_view value = words[++i];
    if (lower == "each") {
      if (const auto d = parse_duration(value)) {
        anim.each_ms = *d;
      } else {
        push(st, make_issue(Msg::NotADuration, pos, {clip40(value)}));
      }
    } else {
      const auto rate = parse_decimal(value);
      // Written as a negated comparison so that zero, negatives and not-a-number are all refused
      // before the division.
      if (!rate || !(*rate > 0.0f)) {
        push(st, make_issue(Msg::NotAFrameRate, pos, {clip40(value)}));
        continue;
      }
      const float each = std::round(1000.0f / *rate);
      // Milliseconds per frame: fps 12 gives 83.33, rounded to 83. A rate of 5000 rounds to 0 and
      // is raised to 1. As a float the limit is 4294967296, so whatever passes the comparison fits
      // the cast.
      anim.each_ms = each >= 4294967295.0f ? 4294967295u : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(each));
    }
  }

  while (st.cursor < st.lines.size()) {
    // This reference stays valid during the calls below because they add to the state's issues,
    // not to its lines.
    const SourceLine& line = st.lines[st.cursor];
    const std::string_view prepared = prepare_line(line.text);
    if (prepared.empty()) {
      ++st.cursor;
      continue;
    }
    const std::string kw = first_word_lower(prepared);
    if (kw == "step") {
      ++st.cursor;
      if (auto s = read_step_line(st, line, palette)) anim.entries.push_back(std::move(*s));
    } else if (kw == "tween") {
      ++st.cursor;
      read_tween(st, line, anim);
    } else {
      // The line isn't consumed; the caller must still find it at the cursor.
      break;
    }
  }
  return anim;
}

namespace {

std::optional<Step> read_step_line(ParseState& st, const SourceLine& line, const Palette& palette) {
  const SourcePos pos = line_pos(line.line);
  const auto all = split_words(prepare_line(line.text));
  // Drops the word "step" itself. The test on empty keeps begin() + 1 from passing the end.
  std::vector<std::string_view> words(all.begin() + (all.empty() ? 0 : 1), all.end());
  if (words.empty()) {
    push(st, make_issue(Msg::StepPlacesNothing, pos, {}));
    return std::nullopt;
  }
  std::optional<std::uint32_t> ms;
  // The duration may come first or last, and the first position wins. `step 120ms` alone leaves no
  // words, which ends in the no-sprite issue below.
  if ((ms = parse_duration(words.front()))) {
    words.erase(words.begin());
  } else if ((ms = parse_duration(words.back()))) {
    words.pop_back();
  }
  // Words are joined again because a placement may contain spaces: `idle [flip=h, dim]` arrives as
  // three words, yet must be split only at plus signs outside the brackets.
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  std::vector<std::string_view> pieces;
  for (auto piece : split_placements(joined)) {
    piece = trim(piece);
    if (!piece.empty()) pieces.push_back(piece);
  }
  if (pieces.empty()) {
    push(st, make_issue(Msg::StepNoSprite, pos, {}));
    return std::nullopt;
  }
  Step step;
  step.ms = ms;
  step.pos = pos;
  for (auto piece : pieces) {
    if (auto p = parse_placement(st, piece, pos, palette)) step.placements.push_back(std::move(*p));
  }
  // Adds no further issue: parse_placement has already reported why each piece failed.
  if (step.placements.empty()) return std::nullopt;
  return step;
}

}  // namespace

}  // namespace kromet
