// The client's log lines go to the target "brammock_sdk::client", through
// spdlog behind this header; a test may capture them instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace brammock_sdk {

enum class LogLevel : std::uint8_t { Debug, Info, Warn };

void log_line(LogLevel level, std::string_view message);

// Tests: every line goes to `capture` instead of the logger (nullptr ends it).
using LogCapture = std::function<void(LogLevel, std::string_view)>;
void set_log_capture(LogCapture capture);

}  // namespace brammock_sdk
