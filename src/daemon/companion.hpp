// The running companion: the records its threads share, the two channels
// that carry work to its main loop, the handle the user interface holds,
// and `daemon_worker`, which brings it all up from the settings and the
// companion's folder.
#pragma once

#include "ai/model_handle.hpp"
#include "daemon/budget.hpp"
#include "daemon/chat_log.hpp"
#include "daemon/compaction.hpp"
#include "daemon/events.hpp"
#include "daemon/daemon_config.hpp"
#include "daemon/gate.hpp"
#include "daemon/knowledge.hpp"
#include "daemon/persona.hpp"
#include "daemon/read_batch.hpp"
#include "daemon/toolbelt.hpp"
#include "daemon/turn_context.hpp"

#include <base/channel.hpp>

#include <atomic>
#include <chrono>
#include <expected>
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
class CompanionWatcher;  // daemon/watcher.hpp
struct PluginRegistry;  // daemon/plugins.hpp
struct ScheduleStore;   // daemon/schedule.hpp
struct ScheduleEntry;   // daemon/schedule.hpp
struct LoadedFiles;     // daemon/loaded_files.hpp

// Asks the window for a new frame; callable from any thread.
using RepaintSignal = std::function<void()>;

// The companion's memory: its knowledge store's shared record.
using MemoryStore = KnowledgeShared;

inline constexpr std::size_t chat_ring_size = 200;

// The chat state's status byte, which the face and the tile show. The loop
// sets idle, thinking and spoke; a clicked worker sets listening.
enum class CompanionStatus : std::uint8_t { Idle = 0, Thinking = 1, Listening = 2, Spoke = 3 };

// The chat state: what the user interface draws and every companion
// thread reads and writes, one lock for all of it.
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
  std::uint8_t face_state = 0;  // a CompanionStatus

  // The summary of the older chat and how many of the oldest ring lines it
  // covers; the mark that it was made from lines holding outside words
  // stays once set, since every later summary folds this one in.
  std::string compaction_summary;
  std::size_t compacted = 0;
  bool summary_untrusted = false;

  // The companion's usage since it started, each total saturating.
  std::uint32_t call_count = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
};

void set_status(DaemonShared& shared, CompanionStatus status);  // lock held
// Pushes a line onto the ring (lock held), dropping the oldest past
// `chat_ring_size` and lowering the compacted count by as many.
void chat_ring_push(DaemonShared& shared, ChatMessage message);

using DaemonCommand = CompanionCommand;

using Instant = std::chrono::steady_clock::time_point;

// Small values the handle, the main loop and the observer hand each other.
struct DaemonSlots {
  std::mutex mutex;
  std::string terminal_tail;              // the hot shell tile's recent text
  std::optional<Instant> last_brain_call;  // the observer holds heartbeats back after one
  std::optional<Instant> last_reflection;  // the reflection mark; cleared when one is asked for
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
  // What the companion's read_file calls returned, shown in every turn.
  std::shared_ptr<LoadedFiles> loaded_files;
  // The watches on the configured folders and the tiles' checkouts; none
  // when nothing could be watched.
  std::shared_ptr<CompanionWatcher> watcher;
  // The main loop's events. The observer closes them once it has passed on
  // what came before the handle's Shutdown; without an observer the handle
  // closes them as it goes. Either ends the loop.
  std::shared_ptr<base::Channel<DaemonEvent>> events;
  bool observer_started = false;
  std::shared_ptr<DaemonSlots> slots;
  RepaintSignal repaint;
};

// A button a spoken reply proposes: a call, with the label the brain gave
// it, or (no call) a decline that only dismisses.
struct ProposedAction {
  std::optional<ToolCall> call;
  std::string label;
};

// What one brain turn came to: a failure with its text, silence, or a
// reply that may speak and may carry buttons and effects.
struct TurnReply {
  bool speak = false;
  std::string text;
  std::vector<ProposedAction> actions;
  std::vector<ToolCall> effects;
  std::optional<std::string> model;
  std::optional<ReplyUsage> usage;
};
struct TurnFailure {
  std::string error;
};
struct TurnSilence {};
using TurnResult = std::variant<TurnFailure, TurnSilence, TurnReply>;

// What a reflection asks for: memory drafts, effects, a diary line and a
// mood change.
struct MemoryDraft {
  std::string kind;
  std::string body;
  std::vector<std::string> tags;
};
struct ReflectionOutcome {
  std::vector<MemoryDraft> memories;
  std::vector<ToolCall> effects;
  std::optional<std::string> diary_line;
  std::optional<PersonalityDelta> trait_delta;
  std::optional<std::string> model;
  std::optional<ReplyUsage> usage;
};

// The brain as the loop calls it: one operation per kind of event, and the
// reflection. Each builds its prompt from the turn context, blocks on the
// brain role's model and reads the reply.
class LoopBrain {
public:
  virtual ~LoopBrain() = default;
  virtual TurnResult on_trigger(const Trigger& trigger, const TurnContext& context, const ChainContext& chain) = 0;
  virtual TurnResult on_message(const std::string& text, bool force, const TurnContext& context,
                                const ChainContext& chain) = 0;
  virtual TurnResult on_tool_result(const FollowUp& result, const TurnContext& context, const ChainContext& chain) = 0;
  virtual std::expected<ReflectionOutcome, std::string> reflect(const TurnContext& context) = 0;
};

class Brain;  // daemon/brain.hpp

// The loop's view of the companion's brain: its turns and reflection as
// the loop takes them.
std::shared_ptr<LoopBrain> loop_brain(std::shared_ptr<const Brain> brain);

// The memory gate's verdict on a draft (keep, score, reason).
struct MemoryGateVerdict {
  bool keep = true;
  float score = 0.5f;
  std::string reason;
};


// The clocks the loop reads; tests move them by hand.
using LoopClock = BudgetClock;

// The loop's context, assembled by the worker and owned by the loop. The
// shares point at records other threads hold too; the functions are the
// seams through which the worker lends the loop its collaborators.
struct DaemonLoopContext {
  std::shared_ptr<base::Channel<DaemonEvent>> events;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<LoopBrain> brain;
  std::shared_ptr<GateState> gate;
  std::shared_ptr<DaemonShared> chat;
  // The terminal tail, the last brain call and the reflection mark.
  std::shared_ptr<DaemonSlots> slots;
  // The hot tile's folder and the tab requests the companion queues.
  std::shared_ptr<ActionDesk> desk;
  RepaintSignal repaint;
  std::shared_ptr<ChatLog> chat_log;
  std::shared_ptr<DailyBudget> budget;
  std::shared_ptr<const PluginRegistry> plugins;
  std::shared_ptr<ScheduleStore> schedule;
  std::shared_ptr<MemoryStore> memory;
  PersonaStore persona;
  std::shared_ptr<LoadedFiles> loaded_files;
  std::shared_ptr<base::Channel<DaemonCommand>> commands;
  DaemonConfig config;
  // The companion's folder and the configuration folder: writes into them
  // always wait for the user's click.
  std::filesystem::path companion_folder;
  std::optional<std::filesystem::path> config_folder;

  // Carries out one tool call (the toolbelt's `run_tool_call`).
  std::function<ToolOutcome(const ToolCall&, const ToolContext&)> run_tool;
  // Fires the schedule's due entries; returns when the next one is due.
  std::function<std::optional<Instant>(DaemonLoopContext&)> schedule_run;
  // Starts a compaction on a thread of its own (the `Compactor`, which runs
  // one at a time and checks, counts and charges its call); false when one
  // is still running or none could start.
  std::function<bool(CompactionJob)> compact;
  // Runs one plug-in read for a batch.
  PluginCall plugin_read;
  // Judges one memory draft (kind, body, tags, terminal text).
  std::function<MemoryGateVerdict(const MemoryDraft&, const std::string&)> memory_gate;
  // The button's label and the explanation beside a proposed call; by
  // default the call's summary and its record.
  std::function<std::string(const ToolCall&)> action_label;
  std::function<std::string(const ToolCall&)> explain_action;
  // The pending schedule as the prompt shows it.
  std::function<std::string(const std::vector<ScheduleEntry>&)> format_schedule;

  LoopClock clock;
  // The longest wait for an event: due entries and the reflection cadence
  // are looked at no less often.
  std::chrono::steady_clock::duration idle_wait = std::chrono::seconds(30);
};

// The companion's main loop; runs on the calling thread until the stop
// flag is seen or the event channel closes, then drops the context.
void daemon_loop(DaemonLoopContext loop);

// One turn outside the loop's own events, on the loop's thread: the
// schedule runner's due prompts, as a trigger (ambient unless the user made
// the entry) or as the user's own message. Budget, context, brain, reply
// and effects as for any turn; no gate is asked.
void run_trigger_turn(DaemonLoopContext& loop, const Trigger& trigger, ChainContext chain);
void run_message_turn(DaemonLoopContext& loop, const std::string& text, bool force, ChainContext chain);

// Starts `daemon_loop` on the thread "daemon-brain"; false when the
// thread could not start.
bool start_daemon_loop(DaemonLoopContext loop);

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

// Appends a line to chat.jsonl, then to the ring: `chat_push`
// (daemon/chat_upkeep.hpp) for threads that hold the log and the status only.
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
