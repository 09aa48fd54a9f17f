// Reads the machine settings out of config.toml through the settings
// file's own careful read path.
#include "machines/machine_settings.hpp"

#include "config/config.hpp"

#include <base/white_space.hpp>

namespace tolvane {

// Each step that finds nothing usable answers true, so a setting elsewhere in the file cannot
// switch updates off.
bool machines_auto_update() {
  auto path = config_file_path();
  if (!path) return true;
  auto table = config_table_peek(*path);
  if (!table) return true;
  const toml::table* machines = (*table)["machines"].as_table();
  if (!machines) return true;
  // The exact lookup does no conversion: the text 'false' is not a boolean and leaves updates on.
  return (*machines)["auto_update"].value_exact<bool>().value_or(true);
}

std::expected<std::string, std::string> read_machine_sites() {
  auto path = config_file_path();
  if (!path) return std::string(default_machine_sites);
  auto found = config_table_read(*path);
  if (!found) return std::unexpected(std::move(found.error()));
  // Two layers: an error was returned above, while a successful read without a table means the
  // default applies.
  if (!*found) return std::string(default_machine_sites);
  const toml::table* app = (**found)["app"].as_table();
  if (!app) return std::string(default_machine_sites);
  const toml::node* sites = app->get("machine_sites");
  if (!sites) return std::string(default_machine_sites);
  // An empty text is a value of its own and comes back empty, not replaced by the default.
  if (const auto* value = sites->as_string()) return std::string(::base::trim_white_space(value->get()));
  return std::unexpected(std::string("has a machine_sites that is not text"));
}

}  // namespace tolvane
