// The process logger behind log.hpp, written with spdlog.
#include "base/log.hpp"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <shared_mutex>

namespace tolvane::log {
namespace {

// The GUI's graphics layers are chatty at info; they log at warn unless the
// filter names them.
constexpr std::string_view gpu_prefixes[] = {"gpu", "gl", "sdl"};

// Names match exactly, in lower case and without inner spaces; anything else gives none, which
// makes level_for skip the entry.
std::optional<Level> parse_level(std::string_view text) {
  if (text == "trace") return Level::Trace;
  if (text == "debug") return Level::Debug;
  if (text == "info") return Level::Info;
  if (text == "warn" || text == "warning") return Level::Warn;
  if (text == "error") return Level::Error;
  if (text == "off") return Level::Off;
  return std::nullopt;
}

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  // Reached only by a value outside the enumerators.
  return spdlog::level::off;
}

bool has_prefix(std::string_view target, std::string_view prefix) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  // The prefix must end at a module boundary: "gpu" covers "gpu" and "gpu::draw" but not "gpux".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// base_sink holds its mutex around sink_it_, so calls to one sink's capture do not overlap. A
// capture must not log to the same sink, since that would take the mutex twice on one thread.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit CaptureSink(Capture capture) : capture_(std::move(capture)) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = Level::Info;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::Trace; break;
      case spdlog::level::debug: level = Level::Debug; break;
      case spdlog::level::info: level = Level::Info; break;
      case spdlog::level::warn: level = Level::Warn; break;
      // Takes in err and critical, as Level has nothing above Error.
      default: level = Level::Error; break;
    }
    // The views point into the record and are good only during the call; a capture that keeps the
    // text must copy it.
    capture_(level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
             std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

private:
  Capture capture_;
};

// The installed logger state. Writers replace it whole under the lock;
// every log call reads it under the shared side.
struct State {
  // Kept because loggers are made on first use, and each needs its level worked out then.
  std::string filter;
  std::vector<spdlog::sink_ptr> sinks;
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Guards the `state` pointer and the logger map behind it.
std::shared_mutex state_lock;
State* state = nullptr;  // owned; the current one lives as long as the process
std::atomic<bool> installed{false};

// Finds the target's logger or makes it on first use; null until a state is installed. The shared
// pointer lets the caller go on logging after the lock is released, even if the state is replaced
// meanwhile.
std::shared_ptr<spdlog::logger> logger_for(std::string_view name) {
  {
    std::shared_lock read(state_lock);
    if (!state) return nullptr;
    if (auto it = state->loggers.find(name); it != state->loggers.end()) return it->second;
  }
  std::unique_lock write(state_lock);
  if (!state) return nullptr;
  // The shared lock was given up before this one was taken, so another thread may have added the
  // logger or replaced the state in between; both are checked again.
  if (auto it = state->loggers.find(name); it != state->loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), state->sinks.begin(),
                                                 state->sinks.end());
  // The level is set before the logger enters the map, so no other thread finds it half prepared.
  logger->set_level(to_spd(level_for(state->filter, name)));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%-5l%$ %n: %v");
  state->loggers.emplace(std::string(name), logger);
  return logger;
}

void replace_state(Options options) {
  // Built completely outside the lock, which is then held only to swap the pointers.
  auto next = new State;
  next->filter = std::move(options.filter);
  if (options.to_stderr) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        options.style == "always"  ? spdlog::color_mode::always
        : options.style == "never" ? spdlog::color_mode::never
                                   : spdlog::color_mode::automatic);
    next->sinks.push_back(sink);
  }
  if (options.capture) next->sinks.push_back(std::make_shared<CaptureSink>(options.capture));
  State* previous = nullptr;
  {
    std::unique_lock write(state_lock);
    previous = state;
    state = next;
  }
  // Loggers handed out earlier hold their own references to their sinks, and
  // nothing keeps a pointer into the state outside the lock: the old one can go.
  delete previous;
}

}  // namespace

Level level_for(std::string_view filter, std::string_view target) {
  std::optional<Level> fallback;
  size_t best_len = 0;
  std::optional<Level> best;
  size_t start = 0;
  // Using <= also visits the empty entry of an empty filter or after a final comma; it parses to
  // no level and changes nothing. The last entry sets `start` past the size and ends the loop.
  while (start <= filter.size()) {
    size_t end = filter.find(',', start);
    if (end == std::string_view::npos) end = filter.size();
    std::string_view entry = filter.substr(start, end - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (auto eq = entry.find('='); eq != std::string_view::npos) {
      std::string_view prefix = entry.substr(0, eq);
      auto level = parse_level(entry.substr(eq + 1));
      // The longest prefix wins, and with >= the later of two equally long ones does.
      // "tolvane=warn,tolvane::paths=debug" gives "tolvane::paths" debug and "tolvane::log" warn.
      if (level && has_prefix(target, prefix) && prefix.size() >= best_len) {
        best = level;
        best_len = prefix.size();
      }
    } else if (auto level = parse_level(entry)) {
      fallback = level;
    }
    start = end + 1;
  }
  if (best) return *best;
  // Checked before the bare level, so a filter of just "debug" still leaves "gpu" at warn;
  // "gpu=debug" is needed to open it up.
  for (auto prefix : gpu_prefixes)
    if (has_prefix(target, prefix)) return Level::Warn;
  return fallback.value_or(Level::Info);
}

Options options_from_env() {
  Options options;
  if (const char* filter = std::getenv("TOLVANE_LOG")) options.filter = filter;
  if (const char* style = std::getenv("TOLVANE_LOG_STYLE")) options.style = style;
  return options;
}

bool install(Options options) {
  bool expected = false;
  // The atomic exchange lets exactly one of several simultaneous callers go on.
  if (!installed.compare_exchange_strong(expected, true)) return false;
  replace_state(std::move(options));
  return true;
}

void install_for_tests(Options options) {
  // Also claims the flag, so a later install() cannot displace the test's logger.
  installed = true;
  replace_state(std::move(options));
}

// Stores only the name. The logger is looked up on each call, so a target built before install()
// starts working once it has run.
Target::Target(std::string_view name) : name_(name) {}

bool Target::enabled(Level level) const {
  // Off is a threshold, not a level for records; spdlog ranks it highest, so it would otherwise
  // pass should_log.
  if (level == Level::Off) return false;
  auto logger = logger_for(name_);
  return logger && logger->should_log(to_spd(level));
}

void Target::write(Level level, std::string_view message) const {
  if (auto logger = logger_for(name_)) logger->log(to_spd(level), message);
}

}  // namespace tolvane::log
