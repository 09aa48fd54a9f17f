// Readers that turn the kernel's files and the NVIDIA tool's output into
// meter readings: graphics cards from the DRM folder and from nvidia-smi,
// disk traffic from /proc/diskstats, and which block devices and network
// interfaces count. Each skips what it cannot use; none reports an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::metrics {

struct GpuReading {
  float busy = 0.0f;  // overall load, percent, 0..100
  std::optional<std::uint64_t> vram_used;
  std::optional<std::uint64_t> vram_total;
  std::optional<std::string> name;
  // Engine loads; neither source read here fills them.
  std::optional<float> drawing;
  std::optional<float> tiling;

  friend bool operator==(const GpuReading&, const GpuReading&) = default;
};

// Cumulative counters of one named item (a disk: bytes read and written;
// an interface: bytes received and sent).
struct CounterRow {
  std::string name;
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  friend bool operator==(const CounterRow&, const CounterRow&) = default;
};

struct DrmCard {
  std::uint32_t number = 0;
  std::filesystem::path path;

  friend bool operator==(const DrmCard&, const DrmCard&) = default;
};

// The file read as text, trimmed and parsed as an unsigned decimal number.
std::optional<std::uint64_t> read_sysfs_u64(const std::filesystem::path& folder, std::string_view file);

// The "card<N>" entries of a DRM folder (N an unsigned 32-bit number, an
// optional "+" allowed), sorted by number; an unreadable folder has none.
std::vector<DrmCard> drm_cards(const std::filesystem::path& drm_folder);

// One reading per card whose device/gpu_busy_percent holds a finite number.
std::vector<GpuReading> drm_card_reading(const std::vector<DrmCard>& cards);

// One reading per usable line of nvidia-smi's CSV output.
std::vector<GpuReading> nvidia_smi_rows(std::string_view output);

// The entries of /sys/block that are real disks (no loop, ram, zram, dm-,
// md, sr, fd or nbd devices), sorted.
std::vector<std::string> kept_block_devices(const std::filesystem::path& sys_block);

// (device, bytes read, bytes written) for the lines of /proc/diskstats
// whose device is one of `watched`, in line order.
std::vector<CounterRow> diskstats_rows(std::string_view text, const std::vector<std::string>& watched);

// Whether an interface counts for the network meter (loopback, tunnels,
// bridges and container interfaces do not).
bool net_interface_counts(std::string_view name);

// The rows of the interfaces that count, in the table's (name) order.
std::vector<CounterRow> net_interface_filter(
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& interfaces);

// Parses an unsigned decimal number with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace tolvane::metrics
