// Shell command of new tabs: override, environment, then system defaults.
#include "shell/shell.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace tolvane {
namespace {

// Written by the UI thread when the setting changes; read by any thread that
// opens a terminal tab.
std::shared_mutex override_lock;
std::string shell_override;

std::string user_database_shell() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return {};
  if (!found->pw_shell || !::base::is_valid_utf8(found->pw_shell)) return {};
  return found->pw_shell;
}

}  // namespace

void set_shell_override(std::string_view shell) {
  std::string trimmed(::base::trim_white_space(shell));
  std::unique_lock hold(override_lock);
  shell_override = std::move(trimmed);
}

ShellCommand default_shell() {
  {
    std::shared_lock hold(override_lock);
    if (!shell_override.empty()) return {shell_override, {}};
  }
  // An empty SHELL names no program; treat it as unset.
  if (const char* shell = std::getenv("SHELL"); shell && *shell && ::base::is_valid_utf8(shell))
    return {shell, {}};
  std::error_code ec;
  if (std::filesystem::exists("/bin/zsh", ec)) return {"/bin/zsh", {}};
  // Without zsh a tab would die at once; use the user's own login shell.
  if (std::string shell = user_database_shell(); !shell.empty()) return {shell, {}};
  return {"/bin/sh", {}};
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace tolvane
