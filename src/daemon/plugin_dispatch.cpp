// The dispatch: the prefix rules, the index, availability and the click.
#include "daemon/plugin_dispatch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <vector>

namespace tolvane::daemon {
namespace {

// Turns a tool name taken from a model's reply into one plug-in call, or into a text saying why
// nothing ran. plugin_dispatch checks in a fixed order: registry, shape of the name, exact lookup
// in the index, availability, click, and only then the call. A name missing from the index takes a
// second path that calls nothing and picks the most specific hint it can: the plug-ins that are
// on, the tools under that prefix, or why the plug-in is off.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

PluginOutcome refused(std::string_view tool, std::string_view message) {
  return {fmt::format("{}: {}", tool, message), false, false};
}

}  // namespace

PluginOutcome plugin_dispatch(const PluginRegistry* registry, std::string_view tool, const nlohmann::json& args,
                              const std::optional<std::string>& folder, bool clicked) {
  if (!registry) return {fmt::format("{}: no plugins configured — enable it under [plugins] in config.toml", tool), false};
  const auto dot = tool.find('.');
  if (dot == std::string_view::npos)
    return refused(tool, fmt::format("plugin dispatch: `{}` has no '.'-namespace prefix (expected `<plugin>.<verb>`)", tool));
  const std::string_view prefix = tool.substr(0, dot);
  // The prefix serves only the checks and messages, while the lookup below takes the whole name:
  // `letvin.a.b` has the prefix `letvin`, and `.a` has an empty one and stops here.
  if (prefix.empty()) return refused(tool, fmt::format("plugin dispatch: `{}` has an empty plugin prefix", tool));

  // Each plug-in is asked once per dispatch whether it is on.
  std::vector<bool> available;
  // Kept in the order of registry->plugins, so the position stored with a tool indexes both.
  available.reserve(registry->plugins.size());
  for (const auto& plugin : registry->plugins) available.push_back(plugin->available());

  if (auto found = registry->index.find(tool); found != registry->index.end()) {
    const auto& [spec, position] = registry->tools[found->second];
    const ServicePlugin& plugin = *registry->plugins[position];
    // Tested before the click, so a write whose plug-in is off is refused at once instead of being
    // held as a proposal.
    if (!available[position]) return refused(tool, plugin_unavailable_text(prefix, plugin));
    // A write never runs on the model's word alone, whatever the prompt
    // told it: it waits for the user's click.
    if (spec.writes && !clicked)
      return {fmt::format("{}: needs your click — it changes something in {}, so it waits until you run it", tool,
                          plugin.name()),
              false, true};
    PluginCallResult result = plugin.call(spec.name, args, folder);
    if (result.ok) return {std::move(result.text), true, false};
    return refused(tool, result.text);
  }

  // Not declared: nothing is called, the model learns what there is.
  std::vector<std::size_t> named;
  // Several plug-ins may share a name, so every position that has it is gathered.
  for (std::size_t p = 0; p < registry->plugins.size(); ++p)
    if (registry->plugins[p]->name() == prefix) named.push_back(p);
  if (named.empty()) {
    const auto on = available_plugin_names(registry->plugins, available);
    return refused(tool, fmt::format("plugin dispatch: no plugin named `{}` for tool `{}` (plugins: {})", prefix, tool,
                                     on.empty() ? "none are on right now" : joined(on)));
  }
  std::vector<std::string> offered;
  for (const auto& [spec, position] : registry->tools)
    if (available[position] && spec.name != tool && registry->plugins[position]->name() == prefix)
      offered.push_back(spec.name);
  if (!offered.empty()) return refused(tool, fmt::format("unknown tool `{}` — {} has: {}", tool, prefix, joined(offered)));
  for (std::size_t p : named)
    if (available[p]) return refused(tool, fmt::format("unknown tool `{}` — {} offers no tools yet", tool, prefix));
  // Every plug-in of that name is off here; the first one's reason stands for all.
  return refused(tool, plugin_unavailable_text(prefix, *registry->plugins[named.front()]));
}

}  // namespace tolvane::daemon
