// Measuring sprites and wording what the measures say.
#include "kromet/measure.hpp"

#include "kromet/budget.hpp"
#include "kromet/grid.hpp"
#include "kromet/palette.hpp"

#include <algorithm>
#include <cstdio>

namespace kromet {

namespace {

// Rounds to a whole percent and leaves the sign to the caller, so 0.256 gives `26`.
std::string pct(float share) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(share * 100.0f));
  return buf;
}


}  // namespace

// Returns the sizes of the connected groups of drawn cells, largest first, or an empty list if
// nothing is drawn. Cells connect through their sides only: two that meet at a corner are two
// islands.
std::vector<std::uint32_t> island_sizes(const PixelGrid& g) {
  // Runs of drawn cells, row by row, joined with the runs of the row above
  // that they touch (union-find over runs): no recursion and no queue of
  // cells, one pass over the grid.
  struct Run {
    std::uint32_t x0, x1;  // [x0, x1)
    std::uint32_t parent;
    std::uint32_t size;
  };
  std::vector<Run> runs;
  // Finds the root of a run and shortens the path by pointing runs on the way at their
  // grandparents. Runs are named by index, not by pointer, because `runs` can move when it grows.
  auto find = [&](std::uint32_t i) {
    while (runs[i].parent != i) {
      runs[i].parent = runs[runs[i].parent].parent;
      i = runs[i].parent;
    }
    return i;
  };
  // The index range of the previous row's runs. It starts empty, and a row with nothing drawn
  // makes it empty again, so islands cannot join across a gap.
  std::size_t above_begin = 0, above_end = 0;
  for (std::uint32_t y = 0; y < g.height; ++y) {
    const std::uint8_t* row = g.pixels.data() + std::size_t(y) * g.width;
    const std::size_t row_begin = runs.size();
    for (std::uint32_t x = 0; x < g.width;) {
      if (row[x] == kTransparent) {
        ++x;
        continue;
      }
      const std::uint32_t start = x;
      while (x < g.width && row[x] != kTransparent) ++x;
      const auto id = static_cast<std::uint32_t>(runs.size());
      runs.push_back({start, x, id, x - start});
    }
    // Runs of two neighbouring rows are both sorted by x: walk them together.
    std::size_t a = above_begin;
    // `a` only moves forward, since a run above that ends at or before this one's start cannot
    // touch a later run either. `k` starts again from `a`, because one wide run above may touch
    // several below. With half-open ranges, [0, 2) above [2, 4) meets only at a corner and is
    // skipped.
    for (std::size_t r = row_begin; r < runs.size(); ++r) {
      while (a < above_end && runs[a].x1 <= runs[r].x0) ++a;
      for (std::size_t k = a; k < above_end && runs[k].x0 < runs[r].x1; ++k) {
        const std::uint32_t ra = find(static_cast<std::uint32_t>(k)), rb = find(static_cast<std::uint32_t>(r));
        // Two runs can meet again through a second path, as at the bottom of a ring. Joining them
        // twice would count their cells twice.
        if (ra == rb) continue;
        runs[rb].parent = ra;
        runs[ra].size += runs[rb].size;
      }
    }
    above_begin = row_begin;
    above_end = runs.size();
  }
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < runs.size(); ++i) {
    // Only a root has the full size; a run that was joined to another keeps an outdated one.
    if (runs[i].parent == i) sizes.push_back(runs[i].size);
  }
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  return sizes;
}

// Measures one sprite in several passes over its grid, with the palette taken from `doc`. Shares
// whose divisor could be zero get a fixed value in that case, so an empty sprite or one with no
// area is measured without dividing by zero.
SpriteStats sprite_stats(const std::string& name, const PixelGrid& g, const PixelDocument& doc) {
  const Palette& pal = doc.palette;
  SpriteStats st;
  st.name = name;
  st.width = g.width;
  st.height = g.height;
  const std::uint64_t area = std::uint64_t(g.width) * g.height;
  std::uint64_t drawn_cells = 0;
  // The bounds start inverted, so the first drawn cell sets all four. They are signed to allow the
  // -1.
  std::int64_t min_x = g.width, min_y = g.height, max_x = -1, max_y = -1;
  for (std::uint32_t y = 0; y < g.height; ++y) {
    for (std::uint32_t x = 0; x < g.width; ++x) {
      if (g.at(x, y) == kTransparent) continue;
      ++drawn_cells;
      min_x = std::min<std::int64_t>(min_x, x);
      min_y = std::min<std::int64_t>(min_y, y);
      max_x = std::max<std::int64_t>(max_x, x);
      max_y = std::max<std::int64_t>(max_y, y);
    }
  }
  st.fill = area == 0 ? 0.0f : static_cast<float>(drawn_cells) / static_cast<float>(area);
  const auto used = colors_used(g);
  st.colors = static_cast<std::uint32_t>(used.size());
  bool is_used[256] = {};
  for (auto c : used) is_used[c] = true;
  for (auto c : used) {
    std::optional<std::uint8_t> partner;
    // Each color is checked against one partner, its darker twin if it has one and its lighter
    // twin otherwise. If `G` has `g` as its darker twin, and `g` has only `G` as its lighter one,
    // a sprite using both counts 2 shaded colors.
    if (c < pal.darker.size() && pal.darker[c]) {
      partner = pal.darker[c];
    } else if (c < pal.lighter.size() && pal.lighter[c]) {
      partner = pal.lighter[c];
    }
    if (partner && is_used[*partner]) ++st.shaded;
  }
  const auto islands = island_sizes(g);
  st.pieces = static_cast<std::uint32_t>(islands.size());
  st.lone_pixels = static_cast<std::uint32_t>(std::count(islands.begin(), islands.end(), 1u));
  // At least one drawn cell means at least one island, so `front` is valid here, and the
  // descending order makes it the largest.
  st.largest_share = drawn_cells == 0 ? 0.0f : static_cast<float>(islands.front()) / static_cast<float>(drawn_cells);
  st.full_edges = full_edges(g);

  std::uint64_t pairs = 0, equal = 0;
  for (std::uint32_t y = 0; y < g.height; ++y) {
    // Each cell of the left half is compared with its mirror cell. An odd width leaves out the
    // middle column: at 5 wide only columns 0 and 1 are compared, with 4 and 3. Pairs that are
    // transparent on both sides are skipped, so a wide margin does not raise the score.
    for (std::uint32_t x = 0; x < g.width / 2u; ++x) {
      const std::uint8_t a = g.at(x, y), b = g.at(g.width - 1u - x, y);
      if (a == kTransparent && b == kTransparent) continue;
      ++pairs;
      equal += a == b;
    }
  }
  st.symmetry = pairs == 0 ? 1.0f : static_cast<float>(equal) / static_cast<float>(pairs);

  auto lum = [&](std::uint8_t c) { return c < pal.colors.size() ? luminance(pal.colors[c]) : 0.0f; };
  // With a single color the threshold would be that color's own luminance, and every edge cell
  // would count as dark.
  if (used.size() >= 2) {
    std::vector<std::uint8_t> by_lum = used;
    std::stable_sort(by_lum.begin(), by_lum.end(), [&](auto a, auto b) { return lum(a) < lum(b); });
    // The luminance a third of the way up the sorted colors. With 2 colors this is index 0, so the
    // darkest sets the limit; with 6 it is index 2, so at least the three darkest count as dark.
    const float threshold = lum(by_lum[by_lum.size() / 3]);
    std::uint64_t edge = 0, dark_edge = 0;
    float lum_of[256];
    for (int c = 0; c < 256; ++c) lum_of[c] = lum(static_cast<std::uint8_t>(c));
    const std::size_t w = g.width;
    for (std::uint32_t y = 0; y < g.height; ++y) {
      const std::uint8_t* row = g.pixels.data() + y * w;
      const std::uint8_t* up = y > 0 ? row - w : nullptr;
      const std::uint8_t* down = y + 1u < g.height ? row + w : nullptr;
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t v = row[x];
        if (v == kTransparent) continue;
        // A drawn cell is on the edge if it lies on the canvas border or has a transparent
        // neighbour beside, above or below it. The border tests come first and end the expression,
        // so the neighbour reads stay inside the grid.
        const bool is_edge = !up || !down || x == 0 || x + 1 == w || row[x - 1] == kTransparent ||
                             row[x + 1] == kTransparent || up[x] == kTransparent || down[x] == kTransparent;
        if (!is_edge) continue;
        ++edge;
        dark_edge += lum_of[v] <= threshold;
      }
    }
    // At least 60 percent of the edge cells must be dark: of 20, 13 are enough and 11 are not.
    st.outlined = edge > 0 && static_cast<float>(dark_edge) >= 0.6f * static_cast<float>(edge);
  }
  if (drawn_cells > 0 && !pal.colors.empty()) {
    // The darkest color of the whole palette, not just of those used; on a tie the lower index
    // stays.
    std::size_t darkest = 0;
    for (std::size_t i = 1; i < pal.colors.size(); ++i) {
      if (luminance(pal.colors[i]) < luminance(pal.colors[darkest])) darkest = i;
    }
    std::uint64_t all = 0, inside = 0;
    const std::size_t w = g.width;
    for (std::uint32_t y = 0; y < g.height; ++y) {
      const std::uint8_t* row = g.pixels.data() + y * w;
      const std::uint8_t* up = y > 0 ? row - w : nullptr;
      const std::uint8_t* down = y + 1u < g.height ? row + w : nullptr;
      for (std::size_t x = 0; x < w; ++x) {
        if (row[x] != darkest) continue;
        ++all;
        // Counts a darkest cell only if all four neighbours exist and are drawn. In a solid 3x3
        // block of that color, only the centre qualifies, so the share is 1 of 9.
        inside += up && down && x > 0 && x + 1 < w && row[x - 1] != kTransparent && row[x + 1] != kTransparent &&
                  up[x] != kTransparent && down[x] != kTransparent;
      }
    }
    st.black_fill = all == 0 ? 0.0f : static_cast<float>(inside) / static_cast<float>(all);
  }
  st.touches_edge = drawn_cells > 0 && (min_x == 0 || min_y == 0 || max_x == g.width - 1 || max_y == g.height - 1);
  st.empty = drawn_cells == 0;
  // Anything smaller than 36 cells, such as 5x7; 6x6 no longer counts. sprite_notes skips its
  // fill, color, outline and edge advice for these.
  st.tiny = area < 36;
  return st;
}

// The tests add up, so one sprite can collect several notes. An empty sprite gets a single note
// and returns early, since the other measures say nothing about it. The closing summary appears
// only when no test fired.
std::vector<std::string> sprite_notes(const SpriteStats& s) {
  const std::string n = "`" + s.name + "`";
  if (s.empty) {
    return {n + " is COMPLETELY EMPTY — every cell is `.` (transparent). Nothing was drawn. Redraw it with actual "
                "color keys."};
  }
  std::vector<std::string> notes;
  if (!s.tiny) {
    if (s.fill < 0.08f) {
      notes.push_back(n + " is only " + pct(s.fill) +
                      "% filled — far too sparse to read as a shape. Aim for 25–60% on a character sprite. Make the "
                      "body bigger and solid.");
    } else if (s.fill > 0.85f) {
      notes.push_back(n + " is " + pct(s.fill) +
                      "% filled — it is nearly a solid rectangle, so it has no silhouette. Cut away the corners and "
                      "edges so a distinct shape emerges.");
    }
    // A single color is handled first, so such a sprite is not also told that it never shades.
    if (s.colors == 1) {
      notes.push_back(n + " uses a single flat color, so it is a silhouette. Add a dark outline and a lighter "
                          "highlight. In this palette lowercase is the shade and uppercase is the bright version of "
                          "the same color, so `g` and `G` shade each other.");
    } else if (s.colors >= 1 && s.shaded == 0) {
      notes.push_back(n + " uses " + std::to_string(s.colors) +
                      " colors but never shades one — every color is flat. Pick the main color and also use its "
                      "darker twin on the bottom/right, and its brighter twin on the top/left, so it looks lit from "
                      "above.");
    }
    // The advice needs more than 15 percent fill, so a very sparse sprite hears about its size
    // before its outline.
    if (s.fill > 0.15f && !s.outlined) {
      notes.push_back(n + " has no dark outline, so it will bleed into the background. Trace the outside edge of the "
                          "shape in the darkest color (`k`).");
    }
    if (s.black_fill > 0.25f) {
      notes.push_back(n + " uses black as a FILL: " + pct(s.black_fill) +
                      "% of its black pixels are inside the shape rather than on its edge, so a whole region of this "
                      "sprite is a featureless black mass. Black is the OUTLINE color — a 1-pixel border. Give every "
                      "enclosed area a real color.");
    }
    if (s.full_edges >= 2) {
      notes.push_back(n + " has " + std::to_string(s.full_edges) +
                      " solid edges running off the canvas — the drawing is cut off. Shrink the shape so it sits "
                      "inside the canvas with a 1-pixel transparent margin.");
    }
  }
  // These tests also apply to tiny sprites. The two notes exclude each other: 6 pieces with half
  // the ink in the largest give the first, while 5 pieces with 90 percent in the largest and 4
  // single pixels give the second.
  if (s.pieces >= 5 && s.largest_share < 0.6f) {
    notes.push_back(n + " is broken into " + std::to_string(s.pieces) + " disconnected pieces, and the biggest one is only " +
                    pct(s.largest_share) +
                    "% of the ink. This reads as scattered noise, not an object. Connect the body into one solid mass.");
  } else if (s.lone_pixels >= 3) {
    notes.push_back(n + " has " + std::to_string(s.lone_pixels) +
                    " lone pixels floating with no neighbours. Delete them or attach them to the body — single stray "
                    "pixels look like dirt on the screen.");
  }
  if (notes.empty()) {
    notes.push_back(n + " is structurally sound: " + pct(s.fill) + "% filled, " + std::to_string(s.colors) +
                    " colors, " + std::to_string(s.shaded) + " shaded, one connected shape" +
                    (s.outlined ? ", outlined" : "") + ".");
  }
  return notes;
}

// Sprites are measured in any case. The anims have to be baked first, so check_budget runs before
// bake_frames, and a document over budget returns with a note in place of its anim measures.
DocReport analyze_document(const PixelDocument& doc) {
  DocReport report;
  for (const Sprite& s : doc.sprites) report.sprites.push_back(sprite_stats(s.name, s.grid, doc));
  auto budget = check_budget(doc);
  if (auto* issue = std::get_if<DocIssue>(&budget)) {
    report.budget_note = "The anims were not measured: " + issue->message + " — " + issue->hint.value_or("");
    return report;
  }
  for (const Anim& a : doc.anims) {
    auto baked = bake_frames(doc, a);
    // An anim that cannot be baked is left out without a note, so positions in `report.anims` need
    // not match those in `doc.anims`.
    if (auto* b = std::get_if<BakedAnim>(&baked)) report.anims.push_back(motion_stats(*b));
  }
  return report;
}

// Gathers the notes in a fixed order: sprites, then anims, then the budget note. The vectors
// returned inside the loops are temporaries, so their strings can be moved out.
std::vector<std::string> report_notes(const DocReport& report) {
  std::vector<std::string> notes;
  for (const auto& s : report.sprites) {
    for (auto& n : sprite_notes(s)) notes.push_back(std::move(n));
  }
  for (const auto& a : report.anims) {
    for (auto& n : motion_notes(a)) notes.push_back(std::move(n));
  }
  if (report.budget_note) notes.push_back(*report.budget_note);
  return notes;
}

}  // namespace kromet
