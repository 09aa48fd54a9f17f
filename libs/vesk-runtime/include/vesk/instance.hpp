// One running vesk: the request that starts it, the messages between the
// application and its thread, and the handle the application keeps. The
// application never calls into the guest; it sends commands and drains
// events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/bundle.hpp"
#include "vesk/images.hpp"
#include "vesk/manifest.hpp"

namespace vesk {

// The instance's clock, made when it starts and shared with its store.
class VeskClock {
 public:
  VeskClock() : start_(std::chrono::steady_clock::now()) {}
  // Milliseconds since the Unix epoch (0 before it).
  uint64_t wall_ms() const;
  // Milliseconds since the clock was made (0 if the clock reads earlier).
  double monotonic_ms() const;
  // Tests: moves both readings forward, as if time had passed.
  void advance_for_tests(double ms) const { skew_ms_.fetch_add(static_cast<int64_t>(ms)); }

 private:
  std::chrono::steady_clock::time_point start_;
  mutable std::atomic<int64_t> skew_ms_{0};
};

struct RunStatus {
  enum class Kind : uint8_t { Starting = 0, Running = 1, Paused = 2, Failed = 3, Waiting = 4 } kind = Kind::Starting;
  std::string reason;  // Failed and Waiting
  friend bool operator==(const RunStatus&, const RunStatus&) = default;
};

namespace event {
struct Frame {
  std::vector<uint8_t> pixels;
  uint32_t x = 0, y = 0, width = 0, height = 0;
};
struct Status {
  RunStatus status;
};
struct Notice {
  std::string text;
};
struct PromptRequest {
  uint32_t id = 0;
  std::string first, second;
};
struct HostCallRequest {
  uint32_t id = 0;
  std::string name, payload;
};
struct AiRequest {
  uint32_t id = 0;
  std::string request;
};
struct Notify {
  std::string text;
};
struct OpenUrl {
  std::string url;
};
struct SetEmbed {
  std::string text;
};
struct Swapped {
  std::optional<std::string> error;
};
struct Snapshot {
  std::vector<uint8_t> state;
};
}  // namespace event

// Instance to application; the variant's index is the event's tag.
using VeskEvent = std::variant<event::Frame, event::Status, event::Notice, event::PromptRequest, event::HostCallRequest,
                               event::AiRequest, event::Notify, event::OpenUrl, event::SetEmbed, event::Swapped,
                               event::Snapshot>;

namespace command {
struct SetVisible {
  bool visible = false;
};
struct SetFocused {
  bool focused = false;
};
struct Pointer {
  int32_t kind = 0;
  float x = 0, y = 0;
  int32_t buttons = 0;
};
struct Key {
  int32_t code = 0, modifiers = 0;
};
struct Wheel {
  float dx = 0, dy = 0;
};
struct PromptAnswer {
  uint32_t id = 0;
  std::optional<std::vector<uint8_t>> answer;
};
struct HostCallAnswer {
  uint32_t id = 0;
  bool ok = false;
  std::vector<uint8_t> payload;
};
struct AiAnswer {
  uint32_t id = 0;
  bool ok = false;
  std::vector<uint8_t> payload;
};
struct Swap {
  std::shared_ptr<const PreparedVesk> build;
};
struct Restart {};
struct Snapshot {};
struct Stop {};
}  // namespace command

// Application to instance; the variant's index is the command's tag.
using VeskCommand = std::variant<command::SetVisible, command::SetFocused, command::Pointer, command::Key, command::Wheel,
                                 command::PromptAnswer, command::HostCallAnswer, command::AiAnswer, command::Swap,
                                 command::Restart, command::Snapshot, command::Stop>;

namespace detail {
struct HandleChannels;
}

// The key-value entries of one vesk and scope, ordered by the keys' bytes.
using KvEntries = std::map<std::string, std::string>;

// A change of a vesk's key-value entries, handed to the host to keep.
struct KvChange {
  enum class Kind : uint8_t { Set, Delete } kind = Kind::Set;
  std::string key;
  std::string value;  // Set only
  StorageScope scope = StorageScope::Install;
};

// The realtime link's messages: the topics of every subscription held, in
// subscription order; and one message to a room topic.
struct RoomSubscribe {
  std::vector<std::string> topics;
};
struct RoomPublish {
  std::string topic;
  std::string payload;
};

using ServiceMessage = std::variant<KvChange, RoomSubscribe, RoomPublish>;

// The sending half of an instance's inbound feeds: through it the host
// hands the instance room messages and reports storage writes it could not
// keep. Any thread may use it; nothing in it waits.
class InboundFeeds {
 public:
  InboundFeeds() = default;
  explicit InboundFeeds(std::shared_ptr<detail::HandleChannels> channels) : channels_(std::move(channels)) {}

  // A storage change the host could not keep: what it was, and why.
  void report_storage_refusal(std::string what, std::string reason) const;

 private:
  friend bool offer_realtime_message(const InboundFeeds&, std::shared_ptr<const std::string>,
                                     std::shared_ptr<const std::string>);
  std::shared_ptr<detail::HandleChannels> channels_;
};

// Hands one room message to the instance: true when it entered the
// realtime feed; false (counted as a drop) when 4096 messages or more than
// 8 MiB wait, or false uncounted once the instance has ended.
bool offer_realtime_message(const InboundFeeds& feeds, std::shared_ptr<const std::string> topic,
                            std::shared_ptr<const std::string> payload);

// The host's services. `load` answers the entries kept for a vesk and
// scope (called once per boot); `send` takes a key-value change or a
// room message, with the sending instance's feeds for the answers; the
// picture fetch is the image loader's. All may be called on any
// instance's thread and must not wait on it.
class VeskServices : public ImageFetcher {
 public:
  ~VeskServices() override = default;
  virtual KvEntries load(StorageScope scope) {
    (void)scope;
    return {};
  }
  virtual void send(ServiceMessage message, const InboundFeeds& feeds) {
    (void)message, (void)feeds;
  }
};

struct StartRequest {
  std::string room;
  std::optional<std::vector<uint8_t>> initial_data;
  std::optional<std::vector<uint8_t>> saved_snapshot;
  std::shared_ptr<const PreparedVesk> prepared;
  std::shared_ptr<VeskServices> services;
  std::function<void()> repaint;  // asks the UI to draw
  CapabilitySet granted;
  float display_scale = 1.0f;
  uint32_t instance_tag = 0;
};

// The application's side of one instance. Releasing it stops the instance.
class VeskHandle {
 public:
  explicit VeskHandle(std::shared_ptr<detail::HandleChannels> channels);
  ~VeskHandle();
  VeskHandle(VeskHandle&&) noexcept = default;
  VeskHandle& operator=(VeskHandle&&) noexcept = default;

  // Enqueues a command (a Stop sets `stop_requested` first); dropped
  // silently once the thread has ended.
  void send(VeskCommand command);
  // Every event queued so far, in order, without waiting.
  std::vector<VeskEvent> drain();
  // True once the instance's thread has ended (or never started).
  bool exited() const;
  // Waits at most `timeout` for the thread to end; true when it has.
  bool wait_exit(std::chrono::milliseconds timeout) const;

  std::shared_ptr<std::atomic<uint64_t>> frames_in_flight;
  std::shared_ptr<std::atomic<uint64_t>> notices_in_flight;
  std::shared_ptr<std::atomic<bool>> stop_requested;

 private:
  std::shared_ptr<detail::HandleChannels> channels_;
};

// Starts the instance's own thread ("vesk-" and its slug), which boots the
// guest and then serves commands until Stop. Always answers a handle; when
// the thread cannot start it is logged and the handle is already exited.
VeskHandle start_instance(StartRequest request);

}  // namespace vesk
