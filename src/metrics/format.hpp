// The meters' number texts: sizes and rates in 1024- or 1000-based units,
// "used of total" pairs, percentages, the load level that picks a
// percentage's colour, the engine-load labels of a graphics card, and the
// age of a graph point.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::metrics {

// "—" for a value that is not a finite number ≥ 0; else the value in
// B, KB, MB, GB, TB or PB with one decimal below 99.95 and none above.
std::string format_size(double value, double base);

// format_size with base 1000, then "/s"; "—" when not finite.
std::string format_rate(double bytes_per_second);

// "{used} of {total} {unit}", the unit chosen by the total alone.
std::string format_used_of_total(std::uint64_t used, std::uint64_t total, bool base_1024);

// "{:.0}%" of the value clamped to 0..100; "—" when not finite.
std::string format_percent(double value);

// Which of the three load colours a percentage takes: below 75, from 75
// below 90, from 90. Not-a-number counts as below 75.
enum class LoadLevel { Normal, High, Critical };
LoadLevel load_level(float value);

// "label NN%" for each engine with a load, "label —" for a load that is
// not finite; engines without a load give nothing.
std::vector<std::string> gpu_engine_labels(
    std::span<const std::pair<std::string_view, std::optional<float>>> engines);

// How long ago a graph point was: "now", "{} s ago", "{} min ago", "{} h ago".
std::string format_age(double seconds);

}  // namespace tolvane::metrics
