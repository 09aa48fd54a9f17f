// The warning sink: one process-wide slot behind a mutex, since a warning
// may come from any thread that reads a reply.
#include "nuvix_ai/log.hpp"

#include <memory>
#include <mutex>

namespace nuvix_ai {
namespace {

std::mutex sink_mutex;
std::shared_ptr<LogSink> sink;

}  // namespace

void set_warning_sink(LogSink next) {
  auto made = next ? std::make_shared<LogSink>(std::move(next)) : nullptr;
  std::lock_guard lock(sink_mutex);
  sink = std::move(made);
}

void log_warning(std::string_view target, std::string_view message) {
  std::shared_ptr<LogSink> current;
  {
    std::lock_guard lock(sink_mutex);
    current = sink;
  }
  if (current) (*current)(target, message);
}

}  // namespace nuvix_ai
