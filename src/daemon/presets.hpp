// The companion's built-in faces: six pixel-art presets, their canonical
// text, installing one as the companion's "avatar.kroml", and telling
// which preset (if any) that file holds.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane::daemon {

struct DaemonHandle;

struct AvatarPreset {
  std::string_view name;
  std::string_view tagline;
  std::string_view description;
  std::string_view sprite_subject;  // for the pixel-art generator
  std::string_view text;            // the drawing as written
};

// In the picker's order; the first, "glyph", is the default.
const std::array<AvatarPreset, 6>& avatar_presets();

// The preset of exactly that name (letter case counts).
const AvatarPreset* avatar_preset_named(std::string_view name);

// The drawing read leniently and written in the format's canonical form.
// Depends only on the preset, and is worked out once per run.
std::expected<std::string, std::string> preset_text(const AvatarPreset& preset);

struct AvatarInstallError {
  std::error_code code;  // invalid_argument when the preset does not draw
  std::string message;
};

// Writes the preset's text as `folder`/avatar.kroml, replacing it whole;
// the folder is made first.
std::expected<std::filesystem::path, AvatarInstallError> install_avatar_preset(const AvatarPreset& preset,
                                                                                const std::filesystem::path& folder);

// The name of the preset whose text "avatar.kroml" in `folder` holds byte
// for byte; none for a missing, unreadable or changed file.
std::optional<std::string_view> current_avatar_preset(const std::filesystem::path& folder);
// The same for the running companion's folder (the default folder without one).
std::optional<std::string_view> current_avatar_preset(const DaemonHandle* handle);

// At start: installs "glyph" when the folder holds no avatar file.
void avatar_restore(const std::filesystem::path& folder);

}  // namespace tolvane::daemon
