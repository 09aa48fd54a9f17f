// The animation phase: change notes against the finished drawing, motion
// notes, the sheet picture, and the bookkeeping of takes and rounds.
#include "kromet/forge_animate.hpp"

#include "kromet/budget.hpp"
#include "kromet/critique.hpp"
#include "kromet/render.hpp"
#include "kromet/timeline.hpp"

#include <algorithm>

namespace kromet {
namespace {

// Compares an animated document with the finished drawing, draws its frames into one picture for a
// critic, and decides which take survives. sprite_changes and anim_motion_notes produce note
// texts, while animation_sheet returns a PNG together with rows that describe it from top to
// bottom. Takes and rounds are tied together by their reply text, which copy_vision_reading and
// mark_round search from the newest entry back. best_take orders takes by take_rank_key, and
// take_change_reason words the difference between two of them.
constexpr std::uint8_t kSheetBackground[4] = {12, 12, 16, 255};

// A document without sprites fails here even when it has no error issues; warnings do not count
// against a take.
bool take_is_clean(const ForgeTake& t) {
  return !t.document.sprites.empty() &&
         std::none_of(t.issues.begin(), t.issues.end(),
                      [](const DocIssue& i) { return i.severity == IssueSeverity::Error; });
}

bool says_yes(const ForgeTake& t) { return t.vision && t.vision->verdict == CriticVerdict::Yes; }

std::string score_text(const ForgeTake& t) {
  if (t.vision && t.vision->score) return std::to_string(*t.vision->score) + "/10";
  return "unscored";
}

// One row of the sheet before it is drawn.
struct RowPlan {
  // Points into the document given to animation_sheet, so a plan must not outlive that call.
  const Anim* anim = nullptr;
  AnimRow row;
  std::uint64_t columns = 0;
  std::uint32_t height = 0;
};

}  // namespace

std::vector<std::string> sprite_changes(const PixelDocument& finished, const PixelDocument& changed) {
  std::vector<std::string> out;
  for (const auto& s : finished.sprites) {
    auto it = std::find_if(changed.sprites.begin(), changed.sprites.end(),
                           [&](const Sprite& c) { return c.name == s.name; });
    if (it == changed.sprites.end()) {
      out.push_back("Sprite `" + s.name +
                    "` is gone. Put it back exactly as it was \u2014 it is the finished drawing; poses go in NEW "
                    "sprites.");
      continue;
    }
    // Counts differing pixels when the sizes match. With a different size the pixels have no
    // common positions, so the whole finished sprite counts as changed: a 16x16 sprite that comes
    // back as 16x18 reports 256.
    std::uint64_t count = 0;
    if (it->grid.width == s.grid.width && it->grid.height == s.grid.height) {
      for (std::size_t i = 0; i < s.grid.pixels.size(); ++i) count += s.grid.pixels[i] != it->grid.pixels[i];
    } else {
      count = std::uint64_t(s.grid.width) * s.grid.height;
    }
    if (count == 0) continue;
    out.push_back("Sprite `" + s.name + "` was redrawn (" + std::to_string(count) +
                  " pixel(s) changed). Keep it EXACTLY as it was, pixel for pixel \u2014 a character redrawn per pose "
                  "wobbles. Put each new pose in a NEW sprite (e.g. `" +
                  s.name + "_blink`) that copies it and changes only the moving pixels.");
  }
  return out;
}

std::vector<std::string> anim_motion_notes(const DocReport& compiled) {
  std::vector<std::string> out;
  for (const auto& a : compiled.anims) {
    // Notes are taken from anims that are frozen, or that have two or more frames with a smallest
    // overlap under 0.35; the others are passed over.
    if (!(a.frozen || (a.frames >= 2 && a.min_overlap < 0.35f))) continue;
    for (auto& n : motion_notes(a)) out.push_back(std::move(n));
  }
  return out;
}

std::uint32_t animation_sheet_scale(std::uint16_t width, std::uint16_t height) {
  // The outer max keeps a zero-sized canvas from dividing by zero. A 16-pixel side gives 192 / 16
  // = 12, an 8-pixel side gives 24 and is held to 16, and a 100-pixel side gives 1 and is raised
  // to 3.
  const std::uint32_t side = std::max<std::uint32_t>(1, std::max(width, height));
  return std::clamp<std::uint32_t>(192 / side, 3, 16);
}

std::optional<AnimationSheet> animation_sheet(const PixelDocument& doc) {
  // Each anim is baked on its own below; the whole document must fit the
  // budget first, or many anims together could bake without limit.
  if (std::holds_alternative<DocIssue>(check_budget(doc))) return std::nullopt;
  const std::uint32_t scale = animation_sheet_scale(doc.width, doc.height);
  const RenderOptions options{Background::checker(), scale, 1};
  const std::uint64_t band = 3ull * scale;

  // First the layout, from the frame counts alone, so the size is known
  // before any picture is allocated.
  std::vector<RowPlan> plans;
  std::uint64_t sheet_w = 0, sheet_h = 0;
  for (const auto& anim : doc.anims) {
    auto baked = bake_frames(doc, anim);
    const auto* b = std::get_if<BakedAnim>(&baked);
    // An anim that does not bake gets no row, so the rows can be fewer than the document's anims
    // and must not be matched to them by index.
    if (b == nullptr) continue;
    const auto order = anim_frame_order(*b);
    const FrameStripLayout layout = frame_strip_layout(*b, options);
    const std::uint64_t n = order.size();
    const std::uint64_t shown = std::min<std::uint64_t>(n, kSheetFramesPerRow);
    RowPlan plan{&anim, {anim.name, {}}, 0, layout.height};
    // The strip width divided by the frame count is the width of one frame, times the frames
    // shown. A strip 1000 wide with 10 frames, 4 of them shown, is cut to 400 columns. The inner
    // max avoids division by zero for an empty order.
    plan.columns = std::min(layout.width, std::max<std::uint64_t>(1, (layout.width / std::max<std::uint64_t>(n, 1)) * shown));
    for (std::uint64_t i = 0; i < shown; ++i) plan.row.durations_ms.push_back(b->frames[order[i]].duration);
    sheet_w = std::max(sheet_w, plan.columns);
    sheet_h += plan.height + band;
    plans.push_back(std::move(plan));
    // Every planned row is at least one column wide, so a height over the limit already means an
    // area over it. Returning here also stops the remaining anims from being baked.
    if (sheet_h > kMaxSheetPixels) return std::nullopt;
  }
  if (plans.empty() || sheet_w * sheet_h > kMaxSheetPixels) return std::nullopt;

  RgbaPicture sheet{std::uint32_t(sheet_w), std::uint32_t(sheet_h),
                    std::vector<std::uint8_t>(std::size_t(sheet_w) * sheet_h * 4)};
  for (std::size_t i = 0; i < sheet.pixels.size(); i += 4) std::copy_n(kSheetBackground, 4, &sheet.pixels[i]);
  std::uint64_t top = 0;
  AnimationSheet out;
  for (auto& plan : plans) {
    // The frames of the first pass were dropped with each loop turn, so they are baked again, one
    // anim at a time. std::get throws on a failed bake; it relies on the same anim baking again as
    // it did when its plan was made.
    auto baked = bake_frames(doc, *plan.anim);
    const RgbaPicture strip = render_frame_strip_columns(std::get<BakedAnim>(baked), doc, options, plan.columns);
    for (std::uint32_t y = 0; y < strip.height; ++y) {
      for (std::uint32_t x = 0; x < strip.width; ++x) {
        const std::uint8_t* s = &strip.pixels[(std::size_t(y) * strip.width + x) * 4];
        std::uint8_t* d = &sheet.pixels[(std::size_t(top + y) * sheet.width + x) * 4];
        const unsigned a = s[3];
        // Blends the strip over the opaque background, and the added 127 rounds to nearest: value
        // 255 at alpha 128 over 12 gives 34291 / 255 = 134, where plain truncation would give 133.
        // The alpha line below then stays at 255.
        for (int k = 0; k < 3; ++k) d[k] = std::uint8_t((s[k] * a + d[k] * (255 - a) + 127) / 255);
        d[3] = std::uint8_t(a + (d[3] * (255 - a) + 127) / 255);
      }
    }
    top += plan.height + band;
    out.rows.push_back(std::move(plan.row));
  }
  auto png = encode_png(sheet);
  if (!png) return std::nullopt;
  out.png = std::move(*png);
  return out;
}

// The first difference found is the one reported, so the order of the tests is the order of
// importance. The wording assumes that kept is the better of the two; swapping the arguments would
// make it false.
std::string take_change_reason(const ForgeTake& kept, const ForgeTake& candidate) {
  if (take_is_clean(kept) != take_is_clean(candidate)) return "the new one does not load";
  if (kept.character_changes != candidate.character_changes) return "the new one redrew the character";
  if (says_yes(kept) != says_yes(candidate)) return "the eye approved the earlier one";
  return "eye " + score_text(kept) + " vs " + score_text(candidate);
}

// Fills at most one take: the newest with the same reply text and no reading yet. An identical
// reply that was already judged keeps its own reading.
void copy_vision_reading(std::vector<ForgeTake>& takes, const ForgeTake& source) {
  for (auto it = takes.rbegin(); it != takes.rend(); ++it) {
    if (!it->vision && it->reply_text == source.reply_text) {
      it->vision = source.vision;
      return;
    }
  }
}

// Changes the newest round with this reply text, passing over Look and Watch rounds even when
// their text matches. Without a match nothing changes.
void mark_round(std::vector<ForgeRound>& rounds, std::string_view reply_text, bool kept, std::string_view note) {
  for (auto it = rounds.rbegin(); it != rounds.rend(); ++it) {
    if (it->phase == ForgePhase::Look || it->phase == ForgePhase::Watch) continue;
    if (it->reply_text != reply_text) continue;
    it->kept = kept;
    it->note = std::string(note);
    return;
  }
}

std::optional<ForgeTake> best_take(const std::vector<ForgeTake>& takes, bool vision_required) {
  if (takes.empty()) return std::nullopt;
  std::size_t best = 0;
  TakeRank best_key = take_rank_key(takes[0], vision_required);
  for (std::size_t i = 1; i < takes.size(); ++i) {
    const TakeRank key = take_rank_key(takes[i], vision_required);
    // Equal keys replace the earlier choice, so of several takes with the same rank the latest one
    // wins.
    if (!(key < best_key)) {
      best = i;
      best_key = key;
    }
  }
  return takes[best];
}

}  // namespace kromet
