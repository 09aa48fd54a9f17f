// "save" in the settings window: the working copy written to config.toml
// section by section (theme, [app], [ai] with its roles, [daemon],
// machines), what was saved applied to the running program, and one status
// line that says what was and was not saved.
#pragma once

#include "app/app.hpp"

#include <string>
#include <vector>

namespace tolvane::app {

// "⨯ not saved: " and the problems joined with ", " when there are any;
// else "✓ saved" and " · {notice}" for each notice.
std::string settings_status_text(const std::vector<std::string>& problems, const std::vector<std::string>& notices);

// Whether a text size moved by more than single precision's epsilon.
bool font_size_changed(float before, float after);

// Writes `[ai]` in one edit: the provider keys set, the role tables
// written, and every other key of the section (credentials, bridge
// settings, keys this program does not know) kept as the file holds them.
[[nodiscard]] std::expected<std::filesystem::path, ConfigError> save_ai_settings(const ai::ProviderSettings& settings,
                                                                                 const ai::AiConfig& roles);

// Writes the settings window's working copy and applies it; the result is
// the working copy's status line. A section that fails does not stop the
// ones after it.
void config_store(App& app);

}  // namespace tolvane::app
