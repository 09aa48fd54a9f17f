// The `[daemon]` reader. Each key is taken only in its own TOML type (an
// integer where a float is meant is skipped) and each number is held to
// the range the companion can work with.
#include "daemon/daemon_config_load.hpp"

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include <base/white_space.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

// Builds the settings in layers: defaults with the derived paths, then the keys of the `[daemon]`
// table, then the environment switches. The small readers share one contract: a key that is
// missing or of another type leaves the field untouched, so whatever the earlier layer put there
// survives. read_daemon_config covers the first two layers and can be used on its own, while
// daemon_config_load finds the file, adds the environment and logs the outcome.
const log::Target logger{"tolvane::daemon::config"};

// get_as gives null both for a missing key and for one of another type, so callers see the two
// cases as the same nullopt.
std::optional<std::int64_t> integer(const toml::table& table, std::string_view key) {
  return table.get_as<std::int64_t>(key) ? std::optional(table.get_as<std::int64_t>(key)->get())
                                         : std::nullopt;
}

// `temperature = 1` is a TOML integer and gives none here; it has to be written `1.0` to count.
std::optional<double> floating(const toml::table& table, std::string_view key) {
  const auto* value = table.get_as<double>(key);
  return value ? std::optional(value->get()) : std::nullopt;
}

void read_bool(const toml::table& table, std::string_view key, bool& field) {
  if (const auto* value = table.get_as<bool>(key)) field = value->get();
}

// At least `floor`, as an unsigned count.
void read_at_least(const toml::table& table, std::string_view key, std::uint64_t floor,
                   std::uint64_t& field) {
  // The comparison is done signed, before the cast: with a floor of 10, -5 becomes 10. Cast first,
  // -5 would be a huge count that passes any floor.
  if (auto value = integer(table, key))
    field = static_cast<std::uint64_t>(std::max<std::int64_t>(*value, static_cast<std::int64_t>(floor)));
}

// A 32-bit count: negative values become 0 and values past the type's top
// stop there rather than wrapping to a small number.
template <typename Count>
void read_count32(const toml::table& table, std::string_view key, std::int64_t floor, Count& field) {
  // Clamping happens in 64 bits, before narrowing. For an unsigned 32-bit Count, 5000000000 ends
  // at 4294967295, where a plain cast would give 705032704. The floor must not exceed the type's
  // top, as std::clamp requires.
  if (auto value = integer(table, key))
    field = static_cast<Count>(std::clamp<std::int64_t>(*value, floor, std::numeric_limits<Count>::max()));
}

// Keeps the order of the array and skips elements that are not strings. Only a leading "~/" is
// expanded: with a home of /home/u, "~/src" becomes /home/u/src, while "~" alone stays as written.
// Without a known home every text is taken literally.
std::vector<fs::path> path_list(const toml::array& array) {
  std::vector<fs::path> paths;
  std::optional<fs::path> home = home_dir();
  for (const auto& element : array) {
    const auto* text = element.as_string();
    if (!text) continue;
    const std::string& value = text->get();
    if (home && value.starts_with("~/")) paths.push_back(*home / value.substr(2));
    else paths.emplace_back(value);
  }
  return paths;
}

// Works for any field a std::string can be assigned to. An empty string in the file is a value
// like any other and replaces the default.
template <typename Field>
void read_text(const toml::table& table, std::string_view key, Field& field) {
  if (const auto* value = table.get_as<std::string>(key)) field = value->get();
}

// "1", "yes", "true" and "0", "no", "false", exactly; anything else none.
std::optional<bool> switch_word(std::string_view text) {
  if (text == "1" || text == "yes" || text == "true") return true;
  if (text == "0" || text == "no" || text == "false") return false;
  return std::nullopt;
}

// The two paths that are never read from the file.
DaemonConfig derived_paths(DaemonConfig config) {
  // The daemon folder has to be set first, because daemon.md falls back to it when there is no
  // config folder.
  config.dir = daemon_dir();
  const std::optional<fs::path> config_folder = config_dir();
  config.daemon_md_path = (config_folder ? *config_folder : config.dir) / "daemon.md";
  return config;
}

}  // namespace

// Without a `[daemon]` table, or when `daemon` is not a table, the result is the defaults with the
// derived paths filled in.
DaemonConfig read_daemon_config(const toml::table& file) {
  DaemonConfig config = derived_paths({});
  const toml::table* found = file.get_as<toml::table>("daemon");
  if (!found) return config;
  const toml::table& table = *found;

  read_bool(table, "enabled", config.enabled);
  read_bool(table, "ambient_enabled", config.ambient_enabled);
  // The older names first, so the newer win when both are there.
  read_text(table, "provider", config.brain_provider);
  read_text(table, "model", config.brain_model);
  read_text(table, "brain_provider", config.brain_provider);
  read_text(table, "brain_model", config.brain_model);
  read_text(table, "gate_provider", config.gate_provider);
  read_text(table, "gate_model", config.gate_model);
  read_text(table, "gate_endpoint", config.gate_endpoint);
  // Zero and negative timeouts end up at one second; there is no upper bound.
  if (auto value = integer(table, "gate_timeout_ms"))
    config.gate_timeout_ms = std::chrono::milliseconds(std::max<std::int64_t>(*value, 1000));
  read_at_least(table, "heartbeat_min", 0, config.heartbeat_min);
  read_count32(table, "respond_max_tokens", 0, config.respond_max_tokens);
  read_count32(table, "reflect_max_tokens", 0, config.reflect_max_tokens);
  read_at_least(table, "reflect_cadence_min", 0, config.reflect_cadence_min);
  if (auto value = floating(table, "temperature")) config.temperature = static_cast<float>(*value);
  read_at_least(table, "respond_timeout_secs", 10, config.respond_timeout_secs);
  read_at_least(table, "reflect_timeout_secs", 10, config.reflect_timeout_secs);
  read_count32(table, "hourly_call_budget", 0, config.hourly_call_budget);
  // NaN needs its own test because `NaN < 0.0` is false and would let it through. NaN and negative
  // budgets both become 0.
  if (auto value = floating(table, "daily_cost_budget_usd"))
    config.daily_cost_budget_usd = std::isnan(*value) || *value < 0.0 ? 0.0 : *value;
  if (auto value = integer(table, "scrollback_lines"))
    config.scrollback_lines = static_cast<std::uint64_t>(std::clamp<std::int64_t>(*value, 0, 5000));
  read_bool(table, "destructive_gate_enabled", config.destructive_gate_enabled);
  read_bool(table, "escalation_enabled", config.escalation_enabled);
  // The list from the file replaces the default one, so an empty array clears it. `watch_paths`
  // below works the same way.
  if (const auto* array = table.get_as<toml::array>("extra_protected_paths"))
    config.extra_protected_paths = path_list(*array);
  read_bool(table, "watch_tiles", config.watch_tiles);
  if (const auto* array = table.get_as<toml::array>("watch_paths")) config.watch_paths = path_list(*array);
  // Unlike the two path lists, these names are added to the defaults, so the file can extend the
  // ignore list but not shorten it. Names are compared after trimming: " out " and "out" give one
  // entry.
  if (const auto* array = table.get_as<toml::array>("watch_ignore"))
    for (const auto& element : *array)
      if (const auto* text = element.as_string()) {
        const std::string name(::base::trim_white_space(text->get()));
        if (!name.empty() && std::find(config.watch_ignore.begin(), config.watch_ignore.end(), name) == config.watch_ignore.end())
          config.watch_ignore.push_back(name);
      }
  read_at_least(table, "watch_debounce_ms", 50, config.watch_debounce_ms);
  read_at_least(table, "watch_summary_threshold", 1, config.watch_summary_threshold);
  read_count32(table, "compaction_budget_tokens", 2000, config.compaction_budget_tokens);
  read_at_least(table, "compaction_keep_tail", 2, config.compaction_keep_tail);
  // A blank name keeps the default here, where read_text would have stored it.
  if (const auto* value = table.get_as<std::string>("knowledge_store"))
    if (std::string_view trimmed = ::base::trim_white_space(value->get()); !trimmed.empty())
      config.knowledge_store = std::string(trimmed);
  if (auto value = floating(table, "memory_salience_floor"))
    config.memory_salience_floor = std::clamp(static_cast<float>(*value), 0.0f, 1.0f);
  read_text(table, "bedrock_region", config.bedrock_region);

  // Only the presence of the key matters, whatever its type; the value is not looked at, and the
  // derived paths stay in place.
  for (std::string_view key : {"data_dir", "daemon_md_path", "quarn_md_path"})
    if (table.contains(key))
      logger.info("daemon config :: ignoring `{}` — the assistant's paths are derived now, and the key "
                  "will be dropped on the next save",
                  key);
  return config;
}

// Call this after the file has been read, since it overwrites the fields. Words match exactly, so
// "TRUE" or "on" leaves the field as it was.
void apply_daemon_env_overrides(DaemonConfig& config) {
  if (auto value = prefixed_env_var("DAEMON_ENABLED"))
    if (auto on = switch_word(*value)) config.enabled = *on;
  if (auto value = prefixed_env_var("DAEMON_AMBIENT"))
    if (auto on = switch_word(*value)) config.ambient_enabled = *on;
}

DaemonConfig daemon_config_load() {
  // This complete config is what remains when there is no path or no table. A table that was read
  // replaces it whole, which is why the overrides come afterwards.
  DaemonConfig config = derived_paths({});
  if (auto path = config_file_path())
    if (auto table = config_table_peek(*path)) config = read_daemon_config(*table);

  apply_daemon_env_overrides(config);

  // `name` is without its prefix, which prefixed_env_var and the log text supply; `instead` is
  // written out in full.
  struct Retired {
    std::string_view name;
    std::string_view instead;
  };
  constexpr Retired retired[] = {
      {"DAEMON_BRAIN_PROVIDER", "TOLVANE_BRAIN_PROVIDER"},
      {"DAEMON_BRAIN_MODEL", "TOLVANE_BRAIN_MODEL"},
      {"DAEMON_GATE_PROVIDER", "TOLVANE_GATE_PROVIDER"},
      {"DAEMON_GATE_MODEL", "TOLVANE_GATE_MODEL"},
      {"DAEMON_BEDROCK_REGION", "AWS_REGION"},
  };
  // These variables only cause a warning, on every load; their values do not reach the config.
  for (const auto& [name, instead] : retired)
    if (prefixed_env_var(name))
      logger.warn("daemon config :: TOLVANE_{} is no longer read — provider choice is the roles table now. "
                  "Use {}, or say it in `[ai.roles]`.",
                  name, instead);

  // Logged last so that the line reports the settings after the environment has had its say.
  if (config.ambient_enabled)
    logger.info("daemon config :: ambient triggers ON (heartbeat every ~{}min, watcher over {} path(s)) — "
                "budget {} call(s)/hr, ${:.2f}/day",
                config.heartbeat_min, config.watch_paths.size(), config.hourly_call_budget,
                config.daily_cost_budget_usd);
  return config;
}

}  // namespace tolvane::daemon
