// What the sampler reads in one go (MetricsReading) and what it publishes
// for the panels (MetricsSnapshot): the raw sample, and the folded figures
// with their histories, immutable once published.
#pragma once

#include "metrics/history.hpp"
#include "metrics/readings.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvane::metrics {

using SteadyClock = std::chrono::steady_clock;

// The text every GPU failure shows.
inline constexpr std::string_view gpu_unreadable_text = "can't be read on this computer";

struct MemoryReading {
  std::uint64_t used = 0;  // total − available
  std::uint64_t total = 0;
  std::uint64_t swap_used = 0;
  std::uint64_t swap_total = 0;
};

struct SelfCost {
  double cpu_seconds = 0.0;  // user + system time of the whole process
  std::uint64_t resident_bytes = 0;
};

struct GpuUnchanged {};
struct GpuUnreadable {
  std::string message;
};
using GpuSample = std::variant<GpuUnchanged, GpuUnreadable, std::vector<GpuReading>>;

struct FilesystemInfo {
  std::string device;
  std::string mount_point;
  std::string fs_type;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  bool removable = false;
};

struct MetricsReading {
  std::optional<MemoryReading> memory;  // absent when total RAM is 0
  std::optional<SelfCost> self_cost;
  GpuSample gpu;
  std::optional<std::vector<float>> cpu_per_core;  // absent on the first sample
  float cpu_overall = 0.0f;                        // meaningful with cpu_per_core
  std::optional<std::vector<FilesystemInfo>> filesystems;  // at most every 5 s
  std::optional<std::vector<CounterRow>> disk_io;  // absent when diskstats is unreadable
  std::vector<CounterRow> network;                 // sorted by name
  std::array<float, 3> load{};                     // NaN when unreadable
};

struct GpuUnknown {};
struct GpuUnavailable {
  std::string message;
};
struct GpuShown {
  float busy_percent = 0.0f;
  HistoryPoints busy_history;
  std::optional<std::uint64_t> vram_used;
  std::optional<std::uint64_t> vram_total;
  std::optional<std::string> name;
  std::optional<float> drawing;
  std::optional<float> tiling;
  std::uint32_t other_gpus = 0;  // cards read but not chosen
};
using GpuState = std::variant<GpuUnknown, GpuUnavailable, GpuShown>;

struct DiskEntry {
  std::string label;
  std::string mount_point;
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  bool removable = false;

  friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
};

struct MemoryFigures {
  HistoryPoints history;  // percent of RAM in use
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  std::uint64_t swap_used = 0;
  std::uint64_t swap_total = 0;
};

// Two series of bytes per second: read and write, or in and out.
struct RateHistories {
  HistoryPoints first;
  HistoryPoints second;
};

struct MetricsSnapshot {
  GpuState gpu;
  std::vector<DiskEntry> disks;
  std::optional<HistoryPoints> cpu_history;
  std::vector<float> cpu_per_core;
  std::optional<MemoryFigures> memory;
  std::optional<RateHistories> disk_io;
  std::optional<RateHistories> network;
  std::optional<HistoryPoints> app_cpu;  // percent of one core
  std::uint64_t app_memory = 0;
  std::optional<std::array<float, 3>> load;
  SteadyClock::time_point started{};
  double latest_time = 0.0;
  std::uint64_t samples = 0;
};

}  // namespace tolvane::metrics
