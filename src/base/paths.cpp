// Folder resolution: TOLVANE_HOME, else the XDG base directories.
#include "base/paths.hpp"

#include "base/log.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane {
namespace {

// Works out the program's folders from the environment. Each public folder function goes through
// `rooted`, which prefers the TOLVANE_HOME root and otherwise takes an XDG variable or a default
// below the home folder; daemon_dir and machines_dir then build on data_dir. The override is fixed
// at its first use, while the XDG variables and HOME are read again on each call.
const log::Target logger{"tolvane::paths"};

// Read once: moving the folders while the program runs would split its
// files between two places.
const std::optional<std::filesystem::path>& home_override() {
  static const std::optional<std::filesystem::path> value = [] {
    std::optional<std::filesystem::path> result;
    const char* raw = std::getenv("TOLVANE_HOME");
    // An empty variable counts as unset.
    if (raw && *raw) {
      result = std::filesystem::path(raw);
      logger.info("paths :: TOLVANE_HOME is set; keeping everything under {}", raw);
    }
    return result;
  }();
  return value;
}

std::filesystem::path join(const std::filesystem::path& base, std::string_view component) {
  // An override ending in "/" must not give a doubled separator.
  std::string text = base.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The component must be relative, since an absolute one would replace the base.
  return std::filesystem::path(text) / component;
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, std::string_view fallback) {
  const char* raw = std::getenv(variable);
  // The XDG rules want absolute paths, so a relative or empty value is ignored.
  if (raw && raw[0] == '/') return std::filesystem::path(raw);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return join(*home, fallback);
}

std::optional<std::filesystem::path> rooted(std::string_view area, const char* xdg_variable,
                                            std::string_view xdg_fallback) {
  // With the root /srv/t the data folder is /srv/t/data/tolvane; without it, typically
  // ~/.local/share/tolvane.
  if (const auto& root = home_override()) return join(join(*root, area), "tolvane");
  auto platform = xdg_dir(xdg_variable, xdg_fallback);
  if (!platform) return std::nullopt;
  return join(*platform, "tolvane");
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for "no fixed limit", hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is reported as success with `found` null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  // pw_dir points into `buffer`; the path copies it before the buffer goes away.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_dir() {
  return rooted("config", "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_dir() {
  return rooted("data", "XDG_DATA_HOME", ".local/share");
}

std::filesystem::path daemon_dir() {
  if (auto data = data_dir()) return join(*data, "daemon");
  // Relative, so the place depends on the working directory.
  return "./tolvane-daemon";
}

std::filesystem::path machines_dir() {
  if (auto data = data_dir()) return join(*data, "machines");
  return "./tolvane-machines";
}

}  // namespace tolvane
