// Read-only plug-in tools asked for in one brain turn run side by side: a
// pool of up to eight workers, one result per job in request order, a
// deadline for the batch, and eight permits for the whole process so a
// hung plug-in costs one worker and one permit, never the companion loop.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::daemon {

struct ReadJob {
  std::string tool;   // as the model wrote it; selects plug-in and tool
  std::string label;  // one-line human label, for logs and the report
  nlohmann::json args;
};

struct ReadOutcome {
  std::string text;
  bool ok = false;
};

struct ReadResult {
  std::string label;
  std::string text;
  bool ok = false;
};

// Finds the plug-in that offers a tool and calls it (tool, arguments,
// working folder). May throw; a throw becomes a failed result.
using PluginCall = std::function<ReadOutcome(const std::string& tool, const nlohmann::json& args,
                                             const std::optional<std::string>& cwd)>;

struct BatchContext {
  std::optional<std::string> cwd;  // the hot-tile folder when the batch began
  PluginCall call;
  std::chrono::seconds deadline{300};
};

inline constexpr std::size_t max_read_workers = 8;
inline constexpr std::size_t read_permits = 8;

// Blocks until every job answered or the deadline passed; element i of
// the result belongs to job i.
std::vector<ReadResult> run_plugin_reads(std::vector<ReadJob> jobs, BatchContext context);

// One read on the calling thread, holding one of the process's permits.
ReadOutcome run_one_plugin_read(const BatchContext& context, const ReadJob& job);

// The first non-blank line, cut to `n` characters with "…".
std::string first_line_preview(std::string_view text, std::size_t n);

}  // namespace tolvane::daemon
