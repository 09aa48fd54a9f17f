// The Linux reader behind the meters: one `sample` call reads the load,
// CPU, memory, filesystems, disk and network counters, the graphics cards
// (DRM, else nvidia-smi) and the program's own cost. Every path is read
// under a root folder, so a fixture tree can stand in for the system.
#pragma once

#include "metrics/snapshot.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tolvane::metrics {

// Total and available bytes of a mounted filesystem.
struct FilesystemSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

struct SysfsSources {
  std::filesystem::path root = "/";
  // The PATH searched once for nvidia-smi; none when unset.
  std::optional<std::string> search_path;
  // Space of a mount point (the path is already under root); statvfs when empty.
  std::function<std::optional<FilesystemSpace>(const std::filesystem::path&)> space_of;
  // How long nvidia-smi may run before it is killed.
  std::chrono::milliseconds tool_deadline{3000};
};

// The sources of this computer: "/" and the PATH of the environment.
SysfsSources system_sources();

// The first absolute directory of a PATH value holding "nvidia-smi" as a
// regular file. Relative entries are skipped: they would resolve against
// whatever folder the program happens to run in.
std::optional<std::filesystem::path> find_nvidia_smi(std::string_view search_path);

// The result of running the NVIDIA tool once: its output, or nothing when
// it could not start, failed, was killed at the deadline or printed
// something that is not UTF-8.
std::optional<std::string> run_nvidia_smi(const std::filesystem::path& tool, std::chrono::milliseconds deadline);

class SysfsSampler {
public:
  explicit SysfsSampler(SysfsSources sources);

  // Reads everything once. Never fails: what cannot be read is absent,
  // empty or a GPU message.
  MetricsReading sample(SteadyClock::time_point now);

  const std::optional<std::filesystem::path>& nvidia_smi() const { return nvidia_smi_; }

private:
  struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  void read_cpu(MetricsReading& out);
  GpuSample read_gpu(SteadyClock::time_point now);

  SysfsSources sources_;
  std::optional<std::filesystem::path> nvidia_smi_;
  std::chrono::seconds nvidia_interval_{5};
  std::optional<SteadyClock::time_point> last_nvidia_run_;
  std::optional<SteadyClock::time_point> last_filesystem_refresh_;
  bool cpu_primed_ = false;
  CpuTimes previous_overall_;
  std::map<std::string, CpuTimes> previous_cores_;
};

}  // namespace tolvane::metrics
