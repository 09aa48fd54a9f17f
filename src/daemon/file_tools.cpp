// The file tools: where a named path really leads, what of it waits for a
// click, and the reads, writes and deletes with their per-file lines.
#include "daemon/file_tools.hpp"

#include "base/atomic_file.hpp"
#include "base/file_read.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "daemon/loaded_files.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

// As many links in a row as the kernel follows before it calls it a loop.
constexpr int most_links = 40;

// Error numbers from the system calls and from std::error_code end up here, so that messages for
// failed files are worded alike.
std::string system_text(int error) { return std::generic_category().message(error); }

// "/a/b/" and "/a/b" are one path here; "/" stays.
fs::path without_trailing_slash(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Follows every link in the path and needs all of it to exist; a missing part gives ENOENT, which
// real_parents relies on. realpath allocates the result when given no buffer, and the unique_ptr
// frees it.
std::expected<fs::path, int> realpath_of(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(errno);
  return fs::path(real.get());
}

// `path` (absolute, ".." folded) with the folders above its last component
// made real as far as they exist; the missing rest is kept as named. A
// file standing where a folder should be fails (ENOTDIR).
std::expected<fs::path, int> real_parents(const fs::path& path) {
  // The root has no last component to keep apart, so it is returned as it is.
  if (!path.has_relative_path()) return path;
  fs::path existing = path.parent_path();
  fs::path missing;
  // Climbs one folder at a time until one exists. For "/a/b/c/d.txt", where only "/a" exists and
  // links to "/x", `missing` grows to "c" and then "b/c", and the result is "/x/b/c/d.txt".
  while (true) {
    // The trailing slash makes realpath refuse a file on the way.
    auto real = realpath_of(existing.has_relative_path() ? fs::path(existing.native() + "/") : existing);
    // The file name is put back unresolved, so the result may itself be a link. That is what
    // delete_file needs, and `followed` takes it from there.
    if (real) return (missing.empty() ? *real : *real / missing) / path.filename();
    // Only a missing folder is a reason to climb on. Other errors, such as a forbidden folder or a
    // loop of links, are handed to the caller, and the root ends the climb.
    if (real.error() != ENOENT || !existing.has_relative_path()) return std::unexpected(real.error());
    missing = missing.empty() ? existing.filename() : existing.filename() / missing;
    existing = existing.parent_path();
  }
}

// Follows `entry` while it is a link, to wherever the last one points,
// also when that does not exist (yet).
std::expected<fs::path, int> followed(fs::path entry) {
  // The last round only looks: a chain of 40 links is followed to its end, while one of 41 leaves
  // the loop and is reported as ELOOP.
  for (int hop = 0; hop <= most_links; ++hop) {
    struct stat info{};
    // A path that does not exist ends the walk as a result and not as an error, so a write through
    // a link to a missing file is judged by the place where the file would appear.
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return entry;
    std::error_code ec;
    const fs::path points_to = fs::read_symlink(entry, ec);
    if (ec) return std::unexpected(ec.value());
    // A relative link counts from the folder that holds it: "/p/a" pointing to "../q/b" leads to
    // "/q/b".
    const fs::path next = without_trailing_slash(
        (points_to.is_absolute() ? points_to : entry.parent_path() / points_to).lexically_normal());
    // The folders of the new place may be links as well, so they are made real before the next
    // round looks at its last component.
    auto real = real_parents(next);
    if (!real) return std::unexpected(real.error());
    entry = *real;
  }
  return std::unexpected(ELOOP);
}

// A folder the rules name (the checkout, the companion's folder, ~/.ssh):
// as real as the paths judged against it, so that a link to it or in it
// does not hide it.
std::optional<fs::path> real_root(const std::optional<fs::path>& folder) {
  // Goes through the same steps as resolve_tool_path, so that both sides of a comparison have the
  // same form. A folder that does not exist yet still gets a path, because real_parents keeps the
  // missing names.
  if (!folder || folder->empty()) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(*folder, ec);
  if (ec) return std::nullopt;
  auto entry = real_parents(without_trailing_slash(absolute.lexically_normal()));
  if (!entry) return std::nullopt;
  auto target = followed(*entry);
  if (!target) return std::nullopt;
  return *target;
}

// True when `path` is `root` or lies below it, component by component.
bool within(const fs::path& path, const fs::path& root) {
  // Comparing components and not text keeps "/a/bc" out of "/a/b". Both paths must be absolute and
  // without a trailing slash, since that slash would count as one more, empty component.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// Leaves out "." and "..", which are steps in a path and not hidden names.
bool dot_name(const fs::path& component) {
  const std::string& name = component.native();
  return name.size() > 1 && name.front() == '.' && name != "..";
}

// A held call: nothing was done.
ToolOutcome held(std::string_view tool, std::string_view why) {
  // The first flag says that the call did not succeed, the second that it waits for a click.
  return {fmt::format("{}: {} — {}", tool, needs_click_text, why), false, true};
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += between;
    out += parts[i];
  }
  return out;
}

// Why reading `target` waits for a click, or nothing.
std::optional<std::string> read_hold_reason(const fs::path& target) {
  // `target` must have its links followed already; a link elsewhere that leads into one of these
  // folders is then caught like a direct path.
  if (auto home = home_dir()) {
    for (const char* folder : {".ssh", ".aws", ".gnupg"}) {
      auto root = real_root(*home / folder);
      if (root && within(target, *root))
        return fmt::format("{} is under ~/{}, where secrets are kept", target.native(), folder);
    }
  }
  if (auto settings = real_root(config_file_path()); settings && target == *settings)
    return fmt::format("{} is the program's config.toml, which may hold keys", target.native());
  // Any other file may be read without a click, also outside the checkout, which is where reads
  // differ from writes.
  return std::nullopt;
}

// Why writing `target` waits for a click, or nothing.
std::optional<std::string> write_hold_reason(const fs::path& target, const std::optional<fs::path>& checkout) {
  // The first rule that matches gives the reason, so the special folders come before the general
  // dot names, and the checkout comes last. Only a target inside a known checkout that meets none
  // of the rules goes through without a click.
  const std::string& shown = target.native();
  if (auto companion = real_root(daemon_dir()); companion && within(target, *companion))
    return fmt::format("{} is in the companion's folder", shown);
  if (auto settings = real_root(config_dir()); settings && within(target, *settings))
    return fmt::format("{} is in the configuration folder", shown);
  // Looks at the whole path, unlike the dot-name rule below, so a .git folder above the checkout
  // counts too.
  for (const auto& component : target)
    if (component == ".git") return fmt::format("{} is under a .git folder", shown);
  // Dot names count below the checkout only: a checkout that itself lies
  // in a dot folder does not hold every write in it.
  const bool inside = checkout && within(target, *checkout);
  // With the checkout "/h/.work/p", the target "/h/.work/p/src/a.c" is judged as "src/a.c" and is
  // not held for ".work". Outside the checkout the full path is judged.
  const fs::path below = inside ? target.lexically_relative(*checkout) : target;
  if (dot_name(target.filename())) return fmt::format("{} is a dotfile", shown);
  for (const auto& component : below.parent_path())
    if (dot_name(component)) return fmt::format("{} is in a dot folder", shown);
  if (!checkout) return fmt::format("{} is outside the hot tile's checkout (none is known)", shown);
  if (!inside) return fmt::format("{} is outside the hot tile's checkout {}", shown, checkout->native());
  return std::nullopt;
}

std::optional<fs::path> checkout_of(const ToolContext& context) {
  if (!context.checkout) return std::nullopt;
  return real_root(fs::path(*context.checkout));
}

// An unreadable time gives nothing instead of an error, so read_file can still record the file it
// has read.
std::optional<fs::file_time_type> modified_time(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

// The whole text of the file at `target`, which must be the file judged:
// a link put in its place since is refused, and what is not a regular file
// (a device that never ends, a folder) is not read.
std::expected<std::string, std::string> read_text(const fs::path& target) {
  // This check gives folders and devices a clear message. A failing lstat is passed over, as the
  // read below reports its own error.
  struct stat info{};
  if (::lstat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return std::unexpected(S_ISDIR(info.st_mode) ? system_text(EISDIR) : std::string("not a regular file"));
  auto read = read_file_nonblocking(target, FinalLink::Refuse);
  if (!read) return std::unexpected(system_text(read.error()));
  // Other bytes are turned into an error for this one file, so they never reach the text of the
  // result.
  if (!::base::is_valid_utf8(*read)) return std::unexpected(std::string("not UTF-8 text"));
  return std::move(*read);
}

}  // namespace

// Puts the single path first and drops empty entries and repeats. Repeats are found by spelling
// alone: "a" and "./a" both stay.
std::vector<std::string> tool_paths(const std::optional<std::string>& path,
                                    const std::optional<std::vector<std::string>>& paths) {
  std::vector<std::string> out;
  if (path && !path->empty()) out.push_back(*path);
  if (paths)
    for (const auto& each : *paths)
      if (!each.empty() && std::find(out.begin(), out.end(), each) == out.end()) out.push_back(each);
  return out;
}

// Only "~/" is expanded; a lone "~" stays a plain file name. The slash is cut off with the tilde
// because appending a path that starts with one would replace the home folder.
fs::path expand_home(std::string_view path) {
  if (path.size() >= 2 && path.starts_with("~/"))
    if (auto home = home_dir()) return *home / path.substr(2);
  return fs::path(path);
}

// Returns two places: `entry`, the name itself with real folders above it, and `target`, where
// that name leads through links. If "/w/l" links to "/d/x", they are "/w/l" and "/d/x". Reads and
// writes are judged and done on the target, deletions act on the entry.
std::expected<ResolvedPath, int> resolve_tool_path(std::string_view path, const std::optional<std::string>& folder) {
  fs::path named = expand_home(path);
  if (named.empty()) return std::unexpected(ENOENT);
  if (named.is_relative()) {
    fs::path base = folder && !folder->empty() ? fs::path(*folder) : fs::path();
    std::error_code ec;
    // A missing, empty or relative folder is completed with the process's current directory, so
    // what follows works on an absolute path.
    if (base.is_relative()) base = fs::current_path(ec) / base;
    if (ec) return std::unexpected(ec.value());
    named = base / named;
  }
  auto entry = real_parents(without_trailing_slash(named.lexically_normal()));
  if (!entry) return std::unexpected(entry.error());
  auto target = followed(*entry);
  if (!target) return std::unexpected(target.error());
  return ResolvedPath{*entry, *target};
}

// Works in two passes: every path is resolved and judged first, and then the files are read. One
// path that needs a click holds the whole call before anything is read.
ToolOutcome read_file(const ReadFile& call, const ToolContext& context) {
  const std::vector<std::string> paths = tool_paths(call.path, call.paths);
  if (paths.empty()) return {"read_file: no path(s) provided", false};

  std::vector<std::expected<ResolvedPath, int>> resolved;
  std::vector<std::string> reasons;
  for (const auto& path : paths) {
    resolved.push_back(resolve_tool_path(path, context.cwd));
    // A path that did not resolve gives no reason to hold; it becomes an error section in the
    // second pass. A call by the operator skips the rules altogether.
    if (!context.by_operator && resolved.back())
      if (auto why = read_hold_reason(resolved.back()->target)) reasons.push_back(*why);
  }
  if (!reasons.empty()) return held("read_file", joined(reasons, "; "));

  std::vector<std::string> sections;
  std::size_t total = 0;
  bool failed = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::expected<std::string, std::string> text = std::unexpected(std::string());
    if (resolved[i])
      text = read_text(resolved[i]->target);
    else
      text = std::unexpected(system_text(resolved[i].error()));
    if (!text) {
      sections.push_back(fmt::format("── {} ──\nERROR: {}", paths[i], text.error()));
      failed = true;
      continue;
    }
    sections.push_back(fmt::format("── {} ({} bytes) ──\n{}", paths[i], text->size(), *text));
    total += text->size();
    // Recorded under the resolved target and not the name in the call, so different names for one
    // file lead to the same record.
    if (context.loaded_files)
      loaded_files_record(*context.loaded_files, resolved[i]->target, *text, modified_time(resolved[i]->target),
                          std::chrono::system_clock::now());
  }
  // The number of files is that of the paths asked for, while the bytes count only what was read.
  // A single failure makes the whole call unsuccessful, though the other sections are still
  // returned.
  const std::string summary = paths.size() == 1 ? fmt::format("read {} ({} bytes)", paths[0], total)
                                                : fmt::format("read {} files ({} bytes total)", paths.size(), total);
  return {summary + "\n\n" + joined(sections, "\n\n"), !failed};
}

ToolOutcome write_file(const WriteFile& call, const ToolContext& context) {
  const bool has_path = call.path && !call.path->empty();
  // Contents that are present but empty pass this test and write an empty file; only absent ones
  // are refused.
  if (has_path && !call.contents)
    return {fmt::format("write_file: `path` set without `contents` (path={}) — supply both, or use the `files` array",
                        *call.path),
            false};
  std::vector<FileWrite> entries;
  if (has_path) entries.push_back({*call.path, *call.contents});
  // Entries with an empty path are dropped without a message. Repeated paths are kept and written
  // in order, so the last one stands.
  if (call.files)
    for (const auto& file : *call.files)
      if (!file.path.empty()) entries.push_back(file);
  if (entries.empty()) return {"write_file: no path/contents provided", false};
  return write_files(entries, context);
}

// Judges all entries before it writes the first, so a held call leaves the disk untouched. Once
// writing has begun, a failing entry does not stop the others or undo the files already written.
ToolOutcome write_files(const std::vector<FileWrite>& entries, const ToolContext& context) {
  const std::optional<fs::path> checkout = checkout_of(context);
  std::vector<std::expected<ResolvedPath, int>> resolved;
  std::vector<std::string> reasons;
  for (const auto& entry : entries) {
    resolved.push_back(resolve_tool_path(entry.path, context.cwd));
    if (!context.by_operator && resolved.back())
      if (auto why = write_hold_reason(resolved.back()->target, checkout)) reasons.push_back(*why);
  }
  if (!reasons.empty()) return held("write_file", joined(reasons, "; "));

  std::vector<std::string> lines;
  std::size_t total = 0;
  bool failed = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileWrite& entry = entries[i];
    if (!resolved[i]) {
      lines.push_back(fmt::format("✗ {} : {}", entry.path, system_text(resolved[i].error())));
      failed = true;
      continue;
    }
    const fs::path& target = resolved[i]->target;
    // Missing folders are made above the resolved target, after the hold rules have passed it. If
    // that fails, only this entry is given up.
    if (const fs::path parent = target.parent_path(); !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) {
        lines.push_back(fmt::format("✗ mkdir {}: {}", parent.native(), system_text(ec.value())));
        failed = true;
        continue;
      }
    }
    // Writes to the target and not to the entry, so a link named in the call stays a link and the
    // file behind it gets the contents.
    if (auto written = ::base::write_user_file_atomically(target, entry.contents); !written) {
      lines.push_back(fmt::format("✗ {} : {}", entry.path, system_text(written.error().system_error)));
      failed = true;
      continue;
    }
    lines.push_back(fmt::format("✓ {} ({} bytes)", entry.path, entry.contents.size()));
    total += entry.contents.size();
  }
  const std::string summary = entries.size() == 1
                                  ? fmt::format("wrote {} ({} bytes)", entries[0].path, total)
                                  : fmt::format("wrote {} files ({} bytes total)", entries.size(), total);
  return {summary + "\n" + joined(lines, "\n"), !failed};
}

ToolOutcome delete_file(const DeleteFile& call, const ToolContext& context) {
  const std::vector<std::string> paths = tool_paths(call.path, call.paths);
  if (paths.empty()) return {"delete_file: no path(s) provided", false};
  // Without the operator every deletion waits, wherever the paths lead, so none of them is
  // resolved first.
  if (!context.by_operator)
    return held("delete_file", fmt::format("deleting {} cannot be undone", joined(paths, ", ")));

  std::vector<std::string> lines;
  std::size_t deleted = 0;
  bool failed = false;
  for (const auto& path : paths) {
    // Each path is resolved just before its own deletion, so it sees what earlier ones removed: a
    // folder can go after the files in it, if the call names them in that order.
    auto resolved = resolve_tool_path(path, context.cwd);
    struct stat info{};
    // Zero stands for a finished deletion. The steps below work on the entry, so a link is removed
    // and not what it points to, and rmdir takes only an empty folder.
    int error = 0;
    if (!resolved)
      error = resolved.error();
    else if (::lstat(resolved->entry.c_str(), &info) != 0)
      error = errno;
    else if ((S_ISDIR(info.st_mode) ? ::rmdir(resolved->entry.c_str()) : ::unlink(resolved->entry.c_str())) != 0)
      error = errno;
    if (error) {
      lines.push_back(fmt::format("✗ {} : {}", path, system_text(error)));
      failed = true;
      continue;
    }
    lines.push_back(fmt::format("deleted {}", path));
    ++deleted;
  }
  // With three paths of which one fails, this reads "deleted 2/3 entries", and the lines below
  // tell which one and why.
  const std::string summary = paths.size() == 1 ? fmt::format("deleted {}", paths[0])
                                                : fmt::format("deleted {}/{} entries", deleted, paths.size());
  return {summary + "\n" + joined(lines, "\n"), !failed};
}

}  // namespace tolvane::daemon
