// The arithmetic behind the deck's tile sizes: the one rule that makes any
// weight usable, sharing a length among weighted parts with gaps between
// them, moving the divider between two neighbours, and two list helpers.
#pragma once

#include "shell/tab_id.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvane::deck {

using tolvane::TabId;

// The weight every unusable weight (zero, negative, infinite, NaN) counts as.
inline constexpr float fallback_weight = 0.05f;
// Keeps one runaway weight from squeezing every other tile to nothing.
inline constexpr float max_weight = 1'000'000.0f;

struct DeckCell {
  TabId tab = 0;
  float weight = 1.0f;  // share of the row's width

  friend bool operator==(const DeckCell&, const DeckCell&) = default;
};

struct DeckRow {
  std::vector<DeckCell> cells;  // left to right
  float weight = 1.0f;          // share of the body's height

  friend bool operator==(const DeckRow&, const DeckRow&) = default;
};

// One part of a shared length, in points along one axis.
struct Span {
  float from = 0.0f;
  float to = 0.0f;

  friend bool operator==(const Span&, const Span&) = default;
};

// A finite weight above zero, capped at `max_weight`; anything else counts
// as `fallback_weight`.
float sane_weight(float weight);

// How a length is laid out as `parts` neighbours with gaps between them:
// the gap that is left (shrunk evenly when the n-1 gaps would not fit) and
// the length the parts share by weight. A length that is not a number or
// below zero counts as zero.
struct GapFit {
  float gap = 0.0f;
  float shared = 0.0f;

  friend bool operator==(const GapFit&, const GapFit&) = default;
};
GapFit fit_gaps(std::size_t parts, float length, float gap);

// Shares start..end among the weights in order, `gap` points between
// neighbours, as `fit_gaps` divides it. Every span lies inside
// the range and the last one ends exactly at `end`. A start that is not
// finite collapses the range to 0..0, an end that is not finite or lies
// before start collapses it to start..start.
std::vector<Span> weighted_spans(std::span<const float> weights, float start, float end, float gap);

struct WeightPair {
  float a = 0.0f;
  float b = 0.0f;

  friend bool operator==(const WeightPair&, const WeightPair&) = default;
};

// The two neighbours' weights after their shared divider moved by `delta`
// weight units: the sum is kept and neither side drops below 0.05 (a pair
// already summing to 0.1 or less is split evenly instead).
WeightPair drag_weights(float a, float b, float delta);

// Each id once, at its first place.
std::vector<TabId> unique_ids(std::span<const TabId> ids);

// Appends a row of the ids, cell i weighted weights[i] (1.0 beyond the
// list), every weight made sane. No ids: nothing is appended.
void push_deck_row(std::vector<DeckRow>& rows, std::span<const TabId> ids, std::span<const float> weights,
                   float row_weight);

}  // namespace tolvane::deck
