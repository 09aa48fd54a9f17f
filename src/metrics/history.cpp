// Meter histories and counter rates.
#include "metrics/history.hpp"

#include <cmath>
#include <limits>

namespace tolvane::metrics {

// Keeps bounded, time-ordered series of samples and derives rates from cumulative counters. A
// series trims itself on each accepted push, so readers find the newest point at the back. The
// rate tracker remembers just one earlier sample, which each update replaces, so its calls must
// follow the order in which the samples were taken.
void MeterHistory::push(double time, float value) {
  if (!std::isfinite(time) || !std::isfinite(value)) return;
  if (!points_.empty() && points_.back().time > time) return;
  // The new point lies inside its own window, so the trimming below can't empty the deque.
  points_.push_back({time, value});
  while (points_.size() > max_points) points_.pop_front();
  while (points_.front().time < time - window) points_.pop_front();
}

std::optional<std::pair<double, double>> RateTracker::update(double time, const std::vector<CounterRow>& rows,
                                                             bool wrap) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> current;
  for (const CounterRow& row : rows) current[row.name] = {row.first, row.second};
  std::optional<double> before = previous_time_;
  auto old = std::move(previous_);
  // The baseline is replaced before the early returns, so the call after a long gap can give a
  // rate again.
  previous_ = std::move(current);
  previous_time_ = time;

  if (!before) return std::nullopt;
  double dt = time - *before;
  if (!std::isfinite(dt) || !(dt > 0.0) || dt > max_rate_gap) return std::nullopt;

  // Faster than any disk or network link this could be measuring.
  constexpr double implausible_rate = 2e11;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sums[2] = {0, 0};
  bool any = false;
  for (const auto& [name, counters] : previous_) {
    auto found = old.find(name);
    // A newly appeared item has no baseline; its whole total would otherwise count as one
    // interval's traffic.
    if (found == old.end()) continue;
    const std::uint64_t now_values[2] = {counters.first, counters.second};
    const std::uint64_t old_values[2] = {found->second.first, found->second.second};
    for (int k = 0; k < 2; ++k) {
      constexpr std::uint64_t two_to_32 = std::uint64_t{1} << 32;
      std::uint64_t delta = 0;
      if (wrap && now_values[k] < two_to_32 && old_values[k] < two_to_32) {
        // Going from 4294967290 to 10 gives 16, while a reset from 1000 to 0 gives 2^32 - 1000 and
        // is skipped.
        delta = (now_values[k] - old_values[k]) % two_to_32;
        if (delta >= two_to_32 / 2) continue;
      } else {
        if (now_values[k] < old_values[k]) continue;
        delta = now_values[k] - old_values[k];
      }
      if (static_cast<double>(delta) / dt > implausible_rate) continue;
      sums[k] = sums[k] > max - delta ? max : sums[k] + delta;
      // An unchanged counter counts as usable too, so an idle disk reports 0 and not "no rate".
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return std::pair{static_cast<double>(sums[0]) / dt, static_cast<double>(sums[1]) / dt};
}

}  // namespace tolvane::metrics
