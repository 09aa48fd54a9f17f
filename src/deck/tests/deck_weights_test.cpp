// The deck's weight arithmetic: how lengths are shared among weighted
// parts (with the degenerate ranges, gaps and weights as rows of a table),
// how a divider moves between two neighbours, and the two list helpers.
#include "deck/deck_weights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane::deck {
namespace {

// Feeds ordinary and degenerate input to the weight functions and compares the results with
// written-out values. In sharing and row building, a weight that is zero, negative or not finite
// counts as 0.05, while a small positive one is kept. A dragged pair follows its own rule: an
// unusable sum gives both sides 0.05. Two sweeps check bounds and order over many inputs, where
// rounding matters more than a particular figure.
constexpr float inf = std::numeric_limits<float>::infinity();
// NaN compares unequal to everything, itself included, so it can stand as input in the tables but
// not as an expected value.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(SaneWeight, KeepsUsableWeightsAndReplacesTheRest) {
  struct Case {
    float in;
    float out;
  };
  // 0.05 replaces unusable input and is not a lower bound: 0.01 and even the smallest denormal
  // come back unchanged. Large finite weights are capped at 1,000,000, yet infinity gets 0.05
  // rather than the cap.
  const Case cases[] = {
      {1.0f, 1.0f},      {0.01f, 0.01f},  {5'000'000.0f, 1'000'000.0f}, {0.0f, 0.05f},
      {-3.0f, 0.05f},    {inf, 0.05f},    {-inf, 0.05f},                {nan, 0.05f},
      {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min()},
  };
  for (const Case& c : cases) EXPECT_EQ(sane_weight(c.in), c.out) << c.in;
}

struct SpansCase {
  const char* name;
  std::vector<float> weights;
  float start, end, gap;
  std::vector<Span> want;
};

TEST(WeightedSpans, SharesTheRangeByWeight) {
  // Gaps come off first and the rest is split by weight: 100 less a gap of 10 leaves 90, so
  // weights 1 and 3 get 22.5 and 67.5, the second starting at 32.5. A zero weight beside 1 takes
  // 0.05 of 1.05, which is 5 of 105. A bad range still yields one empty span per weight, placed at
  // the start, or at 0 when the start is not finite.
  const SpansCase cases[] = {
      {"no weights", {}, 0, 100, 10, {}},
      {"one part takes the whole range", {7}, 10, 50, 13, {{10, 50}}},
      {"gap taken out before sharing", {1, 3}, 0, 100, 10, {{0, 22.5f}, {32.5f, 100}}},
      {"gap shrinks to fit", {1, 1, 1}, 0, 10, 10, {{0, 0}, {5, 5}, {10, 10}}},
      {"zero weight counts 0.05", {0, 1}, 0, 105, 0, {{0, 5}, {5, 105}}},
      {"nan weight counts 0.05", {nan, 1}, 0, 105, 0, {{0, 5}, {5, 105}}},
      {"negative gap counts 0", {1, 1}, 0, 10, -4, {{0, 5}, {5, 10}}},
      {"nan gap counts 0", {1, 1}, 0, 10, nan, {{0, 5}, {5, 10}}},
      {"huge weight capped", {5'000'000, 1'000'000}, 0, 100, 0, {{0, 50}, {50, 100}}},
      {"start not finite", {1, 2}, nan, 100, 5, {{0, 0}, {0, 0}}},
      {"end before start", {1, 2}, 40, 10, 5, {{40, 40}, {40, 40}}},
      {"end not finite", {1, 2}, 40, inf, 5, {{40, 40}, {40, 40}}},
      {"three columns in twenty points", {1, 1, 1}, 0, 20, 13, {{0, 0}, {10, 10}, {20, 20}}},
  };
  for (const SpansCase& c : cases) {
    const std::vector<Span> got = weighted_spans(c.weights, c.start, c.end, c.gap);
    // A failed ASSERT leaves the test, so the loop below cannot index past the end of the expected
    // spans.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_FLOAT_EQ(got[i].from, c.want[i].from) << c.name << " part " << i;
      EXPECT_FLOAT_EQ(got[i].to, c.want[i].to) << c.name << " part " << i;
    }
  }
}

// Whatever the weights, the spans stay inside the range, in order, and the
// last one ends exactly at the end: the tiles never leave the deck.
TEST(WeightedSpans, SpansStayInsideTheRangeForAwkwardWeights) {
  const std::vector<std::vector<float>> weight_sets = {
      {1e-30f, 1e6f, 3.3f}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}, {1e6f, 1e6f, 1e6f, 1e6f}, {nan, inf, -1, 0}};
  for (const auto& weights : weight_sets) {
    // An end of 0 or 1 is shorter than a single 13-point gap, so these rounds also cover shrunken
    // gaps and empty spans.
    for (float end : {0.0f, 1.0f, 33.3f, 1917.0f}) {
      const std::vector<Span> spans = weighted_spans(weights, 0.0f, end, 13.0f);
      ASSERT_EQ(spans.size(), weights.size());
      float previous_to = 0.0f;
      for (const Span& s : spans) {
        EXPECT_GE(s.from, 0.0f);
        EXPECT_LE(s.to, end);
        EXPECT_LE(s.from, s.to);
        EXPECT_GE(s.from, previous_to);
        previous_to = s.to;
      }
      // Compared exactly, not within a tolerance, so rounding built up across the parts may not
      // leave a sliver at the end.
      EXPECT_EQ(spans.back().to, end);
    }
  }
}

TEST(FitGaps, TakesTheGapsOutOfTheSharedLength) {
  struct Case {
    const char* name;
    std::size_t parts;
    float length, gap;
    GapFit want;
  };
  // There is one gap fewer than there are parts: 339 less two gaps of 13 shares 313. In a length
  // of 20 those two gaps need 26, so each shrinks to 10 and nothing is left to share.
  const Case cases[] = {
      {"three parts, two gaps", 3, 339, 13, {13, 313}},
      {"one part has no gap", 1, 50, 13, {0, 50}},
      {"no parts", 0, 50, 13, {0, 50}},
      {"gaps that would not fit shrink", 3, 20, 13, {10, 0}},
      {"negative gap counts 0", 2, 10, -4, {0, 10}},
      {"nan gap counts 0", 2, 10, nan, {0, 10}},
      {"negative length counts 0", 2, -5, 13, {0, 0}},
      {"nan length counts 0", 2, nan, 13, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_gaps(c.parts, c.length, c.gap), c.want) << c.name;
}

TEST(DragWeights, KeepsTheSumAndTheFloor) {
  struct Case {
    float a, b, delta;
    WeightPair want;
  };
  // A drag moves weight across and stops where the other side reaches 0.05: 1 and 1 dragged by 5
  // give 1.95 and 0.05. A sum too small for two floors is halved whatever the delta, so 0.04 and
  // 0.05 become 0.045 each. A NaN delta moves nothing.
  const Case cases[] = {
      {1, 1, 0.5f, {1.5f, 0.5f}},
      {1, 1, 5, {1.95f, 0.05f}},
      {1, 1, -5, {0.05f, 1.95f}},
      {0.04f, 0.04f, 1, {0.04f, 0.04f}},
      {0.04f, 0.05f, -1, {0.045f, 0.045f}},
      {1, -2, 0, {0.05f, 0.05f}},
      {inf, 1, 1, {0.05f, 0.05f}},
      {nan, 1, 1, {0.05f, 0.05f}},
      {1, 1, nan, {1, 1}},
  };
  for (const Case& c : cases) {
    const WeightPair got = drag_weights(c.a, c.b, c.delta);
    EXPECT_FLOAT_EQ(got.a, c.want.a) << c.a << " " << c.b << " " << c.delta;
    EXPECT_FLOAT_EQ(got.b, c.want.b) << c.a << " " << c.b << " " << c.delta;
  }
}

// Regression: with the subtraction done in single precision, a pair summing
// to 2 dragged all the way left its partner at 0.049999952, under the floor.
TEST(DragWeights, ClampedSideKeepsTheFloorExactly) {
  // The smallest pair sums to 0.37, enough for two floors, so halving does not come into play.
  // Near a million, neighbouring floats lie 0.0625 apart, which is more than the floor itself.
  for (float a : {0.3f, 1.0f, 1.7f, 123.4f, 999'999.0f}) {
    for (float b : {0.07f, 1.0f, 2.9f, 77.7f}) {
      EXPECT_GE(drag_weights(a, b, 1e9f).b, fallback_weight) << a << " " << b;
      EXPECT_GE(drag_weights(a, b, -1e9f).a, fallback_weight) << a << " " << b;
    }
  }
}

TEST(DragWeights, TinyPairNeverReachesZero) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  // Halving this pair would leave denormals; the result is raised to the smallest normal float
  // instead.
  const WeightPair got = drag_weights(tiny, tiny, 1.0f);
  EXPECT_EQ(got.a, std::numeric_limits<float>::min());
  EXPECT_EQ(got.b, std::numeric_limits<float>::min());
}

TEST(UniqueIds, KeepsFirstPlaces) {
  const std::vector<TabId> ids{3, 1, 3, 2, 1};
  EXPECT_EQ(unique_ids(ids), (std::vector<TabId>{3, 1, 2}));
  EXPECT_TRUE(unique_ids({}).empty());
}

TEST(PushDeckRow, WeightsByPositionThenOne) {
  std::vector<DeckRow> rows;
  const std::vector<TabId> none;
  // A row without ids is not added, even though a weight is supplied.
  push_deck_row(rows, none, std::vector<float>{2.0f}, 1.0f);
  EXPECT_TRUE(rows.empty());

  const std::vector<TabId> ids{4, 9, 6};
  // Weights pair with ids by position: 4 gets 2, 9 has NaN and gets 0.05, and 6 has no entry and
  // gets 1. The row's own weight of -1 becomes 0.05 as well.
  push_deck_row(rows, ids, std::vector<float>{2.0f, nan}, -1.0f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].weight, 0.05f);
  EXPECT_EQ(rows[0].cells, (std::vector<DeckCell>{{4, 2.0f}, {9, 0.05f}, {6, 1.0f}}));
}

}  // namespace
}  // namespace tolvane::deck
