// The heartbeat's random wait and its due check.
#include "daemon/heartbeat.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto away_after = 600s;       // the user has left the keyboard
constexpr auto quiet_after_call = 60s;  // the companion spoke up just now

}  // namespace

std::chrono::milliseconds next_heartbeat_delay(std::chrono::milliseconds base, double u) {
  if (!(u >= 0.0 && u < 1.0)) u = 0.0;
  const double b = static_cast<double>(std::max<std::chrono::milliseconds::rep>(base.count(), 1));
  const double sample = -std::log(1.0 - u) * b;
  const double lower = std::trunc(std::max(0.25 * b, 60'000.0));
  // A base under 24 seconds would put the upper bound below the lower one.
  const double upper = std::max(std::trunc(2.5 * b), lower);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::clamp(sample, lower, upper)));
}

std::optional<Trigger> fire_heartbeat(std::optional<std::chrono::steady_clock::time_point> last_user_input,
                                      std::optional<std::chrono::steady_clock::time_point> last_brain_call,
                                      std::chrono::steady_clock::time_point now) {
  if (!last_user_input || now - *last_user_input >= away_after) return std::nullopt;
  if (last_brain_call && now - *last_brain_call < quiet_after_call) return std::nullopt;
  return Trigger{.note = "heartbeat — checking in", .at = now, .salience = 50, .kind = TriggerKind::heartbeat};
}

}  // namespace tolvane::daemon
