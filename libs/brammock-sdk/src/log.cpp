// The client's log target: a named spdlog logger sharing the sinks of the
// process's default logger, so the application's setup applies.
#include "brammock_sdk/log.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

namespace brammock_sdk {
namespace {

std::mutex capture_mutex;
LogCapture capture_to;

// Finds the logger by name or builds it from the default logger's sinks and level as they are at
// that moment. The lock keeps two threads from both building one.
std::shared_ptr<spdlog::logger> client_logger() {
  static std::mutex mutex;
  constexpr const char* name = "brammock_sdk::client";
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Other code may register the same name between the lookup and here; that logger is then used.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace

void log_line(LogLevel level, std::string_view message) {
  {
    // Held while the capture runs, so a capture must not log through log_line or replace itself.
    std::lock_guard lock(capture_mutex);
    if (capture_to) {
      capture_to(level, message);
      return;
    }
  }
  const auto spd = level == LogLevel::Debug  ? spdlog::level::debug
                   : level == LogLevel::Info ? spdlog::level::info
                                             : spdlog::level::warn;
  client_logger()->log(spd, "{}", message);
}

// An empty function restores normal logging.
void set_log_capture(LogCapture capture) {
  std::lock_guard lock(capture_mutex);
  capture_to = std::move(capture);
}

}  // namespace brammock_sdk
