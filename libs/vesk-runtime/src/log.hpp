// The runtime's four log targets. spdlog stays behind this header; a test
// may capture the lines instead.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace vesk::detail {

enum class LogTarget : uint8_t { Instance, Engine, Images, Imports };
enum class LogLevel : uint8_t { Debug, Info, Warn, Error };

std::string_view target_name(LogTarget target);  // "vesk_runtime::engine", …
void log_line(LogTarget target, LogLevel level, std::string_view message);

template <typename... Args>
void log_warn(LogTarget target, fmt::format_string<Args...> f, Args&&... args) {
  log_line(target, LogLevel::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_error(LogTarget target, fmt::format_string<Args...> f, Args&&... args) {
  log_line(target, LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_info(LogTarget target, fmt::format_string<Args...> f, Args&&... args) {
  log_line(target, LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
}

// Tests: every line goes to `capture` instead of the loggers (nullptr ends it).
using LogCapture = std::function<void(LogTarget, LogLevel, std::string_view)>;
void set_log_capture(LogCapture capture);

}  // namespace vesk::detail
