// Date-times in text: RFC 3339 as logs, records and other programs'
// files write them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tolvane {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// An RFC 3339 date-time ("T", "t" or a blank between date and time, an
// optional fraction of up to nine digits kept, more ignored, "Z" or an
// offset) in UTC; none for anything else.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace tolvane
