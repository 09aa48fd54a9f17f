// The service plug-ins the companion reaches the maker's services through:
// the interface each offers, the `[plugins]` settings, the registry of
// their tools (a name declared twice keeps the first), and the tool list
// the brain's prompt carries each turn.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::daemon {

struct ToolSpec {
  std::string name;
  std::string args_schema;  // as the prompt shows it
  std::string description;
  bool writes = false;      // changes something: proposed, never fired on its own
};

struct PluginCallResult {
  std::string text;
  bool ok = false;
};

class ServicePlugin {
public:
  virtual ~ServicePlugin() = default;
  virtual std::string name() const = 0;
  virtual bool available() const = 0;
  virtual std::vector<ToolSpec> tools() const = 0;
  virtual PluginCallResult call(const std::string& tool, const nlohmann::json& args,
                                const std::optional<std::string>& folder) const = 0;
  virtual std::optional<std::string> unavailable_reason() const = 0;
  virtual std::optional<std::string> guide() const = 0;
};

struct PluginSection {
  std::string base_url;
  std::string pat;
};

// `[plugins]` as the file and the environment give it, with only the
// enabled sections that have an address left.
struct PluginSettings {
  std::vector<std::string> enabled;
  std::optional<PluginSection> letvin;
  std::optional<PluginSection> brammock;
};
PluginSettings plugin_settings_read(const std::optional<std::filesystem::path>& config_folder);

struct PluginRegistry {
  std::vector<std::shared_ptr<const ServicePlugin>> plugins;  // registry order
  std::vector<std::pair<ToolSpec, std::size_t>> tools;        // with the plug-in's index
  std::map<std::string, std::size_t, std::less<>> index;      // tool name → position in `tools`
};

// Collects the plug-ins' tools in order; a name already taken is warned
// about and dropped.
PluginRegistry plugin_registry_build(std::vector<std::shared_ptr<const ServicePlugin>> plugins);

// The nine plug-ins in their fixed order. Those whose service code is not
// part of this build stand in with their name, no tools and a reason.
PluginRegistry plugins_from_config(const std::optional<std::filesystem::path>& config_folder);

// The tool list for one brain turn; empty when nothing is available.
std::string plugin_tools_prompt(const PluginRegistry* registry);
std::vector<std::string> available_plugin_names(const std::vector<std::shared_ptr<const ServicePlugin>>& plugins,
                                                const std::vector<bool>& available);
std::string plugin_unavailable_text(std::string_view name, const ServicePlugin& plugin);

}  // namespace tolvane::daemon
