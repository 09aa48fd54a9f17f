// Folding raw readings into the published snapshot: the histories, the
// disk and network rates, the disk list worth showing, the chosen graphics
// card and the program's own CPU share. Runs on the sampler thread only.
#pragma once

#include "metrics/snapshot.hpp"

#include <memory>
#include <string_view>

namespace tolvane::metrics {

// Whether a mounted filesystem belongs in the disk list: real storage with
// a mount point outside the system's own trees (removable media under
// /run/media/ do count).
bool filesystem_worth_showing(std::string_view fs_type, std::string_view mount_point);

// The disk list for a refreshed filesystem list: one entry per device (the
// shortest mount point wins), "/" first, then by mount point.
std::vector<DiskEntry> disk_entries(std::vector<FilesystemInfo> filesystems);

class MetricsFolder {
public:
  // Folds one reading taken at `now` and returns the snapshot to publish.
  // A reading older than the last one folded is dropped (the snapshot is
  // published again unchanged).
  std::shared_ptr<const MetricsSnapshot> fold(const MetricsReading& reading, SteadyClock::time_point now);

private:
  MetricsSnapshot shown_;  // histories travel as copies of the members below
  std::optional<SteadyClock::time_point> started_;
  MeterHistory cpu_, memory_, gpu_busy_, app_cpu_;
  std::optional<MeterHistory> disk_read_, disk_write_, net_in_, net_out_;
  RateTracker disk_rates_, net_rates_;
  std::optional<std::pair<double, double>> previous_cpu_seconds_;  // (t, seconds)
  bool have_cpu_ = false;
  bool have_memory_ = false;
  bool have_app_cpu_ = false;
};

}  // namespace tolvane::metrics
