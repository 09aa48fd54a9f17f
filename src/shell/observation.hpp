// What the terminals tell the companion: output seen, commands typed, tabs
// opened and closed. Producers send owned copies on a bounded channel and
// never wait; the companion drains it on its own thread.
#pragma once

#include <base/channel.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Part of the line came in as a paste: words the user may not have typed.
  bool pasted = false;
  friend bool operator==(const CommandCaptured&, const CommandCaptured&) = default;
};

// Text pasted into a tab, cut to `pasted_text_limit` bytes: the companion
// must know pasted words from typed ones.
struct TextPasted {
  std::string text;
  friend bool operator==(const TextPasted&, const TextPasted&) = default;
};

// More than any paste the companion looks into (a mention, a size that
// says "paste"), small enough that a flood of pastes stays cheap.
inline constexpr std::size_t pasted_text_limit = 16 * 1024;

// The folder a tab's shell reported it moved to.
struct FolderChanged {
  std::string folder;
  friend bool operator==(const FolderChanged&, const FolderChanged&) = default;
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

using ObservationEvent = std::variant<OutputChunk, CommandCaptured, TabOpened, TabClosed, TextPasted, FolderChanged>;

// Multi-producer, one consumer. An output event is at most about 200
// bytes (a 120-byte preview and a digest), so 1024 of them hold a few
// seconds of a busy terminal's output in about 200 KiB while the companion
// catches up; pastes, larger, come at the user's pace.
inline constexpr std::size_t observation_capacity = 1024;

class ObservationChannel : public base::Channel<ObservationEvent> {
 public:
  ObservationChannel() : Channel(observation_capacity) {}
};

using ObserverHandle = std::shared_ptr<ObservationChannel>;

// Sends an owned copy of the event without waiting: the senders are the UI
// thread and the output pumps, which must never stall for an observer.
// Nothing happens when the channel is gone or closed; when it is full the
// event is dropped (the companion misses it, the terminal does not slow).
void send_tab_signal(const ObserverHandle& channel, const ObservationEvent& event);

}  // namespace tolvane
