// A meter's time series and the tracker that turns cumulative counters
// into per-second rates between two samples. Both belong to the sampler
// thread; the snapshot carries copies of the points.
#pragma once

#include "metrics/readings.hpp"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::metrics {

struct HistoryPoint {
  double time = 0.0;  // seconds since the sampler's first sample
  float value = 0.0f;

  friend bool operator==(const HistoryPoint&, const HistoryPoint&) = default;
};

using HistoryPoints = std::vector<HistoryPoint>;

class MeterHistory {
public:
  // A graph shows 180 s; a little more is kept so its left edge is never bare.
  static constexpr std::size_t max_points = 240;
  static constexpr double window = 210.0;

  // Drops a point that is not finite or older than the newest; then keeps
  // at most 240 points, none older than 210 s before the new one.
  void push(double time, float value);
  void clear() { points_.clear(); }
  bool empty() const { return points_.empty(); }
  HistoryPoints points() const { return {points_.begin(), points_.end()}; }

private:
  std::deque<HistoryPoint> points_;
};

// Gaps longer than this (a pause of the sampler) give no rate.
inline constexpr double max_rate_gap = 20.0;

// Summed per-second rates of the two counters of every item seen in two
// consecutive samples; a counter that went backwards, or moved faster than
// 200 GB/s, is left out.
class RateTracker {
public:
  // The rates since the previous call, or none (first call, a gap of 0 or
  // more than 20 s, or no counter that could be used). With `wrap`, the
  // counters are taken as 32-bit ones that start again at 0 past 2^32 - 1:
  // two values both below 2^32 count their difference modulo 2^32, when
  // that is below 2^31 (a larger one is a reset, not a wrap).
  std::optional<std::pair<double, double>> update(double time, const std::vector<CounterRow>& rows, bool wrap);

private:
  std::optional<double> previous_time_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> previous_;
};

}  // namespace tolvane::metrics
