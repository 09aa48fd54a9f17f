// The running companion: the records its threads share, the two channels
// that carry work to its main loop, the handle the user interface holds,
// and `daemon_worker`, which brings it all up from the settings and the
// companion's folder.
#pragma once

#include "ai/model_handle.hpp"
#include "daemon/budget.hpp"
#include "daemon/chat_log.hpp"
#include "daemon/events.hpp"
#include "daemon/daemon_config.hpp"
#include "daemon/gate.hpp"
#include "daemon/knowledge.hpp"
#include "daemon/persona.hpp"

#include <base/channel.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvane::daemon {

struct ActionDesk;      // daemon/actions.hpp
struct PluginRegistry;  // daemon/plugins.hpp
struct ScheduleStore;   // daemon/schedule.hpp

// Asks the window for a new frame; callable from any thread.
using RepaintSignal = std::function<void()>;

// The companion's memory: its knowledge store's shared record.
using MemoryStore = KnowledgeShared;

// The status the user interface draws.
struct DaemonShared {
  std::mutex mutex;
  std::deque<ChatMessage> chat;  // the newest 200, newest last
  std::string brain_label;
  std::string gate_label;
  std::string persona_name;
  std::string activity = "idle";
  std::string activity_detail;
  std::optional<std::string> brain_error;
  std::optional<std::chrono::steady_clock::time_point> last_daemon_line;
  std::uint64_t persona_revision_seen = 0;
  std::uint8_t in_view = 0;
  std::uint8_t unread = 0;
  std::uint8_t face_state = 0;
};

inline constexpr std::size_t chat_ring_size = 200;

using DaemonCommand = CompanionCommand;

// Something the observer noticed for the main loop: a heartbeat, watched
// files, terminal events. Its kinds and their handling are the loop's.
struct TriggerEvent {
  std::string kind;
  std::string detail;
};

// The main loop's model: made only when the brain provider was built.
struct DaemonBrain {
  std::string label;
  std::string model;
  DaemonConfig config;
  std::shared_ptr<ai::ModelHandle> provider;
  std::shared_ptr<const PluginRegistry> plugins;
};

using Instant = std::chrono::steady_clock::time_point;

// Small values the handle, the main loop and the observer hand each other.
struct DaemonSlots {
  std::mutex mutex;
  std::string text;
  std::optional<Instant> first_instant;   // the observer's last trigger
  std::optional<Instant> second_instant;  // cleared when a reflection is asked for
  std::map<std::string, std::string> records;
  // An animation state shown until its deadline (the window's celebrations).
  std::optional<std::pair<std::string, Instant>> pose;
};

struct DaemonHandle {
  DaemonHandle() = default;
  DaemonHandle(const DaemonHandle&) = delete;
  DaemonHandle& operator=(const DaemonHandle&) = delete;
  // Dropping the last share stops the companion's threads.
  ~DaemonHandle();

  std::shared_ptr<base::Channel<DaemonCommand>> commands;
  DaemonConfig config;
  std::filesystem::path daemon_md;
  std::shared_ptr<DaemonShared> shared;
  std::shared_ptr<std::mutex> persona_mutex;
  std::shared_ptr<PersonaState> persona;
  std::shared_ptr<MemoryStore> memory;
  std::shared_ptr<GateState> gate;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ChatLog> chat_log;  // none when no folder could hold it
  std::shared_ptr<DailyBudget> budget;
  std::shared_ptr<ActionDesk> actions;  // the buttons' queue, folder and runners
  std::shared_ptr<const PluginRegistry> plugins;
  std::shared_ptr<ScheduleStore> schedule;  // none when it could not be read
  std::shared_ptr<base::Channel<TriggerEvent>> triggers;
  std::shared_ptr<DaemonSlots> slots;
  RepaintSignal repaint;
};

// The gate role's state from the settings: its model when one is built
// (a gate that should run but could not be built is left without one and
// so holds ambient work), and the protected folders when escalation is on.
std::shared_ptr<GateState> build_gate_state(const DaemonConfig& config,
                                            const std::optional<ai::ProviderSettings>& gate_role);

// Reads the settings and brings the companion up; none only when
// `[daemon] enabled` is false. Every other failure is logged and worked
// around, so a handle always comes back. With the agent platform's client
// its memories go to the knowledge store, which a thread of its own looks
// up (and fills from older files) meanwhile.
std::shared_ptr<DaemonHandle> daemon_worker(RepaintSignal repaint,
                                            std::shared_ptr<const brammock_sdk::Client> platform = nullptr);

// Appends a line to chat.jsonl, then to the ring. The same as the main
// loop's push, for threads that hold the log and the status only.
void post_chat_line(const std::shared_ptr<ChatLog>& log, DaemonShared& shared, ChatMessage message);
// The same, also noting the time of a companion line and the unread flag.
void daemon_chat_post(DaemonHandle& handle, ChatSpeaker speaker, std::string body);
// The user's typed line: shown and kept at once, then handed to the main
// loop without waiting. A full channel gives a "busy" line instead.
void daemon_send_text(DaemonHandle& handle, std::string_view text);
void request_reflection(DaemonHandle& handle);
void budget_reset(DaemonHandle& handle);
void daemon_set_activity(DaemonHandle& handle, std::string_view word);
// Shows a scene of the face (a glyph face's state word, "celebrating") in
// the slot until `span` from now; a word no face has is logged at debug
// level and sets nothing.
void daemon_show_scene(DaemonHandle& handle, std::string_view scene, std::chrono::steady_clock::duration span);
// Whether the user is on the companion's tile; turning to true clears the
// unread mark, which a companion line set while the user was elsewhere.
void daemon_tile_focus(DaemonHandle& handle, bool focused);
void daemon_set_activity_detail(DaemonHandle& handle, std::string_view word, std::string_view detail);

// The daemon.md seed written on first run.
extern const std::string_view daemon_md_seed;
inline constexpr std::string_view greeting =
    "I'm here. I'll keep an eye on the terminal and pipe up when I see something useful.";

}  // namespace tolvane::daemon
