// Date-times in text: RFC 3339 as logs, records and other programs'
// files write them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// An RFC 3339 date-time ("T", "t" or a blank between date and time, an
// optional fraction of up to nine digits kept, more ignored, "Z" or an
// offset) in UTC; none for anything else, and for an instant outside the
// years 1677 to 2262 that the nanosecond count can hold.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// RFC 3339 in UTC with "Z", seconds always, a fraction only when it is not
// zero: 3 digits for whole milliseconds, else 6 for whole microseconds,
// else 9.
std::string rfc3339_utc(UtcTime at);

// The same instant as it reads at `offset` east of UTC, the offset written
// as sign, hours, colon and minutes ("+00:00" for UTC, never "Z").
std::string rfc3339_at_offset(UtcTime at, std::chrono::seconds offset);

}  // namespace tolvane
