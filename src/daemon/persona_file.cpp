// persona.json and the reflections section of daemon.md on disk: the
// persona read at start (an unreadable file kept aside, never replaced),
// saved whole after each change, and dated notes added to daemon.md.
#include "daemon/persona.hpp"

#include "base/file_read.hpp"
#include "base/log.hpp"

#include <base/atomic_file.hpp>
#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

const log::Target logger{"tolvane::daemon"};

std::error_code system_error(int number) { return {number, std::generic_category()}; }

// Renames `from` to `to` unless `to` exists already. Filesystems that
// cannot refuse in the rename itself get a new link and the old name's
// removal, which refuses the same way.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return system_error(errno);
  if (::link(from.c_str(), to.c_str()) != 0) return system_error(errno);
  if (::unlink(from.c_str()) != 0) return system_error(errno);
  return {};
}

// Moves the unreadable file to the first free name beside it.
std::expected<fs::path, std::error_code> keep_aside(const fs::path& path) {
  // Enough for years of broken starts; past it something else is wrong.
  constexpr int names = 1000;
  for (int n = 1; n <= names; ++n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".unreadable") : fmt::format(".unreadable-{}", n);
    const std::error_code error = rename_no_replace(path, aside);
    if (!error) return aside;
    if (error != std::errc::file_exists) return std::unexpected(error);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

PersonaState persona_open(const fs::path& persona_path, const fs::path& daemon_md_path) {
  PersonaState state;
  state.persona_path = persona_path;
  state.daemon_md_path = daemon_md_path;
  auto text = read_file_nonblocking(persona_path);
  std::optional<std::string> fault;
  if (text) {
    if (auto persona = persona_read(*text)) state.snapshot = std::move(*persona);
    else fault = persona.error();
  } else if (text.error() != ENOENT) {
    fault = system_error(text.error()).message();
  }
  if (fault) {
    // The start-up save below must not cost the user this file.
    if (auto aside = keep_aside(persona_path)) {
      logger.warn("daemon: {} does not read ({}); kept as {}, starting with the default persona",
                  persona_path.string(), *fault, aside->string());
    } else {
      state.save_refused = aside.error();
      logger.warn("daemon: {} does not read ({}) and cannot be kept aside ({}); the default persona runs and "
                  "is not saved over it",
                  persona_path.string(), *fault, aside.error().message());
    }
  }
  state.revision = state.snapshot.revision;
  if (state.revision == 0) (void)persona_save(state);
  return state;
}

std::expected<void, std::error_code> persona_save(PersonaState& state) {
  if (state.save_refused) return std::unexpected(*state.save_refused);
  state.snapshot.revision = state.revision;
  if (auto written = base::write_file_atomically(state.persona_path, persona_json(state.snapshot)); !written)
    return std::unexpected(system_error(written.error().system_error));
  return {};
}

std::expected<void, std::error_code> append_recent_reflection(const PersonaState& state, std::string_view text,
                                                              std::chrono::system_clock::time_point now) {
  const std::string_view trimmed = ::base::trim_white_space(text);
  if (trimmed.empty()) return {};
  const auto minute = std::chrono::floor<std::chrono::minutes>(now);
  const auto day = std::chrono::floor<std::chrono::days>(minute);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{minute - day};
  const std::string entry = fmt::format("- [{:04}-{:02}-{:02}T{:02}:{:02}Z] {}\n", static_cast<int>(date.year()),
                                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                        time.hours().count(), time.minutes().count(), trimmed);

  // A user's link to their own copy stays a link: the note goes to the file
  // it points at.
  std::error_code ignored;
  fs::path target = state.daemon_md_path;
  if (fs::is_symlink(fs::symlink_status(target, ignored))) {
    std::error_code error;
    target = fs::weakly_canonical(target, error);
    if (error) return std::unexpected(error);
  }
  std::string content;
  if (auto read = read_file_nonblocking(target)) content = std::move(*read);
  else if (read.error() != ENOENT) return std::unexpected(system_error(read.error()));
  // Replacing a file that is not text with one that holds only the new
  // section would lose it.
  if (!::base::is_valid_utf8(content)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  while (content.ends_with('\n')) content.pop_back();
  constexpr std::string_view heading = "## Recent reflections";
  if (content.find(heading) != std::string::npos) content += "\n" + entry;
  else content += fmt::format("\n\n{}\n{}", heading, entry);
  if (auto written = base::write_file_atomically(target, content); !written)
    return std::unexpected(system_error(written.error().system_error));
  return {};
}

}  // namespace tolvane::daemon
