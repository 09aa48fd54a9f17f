// The companion's observation channel: a locked queue of owned events.
#include "observation.hpp"

namespace tolvane {

void ObservationChannel::send(ObservationEvent event) {
  std::lock_guard lock(mutex_);
  // Tested under the lock that close() takes, so no event can slip into the queue after close()
  // has emptied it.
  if (closed_) return;
  queue_.push_back(std::move(event));
}

// Never waits. An empty queue and a closed channel both give nullopt, so the caller can't tell
// them apart.
std::optional<ObservationEvent> ObservationChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  ObservationEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void ObservationChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

void send_tab_signal(const ObserverHandle& channel, const ObservationEvent& event) {
  if (channel) channel->send(event);
}

}  // namespace tolvane
