// The meters' number texts.
#include "metrics/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tolvane::metrics {
namespace {

// Turns raw numbers into the short texts the meters print, keeping no state between calls. Sizes
// are divided down to a unit from this table, and rates reuse the size routine and add a suffix.
// NaN or infinite input is caught before formatting and becomes a dash, except that ages and load
// levels have fallbacks of their own.
constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
constexpr std::string_view no_value = "—";

}  // namespace

std::string format_size(double value, double base) {
  if (!std::isfinite(value) || value < 0.0) return std::string(no_value);
  if (value < base) return fmt::format("{:.0f} {}", value, units[0]);
  int unit = 0;
  while (unit < 5 && value >= base) {
    value /= base;
    ++unit;
  }
  if (value < 99.95) return fmt::format("{:.1f} {}", value, units[unit]);
  // From 999.5 the text would need four digits, so the value moves up a unit even below the base:
  // 1010 KB with base 1024 prints as "1.0 MB". PB has no successor, so larger values stay there.
  if (value < 999.5 || unit == 5) return fmt::format("{:.0f} {}", value, units[unit]);
  return fmt::format("{:.1f} {}", value / base, units[unit + 1]);
}

std::string format_rate(double bytes_per_second) {
  // Checked here because the dash from format_size would come back with "/s" attached.
  if (!std::isfinite(bytes_per_second)) return std::string(no_value);
  return format_size(std::max(bytes_per_second, 0.0), 1000.0) + "/s";
}

std::string format_used_of_total(std::uint64_t used, std::uint64_t total, bool base_1024) {
  const double base = base_1024 ? 1024.0 : 1000.0;
  const double whole = static_cast<double>(total);
  int unit = 0;
  double divisor = 1.0;
  if (whole >= base) {
    // PB stands when no power fits. A total of 17179869184 with base 1024 stops at k = 3, giving
    // 16 GB.
    unit = 5;
    for (int k = 1; k <= 5; ++k) {
      if (whole / std::pow(base, k) < base) {
        unit = k;
        break;
      }
    }
    divisor = std::pow(base, unit);
  }
  double shown_used = static_cast<double>(std::min(used, total)) / divisor;
  double shown_total = whole / divisor;
  // Small totals get a decimal on both numbers, as in "3.2 of 8.0 GB"; plain bytes stay whole.
  if (whole >= base && shown_total < 10.0)
    return fmt::format("{:.1f} of {:.1f} {}", shown_used, shown_total, units[unit]);
  return fmt::format("{:.0f} of {:.0f} {}", shown_used, shown_total, units[unit]);
}

std::string format_percent(double value) {
  if (!std::isfinite(value)) return std::string(no_value);
  return fmt::format("{:.0f}%", std::clamp(value, 0.0, 100.0));
}

LoadLevel load_level(float value) {
  if (value >= 90.0f) return LoadLevel::Critical;
  if (value >= 75.0f) return LoadLevel::High;
  return LoadLevel::Normal;  // NaN fails both comparisons
}

std::vector<std::string> gpu_engine_labels(
    std::span<const std::pair<std::string_view, std::optional<float>>> engines) {
  std::vector<std::string> out;
  for (const auto& [label, load] : engines) {
    if (!load) continue;
    if (!std::isfinite(*load)) {
      out.push_back(fmt::format("{} {}", label, no_value));
      continue;
    }
    // Ties to even, as the current rounding mode does.
    double whole = std::nearbyint(std::clamp(static_cast<double>(*load), 0.0, 100.0));
    out.push_back(fmt::format("{} {:.0f}%", label, whole));
  }
  return out;
}

std::string format_age(double seconds) {
  // The negated test also sends NaN and negative ages to "now".
  if (!(seconds >= 1.0)) return "now";
  if (seconds < 60.0) return fmt::format("{} s ago", static_cast<long long>(seconds));
  if (seconds < 3600.0) return fmt::format("{} min ago", static_cast<long long>(seconds / 60.0));
  // The cap keeps the cast in range for huge or infinite ages.
  return fmt::format("{} h ago", static_cast<long long>(std::min(seconds / 3600.0, 1e15)));
}

}  // namespace tolvane::metrics
