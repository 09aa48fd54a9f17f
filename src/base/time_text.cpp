// Reading and writing RFC 3339 date-times.
#include "base/time_text.hpp"

#include <fmt/format.h>

namespace tolvane {

// Converts between RFC 3339 text and a UTC instant counted in nanoseconds. Parsing reads the
// fixed-width date and time by position, then walks an index over the optional fraction and the
// required zone, and accepts the text only if that index ends exactly at its end. Writing goes the
// other way through one shared body for date, time and fraction, to which each writer adds its own
// zone suffix.
std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = digits(0, 4), month = digits(5, 2), mday = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  // The field checks come first for a reason: seconds at 17 and 18 were read, so the text has at
  // least 19 characters and the separator positions are in range.
  if (!year || !month || !mday || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*mday))};
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are counted and skipped, not rounded, which also keeps nanos below
      // one second.
      if (count < 9) nanos = nanos * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales short fractions up to nanoseconds: ".25" is read as 25 and seven more zeros make it
    // 250000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  if (at >= text.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || at + 3 >= text.size() || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // Minutes east of UTC, later subtracted from the local time: 12:00+02:30 has offset 150 and
    // gives 09:30 UTC.
    offset_minutes = (*oh * 60 + *om) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The instant in whole seconds first: nanoseconds in 64 bits reach only
  // the years 1677 to 2262, and a year past them would overflow.
  const std::chrono::sys_seconds seconds = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                                           std::chrono::minutes(*minute) + std::chrono::seconds(*second) -
                                           std::chrono::minutes(offset_minutes);
  // The second of margin at each end leaves room for the fraction added at the end, so that sum
  // cannot overflow.
  constexpr auto earliest = std::chrono::floor<std::chrono::seconds>(UtcTime::min()) + std::chrono::seconds(1);
  constexpr auto latest = std::chrono::floor<std::chrono::seconds>(UtcTime::max()) - std::chrono::seconds(1);
  if (seconds.time_since_epoch() < earliest.time_since_epoch() || seconds.time_since_epoch() > latest.time_since_epoch())
    return std::nullopt;
  return UtcTime(seconds) + std::chrono::nanoseconds(nanos);
}

namespace {

// Date, time and fraction without the zone.
std::string rfc3339_body(UtcTime at) {
  // Rounds down, not towards zero, so instants before 1970 get the right day: one nanosecond
  // before the epoch is 1969-12-31 with 23:59:59.999999999 left over.
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  const auto nanos = time.subseconds().count();
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) text += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) text += fmt::format(".{:06}", nanos / 1'000);
    else text += fmt::format(".{:09}", nanos);
  }
  return text;
}

}  // namespace

std::string rfc3339_utc(UtcTime at) { return rfc3339_body(at) + "Z"; }

std::string rfc3339_at_offset(UtcTime at, std::chrono::seconds offset) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  // The sign is written separately, since dividing a negative count would put a minus into both
  // fields: -90 becomes "-01:30".
  const auto magnitude = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{}{:02}:{:02}", rfc3339_body(at + offset), minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}  // namespace tolvane
