// The meters' number texts.
#include "metrics/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane::metrics {
namespace {

// Checks the functions that turn meter figures into short texts, and the thresholds that grade a
// percentage. They are called directly with no shared state, mostly through tables of input and
// expected text. The rows gather around the places where a result flips: rounding, the change of
// unit, and input that is negative, infinite or not a number.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The unit is chosen after rounding: 1023488 / 1024 is 999.5 KB, which would round to 1000 and so
// becomes 1.0 MB. Plain bytes are not promoted this way, hence 999.6 gives "1000 B". PB is the
// last unit, so 1e30 just grows more digits.
TEST(MetersFormat, Size) {
  const struct {
    double value, base;
    std::string_view want;
  } cases[] = {
      {512, 1024, "512 B"},          {1536, 1024, "1.5 KB"},       {153600, 1024, "150 KB"},
      {1023488, 1024, "1.0 MB"},     {999.6, 1024, "1000 B"},      {1e18, 1024, "888 PB"},
      {0, 1024, "0 B"},              {-1, 1024, "—"},              {nan, 1024, "—"},
      {inf, 1024, "—"},              {1024, 1024, "1.0 KB"},       {99.95 * 1024, 1024, "100 KB"},
      {1500000, 1000, "1.5 MB"},     {1e30, 1000, "1000000000000000 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.value, c.base), c.want) << c.value;
}

TEST(MetersFormat, RateUsesDecimalUnits) {
  EXPECT_EQ(format_rate(1500000), "1.5 MB/s");
  // A negative rate reads as 0, whereas `format_size` answers a negative size with a dash.
  EXPECT_EQ(format_rate(-5), "0 B/s");
  EXPECT_EQ(format_rate(nan), "—");
  EXPECT_EQ(format_rate(999), "999 B/s");
}

TEST(MetersFormat, UsedOfTotalPicksTheUnitFromTheTotal) {
  constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
  // Both numbers share the total's unit and precision: 7.4 of 15.6 GB is shown as "7 of 16 GB",
  // without decimals.
  const struct {
    std::uint64_t used, total;
    bool base_1024;
    std::string_view want;
  } cases[] = {
      {2 * gib, 8 * gib, true, "2.0 of 8.0 GB"},
      {7945689498ull, 16777216000ull, true, "7 of 16 GB"},
      {3, 0, true, "0 of 0 B"},
      {500, 1000, true, "500 of 1000 B"},
      {9 * gib, 8 * gib, true, "8.0 of 8.0 GB"},  // used is capped at total
      {1500, 2000, false, "1.5 of 2.0 KB"},
      {0, std::numeric_limits<std::uint64_t>::max(), true, "0 of 16384 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_used_of_total(c.used, c.total, c.base_1024), c.want);
}

TEST(MetersFormat, LoadLevelThresholds) {
  EXPECT_EQ(load_level(74.9f), LoadLevel::Normal);
  EXPECT_EQ(load_level(75.0f), LoadLevel::High);
  EXPECT_EQ(load_level(89.99f), LoadLevel::High);
  EXPECT_EQ(load_level(90.0f), LoadLevel::Critical);
  EXPECT_EQ(load_level(std::nanf("")), LoadLevel::Normal);
}

TEST(MetersFormat, EngineLabelsRoundHalvesToEven) {
  const std::pair<std::string_view, std::optional<float>> engines[] = {
      {"drawing", 42.5f}, {"tiling", 43.5f}, {"video", std::nullopt}, {"copy", std::nanf("")}, {"hot", 130.0f}};
  // Five engines give four labels: one without a figure is left out, while a NAN keeps its place
  // with a dash.
  std::vector<std::string> want = {"drawing 42%", "tiling 44%", "copy —", "hot 100%"};
  EXPECT_EQ(gpu_engine_labels(engines), want);
}

TEST(MetersFormat, AgeOfAGraphPoint) {
  EXPECT_EQ(format_age(0.4), "now");
  EXPECT_EQ(format_age(45), "45 s ago");
  // 90 s is 1.5 min, cut down to 1 rather than rounded up.
  EXPECT_EQ(format_age(90), "1 min ago");
  EXPECT_EQ(format_age(7300), "2 h ago");
  EXPECT_EQ(format_age(nan), "now");
}

}  // namespace
}  // namespace tolvane::metrics
