// The `[letvin]` section of config.toml: where the service is and the
// access token that signs the user in to it.
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string>

namespace tolvane {

struct LetvinSection {
  std::string base_url;
  std::string pat;  // a personal access token: never log it
};

// The `[letvin]` table: none unless it is a table with a text `base_url`;
// a missing or non-text `pat` gives an empty one.
std::optional<LetvinSection> read_letvin_section(const toml::node* value);

}  // namespace tolvane
