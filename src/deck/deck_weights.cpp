// The deck's weight arithmetic; pure functions run on the UI thread.
#include "deck/deck_weights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace tolvane::deck {

// Turns weights into usable sizes without trusting the input: sane_weight screens each value,
// fit_gaps sets the gaps aside, and weighted_spans shares the rest in proportion. drag_weights
// trades weight between two neighbours, and push_deck_row stores only screened weights. Nothing
// here keeps state between calls.
float sane_weight(float weight) {
  if (std::isfinite(weight) && weight > 0.0f) return std::min(weight, max_weight);
  return fallback_weight;
}

GapFit fit_gaps(std::size_t parts, float length, float gap) {
  // Written as a negated comparison so that NaN, which fails every comparison, also becomes zero.
  if (!(length > 0.0f)) length = 0.0f;
  if (parts < 2) return {0.0f, length};
  if (!std::isfinite(gap) || gap <= 0.0f) gap = 0.0f;
  const auto gaps = static_cast<float>(parts - 1);
  // Four parts in a length of 30 with a gap of 20 would need 60 for gaps, so the gap shrinks to 10
  // and nothing is left to share.
  if (gap * gaps > length) gap = length / gaps;
  return {gap, std::max(length - gap * gaps, 0.0f)};
}

std::vector<Span> weighted_spans(std::span<const float> weights, float start, float end, float gap) {
  std::vector<Span> spans;
  const std::size_t n = weights.size();
  if (n == 0) return spans;

  if (!std::isfinite(start)) {
    start = 0.0f;
    end = 0.0f;
  } else if (!std::isfinite(end) || end < start) {
    end = start;
  }

  std::vector<float> sane(n);
  float total = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    sane[i] = sane_weight(weights[i]);
    total += sane[i];
  }
  if (!std::isfinite(total) || total <= 0.0f) {
    std::fill(sane.begin(), sane.end(), 1.0f);
    total = static_cast<float>(n);
  }

  const GapFit fit = fit_gaps(n, end - start, gap);
  gap = fit.gap;
  const float free = fit.shared;

  auto fraction = [total](float running) {
    const float f = running / total;
    if (std::isnan(f)) return 1.0f;
    return std::clamp(f, 0.0f, 1.0f);
  };

  spans.reserve(n);
  // Borders come from the running sum, not from adding up widths, so rounding does not pile up.
  // Weights 1 and 3 over 0..110 with a gap of 10 share 100 and give 0..25 and 35..110.
  float running = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    const float before = fraction(running);
    running += sane[k];
    const float after = fraction(running);
    const float offset = static_cast<float>(k) * gap;
    Span s;
    s.from = std::clamp(start + free * before + offset, start, end);
    s.to = k + 1 == n ? end : std::clamp(start + free * after + offset, start, end);
    if (s.to < s.from) s.to = s.from;
    spans.push_back(s);
  }
  return spans;
}

WeightPair drag_weights(float a, float b, float delta) {
  // Summed in double so that the side clamped to the floor keeps exactly
  // 0.05 after the subtraction instead of a rounding step below it.
  const double s = static_cast<double>(a) + static_cast<double>(b);
  if (!std::isfinite(s) || s <= 0.0) return {fallback_weight, fallback_weight};
  if (s <= 2.0 * fallback_weight) {  // 0.1 as a 32-bit float
    // The lower bound stops a tiny sum from halving to zero, which sane_weight would count as
    // unusable.
    const float half = std::max(static_cast<float>(s / 2.0), std::numeric_limits<float>::min());
    return {half, half};
  }
  double moved = static_cast<double>(a) + static_cast<double>(delta);
  // A change that is not a number moves nothing rather than poisoning both.
  if (std::isnan(moved)) moved = a;
  const double floor = fallback_weight;
  // The early return above guarantees a sum of more than two floors, so the clamp's bounds are in
  // order. Weights 1 and 1 with a delta of 5 give 1.95 and 0.05.
  const double named = std::clamp(moved, floor, s - floor);
  return {static_cast<float>(named), static_cast<float>(s - named)};
}

std::vector<TabId> unique_ids(std::span<const TabId> ids) {
  std::vector<TabId> out;
  out.reserve(ids.size());
  std::unordered_set<TabId> taken;
  for (TabId id : ids) {
    // The insert reports true only for an id not yet taken, so 3, 1, 3 becomes 3, 1.
    if (taken.insert(id).second) out.push_back(id);
  }
  return out;
}

void push_deck_row(std::vector<DeckRow>& rows, std::span<const TabId> ids, std::span<const float> weights,
                   float row_weight) {
  if (ids.empty()) return;
  DeckRow row;
  row.weight = sane_weight(row_weight);
  row.cells.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    row.cells.push_back({ids[i], sane_weight(i < weights.size() ? weights[i] : 1.0f)});
  }
  rows.push_back(std::move(row));
}

}  // namespace tolvane::deck
