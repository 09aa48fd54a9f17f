// Preparing, installing and recognising the built-in faces.
#include "daemon/presets.hpp"

#include "base/file_read.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "daemon/companion.hpp"

#include <base/atomic_file.hpp>
#include <kromet/issues.hpp>
#include <kromet/parse.hpp>
#include <kromet/write.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace tolvane::daemon {
namespace {

const log::Target logger{"tolvane::daemon::presets"};

// Diagnostics are gathered into one warning and do not fail the preset; only a document without
// sprites does.
std::expected<std::string, std::string> build_text(const AvatarPreset& preset) {
  kromet::ReadResult read = kromet::parse_reply_document(preset.text, true);
  std::string texts;
  std::size_t count = 0;
  for (const kromet::DocIssue& issue : read.issues) {
    // The poses are never played by the idle loop: that is by design.
    if (issue.kind == kromet::IssueKind::W302) continue;
    if (!texts.empty()) texts += '\n';
    texts += kromet::issue_text(issue);
    ++count;
  }
  if (count > 0)
    logger.warn("avatar preset `{}` parsed with {} diagnostic(s):\n{}", preset.name, count, texts);
  if (read.document.sprites.empty()) return std::unexpected(fmt::format("preset `{}` defines no sprites", preset.name));
  return kromet::write_document(read.document);
}

}  // namespace

const AvatarPreset* avatar_preset_named(std::string_view name) {
  const auto& presets = avatar_presets();
  // The search compares the `name` member. The pointer leads into the static array, so it stays
  // valid for the caller.
  auto found = std::ranges::find(presets, name, &AvatarPreset::name);
  return found == presets.end() ? nullptr : &*found;
}

std::expected<std::string, std::string> preset_text(const AvatarPreset& preset) {
  // The window asks every frame while its picker is open; the texts never change.
  static const auto texts = [] {
    // Failures are stored like texts, so a preset that does not build is neither parsed nor warned
    // about again.
    std::array<std::expected<std::string, std::string>, 6> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = build_text(avatar_presets()[i]);
    return out;
  }();
  const auto& presets = avatar_presets();
  // Matches by address, not by content; a preset from elsewhere falls through and is built on each
  // call.
  for (std::size_t i = 0; i < presets.size(); ++i)
    if (&presets[i] == &preset) return texts[i];
  return build_text(preset);
}

std::expected<std::filesystem::path, AvatarInstallError> install_avatar_preset(const AvatarPreset& preset,
                                                                                const std::filesystem::path& folder) {
  // Done before the disk is touched, so a preset that does not draw leaves neither folder nor file
  // behind.
  auto text = preset_text(preset);
  if (!text) return std::unexpected(AvatarInstallError{std::make_error_code(std::errc::invalid_argument), text.error()});
  std::error_code error;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(AvatarInstallError{error, fmt::format("{}: {}", folder.string(), error.message())});
  const std::filesystem::path path = folder / "avatar.kroml";
  if (auto written = ::base::write_file_atomically(path, *text, 0644); !written)
    return std::unexpected(
        AvatarInstallError{std::error_code(written.error().system_error, std::generic_category()), written.error().message});
  logger.info("avatar :: installed preset `{}` at {}", preset.name, path.string());
  return path;
}

std::optional<std::string_view> current_avatar_preset(const std::filesystem::path& folder) {
  auto content = read_file_nonblocking(folder / "avatar.kroml");
  if (!content) return std::nullopt;
  // A preset without text is skipped. The returned name views a literal, so it outlives this call.
  for (const AvatarPreset& preset : avatar_presets())
    if (auto text = preset_text(preset); text && *text == *content) return preset.name;
  return std::nullopt;
}

std::optional<std::string_view> current_avatar_preset(const DaemonHandle* handle) {
  return current_avatar_preset(handle && handle->memory ? handle->memory->folder : daemon_dir());
}

void avatar_restore(const std::filesystem::path& folder) {
  std::error_code ignored;
  // Any regular file is kept, whatever it contains, so a changed face survives a restart. A failed
  // check counts as no file and leads to the install.
  if (std::filesystem::is_regular_file(folder / "avatar.kroml", ignored)) return;
  const AvatarPreset& glyph = avatar_presets()[0];
  // A failed install is only logged, so the caller carries on without a face.
  if (auto installed = install_avatar_preset(glyph, folder))
    log::Target("tolvane::daemon")
        .info("daemon :: no avatar yet — installed the `{}` preset (⌘K → “Choose the Daemon's face…” to change it)",
              glyph.name);
  else
    logger.warn("avatar :: could not install the default preset: {}", installed.error().message);
}

}  // namespace tolvane::daemon
