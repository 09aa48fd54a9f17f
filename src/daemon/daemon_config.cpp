// Writing the companion's settings into config.toml's `[daemon]` section.
#include "daemon/daemon_config.hpp"

#include "daemon/daemon_config_load.hpp"

#include <base/utf8.hpp>

#include <algorithm>
#include <limits>

namespace tolvane::daemon {
namespace {

std::int64_t clamp_for_toml(std::uint64_t value) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// A path as TOML text. Linux paths are bytes; one that is not UTF-8 would
// make the whole file unreadable, so its bad bytes become U+FFFD.
std::string path_text(const std::filesystem::path& path) { return ::base::utf8_lossy(path.native()); }

toml::array path_list(const std::vector<std::filesystem::path>& paths) {
  toml::array list;
  for (const auto& path : paths) list.push_back(path_text(path));
  return list;
}

}  // namespace

std::vector<std::string> default_watch_ignore() {
  return {"target",        "node_modules", ".git",        "dist",         "build",   ".next",        ".nuxt",   ".venv",  "venv",
          "__pycache__",   ".pytest_cache", ".mypy_cache", ".ruff_cache", ".cache",  ".gradle", ".idea",
          ".turbo",        ".parcel-cache", "coverage",   ".DS_Store"};
}

std::expected<std::filesystem::path, ConfigError> save_daemon_settings(const DaemonConfig& config) {
  // A negative time limit cannot be meant; the largest one is written as
  // the largest integer TOML holds.
  std::int64_t gate_ms = std::max<std::int64_t>(config.gate_timeout_ms.count(), 0);

  toml::table keys;
  keys.insert_or_assign("enabled", config.enabled);
  keys.insert_or_assign("ambient_enabled", config.ambient_enabled);
  keys.insert_or_assign("gate_timeout_ms", gate_ms);
  keys.insert_or_assign("heartbeat_min", clamp_for_toml(config.heartbeat_min));
  keys.insert_or_assign("respond_max_tokens", std::int64_t{config.respond_max_tokens});
  keys.insert_or_assign("reflect_max_tokens", std::int64_t{config.reflect_max_tokens});
  keys.insert_or_assign("reflect_cadence_min", clamp_for_toml(config.reflect_cadence_min));
  keys.insert_or_assign("temperature", static_cast<double>(config.temperature));
  keys.insert_or_assign("respond_timeout_secs", clamp_for_toml(config.respond_timeout_secs));
  keys.insert_or_assign("reflect_timeout_secs", clamp_for_toml(config.reflect_timeout_secs));
  keys.insert_or_assign("destructive_gate_enabled", config.destructive_gate_enabled);
  keys.insert_or_assign("escalation_enabled", config.escalation_enabled);
  keys.insert_or_assign("extra_protected_paths", path_list(config.extra_protected_paths));
  keys.insert_or_assign("watch_tiles", config.watch_tiles);
  keys.insert_or_assign("watch_paths", path_list(config.watch_paths));
  keys.insert_or_assign("watch_debounce_ms", clamp_for_toml(config.watch_debounce_ms));
  keys.insert_or_assign("watch_summary_threshold", clamp_for_toml(config.watch_summary_threshold));
  keys.insert_or_assign("compaction_budget_tokens", std::int64_t{config.compaction_budget_tokens});
  keys.insert_or_assign("compaction_keep_tail", clamp_for_toml(config.compaction_keep_tail));
  keys.insert_or_assign("memory_salience_floor", static_cast<double>(config.memory_salience_floor));
  set_text_key(keys, "knowledge_store", config.knowledge_store);
  keys.insert_or_assign("hourly_call_budget", std::int64_t{config.hourly_call_budget});
  keys.insert_or_assign("daily_cost_budget_usd", config.daily_cost_budget_usd);
  keys.insert_or_assign("scrollback_lines", clamp_for_toml(config.scrollback_lines));

  return config_edit([&](toml::table& file) {
    // A switch the environment sets, still at the environment's value, is
    // written as the file holds it: an override is never saved.
    const DaemonConfig in_file = read_daemon_config(file);
    DaemonConfig overridden = in_file;
    apply_daemon_env_overrides(overridden);
    if (overridden.enabled != in_file.enabled && config.enabled == overridden.enabled)
      keys.insert_or_assign("enabled", in_file.enabled);
    if (overridden.ambient_enabled != in_file.ambient_enabled && config.ambient_enabled == overridden.ambient_enabled)
      keys.insert_or_assign("ambient_enabled", in_file.ambient_enabled);
    toml::table section;
    if (const toml::table* old = file["daemon"].as_table()) section = *old;
    section.is_inline(false);  // a hand-written inline table becomes a section
    // The companion's folder paths follow the data folder; a copy kept in
    // the file would pin them to wherever they were once.
    for (std::string_view derived : {"data_dir", "daemon_md_path", "quarn_md_path"})
      section.erase(derived);
    for (auto& [key, value] : keys) section.insert_or_assign(key, value);
    file.insert_or_assign("daemon", std::move(section));
  });
}

}  // namespace tolvane::daemon
