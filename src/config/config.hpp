// The settings file config.toml: reading it as one TOML table, refusing to
// write over a file the program could not read, and writing one section (or
// any edit of the whole table) safely through a temporary file and a rename.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

enum class ConfigErrorReason {
  NotFound,     // no configuration folder
  InvalidData,  // the file is unreadable, registered, or not TOML
  Io,           // the system refused a read, write, flush, chmod or rename
};

struct ConfigError {
  ConfigErrorReason reason;
  std::string message;
};

// The settings file's path: "config.toml" in the configuration folder.
std::optional<std::filesystem::path> config_file_path();

// Checks that the file can be read as UTF-8 TOML with `app` missing or a
// table. A missing file is healthy. A problem ("could not be read (…)",
// "has a mistake in it (…)", "has an [app] that is not a section") also
// puts the path into the unreadable-file register.
std::optional<std::string> config_health(const std::filesystem::path& path);

// config_health's problem text without the register: for a reader that
// looks again and again (the settings window's banner), so a file broken
// for a moment and fixed again is not kept from its next save.
std::optional<std::string> config_problem(const std::filesystem::path& path);

// The file's table, for a writer that means to save it again. Fails when
// the file has a problem, or when it had one earlier in this process and
// reads now (a hand repair is never overwritten by settings held while the
// file was unreadable). A missing file gives an empty table and leaves the
// register.
[[nodiscard]] std::expected<toml::table, ConfigError> config_table_load(
    const std::filesystem::path& path);

// The file's table for a reader that reports why it cannot use it: none
// when there is no file; the problem text of config_health (the path then
// in the register) when it cannot be read or is not TOML. Warns about an
// exposed secret like the other readers.
std::expected<std::optional<toml::table>, std::string> config_table_read(
    const std::filesystem::path& path);

// The file's table for a reader that only looks: none when there is no
// file, it cannot be read or it is not TOML. Runs no health check and
// leaves the register alone.
std::optional<toml::table> config_table_peek(const std::filesystem::path& path);

// Puts `section` under `name` (replacing that section whole; every other
// key stays) and saves the file. Returns the file's path.
[[nodiscard]] std::expected<std::filesystem::path, ConfigError> config_write(
    std::string_view name, toml::table section);

// Runs `edit` on the whole table and saves the result, under the same
// refusals as config_write. Every writer of the file in this process goes
// through one lock around load, edit and save, so two writers of different
// sections never undo each other. `edit` must not call back into a writer.
[[nodiscard]] std::expected<std::filesystem::path, ConfigError> config_edit(
    const std::function<void(toml::table&)>& edit);

// config_edit for an edit that may refuse: its error is returned as it is
// and the file is left untouched.
[[nodiscard]] std::expected<std::filesystem::path, ConfigError> config_edit_checked(
    const std::function<std::expected<void, ConfigError>(toml::table&)>& edit);

// Replaces the file's whole content: a fresh private temporary file beside
// the target, written, flushed to disk, given the target's permission bits
// (never more open than 0o600) and renamed over it. A symbolic link is
// followed, so its target is replaced and the link stays. On failure the
// old file is untouched and the temporary file is gone.
[[nodiscard]] std::expected<void, ConfigError> config_file_save(const std::filesystem::path& path,
                                                                std::string_view text);

// The register of files that could not be read: while a path is in it,
// nothing is written to that file.
std::string mark_unreadable(const std::filesystem::path& path, std::string message);
bool is_marked_unreadable(const std::filesystem::path& path);

// Puts `text` under `key`, whatever was there before.
void set_text_key(toml::table& table, std::string_view key, std::string_view text);

// Puts a present, non-empty text under `key`; otherwise removes the key.
void set_or_remove_text_key(toml::table& table, std::string_view key,
                            const std::optional<std::string>& text);

// The default of `[app] machine_sites`: two public package mirrors.
inline constexpr std::string_view default_machine_sites = "deb.debian.org, archive.ubuntu.com";

}  // namespace tolvane
