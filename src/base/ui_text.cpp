// Pure text helpers for the panels: ellipsis cuts, home-relative and short
// paths, tab titles and the list filters' match score.
#include "base/ui_text.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace tolvane {
namespace {

// Shortens texts, paths and titles for display and scores filter matches, with lengths counted in
// characters and not bytes. The path helpers build on each other: the home folder is looked up on
// each call, replaced by "~", and the result cut to its last parts, which the tab title then uses.
// Nothing is kept between calls, so a changed HOME takes effect at once.
constexpr std::string_view ellipsis = "…";

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  // Without HOME, the user database; the buffer size is the system's hint.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no hint, hence the fixed size.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is not an error: the call returns 0 and leaves found null.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  // pw_dir points into the local buffer, so the text is copied before returning.
  std::string dir = found->pw_dir;
  if (dir.empty()) return std::nullopt;
  return dir;
}

}  // namespace

std::string truncate_ellipsis(std::string_view text, std::size_t max_chars) {
  // Without this, max_chars - 1 below would wrap around to a huge limit.
  if (max_chars == 0) return {};
  if (::base::utf8_length(text) <= max_chars) return std::string(text);
  std::string out(::base::utf8_prefix(text, max_chars - 1));
  out += ellipsis;
  return out;
}

std::string trim_ellipsis(std::string_view text, std::size_t max_chars) {
  std::string_view trimmed = ::base::trim_white_space(text);
  if (::base::utf8_length(trimmed) <= max_chars) return std::string(trimmed);
  std::string out(::base::utf8_prefix(trimmed, max_chars > 0 ? max_chars - 1 : 0));
  out += ellipsis;
  return out;
}

std::string tilde_path(std::string_view path) {
  std::optional<std::string> found = home_folder();
  if (!found) return std::string(path);
  std::string home = ::base::utf8_lossy(*found);
  while (!home.empty() && home.back() == '/') home.pop_back();
  // A home of "/" is empty by now, and every path starts with an empty prefix.
  if (home.empty()) return std::string(path);
  if (!path.starts_with(home)) return std::string(path);
  std::string_view rest = path.substr(home.size());
  // The match must end at a folder boundary, or "/home/annex" would become "~ex" for the home
  // "/home/ann".
  if (!rest.empty() && rest.front() != '/') return std::string(path);
  return "~" + std::string(rest);
}

std::string short_path(std::string_view path) {
  std::string t = tilde_path(path);
  // These views point into t, which must stay unchanged while they are in use.
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() <= 2) return t;
  std::string out = t.starts_with('~') ? "~/…/" : "/…/";
  out += parts[parts.size() - 2];
  out += '/';
  out += parts.back();
  return out;
}

std::string tab_title(const TabTitleParts& tab) {
  if (tab.user_title) return *tab.user_title;
  if (tab.terminal_title.empty()) return tab.cwd ? short_path(*tab.cwd) : std::string("shell");
  if (!tab.cwd) return tab.terminal_title;
  std::string folder = short_path(*tab.cwd);
  if (tab.terminal_title.find(folder) != std::string::npos ||
      tab.terminal_title.find(*tab.cwd) != std::string::npos)
    return tab.terminal_title;
  return tab.terminal_title + "  ·  " + folder;
}

std::int32_t fuzzy_score(std::string_view text, std::string_view query) {
  // Wide enough that no query a user can type overflows; capped anyway.
  std::int64_t score = 0;
  // Length of the current unbroken run of matches. "abc" in "abxc" scores 5, then 8, then 5 again
  // after the "x" resets it: 18.
  std::int64_t run = 0;
  while (!text.empty() && !query.empty()) {
    std::string_view c = ::base::utf8_prefix(text, 1);
    // If no whole character comes back, one byte is taken instead, so every round shortens the
    // text and the loop ends.
    if (c.empty()) c = text.substr(0, 1);
    std::string_view q = ::base::utf8_prefix(query, 1);
    if (q.empty()) q = query.substr(0, 1);
    if (c == q) {
      score = std::min<std::int64_t>(score + 5 + 3 * run, INT32_MAX);
      ++run;
      query.remove_prefix(q.size());
    } else {
      run = 0;
    }
    text.remove_prefix(c.size());
  }
  return query.empty() ? static_cast<std::int32_t>(score) : -1;
}

}  // namespace tolvane
