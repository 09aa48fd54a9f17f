// JSON values as display text.
#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

namespace tolvane {

namespace {

template <class Json>
std::string value_text(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.template get_ref<const std::string&>();
    return text.empty() ? "\"\"" : text;
  }
  // Replace invalid UTF-8 rather than throw: display text must never fail.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string json_value_text(const nlohmann::json& value) { return value_text(value); }
std::string json_value_text(const nlohmann::ordered_json& value) { return value_text(value); }

}  // namespace tolvane
