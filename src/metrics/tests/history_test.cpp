// Meter histories and counter rates.
#include "metrics/history.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::metrics {
namespace {

TEST(MeterHistory, DropsBadAndOutOfOrderPoints) {
  MeterHistory h;
  h.push(12.0, 5.0f);
  h.push(10.0, 1.0f);  // older than the newest
  h.push(NAN, 1.0f);
  h.push(13.0, INFINITY);
  h.push(12.0, 6.0f);  // equal times are allowed
  EXPECT_EQ(h.points(), (HistoryPoints{{12.0, 5.0f}, {12.0, 6.0f}}));
}

TEST(MeterHistory, KeepsAtMost240PointsAnd210Seconds) {
  MeterHistory h;
  for (int i = 0; i < 300; ++i) h.push(i * 0.1, static_cast<float>(i));
  auto points = h.points();
  ASSERT_EQ(points.size(), 240u);
  EXPECT_EQ(points.front().value, 60.0f);

  MeterHistory aged;
  aged.push(80.0, 1.0f);
  aged.push(90.0, 2.0f);
  aged.push(300.0, 3.0f);
  EXPECT_EQ(aged.points(), (HistoryPoints{{90.0, 2.0f}, {300.0, 3.0f}}));
  aged.push(1000.0, 4.0f);  // the point just added always stays
  EXPECT_EQ(aged.points(), (HistoryPoints{{1000.0, 4.0f}}));
}

TEST(RateTracker, RatesBetweenTwoSamples) {
  RateTracker r;
  EXPECT_EQ(r.update(0.0, {{"eth0", 1000, 2000}}, false), std::nullopt);  // first sample
  auto rates = r.update(2.0, {{"eth0", 3000, 2500}, {"wlan0", 5, 5}}, false);
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->first, 1000.0);
  EXPECT_DOUBLE_EQ(rates->second, 250.0);
  // wlan0 is new: it counts from the next sample on.
  rates = r.update(3.0, {{"eth0", 3000, 2500}, {"wlan0", 105, 5}}, false);
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->first, 100.0);
}

TEST(RateTracker, GapsResetsAndImplausibleJumpsGiveNoRate) {
  RateTracker r;
  r.update(0.0, {{"eth0", 5000, 5000}, {"sda", 0, 0}}, false);
  // A counter that dropped (re-created interface) is left out, the rest counts.
  auto rates = r.update(1.0, {{"eth0", 100, 5100}, {"sda", 0, 0}}, false);
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->first, 0.0);
  EXPECT_DOUBLE_EQ(rates->second, 100.0);
  // The next sample uses 100 as its base.
  rates = r.update(2.0, {{"eth0", 400, 5100}}, false);
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->first, 300.0);
  // 300 GB within a second is refused; nothing else moved but 0-deltas count.
  rates = r.update(3.0, {{"eth0", 400 + 300'000'000'000ull, 5100}}, false);
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->first, 0.0);
  // After a pause of 25 s: no rate; the same time twice: no rate.
  EXPECT_EQ(r.update(28.0, {{"eth0", 1, 1}}, false), std::nullopt);
  EXPECT_EQ(r.update(28.0, {{"eth0", 2, 2}}, false), std::nullopt);
  // Everything went backwards: no counter was used.
  EXPECT_EQ(r.update(29.0, {{"eth0", 1, 1}}, false), std::nullopt);
}

// 32-bit counters start again at 0; with the flag that is a step forward
// unless the difference is too large to be one.
TEST(RateTracker, WrappingCountersCountModuloTwoToThe32) {
  constexpr std::uint64_t two_to_32 = std::uint64_t{1} << 32;
  struct Case {
    const char* what;
    std::uint64_t before, after;
    bool wrap;
    std::optional<double> rate;
  };
  const Case cases[] = {
      {"wrapped past 2^32", two_to_32 - 296, 200, true, 496.0},
      {"wrapped, without the flag: a reset", two_to_32 - 296, 200, false, std::nullopt},
      {"forward, with the flag", 100, 600, true, 500.0},
      {"a step of exactly 2^31 is a reset", 0x8000'0000u + 10, 10, true, std::nullopt},
      {"just below 2^31 is a wrap", 0x8000'0000u + 10, 9, true, 2147483647.0},
      {"a value past 32 bits is counted plainly", two_to_32 + 5, 3, true, std::nullopt},
      {"both past 32 bits, forward", two_to_32 + 5, two_to_32 + 50, true, 45.0},
  };
  for (const Case& c : cases) {
    RateTracker r;
    (void)r.update(0.0, {{"eth0", c.before, 0}}, c.wrap);
    auto rates = r.update(1.0, {{"eth0", c.after, 0}}, c.wrap);
    // The second counter stood still, which counts, so a refused first
    // counter shows as a rate of 0.
    ASSERT_TRUE(rates) << c.what;
    EXPECT_DOUBLE_EQ(rates->first, c.rate.value_or(0.0)) << c.what;
  }
}

}  // namespace
}  // namespace tolvane::metrics
