// The companion's settings, the `[daemon]` section of config.toml, and the
// writer that puts them back. Reading the section is the companion's.
#pragma once

#include "config/config.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::daemon {

// The folder and file names the file watcher skips unless told otherwise.
std::vector<std::string> default_watch_ignore();

struct DaemonConfig {
  bool enabled = false;
  bool ambient_enabled = false;
  // Older per-companion choices, kept in the record; the `[ai]` roles decide.
  std::optional<std::string> brain_provider;
  std::optional<std::string> brain_model;
  std::string gate_provider;
  std::string gate_model;
  std::string gate_endpoint;
  std::chrono::milliseconds gate_timeout_ms{20'000};  // the reply gate's time limit
  std::uint64_t heartbeat_min = 20;
  std::int32_t respond_max_tokens = 8192;
  std::int32_t reflect_max_tokens = 8192;
  std::uint64_t reflect_cadence_min = 60;
  float temperature = 0.6f;
  std::uint64_t respond_timeout_secs = 240;
  std::uint64_t reflect_timeout_secs = 300;
  bool destructive_gate_enabled = true;
  bool escalation_enabled = true;
  std::vector<std::filesystem::path> extra_protected_paths;
  bool watch_tiles = true;
  std::vector<std::filesystem::path> watch_paths;
  std::vector<std::string> watch_ignore = default_watch_ignore();
  std::uint64_t watch_debounce_ms = 800;
  std::uint64_t watch_summary_threshold = 8;
  std::uint32_t compaction_budget_tokens = 16000;
  std::uint64_t compaction_keep_tail = 12;
  float memory_salience_floor = 0.35f;
  std::string knowledge_store = "tolvane-memories";
  std::uint32_t hourly_call_budget = 20;
  double daily_cost_budget_usd = 5.0;
  std::uint64_t scrollback_lines = 120;
  std::optional<std::string> bedrock_region;
  // Derived, never read from the file: the companion's folder, and
  // daemon.md in the configuration folder (else in the companion's).
  std::filesystem::path dir;
  std::filesystem::path daemon_md_path;
};

// Writes the 24 keys into `[daemon]`. Keys of that section this program
// does not write stay, except the companion's folder paths (`data_dir`,
// `daemon_md_path`, `quarn_md_path`), which are dropped. Fails as
// config_write fails.
[[nodiscard]] std::expected<std::filesystem::path, ConfigError> save_daemon_settings(
    const DaemonConfig& config);

}  // namespace tolvane::daemon
