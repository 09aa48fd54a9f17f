// The sampler's folding of readings into snapshots.
#include "metrics/fold.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tolvane::metrics {
namespace {

// std::clamp would pass NaN through, so anything not finite, infinity included, becomes 0.
float clamp_percent(float value) { return std::isfinite(value) ? std::clamp(value, 0.0f, 100.0f) : 0.0f; }

// Compares whole path parts: "/dev/shm" is under "/dev", "/device" is not.
bool under_folder(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

bool filesystem_worth_showing(std::string_view fs_type, std::string_view mount_point) {
  static constexpr std::string_view virtual_types[] = {
      "tmpfs", "devtmpfs", "ramfs", "overlay", "overlayfs", "squashfs", "proc", "sysfs", "cgroup",
      "cgroup2", "devpts", "mqueue", "debugfs", "tracefs", "securityfs", "pstore", "bpf", "configfs",
      "fusectl", "hugetlbfs", "autofs", "binfmt_misc", "efivarfs", "nsfs", "rpc_pipefs", "selinuxfs",
      "iso9660", "udf", "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "drvfs", "virtiofs", "afs",
      "ceph", "glusterfs", "zram"};
  static constexpr std::string_view system_folders[] = {
      "/proc", "/sys", "/dev", "/run", "/snap", "/boot", "/efi", "/var/lib/docker", "/var/lib/containers",
      "/var/snap"};
  std::string type = text::ascii_lower(fs_type);
  if (std::find(std::begin(virtual_types), std::end(virtual_types), type) != std::end(virtual_types)) return false;
  // Hides "fuse" and subtypes such as "fuse.sshfs". The type "fuseblk", used for block devices,
  // matches neither test and stays.
  if (type == "fuse" || type.starts_with("fuse.")) return false;
  // Must come before the folder list, whose "/run" would hide removable drives mounted here. The
  // type tests above still apply to them.
  if (mount_point.starts_with("/run/media/")) return true;
  return std::none_of(std::begin(system_folders), std::end(system_folders),
                      [&](std::string_view folder) { return under_folder(mount_point, folder); });
}

// Takes its own copy because it filters and sorts the list in place.
std::vector<DiskEntry> disk_entries(std::vector<FilesystemInfo> filesystems) {
  std::erase_if(filesystems, [](const FilesystemInfo& f) {
    return f.total == 0 || !filesystem_worth_showing(f.fs_type, f.mount_point);
  });
  // Sorted before duplicates are dropped, so of several mounts of one device the first path wins:
  // with "/" and "/home" on the same device, "/" is kept.
  std::sort(filesystems.begin(), filesystems.end(),
            [](const FilesystemInfo& a, const FilesystemInfo& b) { return a.mount_point < b.mount_point; });
  std::set<std::string> seen;
  std::vector<DiskEntry> entries;
  for (const FilesystemInfo& f : filesystems) {
    // Without a device name the mount point serves as the key, so nameless filesystems are not
    // taken for one another.
    const std::string& key = f.device.empty() ? f.mount_point : f.device;
    if (!seen.insert(key).second) continue;
    DiskEntry entry;
    if (f.mount_point == "/") {
      entry.label = "System (/)";
    } else if (f.mount_point.starts_with("/media/") || f.mount_point.starts_with("/run/media/")) {
      std::string_view last = f.mount_point;
      // Leaves the last path part, "USB" for "/run/media/user/USB". A path ending in a slash
      // leaves nothing, and the full path is used instead.
      last.remove_prefix(last.rfind('/') + 1);
      entry.label = last.empty() ? f.mount_point : std::string(last);
    } else {
      entry.label = f.mount_point;
    }
    entry.mount_point = f.mount_point;
    entry.total = f.total;
    // These are unsigned, so an available figure above the total would wrap to a huge number; it
    // counts as nothing used.
    entry.used = f.available > f.total ? 0 : f.total - f.available;
    entry.removable = f.removable;
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const DiskEntry& a, const DiskEntry& b) {
    if ((a.mount_point == "/") != (b.mount_point == "/")) return a.mount_point == "/";
    return a.mount_point < b.mount_point;
  });
  return entries;
}

// Updates the long-lived shown_ from one reading and returns a copy. Most parts missing from a
// reading keep their last figures, while histories are copied in again after new points are
// pushed. The steps run in order: the program's own cost uses the core count set by the CPU step.
std::shared_ptr<const MetricsSnapshot> MetricsFolder::fold(const MetricsReading& reading, SteadyClock::time_point now) {
  // 1. Time.
  if (!started_) {
    started_ = now;
    shown_.started = now;
  }
  // Seconds since the first fold, which itself gets 0. A time before the start also counts as 0.
  double t = now >= *started_ ? std::chrono::duration<double>(now - *started_).count() : 0.0;
  // A reading older than the last one is ignored whole, so history times never go backwards. An
  // equal time passes, which is why step 7 tests for a zero interval.
  if (shown_.samples > 0 && t < shown_.latest_time) return std::make_shared<const MetricsSnapshot>(shown_);
  shown_.latest_time = t;
  ++shown_.samples;

  // 2. CPU.
  if (reading.cpu_per_core) {
    // An overall figure that is not finite leaves a gap in the history, but the per-core figures
    // are still refreshed.
    if (std::isfinite(reading.cpu_overall)) cpu_.push(t, std::clamp(reading.cpu_overall, 0.0f, 100.0f));
    shown_.cpu_per_core.clear();
    for (float v : *reading.cpu_per_core) shown_.cpu_per_core.push_back(clamp_percent(v));
    have_cpu_ = true;
  }
  if (have_cpu_ || !cpu_.empty()) shown_.cpu_history = cpu_.points();

  // 3. Memory.
  if (reading.memory && reading.memory->total != 0) {
    const MemoryReading& m = *reading.memory;
    double percent = static_cast<double>(m.used) / static_cast<double>(m.total) * 100.0;
    // Capped at 100, matching the figures below, where used never exceeds total. The total of 0
    // ruled out above would make this division meaningless.
    if (std::isfinite(percent)) memory_.push(t, static_cast<float>(std::min(percent, 100.0)));
    MemoryFigures figures;
    figures.used = std::min(m.used, m.total);
    figures.total = m.total;
    figures.swap_used = m.swap_used;
    figures.swap_total = m.swap_total;
    shown_.memory = std::move(figures);
    have_memory_ = true;
  }
  // The assignment above replaced the whole record, history included, so it is filled in again
  // here. have_memory_ guarantees that the optional holds a value.
  if (have_memory_) shown_.memory->history = memory_.points();

  // 4. Disks.
  if (reading.filesystems) shown_.disks = disk_entries(*reading.filesystems);

  // 5. Disk activity and network.
  auto fold_rates = [&](const std::vector<CounterRow>& rows, RateTracker& tracker, std::optional<MeterHistory>& first,
                        std::optional<MeterHistory>& second, std::optional<RateHistories>& shown) {
    // Histories come into being with the first reading of their kind, so a system that never
    // reports disk activity shows none at all.
    if (!first) first.emplace();
    if (!second) second.emplace();
    // Both files count in unsigned longs, 64 bits wide on a 64-bit
    // system, so a smaller value is a reset, never a wrap.
    if (auto rates = tracker.update(t, rows, false)) {
      first->push(t, static_cast<float>(rates->first));
      second->push(t, static_cast<float>(rates->second));
    }
    // Set even when the tracker gave no rate, so the snapshot then shows the points gathered so
    // far.
    shown = RateHistories{first->points(), second->points()};
  };
  if (reading.disk_io) fold_rates(*reading.disk_io, disk_rates_, disk_read_, disk_write_, shown_.disk_io);
  fold_rates(reading.network, net_rates_, net_in_, net_out_, shown_.network);

  // 6. Graphics cards.
  const std::vector<GpuReading>* cards = std::get_if<std::vector<GpuReading>>(&reading.gpu);
  // An empty list is treated like an unreadable one. The history is cleared, so cards that return
  // start a new line instead of joining the old one.
  if (std::holds_alternative<GpuUnreadable>(reading.gpu) || (cards && cards->empty())) {
    const auto* unreadable = std::get_if<GpuUnreadable>(&reading.gpu);
    shown_.gpu = GpuUnavailable{unreadable ? unreadable->message : std::string(gpu_unreadable_text)};
    gpu_busy_.clear();
  } else if (cards) {
    // Shows the busiest card: with 40, 70 and 70 percent the third is chosen. The history takes
    // the chosen card's figure each time and may therefore span several cards.
    std::size_t chosen = 0;
    for (std::size_t k = 1; k < cards->size(); ++k)
      if ((*cards)[k].busy >= (*cards)[chosen].busy) chosen = k;  // a tie goes to the later card
    const GpuReading& card = (*cards)[chosen];
    gpu_busy_.push(t, card.busy);
    GpuShown state;
    state.busy_percent = card.busy;
    state.vram_used = card.vram_used;
    state.vram_total = card.vram_total;
    state.name = card.name;
    state.drawing = card.drawing;
    state.tiling = card.tiling;
    // Cannot wrap, because the empty list was handled above.
    state.other_gpus = static_cast<std::uint32_t>(cards->size() - 1);
    shown_.gpu = std::move(state);
  }
  if (auto* state = std::get_if<GpuShown>(&shown_.gpu)) state->busy_history = gpu_busy_.points();

  // 7. The program's own cost.
  if (reading.self_cost && std::isfinite(reading.self_cost->cpu_seconds) && reading.self_cost->cpu_seconds >= 0.0) {
    // Usage is CPU time gained over time passed: from 12.0 to 12.5 seconds within 2 seconds is 25
    // percent. A counter that fell, or a gap of zero or above max_rate_gap, adds no point.
    double seconds = reading.self_cost->cpu_seconds;
    if (previous_cpu_seconds_ && seconds >= previous_cpu_seconds_->second) {
      double dt = t - previous_cpu_seconds_->first;
      if (std::isfinite(dt) && dt > 0.0 && dt <= max_rate_gap) {
        // Work on several cores can exceed 100 percent, so the ceiling is 100 per core, 800 with
        // eight. Before any core is known, one is assumed.
        double cores = static_cast<double>(std::max<std::size_t>(shown_.cpu_per_core.size(), 1));
        double percent = (seconds - previous_cpu_seconds_->second) / dt * 100.0;
        app_cpu_.push(t, static_cast<float>(std::clamp(percent, 0.0, 100.0 * cores)));
      }
    }
    // Stored even if no point was added, so the next fold measures from this reading and not
    // across the reset or gap.
    previous_cpu_seconds_ = std::pair{t, seconds};
    shown_.app_memory = reading.self_cost->resident_bytes;
    have_app_cpu_ = true;
  }
  if (have_app_cpu_) shown_.app_cpu = app_cpu_.points();

  // 8. Load.
  const auto& load = reading.load;
  // One bad figure discards the whole load, and the previous one is not kept.
  bool valid = std::all_of(load.begin(), load.end(), [](float v) { return std::isfinite(v) && v >= 0.0f; });
  shown_.load = valid ? std::optional(load) : std::nullopt;

  // A copy, because the next fold goes on changing shown_ while callers may still hold this
  // snapshot.
  return std::make_shared<const MetricsSnapshot>(shown_);
}

}  // namespace tolvane::metrics
