// Critique of a read document, and motion measures of baked anims.
#include "kromet/critique.hpp"

#include "kromet/budget.hpp"
#include "kromet/grid.hpp"
#include "kromet/issues.hpp"
#include "kromet/measure.hpp"
#include "kromet/palette.hpp"
#include "kromet/text.hpp"
#include "messages.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

namespace kromet {

namespace {

// Distinct missing names that get a nearest-name search.
constexpr std::size_t kHintCacheNames = 32;

bool same_frame(const PixelGrid& a, const PixelGrid& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// Counts the borders, 0 to 4, on which at least 80% of the cells are drawn. On a side of 16 cells,
// 13 drawn count (0.8125) and 12 don't (0.75). A corner cell counts for both of its borders.
std::uint32_t cut_off_edges(const PixelGrid& g) {
  if (g.width == 0 || g.height == 0) return 0;
  auto full = [](std::uint32_t drawn, std::uint32_t length) {
    return static_cast<float>(drawn) / static_cast<float>(length) >= 0.8f;
  };
  std::uint32_t top = 0, bottom = 0, left = 0, right = 0;
  for (std::uint32_t x = 0; x < g.width; ++x) {
    top += g.at(x, 0) != kTransparent;
    bottom += g.at(x, g.height - 1u) != kTransparent;
  }
  for (std::uint32_t y = 0; y < g.height; ++y) {
    left += g.at(0, y) != kTransparent;
    right += g.at(g.width - 1u, y) != kTransparent;
  }
  return full(top, g.width) + full(bottom, g.width) + full(left, g.height) + full(right, g.height);
}

// Takes a share from 0 to 1, so 0.35 with no decimals gives "35". Any other decimals value than 0
// gives one decimal.
std::string percent(float share, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, decimals == 0 ? "%.0f" : "%.1f", static_cast<double>(share * 100.0f));
  return buf;
}

}  // namespace

std::uint32_t full_edges(const PixelGrid& grid) { return cut_off_edges(grid); }  // declared in measure.hpp

// Appends issues in the order of the numbered stages and leaves sorting to the caller. The budget
// comes first because its result decides whether stage 6 may expand and bake the anims. The name
// table built in stage 2 serves stages 4 and 6.
void critique_document(const PixelDocument& doc, std::vector<DocIssue>& issues) {
  const std::int64_t cw = doc.width, ch = doc.height;
  // 1. budget
  bool over_budget = false;
  {
    auto r = check_budget(doc);
    if (auto* issue = std::get_if<DocIssue>(&r)) {
      issues.push_back(std::move(*issue));
      over_budget = true;
    }
  }
  // 2. and 3. duplicate names
  std::unordered_map<std::string_view, const Sprite*> first_sprite;
  for (const Sprite& s : doc.sprites) {
    // The map keeps the first sprite of each name, so later lookups resolve to it and every repeat
    // is reported. Its keys are views into the document's strings, so the document must not change
    // while it is in use.
    if (!first_sprite.try_emplace(s.name, &s).second) {
      issues.push_back(make_issue(Msg::DuplicateSprite, s.source, {clip40(s.name)}));
    }
  }
  {
    std::set<std::string_view> seen;
    for (const Anim& a : doc.anims) {
      if (!seen.insert(a.name).second) issues.push_back(make_issue(Msg::DuplicateAnim, a.pos, {clip40(a.name)}));
    }
  }
  // 4. references to sprites never drawn
  std::vector<std::string> names;
  names.reserve(doc.sprites.size());
  for (const Sprite& s : doc.sprites) names.push_back(s.name);
  std::unordered_map<std::string, std::string> hint_cache;
  // Builds the hint once per missing name and reuses it for further references. Past 32 cached
  // names it skips the distance search and just lists the sprites, which bounds the work on a
  // reply full of wrong names. The returned reference survives later insertions, as unordered_map
  // doesn't move its elements.
  auto hint_for = [&](const std::string& missing) -> const std::string& {
    auto it = hint_cache.find(missing);
    if (it != hint_cache.end()) return it->second;
    std::string hint;
    if (doc.sprites.empty()) {
      hint = "this document has no sprites at all — draw one with `sprite <name> 16x16`";
    } else if (hint_cache.size() >= kHintCacheNames) {
      hint = "the sprites in this document are: " + name_list_text(names);
    } else {
      const Sprite* best = nullptr;
      std::size_t best_d = 0;
      for (const Sprite& s : doc.sprites) {
        // Longer names tolerate more typing errors: a 4-letter name allows distance 2, a 12-letter
        // name 4.
        const std::size_t limit = std::max<std::size_t>(2, s.name.size() / 3);
        // Once there is a candidate, only a strictly smaller distance is searched for, so the
        // earliest sprite wins a tie. best_d - 1 can't wrap, because the loop ends as soon as the
        // distance is 0.
        const auto d = edit_distance_within(missing, s.name, best ? std::min(limit, best_d - 1) : limit);
        if (d && (!best || *d < best_d)) {
          best = &s;
          best_d = *d;
          if (best_d == 0) break;
        }
      }
      hint = best ? "did you mean `" + best->name + "`? the sprites in this document are: " + name_list_text(names)
                  : "the sprites in this document are: " + name_list_text(names);
    }
    return hint_cache.emplace(missing, std::move(hint)).first->second;
  };
  for (const Anim& a : doc.anims) {
    for (const AnimEntry& e : a.entries) {
      auto check = [&](const std::string& sprite, SourcePos pos) {
        // Silent when the sprite exists. Otherwise the hint made for this name replaces the one
        // from make_issue.
        if (first_sprite.contains(sprite)) return;
        DocIssue issue = make_issue(Msg::NeverDrawn, pos, {clip40(a.name), clip40(sprite)});
        issue.hint = hint_for(sprite);
        issues.push_back(std::move(issue));
      };
      if (const Step* s = std::get_if<Step>(&e)) {
        for (const Placement& p : s->placements) check(p.sprite, p.pos);
      } else {
        const Tween& t = std::get<Tween>(e);
        check(t.sprite, t.pos);
      }
    }
  }
  // 5. drawings but no animation
  if (!doc.sprites.empty() && doc.anims.empty()) issues.push_back(make_issue(Msg::NoAnimation, SourcePos{}, {}));
  // 6. each anim
  for (const Anim& a : doc.anims) {
    std::uint64_t frames = 0;
    bool has_tween = false;
    for (const AnimEntry& e : a.entries) {
      if (const Tween* t = std::get_if<Tween>(&e)) {
        has_tween = true;
        frames = add_sat_u64(frames, std::min<std::uint64_t>(t->frames, 256));
      } else {
        frames = add_sat_u64(frames, 1);
      }
    }
    // Frames can be 0 with entries present only if every entry is a tween of 0 frames. This check
    // runs even over budget, as it needs only counts.
    if (a.entries.empty() || frames == 0) {
      issues.push_back(make_issue(Msg::AnimNoSteps, a.pos, {a.name}));
      continue;
    }
    // Must stay ahead of expand_frames and bake_frames: the rest of the loop builds frames, which
    // a document over budget must not do.
    if (over_budget) continue;
    const auto specs = expand_frames(a);
    if (specs.size() >= 2) {
      auto baked = bake_frames(doc, a);
      // When baking returns issues instead of frames, the comparison is skipped and those issues
      // are not added here.
      if (auto* b = std::get_if<BakedAnim>(&baked); b && b->frames.size() >= 2) {
        std::optional<std::size_t> first_same;
        bool all_same = true;
        for (std::size_t i = 0; i + 1 < b->frames.size(); ++i) {
          if (same_frame(b->frames[i].grid, b->frames[i + 1].grid)) {
            if (!first_same) first_same = i;
          } else {
            all_same = false;
          }
        }
        // A fully still anim is reported whether or not it has a tween. A single repeated pair is
        // reported only for anims made of steps alone, and only the first such pair.
        if (all_same) {
          issues.push_back(make_issue(Msg::AllFramesIdentical, a.pos, {a.name}));
        } else if (!has_tween && first_same) {
          issues.push_back(
              make_issue(Msg::FramesIdentical, a.pos, {num(std::uint64_t(*first_same + 1)), num(std::uint64_t(*first_same + 2)), a.name}));
        }
      }
    }
    for (const FrameSpec& spec : specs) {
      for (const Placement& p : spec.placements) {
        auto it = first_sprite.find(p.sprite);
        if (it == first_sprite.end()) continue;
        std::int64_t w = it->second->grid.width, h = it->second->grid.height;
        std::int64_t dx = p.dx, dy = p.dy;
        for (const FrameOp& op : p.ops) {
          // Adds up the moves and follows the size through the turns, since a Rot whose arg isn't
          // 1 exchanges width and height. Starting at dx 3, move=1,-2 gives dx 4.
          if (op.kind == FrameOpKind::Move) {
            dx = add_sat_i64(dx, op.a);
            dy = add_sat_i64(dy, op.b);
          } else if (op.kind == FrameOpKind::Rot && op.arg != 1) {
            std::swap(w, h);
          }
        }
        // True when at least one cell of the sprite's rectangle overlaps the canvas. With a canvas
        // 16 wide and a sprite 8 wide, dx from -7 to 15 passes, the same range the hint names as 1
        // - w to cw - 1.
        if (dx < cw && dy < ch && add_sat_i64(dx, w) > 0 && add_sat_i64(dy, h) > 0) continue;
        issues.push_back(make_issue(Msg::OffCanvas, p.pos,
                                    {p.sprite, num(dx), num(dy), num(std::uint32_t(doc.width)), num(std::uint32_t(doc.height))},
                                    {num(1 - w), num(cw - 1), num(1 - h), num(ch - 1)}));
      }
    }
  }
  // 7. each sprite
  for (const Sprite& s : doc.sprites) {
    const auto used = colors_used(s.grid);
    if (used.empty()) {
      issues.push_back(make_issue(Msg::SpriteEmpty, s.source, {s.name}));
      // An empty sprite gets only this issue; the color and edge checks would say nothing more.
      continue;
    }
    // Sprites below 36 cells, the area of 6x6, are exempt from the one-color and cut-off checks.
    if (std::uint64_t(s.grid.width) * s.grid.height < 36) continue;
    if (used.size() == 1) {
      // The cell value is an index into the palette; one beyond its colors is shown as "?".
      const std::string key = used[0] < doc.palette.colors.size() ? key_text(doc.palette.colors[used[0]].key) : "?";
      issues.push_back(make_issue(Msg::SpriteOneColor, s.source, {s.name, key}));
    }
    const std::uint32_t edges = cut_off_edges(s.grid);
    if (edges >= 2) issues.push_back(make_issue(Msg::SpriteCutOff, s.source, {s.name, num(edges)}));
  }
  // 8. sprites no anim uses
  const auto unplayed = unplayed_sprites(doc);
  if (!doc.sprites.empty() && !unplayed.empty()) {
    const std::set<std::string> unused(unplayed.begin(), unplayed.end());
    // Walks the document rather than the set, so issues follow drawing order and sprites sharing
    // an unplayed name each get one.
    for (const Sprite& s : doc.sprites) {
      if (!unused.contains(s.name)) continue;
      const std::string n = clip40(s.name);
      issues.push_back(make_issue(Msg::SpriteUnused, s.source, {n}, {n}));
    }
  }
  // 9. colours no sprite uses, for palettes the document lists itself
  if (!is_builtin_palette_name(doc.palette.name)) {
    // One slot for each value a cell index of type uint8 can take, so marking needs no bounds
    // check.
    bool used[256] = {};
    for (const Sprite& s : doc.sprites) {
      for (std::uint8_t v : colors_used(s.grid)) used[v] = true;
    }
    for (std::size_t i = 0; i < doc.palette.colors.size(); ++i) {
      if (used[i]) continue;
      const auto& c = doc.palette.colors[i];
      issues.push_back(make_issue(Msg::ColorUnused, SourcePos{}, {key_text(c.key), c.name}));
    }
  }
}

// Measures change between frames in the order they are played, not just as stored, and gathers the
// figures motion_notes puts into words.
AnimStats motion_stats(const BakedAnim& anim) {
  AnimStats st;
  st.name = anim.name;
  st.frames = anim.frames.size();
  st.total_ms = anim.total;
  const auto order = anim_frame_order(anim);
  std::vector<std::pair<std::size_t, std::size_t>> steps;
  if (order.size() >= 2) {
    for (std::size_t k = 0; k + 1 < order.size(); ++k) steps.emplace_back(order[k], order[k + 1]);
    // Adds the jump from the last frame back to the first for anims that repeat. A ping-pong of 3
    // frames plays 0, 1, 2, 1, which gives the pairs 0-1, 1-2, 2-1 and 1-0. A single frame gives
    // no pairs.
    if (anim.loop_mode != LoopMode::Once) steps.emplace_back(order.back(), order.front());
  }
  float sum = 0;
  for (const auto& [ia, ib] : steps) {
    const PixelGrid& a = anim.frames[ia].grid;
    const PixelGrid& b = anim.frames[ib].grid;
    const bool same_size = a.width == b.width && a.height == b.height;
    const std::size_t cells = std::min(a.pixels.size(), b.pixels.size());
    const std::size_t area = std::size_t(a.width) * a.height;
    // Values for frames of different sizes, which count as fully changed and not overlapping.
    float change = 1.0f, overlap = 0.0f;
    if (same_size) {
      std::size_t differ = 0, either = 0, both = 0;
      for (std::size_t i = 0; i < cells; ++i) {
        const bool da = a.pixels[i] != kTransparent, db = b.pixels[i] != kTransparent;
        // Change counts cells whose color differs, while overlap looks only at drawn against
        // transparent. A pure recolor therefore changes many cells yet keeps an overlap of 1.
        differ += a.pixels[i] != b.pixels[i];
        either += da || db;
        both += da && db;
      }
      if (area != 0) change = static_cast<float>(differ) / static_cast<float>(area);
      // Two blank frames count as full overlap, which also avoids dividing by zero. With 30 cells
      // drawn in both and 100 in either, the overlap is 0.3.
      overlap = either == 0 ? 1.0f : static_cast<float>(both) / static_cast<float>(either);
    }
    sum += change;
    st.max_change = std::max(st.max_change, change);
    st.min_overlap = std::min(st.min_overlap, overlap);
  }
  // With no pairs the divisor is 1 and the mean comes out as 0.
  st.mean_change = sum / static_cast<float>(std::max<std::size_t>(steps.size(), 1));
  // 4 frames over 800 ms give 5 fps; a total of 0 gives 0 instead of a division by zero.
  st.fps = st.total_ms == 0 ? 0.0f : static_cast<float>(st.frames) * 1000.0f / static_cast<float>(st.total_ms);
  st.min_frame_ms = 0;
  for (std::size_t i = 0; i < anim.frames.size(); ++i) {
    st.min_frame_ms = i == 0 ? anim.frames[i].duration : std::min(st.min_frame_ms, anim.frames[i].duration);
  }
  // Also stays true for an anim of fewer than two frames, so readers must check the frame count
  // too, as motion_notes does.
  st.frozen = true;
  for (std::size_t i = 0; i + 1 < anim.frames.size(); ++i) {
    if (!same_frame(anim.frames[i].grid, anim.frames[i + 1].grid)) st.frozen = false;
  }
  return st;
}

std::vector<std::string> motion_notes(const AnimStats& s) {
  const std::string name = s.name;
  // Returned alone, because the other notes about speed or change add nothing for a still picture.
  if (s.frozen && s.frames >= 2) {
    return {"Anim `" + name + "` has " + std::to_string(s.frames) +
            " frames but they are all PIXEL-IDENTICAL — on screen it is a frozen still image. Give the frames a "
            "transform (`step body[dim]`, `step body@0,-1`) or replace them with one `tween body bob` line."};
  }
  std::vector<std::string> notes;
  if (s.frames == 1) {
    notes.push_back("Anim `" + name + "` is a single frame — it cannot move. Add a second step, or a `tween`.");
  }
  // The frame count is checked since overlap is measured only between pairs of frames.
  if (s.frames >= 2 && s.min_overlap < 0.35f) {
    notes.push_back("Anim `" + name + "` has consecutive frames that barely overlap (" + percent(s.min_overlap, 0) +
                    "% of the shape is shared). These are not the same character moving — they are DIFFERENT "
                    "DRAWINGS FLICKERING. This happens when the parts of one character (a cap and a stem, a head and "
                    "a body) are drawn as separate sprites and put in separate steps. A step is a FRAME IN TIME, not a "
                    "layer. Draw the entire character in ONE sprite, and animate that one sprite.");
  }
  // Zero is left out, as it is the mean of an anim without pairs. One decimal is needed here:
  // 0.004 prints as "0.4", where whole numbers would show "0".
  if (s.mean_change > 0.0f && s.mean_change < 0.01f) {
    notes.push_back("Anim `" + name + "` changes only " + percent(s.mean_change, 1) +
                    "% of its pixels per frame — the motion is so small it will be invisible. Move by whole pixels: "
                    "`amount=2` on a tween, not 1.");
  }
  if (s.max_change > 0.6f) {
    notes.push_back("Anim `" + name + "` has a frame where " + percent(s.max_change, 0) +
                    "% of the pixels change at once — the sprite will appear to teleport or flicker. Consecutive "
                    "frames should share most of their silhouette.");
  }
  // The limit itself passes. Frames of 33 ms run at 30.3 fps and get the note; 34 ms gives 29.4
  // and doesn't. The slideshow note is an alternative to this one, so both never appear together.
  if (s.fps > 30.0f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(s.fps));
    notes.push_back("Anim `" + name + "` runs at " + buf +
                    " frames per second — far too fast to see. Pixel animation reads best at 6–12 fps; use `each "
                    "120ms`.");
  } else if (s.frames >= 2 && s.min_frame_ms > 500) {
    notes.push_back("Anim `" + name + "` never shows a frame for less than " + std::to_string(s.min_frame_ms) +
                    "ms — every frame lingers, so it plays like a slideshow. Keep the long holds, but make the moving "
                    "frames short: `step pose 120ms`, or `each 120ms`.");
  }
  // Gives a plain summary when nothing was noted, so the result is never empty.
  if (notes.empty()) {
    notes.push_back("Anim `" + name + "` moves: " + std::to_string(s.frames) + " frames, " +
                    std::to_string(s.total_ms) + "ms, " + percent(s.mean_change, 0) + "% of pixels changing per frame.");
  }
  return notes;
}

}  // namespace kromet
