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
  EXPECT_EQ(r.update(0.0, {{"eth0", 1000, 2000}}), std::nullopt);  // first sample
  auto rates = r.update(2.0, {{"eth0", 3000, 2500}, {"wlan0", 5, 5}});
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->first, 1000.0);
  EXPECT_DOUBLE_EQ(rates->second, 250.0);
  // wlan0 is new: it counts from the next sample on.
  rates = r.update(3.0, {{"eth0", 3000, 2500}, {"wlan0", 105, 5}});
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->first, 100.0);
}

TEST(RateTracker, GapsResetsAndImplausibleJumpsGiveNoRate) {
  RateTracker r;
  r.update(0.0, {{"eth0", 5000, 5000}, {"sda", 0, 0}});
  // A counter that dropped (re-created interface) is left out, the rest counts.
  auto rates = r.update(1.0, {{"eth0", 100, 5100}, {"sda", 0, 0}});
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->first, 0.0);
  EXPECT_DOUBLE_EQ(rates->second, 100.0);
  // The next sample uses 100 as its base.
  rates = r.update(2.0, {{"eth0", 400, 5100}});
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->first, 300.0);
  // 300 GB within a second is refused; nothing else moved but 0-deltas count.
  rates = r.update(3.0, {{"eth0", 400 + 300'000'000'000ull, 5100}});
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->first, 0.0);
  // After a pause of 25 s: no rate; the same time twice: no rate.
  EXPECT_EQ(r.update(28.0, {{"eth0", 1, 1}}), std::nullopt);
  EXPECT_EQ(r.update(28.0, {{"eth0", 2, 2}}), std::nullopt);
  // Everything went backwards: no counter was used.
  EXPECT_EQ(r.update(29.0, {{"eth0", 1, 1}}), std::nullopt);
}

}  // namespace
}  // namespace tolvane::metrics
