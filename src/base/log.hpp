// The process logger: one named target per module ("tolvane::paths"), lines
// of the form "area :: message", a filter from TOLVANE_LOG. spdlog stays
// behind this header so its heavy templates compile in one file only.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tolvane::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

// A log target. Cheap to copy; lines below the target's level cost one
// comparison. Records are dropped until `install` has run.
class Target {
public:
  explicit Target(std::string_view name);

  bool enabled(Level level) const;
  void write(Level level, std::string_view message) const;

  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Trace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Error, f, std::forward<Args>(args)...);
  }

  const std::string& name() const { return name_; }

private:
  template <typename... Args>
  void emit(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled(level)) write(level, fmt::format(f, std::forward<Args>(args)...));
  }

  std::string name_;
};

// Where records go besides standard error; tests capture lines with it.
using Capture = std::function<void(Level, std::string_view target, std::string_view message)>;

struct Options {
  std::string filter;        // e.g. "info,tolvane::paths=debug,gpu=warn"
  std::string style;         // "always", "never", else automatic colour
  bool to_stderr = true;
  Capture capture;           // optional extra sink
};

// Options from the environment: TOLVANE_LOG (filter) and TOLVANE_LOG_STYLE.
Options options_from_env();

// Installs the process logger. Only the first call in a process takes
// effect (later calls return false), except `install_for_tests`.
bool install(Options options);

// Replaces the installed logger; tests use it to capture records.
void install_for_tests(Options options);

// The level a filter gives a target: the longest matching "prefix=level"
// entry, else the bare default level, else info; GPU layers default to warn.
Level level_for(std::string_view filter, std::string_view target);

}  // namespace tolvane::log
