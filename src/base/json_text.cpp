// JSON values as display text.
#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

namespace tolvane {

std::string json_value_text(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.empty() ? "\"\"" : text;
  }
  // Replace invalid UTF-8 rather than throw: display text must never fail.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tolvane
