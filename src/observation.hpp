// What the terminals tell the companion: output seen, commands typed, tabs
// opened and closed. Producers send owned copies on an unbounded channel
// and never wait; the companion drains it on its own thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tolvane {

struct OutputChunk {
  std::string digest;  // first 8 bytes of the chunk's SHA-256, 16 lower-case hex digits
  std::string preview;  // plain text of the chunk, at most 120 bytes and "…"
  std::uint64_t bytes = 0;
  friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
};

struct CommandCaptured {
  std::string command;
  std::uint32_t exit_code = 0;  // not known when the line is typed; always 0
  friend bool operator==(const CommandCaptured&, const CommandCaptured&) = default;
};

struct TabOpened {
  std::string title;
  std::optional<std::string> cwd;
  friend bool operator==(const TabOpened&, const TabOpened&) = default;
};

struct TabClosed {
  std::string title;
  std::optional<std::string> cwd;
  friend bool operator==(const TabClosed&, const TabClosed&) = default;
};

using ObservationEvent = std::variant<OutputChunk, CommandCaptured, TabOpened, TabClosed>;

// Multi-producer, one consumer. Once the consumer closes it, sends are
// dropped without a message.
class ObservationChannel {
 public:
  void send(ObservationEvent event);
  std::optional<ObservationEvent> try_receive();
  void close();

 private:
  std::mutex mutex_;  // producers are the UI thread and workers; the consumer is the companion
  std::deque<ObservationEvent> queue_;
  bool closed_ = false;
};

using ObserverHandle = std::shared_ptr<ObservationChannel>;

// Sends an owned copy of the event; nothing happens when the channel is
// gone or closed.
void send_tab_signal(const ObserverHandle& channel, const ObservationEvent& event);

}  // namespace tolvane
