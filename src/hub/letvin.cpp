// Reads the `[letvin]` section; its token is kept as given and never logged.
#include "hub/letvin.hpp"

namespace tolvane {

std::optional<LetvinSection> read_letvin_section(const toml::node* value) {
  if (!value) return std::nullopt;
  const toml::table* table = value->as_table();
  if (!table) return std::nullopt;
  const auto* base_url = table->get_as<std::string>("base_url");
  if (!base_url) return std::nullopt;
  LetvinSection section;
  section.base_url = base_url->get();
  if (const auto* pat = table->get_as<std::string>("pat")) section.pat = pat->get();
  return section;
}

}  // namespace tolvane
