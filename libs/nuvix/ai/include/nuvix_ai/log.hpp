// Where the library's few warnings go. The library prints nothing itself:
// the application installs a sink that hands the lines to its logger
// (targets such as "nuvix_providers::bedrock"); without one they are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace nuvix_ai {

using LogSink = std::function<void(std::string_view target, std::string_view message)>;

// Replaces the sink; may be called at any time from any thread.
void set_warning_sink(LogSink sink);

void log_warning(std::string_view target, std::string_view message);

}  // namespace nuvix_ai
