// Log lines through spdlog: one named logger per target, sharing the sinks
// of the process's default logger, so the application's setup applies.
#include "log.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace vesk::detail {
namespace {

// Hands each line to an installed capture, or else to the spdlog logger of its target, which is
// created on first use. The capture runs with this mutex held, so it must not log or replace
// itself. The mutex is released before spdlog is called.
std::mutex capture_mutex;
LogCapture capture_to;

std::shared_ptr<spdlog::logger> logger_of(LogTarget target) {
  static std::mutex mutex;
  std::string name(target_name(target));
  // Keeps two threads from both missing the name and registering it; code outside this function
  // can still get in between, hence the catch.
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto base = spdlog::default_logger();
  // Sinks and level are copied at creation; a later change to the default logger's own level does
  // not follow.
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by someone else: use theirs.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace

std::string_view target_name(LogTarget target) {
  switch (target) {
    case LogTarget::Instance: return "vesk_runtime::instance";
    case LogTarget::Engine: return "vesk_runtime::engine";
    case LogTarget::Images: return "vesk_runtime::images";
    case LogTarget::Imports: return "vesk_runtime::imports";
  }
  return "vesk_runtime";
}

void log_line(LogTarget target, LogLevel level, std::string_view message) {
  {
    std::lock_guard lock(capture_mutex);
    if (capture_to) {
      capture_to(target, level, message);
      return;
    }
  }
  spdlog::level::level_enum spd = spdlog::level::info;
  switch (level) {
    case LogLevel::Debug: spd = spdlog::level::debug; break;
    case LogLevel::Info: spd = spdlog::level::info; break;
    case LogLevel::Warn: spd = spdlog::level::warn; break;
    case LogLevel::Error: spd = spdlog::level::err; break;
  }
  // The message is an argument, so braces in it are not read as format fields.
  logger_of(target)->log(spd, "{}", message);
}

void set_log_capture(LogCapture capture) {
  std::lock_guard lock(capture_mutex);
  capture_to = std::move(capture);
}

}  // namespace vesk::detail
