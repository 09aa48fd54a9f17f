// Environment overrides of settings under the program's two prefixes.
#include "base/env.hpp"

#include <base/utf8.hpp>

#include <cstdlib>

namespace tolvane {

std::optional<std::string> prefixed_env_var(std::string_view name) {
  for (std::string_view prefix : {"TOLVANE_", "REZIZAZE_"}) {
    std::string variable = std::string(prefix) + std::string(name);
    const char* value = std::getenv(variable.c_str());
    if (value && ::base::is_valid_utf8(value)) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace tolvane
