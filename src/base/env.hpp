// Environment overrides of settings: TOLVANE_<NAME>, then the older
// REZIZAZE_<NAME>.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The value of TOLVANE_<name>; when that is unset or not valid UTF-8, the
// value of REZIZAZE_<name> under the same rule; otherwise none.
std::optional<std::string> prefixed_env_var(std::string_view name);

}  // namespace tolvane
