// The settings file's mechanics: one careful read path (no blocking on a
// FIFO, UTF-8 checked, TOML errors turned into values), the register of
// files that must not be overwritten, and the locked, atomic write path.
#include "config/config.hpp"

#include <base/atomic_file.hpp>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "records/toml_read.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cerrno>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

namespace tolvane {
namespace {

const log::Target logger{"tolvane::config"};

std::string system_message(int error) {
  return std::error_code(error, std::system_category()).message();
}

// ---------------------------------------------------------------- reading

enum class ReadState { Missing, Failed, Read };

struct FileText {
  ReadState state = ReadState::Missing;
  std::string text;   // the content when read
  std::string error;  // why it could not be read
};

// Hand-written settings are a few KiB. A file far larger is a mistake, and
// reading and parsing it would hold up the first frame and every save.
constexpr std::uintmax_t settings_file_cap = 4u << 20;
constexpr std::string_view too_large = "it is larger than 4 MiB, far more than settings need";

// Reads the whole file as UTF-8. A FIFO or device must not block the
// program, so the file is opened non-blocking and its type checked before
// a single byte is read.
FileText read_file_text(const std::filesystem::path& path) {
  FileText result;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) return result;
    result.state = ReadState::Failed;
    result.error = system_message(error);
    return result;
  }
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    result.state = ReadState::Failed;
    result.error = system_message(errno);
  } else if (S_ISDIR(info.st_mode)) {
    result.state = ReadState::Failed;
    result.error = system_message(EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    result.state = ReadState::Failed;
    result.error = "not a regular file";
  } else if (static_cast<std::uintmax_t>(info.st_size) > settings_file_cap) {
    result.state = ReadState::Failed;
    result.error = too_large;
  } else {
    char buffer[16384];
    for (;;) {
      if (result.text.size() > settings_file_cap) {  // it grew while being read
        result.state = ReadState::Failed;
        result.error = too_large;
        result.text.clear();
        break;
      }
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result.state = ReadState::Failed;
        result.error = system_message(errno);
        break;
      }
      if (n == 0) {
        result.state = ReadState::Read;
        break;
      }
      result.text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (result.state == ReadState::Read && !::base::is_valid_utf8(result.text)) {
    result.state = ReadState::Failed;
    result.error = "stream did not contain valid UTF-8";
    result.text.clear();
  }
  return result;
}

// The first line of a reader's message, short enough for a settings page.
std::string first_line_cut(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(::base::utf8_prefix(line, 120));
}

struct Inspection {
  enum class Kind { Missing, Problem, Healthy } kind = Kind::Missing;
  std::string problem;
  toml::table table;
};

// One read and parse that gives both the health verdict and the table, so
// the check and the load cannot disagree about a file changing in between.
Inspection inspect(const std::filesystem::path& path) {
  Inspection result;
  FileText file = read_file_text(path);
  if (file.state == ReadState::Missing) return result;
  result.kind = Inspection::Kind::Problem;
  if (file.state == ReadState::Failed) {
    result.problem = fmt::format("could not be read ({})", file.error);
    return result;
  }
  auto parsed = toml_read::parse(file.text);
  if (!parsed) {
    result.problem = fmt::format("has a mistake in it ({})", first_line_cut(parsed.error()));
    return result;
  }
  if (const toml::node* app = parsed->get("app"); app && !app->is_table()) {
    result.problem = "has an [app] that is not a section";
    return result;
  }
  result.kind = Inspection::Kind::Healthy;
  result.table = std::move(*parsed);
  return result;
}

// ----------------------------------------------------- secret permissions

bool secret_key_name(std::string_view key) {
  std::string name = text::ascii_lower(key);
  for (std::string_view exact : {"pat", "token", "secret", "password", "key", "api_key"})
    if (name == exact) return true;
  for (std::string_view suffix : {"_token", "_key", "_secret", "_password"})
    if (name.ends_with(suffix)) return true;
  return false;
}

// The dotted name of the first key that holds a non-empty secret text.
std::optional<std::string> find_secret(const toml::table& table, const std::string& prefix) {
  for (const auto& [key, node] : table) {
    std::string name = prefix.empty() ? std::string(key.str())
                                      : prefix + "." + std::string(key.str());
    if (const auto* value = node.as_string(); value && !value->get().empty() &&
                                              secret_key_name(key.str()))
      return name;
    if (const auto* inner = node.as_table())
      if (auto found = find_secret(*inner, name)) return found;
    if (const auto* list = node.as_array())
      for (const auto& item : *list)
        if (const auto* inner = item.as_table())
          if (auto found = find_secret(*inner, name)) return found;
  }
  return std::nullopt;
}

// Tokens in a file other users can read are as good as theirs. One warning
// per process is enough; it names the file and the fix, never the value.
void warn_if_secret_exposed(const std::filesystem::path& path, const toml::table& table) {
  static std::atomic<bool> warned{false};
  if (warned.load(std::memory_order_relaxed)) return;
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 077) == 0) return;
  auto key = find_secret(table, "");
  if (!key) return;
  if (warned.exchange(true)) return;
  logger.warn(
      "config :: {} holds a secret ({}) and other users can read it; run chmod 600 {} to fix "
      "that",
      path.string(), *key, path.string());
}

// --------------------------------------------------------------- register

// The register is process-wide by nature: whoever meets a broken file must
// keep every later writer away from it. One lock, held for single lookups.
struct UnreadableRegister {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

UnreadableRegister& unreadable_register() {
  static UnreadableRegister instance;
  return instance;
}

// Paths are compared component by component: "/a//b" and "/a/./b" are the
// same file as "/a/b".
std::filesystem::path register_key(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void unregister(const std::filesystem::path& path) {
  auto& reg = unreadable_register();
  std::lock_guard lock(reg.mutex);
  reg.paths.erase(register_key(path));
}

// ---------------------------------------------------------------- writing

// Every writer of config.toml in this process loads, changes and saves the
// whole file; without one lock around that sequence two writers of
// different sections would each save the table without the other's change.
std::mutex& writer_mutex() {
  static std::mutex mutex;
  return mutex;
}

ConfigError io_error(std::string message) {
  return ConfigError{ConfigErrorReason::Io, std::move(message)};
}

// Follows a chain of symbolic links to the file they name, so a save
// replaces that file and leaves the link in place.
std::expected<std::filesystem::path, ConfigError> follow_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return std::unexpected(io_error(fmt::format("{}: {}", path.string(), error.message())));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(io_error(fmt::format("{}: {}", path.string(), system_message(ELOOP))));
}

// Deep equality where NaN equals NaN: a value written as nan reads back
// as nan, and that is a faithful round trip.
bool same_node(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* table = a.as_table()) {
    const toml::table& other = *b.as_table();
    if (table->size() != other.size()) return false;
    for (const auto& [key, value] : *table) {
      const toml::node* match = other.get(key.str());
      if (!match || !same_node(value, *match)) return false;
    }
    return true;
  }
  if (const auto* list = a.as_array()) {
    const toml::array& other = *b.as_array();
    if (list->size() != other.size()) return false;
    for (std::size_t i = 0; i < list->size(); ++i)
      if (!same_node((*list)[i], other[i])) return false;
    return true;
  }
  if (const auto* real = a.as_floating_point()) {
    double x = real->get();
    double y = b.as_floating_point()->get();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (const auto* text = a.as_string()) return text->get() == b.as_string()->get();
  if (const auto* integer = a.as_integer()) return integer->get() == b.as_integer()->get();
  if (const auto* flag = a.as_boolean()) return flag->get() == b.as_boolean()->get();
  if (const auto* date = a.as_date()) return date->get() == b.as_date()->get();
  if (const auto* time = a.as_time()) return time->get() == b.as_time()->get();
  if (const auto* stamp = a.as_date_time()) return stamp->get() == b.as_date_time()->get();
  return false;
}

// The whole table as TOML text. Strings are written as basic strings with
// escapes only: toml++'s literal and multi-line forms lose a leading line
// break or a trailing quote. Its key printer still writes some quoted keys
// bare (a key holding a quote, a tab or a line break), so the text is read
// back and compared, and a table that would not survive its own file is
// refused rather than saved damaged.
std::expected<std::string, ConfigError> serialise(const toml::table& table) {
  constexpr auto flags = toml::format_flags::allow_unicode_strings |
                         toml::format_flags::allow_binary_integers |
                         toml::format_flags::allow_octal_integers |
                         toml::format_flags::allow_hexadecimal_integers |
                         toml::format_flags::indentation;
  std::string text;
  try {
    std::ostringstream out;
    out << toml::toml_formatter{table, flags};
    text = std::move(out).str();
  } catch (const std::exception& failure) {
    return std::unexpected(ConfigError{ConfigErrorReason::InvalidData, failure.what()});
  }
  if (!text.empty() && text.back() != '\n') text += '\n';  // a text file ends its last line
  // A file that is not UTF-8 would be unreadable at the next start.
  if (!::base::is_valid_utf8(text))
    return std::unexpected(ConfigError{ConfigErrorReason::InvalidData,
                                       "a setting holds text that is not valid UTF-8"});
  auto again = toml_read::parse(text);
  if (!again || !same_node(table, *again))
    return std::unexpected(ConfigError{
        ConfigErrorReason::InvalidData,
        "the settings cannot be written as TOML that reads back the same (a key name "
        "holding a quote, a tab or a line break does that)"});
  return text;
}

}  // namespace

// ------------------------------------------------------------ public API

std::optional<std::filesystem::path> config_file_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "config.toml";
}

std::string mark_unreadable(const std::filesystem::path& path, std::string message) {
  auto& reg = unreadable_register();
  std::lock_guard lock(reg.mutex);
  reg.paths.insert(register_key(path));
  return message;
}

bool is_marked_unreadable(const std::filesystem::path& path) {
  auto& reg = unreadable_register();
  std::lock_guard lock(reg.mutex);
  return reg.paths.contains(register_key(path));
}

std::optional<std::string> config_health(const std::filesystem::path& path) {
  Inspection found = inspect(path);
  if (found.kind == Inspection::Kind::Problem) return mark_unreadable(path, found.problem);
  if (found.kind == Inspection::Kind::Healthy) warn_if_secret_exposed(path, found.table);
  return std::nullopt;
}

std::optional<std::string> config_problem(const std::filesystem::path& path) {
  Inspection found = inspect(path);
  if (found.kind == Inspection::Kind::Problem) return found.problem;
  return std::nullopt;
}

std::expected<toml::table, ConfigError> config_table_load(const std::filesystem::path& path) {
  Inspection found = inspect(path);
  switch (found.kind) {
    case Inspection::Kind::Problem:
      mark_unreadable(path, found.problem);
      return std::unexpected(ConfigError{
          ConfigErrorReason::InvalidData,
          fmt::format("tolvane's settings file {}, so nothing is saved to it until it is fixed "
                      "or moved away ({})",
                      found.problem, path.string())});
    case Inspection::Kind::Missing:
      // Moved away: the next write starts a fresh file.
      unregister(path);
      return toml::table{};
    case Inspection::Kind::Healthy:
      break;
  }
  if (is_marked_unreadable(path))
    return std::unexpected(ConfigError{
        ConfigErrorReason::InvalidData,
        fmt::format("tolvane's settings file could not be read earlier and reads now, so "
                    "nothing is saved to it until tolvane is started again, and what you fixed "
                    "in it is kept ({})",
                    path.string())});
  warn_if_secret_exposed(path, found.table);
  return std::move(found.table);
}

std::expected<std::optional<toml::table>, std::string> config_table_read(
    const std::filesystem::path& path) {
  Inspection found = inspect(path);
  if (found.kind == Inspection::Kind::Problem)
    return std::unexpected(mark_unreadable(path, found.problem));
  if (found.kind == Inspection::Kind::Missing) return std::nullopt;
  warn_if_secret_exposed(path, found.table);
  return std::move(found.table);
}

std::optional<toml::table> config_table_peek(const std::filesystem::path& path) {
  FileText file = read_file_text(path);
  if (file.state != ReadState::Read) return std::nullopt;
  auto parsed = toml_read::parse(file.text);
  if (!parsed) return std::nullopt;
  warn_if_secret_exposed(path, *parsed);
  return std::move(*parsed);
}

std::expected<std::filesystem::path, ConfigError> config_edit(
    const std::function<void(toml::table&)>& edit) {
  return config_edit_checked([&](toml::table& table) -> std::expected<void, ConfigError> {
    edit(table);
    return {};
  });
}

std::expected<std::filesystem::path, ConfigError> config_edit_checked(
    const std::function<std::expected<void, ConfigError>(toml::table&)>& edit) {
  auto dir = config_dir();
  if (!dir)
    return std::unexpected(ConfigError{ConfigErrorReason::NotFound, "no config dir available"});
  std::filesystem::path path = *dir / "config.toml";
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  if (error) return std::unexpected(io_error(fmt::format("{}: {}", dir->string(), error.message())));

  std::lock_guard lock(writer_mutex());
  auto table = config_table_load(path);
  if (!table) return std::unexpected(std::move(table.error()));
  if (auto edited = edit(*table); !edited) return std::unexpected(std::move(edited.error()));

  auto text = serialise(*table);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto saved = config_file_save(path, *text); !saved) return std::unexpected(saved.error());
  return path;
}

std::expected<std::filesystem::path, ConfigError> config_write(std::string_view name,
                                                               toml::table section) {
  return config_edit([&](toml::table& table) { table.insert_or_assign(name, std::move(section)); });
}

std::expected<void, ConfigError> config_file_save(const std::filesystem::path& path,
                                                  std::string_view text_to_save) {
  auto resolved = follow_links(path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::filesystem::path& target = *resolved;

  // Never more open than owner read and write, nor than the file replaced:
  // a user who made the file read-only keeps it so.
  unsigned mode = base::private_file_mode;
  if (struct stat info{}; ::stat(target.c_str(), &info) == 0) mode = info.st_mode & base::private_file_mode;
  auto saved = base::write_file_atomically(target, text_to_save, mode);
  if (!saved) {
    const auto& error = saved.error();
    if (error.reason == base::AtomicWriteFailure::Create)
      return std::unexpected(io_error(fmt::format("{}: {}", error.temporary.string(), system_message(error.system_error))));
    return std::unexpected(io_error(error.message));
  }
  return {};
}

void set_text_key(toml::table& table, std::string_view key, std::string_view value) {
  table.insert_or_assign(key, std::string(value));
}

void set_or_remove_text_key(toml::table& table, std::string_view key,
                            const std::optional<std::string>& value) {
  if (value && !value->empty())
    set_text_key(table, key, *value);
  else
    table.erase(key);
}

}  // namespace tolvane
