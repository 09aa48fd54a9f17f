// A JSON value as text to show a person (the companion's explanations).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tolvane {

// A string gives its content (an empty one gives ""), anything else its
// compact JSON text.
std::string json_value_text(const nlohmann::json& value);
// The same for a value that keeps its members' order (the records').
std::string json_value_text(const nlohmann::ordered_json& value);

}  // namespace tolvane
