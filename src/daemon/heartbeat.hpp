// The companion's heartbeat: how long to wait before checking in again,
// and whether a check-in is due. The trigger observer arms its timer with
// the one and asks the other when the timer fires or the heartbeat is
// poked.
#pragma once

#include "daemon/events.hpp"

#include <chrono>
#include <functional>
#include <optional>

namespace tolvane::daemon {

// The time of the main loop's last brain call, read under the lock that
// guards it (the loop stores it after every call).
using LastBrainCall = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

// The wait before the next heartbeat: an exponential wait whose mean is
// `base`, drawn with `u` (uniform in [0, 1)), kept between max(base / 4,
// 60 s) and max(2.5 × base, that), in whole milliseconds. A `u` outside
// [0, 1) or not a number counts as 0.
std::chrono::milliseconds next_heartbeat_delay(std::chrono::milliseconds base, double u);

// The heartbeat trigger when one is due at `now`: the user typed within
// the last 600 seconds and the companion made no brain call in the last
// 60 (a recorded call in the future counts as recent). None otherwise.
std::optional<Trigger> fire_heartbeat(std::optional<std::chrono::steady_clock::time_point> last_user_input,
                                      std::optional<std::chrono::steady_clock::time_point> last_brain_call,
                                      std::chrono::steady_clock::time_point now);

}  // namespace tolvane::daemon
