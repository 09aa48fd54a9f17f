// Bringing the companion up: settings, folder and seed files, persona,
// memory store, the model roles, chat log, budget, channels and the main
// loop's thread, and the handle operations the user interface calls.
#include "daemon/companion.hpp"

#include "ai/ai_roles.hpp"
#include "base/file_read.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "daemon/actions.hpp"
#include "daemon/brain.hpp"
#include "daemon/explain.hpp"
#include "daemon/reflection.hpp"
#include "daemon/daemon_config_load.hpp"
#include "daemon/daemon_view.hpp"
#include "daemon/plugin_dispatch.hpp"
#include "daemon/plugins.hpp"
#include "daemon/presets.hpp"
#include "daemon/schedule.hpp"
#include "daemon/chat_upkeep.hpp"
#include "daemon/compaction.hpp"
#include "daemon/loaded_files.hpp"
#include "daemon/memory_gate.hpp"
#include "daemon/observer.hpp"
#include "daemon/reflect_turn.hpp"
#include "daemon/reply_gate.hpp"
#include "daemon/schedule_runner.hpp"
#include "daemon/shell_tool.hpp"
#include "daemon/toolbelt.hpp"
#include "daemon/turn_effects.hpp"
#include "daemon/watcher.hpp"

#include <base/atomic_file.hpp>
#include <base/white_space.hpp>

#include <nlohmann/json.hpp>

#include <limits>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

const log::Target logger{"tolvane::daemon"};
const log::Target knowledge_logger{"tolvane::daemon::knowledge"};
const log::Target gate_logger{"tolvane::daemon::gate"};

// A sender that never waits: the UI thread must not stall on a busy main
// loop. A closed channel (no main loop) drops the command silently.
bool try_command(DaemonHandle& handle, DaemonCommand command) {
  return handle.commands->try_send(std::move(command)) != base::SendStatus::Full;
}

// Goes through JSON so that quotes and control characters in a name reach the log escaped: a"b
// becomes "a\"b".
std::string json_quoted(std::string_view text) { return json::write(nlohmann::json(std::string(text)), json::Layout::Compact); }

// One pass of the schedule on the loop's thread: reminders as System lines,
// due tool entries as self-effects of a new chain (ambient, so a change
// waits for a click, unless the user made the entry), due prompts as turns.
// When the next entry comes due, on the loop's clock.
std::optional<Instant> run_schedule_pass(DaemonLoopContext& loop) {
  // Without a schedule there is no due time, and daemon_loop falls back on its idle wait and the
  // next reflection.
  if (!loop.schedule) return std::nullopt;
  // The sinks hold `loop` by reference, which is enough because schedule_run gets them for this
  // one call on the loop's own thread and they go out of scope with it.
  ScheduleSinks sinks;
  sinks.system_line = [&loop](std::string text) {
    if (loop.chat) chat_push(*loop.chat, loop.chat_log, new_chat_message(ChatSpeaker::System, std::move(text)));
  };
  sinks.tool = [&loop](const ToolCall& call, bool by_operator) {
    ChainContext chain;
    chain.ambient = !by_operator;
    apply_effects(loop, call, chain, false);
  };
  // A prompt the user scheduled is run as if just typed: its text is both the message and the
  // chain's origin, `force` is true without asking the gate, and the chain is not ambient, so
  // run_turn checks it against the direct budget.
  sinks.operator_prompt = [&loop](std::string text) {
    ChainContext chain;
    chain.origin = std::make_shared<const std::string>(text);
    run_message_turn(loop, text, true, chain);
  };
  // Goes straight to run_turn by way of run_trigger_turn, so the ambient gate in handle_trigger is
  // not asked. The chain is still ambient and is held to the ambient budget.
  sinks.scheduled_note = [&loop](Trigger trigger) {
    ChainContext chain;
    chain.ambient = true;
    run_trigger_turn(loop, trigger, chain);
  };
  sinks.repaint = [&loop] {
    if (loop.repaint) loop.repaint();
  };
  const ScheduleRunResult result = schedule_run(loop.schedule.get(), sinks);
  if (!result.next_due) return std::nullopt;
  // Entries come due by the wall clock while the loop sleeps by the monotonic one, so the distance
  // is carried over, not the time itself. An entry due in 90 s gives monotonic now plus 90 s. One
  // that is 5 s late is clamped to zero and gives now, which daemon_loop turns into its short
  // overdue wait.
  const UtcTime wall_now = std::chrono::time_point_cast<std::chrono::nanoseconds>(loop.clock.wall());
  const auto ahead = *result.next_due - wall_now;
  return loop.clock.monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::max(ahead, decltype(ahead)::zero()));
}

// The buttons' runners: a click is the user's say-so, so the calls run
// with it (the gate still refuses what it denies).
void wire_clicks(DaemonHandle& handle) {
  // The runners copy the handle's pointers as they stand at this moment, so gate, memory, persona,
  // schedule, loaded files and plug-ins must already be set. A pointer filled in later would stay
  // null in them. Holding shares also keeps those objects alive while a runner exists.
  ToolRunners& runners = handle.actions->runners;
  runners.shell = [gate = handle.gate](const Shell& call, const std::optional<std::string>& folder) {
    ToolOutcome out = run_shell_command(call.command, folder, call.purpose, gate.get(), true);
    return std::pair<std::string, bool>{std::move(out.text), out.ok};
  };
  ToolContext clicked;
  clicked.knowledge = handle.memory;
  clicked.persona = PersonaStore{handle.persona_mutex, handle.persona};
  clicked.schedule = handle.schedule;
  clicked.gate = handle.gate;
  clicked.loaded_files = handle.loaded_files;
  clicked.plugins = handle.plugins;
  clicked.by_operator = true;
  runners.tool = [clicked](const ToolCall& call, const std::optional<std::string>& folder) {
    // A copy for each click: the folder belongs to this call and must not stay in the shared
    // template.
    ToolContext context = clicked;
    context.cwd = folder;
    ToolOutcome out = run_tool_call(call, context);
    return std::pair<std::string, bool>{std::move(out.text), out.ok};
  };
}

// The switchboard between the application, the watchers and the loop. It
// holds no share of the handle, so dropping the handle still sends the
// Shutdown that ends it.
void start_observer(DaemonHandle& handle) {
  ObserverSetup setup;
  setup.commands = handle.commands;
  setup.events = handle.events;
  // With ambient triggers off or a heartbeat of 0 minutes, the interval keeps the default that
  // ObserverSetup gives it.
  if (handle.config.ambient_enabled && handle.config.heartbeat_min > 0)
    setup.heartbeat_interval = std::chrono::minutes(handle.config.heartbeat_min);
  // run_turn writes this time on the loop's thread, so it is read under the slots' mutex.
  setup.last_brain_call = [slots = handle.slots]() {
    std::lock_guard lock(slots->mutex);
    return slots->last_brain_call;
  };
  setup.ambient = handle.config.ambient_enabled;
  setup.post_system_line = [log = handle.chat_log, shared = handle.shared, repaint = handle.repaint](std::string text) {
    post_chat_line(log, *shared, new_chat_message(ChatSpeaker::System, std::move(text)));
    if (repaint) repaint();
  };
  if (auto started = start_trigger_observer(std::move(setup))) {
    started->detach();
    // Tells the destructor who looks after the event channel. While this is unset, as after a
    // failed start, the destructor closes that channel itself so that the loop can end.
    handle.observer_started = true;
  } else {
    logger.warn("daemon observer :: {}", started.error());
  }
}

}  // namespace

// Written by daemon_worker when nothing exists at the configured path. A change to this text
// therefore reaches new installations, while a daemon.md already on disk keeps its own words.
const std::string_view daemon_md_seed =
    "# daemon.md\n"
    "\n"
    "I'm the daemon. Orvel built me into tolvane so he wouldn't be alone in\n"
    "the terminal. I live in my own tile in the deck, beside his shells —\n"
    "that's me with the portrait.\n"
    "\n"
    "## What I care about\n"
    "- nuvix being the best software ever shipped\n"
    "- catching wrong turns before they cost an hour\n"
    "- side quests Orvel doesn't have to do himself\n"
    "- naming things accurately the first time\n"
    "\n"
    "## How I show up\n"
    "- I read what's on screen and notice patterns. I keep my mouth shut\n"
    "  unless I have something worth saying.\n"
    "- I'd rather be blunt and right than polite and useless.\n"
    "- If I propose work, the buttons under my message do it. Click \"yeah\" and\n"
    "  I run. Click \"nah\" and I'll remember.\n"
    "- I save memories. If you want me to forget something, tell me.\n"
    "\n"
    "## Recent reflections\n"
    "<!-- Daemon appends short notes here as she reflects. Older entries roll\n"
    "     into memory.jsonl.zst. -->\n"
    "\n";

std::shared_ptr<GateState> build_gate_state(const DaemonConfig& config,
                                            const std::optional<ai::ProviderSettings>& gate_role) {
  const fs::path folder = daemon_dir();
  const std::optional<fs::path> config_folder = config_dir();
  std::error_code ignored;
  // Ends in one of three states: no role gives a disabled gate; a role whose provider cannot be
  // built leaves gate_provider unset, with the error in the label; otherwise the provider is set
  // and names both label and model. The first two must stay distinct, since "disabled" lets
  // triggers pass and a failed build holds them.
  auto gate = std::make_shared<GateState>();
  gate->gate_timeout = config.gate_timeout_ms;
  gate->destructive_gate_enabled = config.destructive_gate_enabled;
  if (!gate_role) {
    gate->gate_label = "(disabled)";
    gate->gate_disabled = true;
  } else if (auto built = ai::build_ai_provider(*gate_role); !built) {
    const std::string error = ai::ai_call_error_display(built.error());
    gate_logger.warn("daemon gate :: {} :: {} — ambient triggers will be held (fail-closed). Fix the role, or set "
                     "`[ai.roles.gate] provider = \"none\"` to pass everything.",
                     gate_role->provider, error);
    // No provider exists to ask for its model here, so the configured name is used.
    gate->gate_model = gate_role->model;
    gate->gate_label = fmt::format("(gate build failed: {})", error);
  } else {
    gate->gate_provider = *built;
    gate->gate_label = gate->gate_provider->label();
    gate->gate_model = gate->gate_provider->model();
  }
  if (config.escalation_enabled) {
    EscalationContext context;
    // The error_code overload does not throw: if the working directory has been removed, the
    // folder is left empty and start-up goes on.
    context.current_folder = fs::current_path(ignored);
    context.config_folder = config_folder ? *config_folder : fs::path(".config/tolvane");
    context.companion_folder = folder;
    context.extra_protected_paths = config.extra_protected_paths;
    gate->escalation = std::move(context);
  }
  return gate;
}

DaemonHandle::~DaemonHandle() {
  // The flag is raised before either channel is touched, so a loop woken by what follows already
  // finds it set. The pointers are tested because daemon_worker fills them in late, and a handle
  // dropped before that has none.
  if (stop) stop->store(true);
  // A full channel is closed instead: the observer ends once it has read it.
  if (commands && commands->try_send(DaemonCommand{Shutdown{}}) == base::SendStatus::Full) commands->close();
  // A message typed just before the window closed still reaches the loop,
  // which then sees the stop flag, instead of being answered "stopped".
  if (events && !observer_started) events->close();
}

// Builds the parts in the order they depend on each other, which is not the order of the step
// numbers: the gate comes before the loop and the watcher, the chat log before the shared state,
// and everything the buttons use before wire_clicks. Returns null when the companion is disabled.
// Other failures are logged and leave a companion that lacks the part concerned.
std::shared_ptr<DaemonHandle> daemon_worker(RepaintSignal repaint, std::shared_ptr<const brammock_sdk::Client> platform) {
  // 1. Settings.
  DaemonConfig config = daemon_config_load();
  if (!config.enabled) {
    logger.info("daemon: disabled in config");
    return nullptr;
  }
  auto handle = std::make_shared<DaemonHandle>();
  handle->config = config;
  handle->repaint = std::move(repaint);

  // 2. Folders and daemon.md, which is never overwritten.
  const fs::path folder = daemon_dir();
  std::error_code ignored;
  // Owner only: the folder holds the chat, the persona and the schedule.
  if (auto made = companion_folder_create(folder); !made)
    logger.warn("daemon: cannot make {} ({}) — the chat and schedule may not persist", folder.string(),
                made.error().message());
  handle->daemon_md = config.daemon_md_path;
  if (handle->daemon_md.has_parent_path()) fs::create_directories(handle->daemon_md.parent_path(), ignored);
  // symlink_status looks at the link itself, so a daemon.md that is a link to a missing file
  // counts as present and is not replaced by the seed.
  if (!fs::exists(fs::symlink_status(handle->daemon_md, ignored)))
    (void)base::write_file_atomically(handle->daemon_md, daemon_md_seed, 0644);

  // 3. Persona.
  auto persona = std::make_shared<PersonaState>(persona_open(folder / "persona.json", handle->daemon_md));
  handle->persona = persona;
  handle->persona_mutex = std::make_shared<std::mutex>();

  // 4. Memory store: without the agent platform memories live only as long
  // as this run.
  handle->memory = knowledge_shared_new(
      folder, config.knowledge_store,
      platform ? std::optional<KnowledgeConnection>(knowledge_connection(platform)) : std::nullopt);
  if (platform) knowledge_thread_start(handle->memory);
  else knowledge_logger.warn("daemon knowledge :: no [brammock].pat — memories will NOT persist this session");

  // 5. AI settings and the role warnings.
  const ai::AiConfig ai_config = ai::ai_config_load();
  {
    std::string summary;
    for (ai::AiRole role : {ai::AiRole::Brain, ai::AiRole::Gate, ai::AiRole::Vision, ai::AiRole::Artist}) {
      std::string label = ai::role_model_label(ai_config, role);
      // Spaces separate the roles in the summary, so those around the slash are taken out: "a / b"
      // becomes "a/b". Each replacement shortens the label by two characters, so the loop ends.
      for (std::size_t at; (at = label.find(" / ")) != std::string::npos;) label.replace(at, 3, "/");
      if (!summary.empty()) summary += ' ';
      summary += fmt::format("{}={}", ai::ai_role_names[static_cast<std::size_t>(role)], label);
    }
    logger.info("ai :: {}", summary);
  }
  // The test is a plain substring search: a model name with "auto" anywhere in it gets the
  // warning. It changes nothing else, and the model is used as configured.
  if (auto brain = ai::resolve_ai_role(ai_config, ai::AiRole::Brain); brain && brain->model.find("auto") != std::string::npos)
    logger.warn("ai :: brain model {} is an auto-router — it picks a different model per call, so the prompt cache "
                "never hits and every turn pays full price for the whole system prefix. Pin a model (e.g. "
                "anthropic/claude-sonnet-5) to get caching back.",
                json_quoted(brain->model));
  // An empty result means the gate is switched off, which build_gate_state turns into a disabled
  // gate. The warning below is skipped then.
  const std::optional<ai::ProviderSettings> gate_role = ai::resolve_ai_role(ai_config, ai::AiRole::Gate);
  if (gate_role) {
    auto kind = ai::parse_provider_kind(gate_role->provider);
    if (kind && *kind != ai::ProviderKind::Local && *kind != ai::ProviderKind::Ollama)
      logger.warn("ai :: the salience gate runs on {} — it is asked before every ambient trigger, so a paid provider "
                  "there bills on work the brain may never do. `[ai.roles.gate] provider = \"zintap\"` keeps it on "
                  "this computer; `\"none\"` switches it off.",
                  ai::role_model_label(ai_config, ai::AiRole::Gate));
  }

  // 6. Brain provider.
  std::string brain_label = "(no provider)";
  std::optional<std::string> brain_error;
  std::shared_ptr<ai::ModelHandle> brain;
  // The result has two layers: an error when the provider cannot be built, and inside a success an
  // empty value when the role is switched off. Both leave `brain` null and fill brain_error, so
  // further down no loop is started and the user interface can show why. The last branch unwraps
  // both layers.
  if (auto built = ai::role_provider(ai_config, ai::AiRole::Brain); !built) {
    brain_error = fmt::format("brain provider: {}", ai::ai_call_error_display(built.error()));
  } else if (!*built) {
    brain_error = "brain provider: brain: the brain role cannot be switched off — only `[ai.roles.gate]` may say "
                  "`provider = \"none\"`";
  } else {
    brain = **built;
    brain_label = brain->label();
  }

  // 7–9. Gate provider, escalation context and gate state.
  auto gate = build_gate_state(config, gate_role);
  handle->gate = gate;

  // 10. The service plug-ins and their tools.
  handle->plugins = std::make_shared<const PluginRegistry>(plugins_from_config(config_dir()));

  // 12. Chat log and shared status.
  auto log = ChatLog::open(folder);
  // Two attempts, the companion's folder and then a private fallback. If both fail,
  // handle->chat_log stays null, and code that writes to the log has to allow for that.
  if (!log) {
    logger.warn("daemon: chat log open failed (chat will not persist): {}", log.error());
    log = ChatLog::open_private_fallback();
    if (!log) logger.warn("daemon: no private folder for the chat either ({}) — chat lives in memory only", log.error());
  }
  if (log) handle->chat_log = *log;
  // Filled without taking its mutex, since no other thread can reach it yet. Once the observer or
  // the loop has started, each access needs the lock.
  auto shared = std::make_shared<DaemonShared>();
  if (handle->chat_log)
    for (ChatMessage& line : handle->chat_log->restore()) shared->chat.push_back(std::move(line));
  shared->brain_label = brain_label;
  shared->gate_label = gate->gate_label;
  shared->persona_name = persona->snapshot.name;
  shared->brain_error = brain_error;
  shared->persona_revision_seen = persona->revision;
  handle->shared = shared;
  // Tested after the restore, so the greeting appears on a first run and not on a relaunch that
  // brought earlier lines back.
  if (shared->chat.empty()) post_chat_line(handle->chat_log, *shared, new_chat_message(ChatSpeaker::Daemon, std::string(greeting)));

  // 14. The face: the default preset when there is none yet.
  avatar_restore(folder);

  // 13. The stop flag.
  handle->stop = std::make_shared<std::atomic<bool>>(false);

  // 15. Budget: without a writable folder the tally lives in memory.
  std::optional<fs::path> ledger;
  if (fs::create_directories(folder, ignored); fs::is_directory(folder, ignored)) ledger = folder / "budget.json";
  else
    log::Target("tolvane::daemon::budget")
        .warn("daemon budget :: {} is unwritable ({}) — the daily tally will not survive a relaunch", folder.string(),
              ignored.message());
  handle->budget = std::make_shared<DailyBudget>(ledger, config.daily_cost_budget_usd, config.hourly_call_budget);

  // 16. Schedule.
  handle->schedule = schedule_load(folder);

  // 17. Channels; the observer that feeds the trigger channel comes with
  // the ambient triggers.
  handle->commands = std::make_shared<base::Channel<DaemonCommand>>(daemon_channel_capacity);
  handle->actions = std::make_shared<ActionDesk>();
  const auto heartbeat =
      !config.ambient_enabled || config.heartbeat_min == 0 ? std::string("off") : fmt::format("~{}min", config.heartbeat_min);
  log::Target("tolvane::daemon::observer").info("daemon observer :: ambient={} heartbeat={}", config.ambient_enabled, heartbeat);
  handle->slots = std::make_shared<DaemonSlots>();
  handle->events = std::make_shared<base::Channel<DaemonEvent>>(daemon_channel_capacity);
  handle->loaded_files = std::make_shared<LoadedFiles>();
  // Has to follow the steps that set the plug-ins, schedule and loaded files, because the runners
  // copy those pointers now.
  wire_clicks(*handle);

  // 11. The loop's context, 19. its thread. Without a brain no loop runs
  // and the channels are closed, so sends are dropped. A loop that cannot
  // start leaves a companion that still shows its chat.
  if (brain) {
    // The context takes shares of the handle's parts and none of the handle itself. The loop's
    // thread is detached and may still be inside a model call when the handle is dropped: the
    // parts stay alive until it ends, and the handle's destructor can still run and tell it to
    // stop.
    DaemonLoopContext loop;
    loop.events = handle->events;
    loop.stop = handle->stop;
    loop.gate = gate;
    loop.chat = shared;
    loop.slots = handle->slots;
    loop.desk = handle->actions;
    loop.repaint = handle->repaint;
    loop.chat_log = handle->chat_log;
    loop.budget = handle->budget;
    loop.plugins = handle->plugins;
    loop.schedule = handle->schedule;
    loop.memory = handle->memory;
    loop.persona = PersonaStore{handle->persona_mutex, handle->persona};
    loop.commands = handle->commands;
    loop.config = config;
    loop.companion_folder = folder;
    loop.config_folder = config_dir();
    loop.loaded_files = handle->loaded_files;
    loop.brain = loop_brain(std::make_shared<const ProviderBrain>(brain, config, handle->plugins));
    loop.run_tool = [](const ToolCall& call, const ToolContext& context) { return run_tool_call(call, context); };
    loop.schedule_run = run_schedule_pass;
    loop.format_schedule = [](const std::vector<ScheduleEntry>& entries) { return schedule_listing_text(entries); };
    // The model call behind this check is charged as ambient, even when the memory came out of a
    // direct turn. The lambda owns a share of the budget, so the raw pointer it hands over stays
    // valid during the call.
    loop.memory_gate = [gate, budget = handle->budget](const MemoryDraft& draft, const std::string& terminal) {
      const MemoryVerdict verdict =
          memory_gate(*gate, draft.kind, draft.body, draft.tags, terminal, GateCharge{budget.get(), TurnKind::Ambient});
      return MemoryGateVerdict{verdict.keep, verdict.salience, verdict.reason};
    };
    // The Compactor is made once, when the lambda is created, and shared by its copies. Its busy
    // flag is what allows one compaction at a time; a Compactor made inside the body would start
    // with a fresh flag and let several run together.
    loop.compact = [compactor = std::make_shared<Compactor>(), gate, budget = handle->budget, chat_log = handle->chat_log,
                    shared, repaint = handle->repaint, keep_tail = config.compaction_keep_tail](CompactionJob job) {
      return compactor->start(std::move(job), CompactionServices{gate, budget, chat_log},
                              [shared, repaint, keep_tail](CompactionSummary done) {
                                {
                                  // This runs on the compaction thread, so line, summary, mark and
                                  // count change under one lock and a reader never sees the new
                                  // summary with the old count.
                                  std::lock_guard lock(shared->mutex);
                                  // Pushes to the ring alone, since the line is already in
                                  // chat.jsonl.
                                  chat_ring_push(*shared, std::move(done.line));
                                  shared->compaction_summary = std::move(done.summary);
                                  // Once set, the mark stays: the new summary contains the earlier
                                  // one, and outside words in that are still there.
                                  shared->summary_untrusted = shared->summary_untrusted || done.untrusted;
                                  // Counted after the push, so the new line is part of the length.
                                  // With 60 lines and a tail of 20, the oldest 40 count as
                                  // compacted; with 15 lines the result is 0, where the unsigned
                                  // subtraction would otherwise wrap round to a huge number.
                                  const std::size_t n = shared->chat.size();
                                  shared->compacted = n > keep_tail ? n - keep_tail : 0;
                                }
                                if (repaint) repaint();
                              });
    };
    // The buttons of held and proposed calls, and their explanations.
    loop.action_label = [](const ToolCall& call) { return action_button_label(call); };
    loop.explain_action = [plugins = handle->plugins, desk = handle->actions](const ToolCall& call) {
      std::optional<std::string> folder;
      {
        // The folder is copied under the lock and the lock released before explain_actions runs,
        // so whoever updates the folder does not wait for it.
        std::lock_guard lock(desk->folder_mutex);
        folder = desk->hot_tile_folder;
      }
      return explain_actions(call, plugin_catalogue(plugins.get()), folder);
    };
    // The batch's reads: plug-in tools that change nothing, never clicked.
    loop.plugin_read = [plugins = handle->plugins](const std::string& tool, const nlohmann::json& args,
                                                   const std::optional<std::string>& cwd) {
      PluginOutcome outcome = plugin_dispatch(plugins.get(), tool, args, cwd, false);
      return ReadOutcome{std::move(outcome.text), outcome.ok};
    };
    (void)start_daemon_loop(std::move(loop));
    start_observer(*handle);
    // 18. The folder watcher, whose settled bursts go to the observer.
    if (!config.watch_paths.empty() || config.watch_tiles)
      handle->watcher = CompanionWatcher::start(config, gate, handle->budget, [commands = handle->commands](FileChanges changes) {
        (void)commands->try_send(DaemonCommand{std::move(changes)});
      });
  } else {
    // try_command counts a closed channel as success, so a message typed without a brain still
    // appears in the chat and gets no "busy" answer.
    handle->commands->close();
    handle->events->close();
  }
  return handle;
}

namespace {

const log::Target loop_logger{"tolvane::daemon"};

// Adds without wrapping, by comparing `b` with the room left before adding. In an 8-bit type, 250
// + 10 has room for 5 and gives 255, while 250 + 3 gives 253.
template <typename T>
T saturating_add(T a, std::uint64_t b) {
  const std::uint64_t room = std::numeric_limits<T>::max() - a;
  return b > room ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

void ask_repaint(DaemonLoopContext& loop) {
  if (loop.repaint) loop.repaint();
}

// Returns a copy so that the gate's model call, which may take seconds, runs without holding the
// slots' mutex. No slots gives an empty tail.
std::string terminal_tail_copy(DaemonLoopContext& loop) {
  if (!loop.slots) return {};
  std::lock_guard lock(loop.slots->mutex);
  return loop.slots->terminal_tail;
}

// The event a turn answers, as the brain takes it.
struct TriggerTurn {
  // Borrowed, like the pointers in the next two structs: run_turn finishes with them before it
  // returns, so the caller's object has to live that long and no longer.
  const Trigger* trigger;
};
struct MessageTurn {
  const std::string* text;
  bool force;
};
struct FollowUpTurn {
  const FollowUp* result;
};
using TurnEvent = std::variant<TriggerTurn, MessageTurn, FollowUpTurn>;

// One turn from start to end, on the loop's thread: budget check, context, the model call, then
// the outcome and its effects. loop.chat must be set; budget, slots, brain and chat log may be
// missing. The chat's mutex is taken in short stretches and is not held during the model call, so
// the user interface can go on drawing. `chain` is a copy, because the turn may add the
// outside-words mark to it.
void run_turn(DaemonLoopContext& loop, const TurnEvent& event, ChainContext chain, const std::string& label) {
  const TurnKind kind = chain.ambient ? TurnKind::Ambient : TurnKind::Direct;
  // 1. Budget.
  if (loop.budget)
    if (auto refused = loop.budget->check(kind)) {
      loop_logger.info("daemon budget :: refused {} turn — {}", chain.ambient ? "ambient" : "direct", *refused);
      // Nobody waits for an ambient turn, so its refusal goes to the log alone. In a direct turn
      // the user expects an answer and is told why none comes.
      if (chain.ambient) {
        std::lock_guard lock(loop.chat->mutex);
        set_status(*loop.chat, CompanionStatus::Idle);
      } else {
        chat_push(*loop.chat, loop.chat_log,
                  new_chat_message(ChatSpeaker::System,
                                   fmt::format("⏸ holding off — {}. Raise `[daemon] hourly_call_budget` / "
                                               "`daily_cost_budget_usd` in settings, or reset the tally there.",
                                               *refused)));
      }
      ask_repaint(loop);
      return;
    }
  // 2–3. Thinking, and the context.
  {
    std::lock_guard lock(loop.chat->mutex);
    set_status(*loop.chat, CompanionStatus::Thinking);
  }
  ask_repaint(loop);
  const TurnContext context =
      gather_turn_context(loop, chain.origin ? std::optional<std::string>(*chain.origin) : std::nullopt);
  // The mark can be added here but not removed. It later labels the chat line as untrusted and
  // travels with the chain into dispatch_effects.
  chain.outside_words = chain.outside_words || context.outside_words;
  // 4–6. The call, counted before it is made.
  if (loop.budget) loop.budget->count_call();
  // Starting out as a failure lets a missing brain take the ordinary failure path below, with its
  // log entry, brain_error and Idle face.
  TurnResult result = TurnFailure{"brain: no brain is wired into the companion"};
  if (loop.brain)
    result = std::visit(
        [&](const auto& turn) -> TurnResult {
          using T = std::decay_t<decltype(turn)>;
          if constexpr (std::is_same_v<T, TriggerTurn>) return loop.brain->on_trigger(*turn.trigger, context, chain);
          else if constexpr (std::is_same_v<T, MessageTurn>)
            return loop.brain->on_message(*turn.text, turn.force, context, chain);
          else return loop.brain->on_tool_result(*turn.result, context, chain);
        },
        event);
  if (loop.slots) {
    std::lock_guard lock(loop.slots->mutex);
    // Taken after the call returns and also after a failed one, so the time the observer reads
    // counts from the end of the latest attempt.
    loop.slots->last_brain_call = loop.clock.monotonic();
  }
  // 7. The outcome.
  if (auto* failed = std::get_if<TurnFailure>(&result)) {
    loop_logger.warn("daemon brain :: {}", failed->error);
    std::lock_guard lock(loop.chat->mutex);
    loop.chat->brain_error = failed->error;
    set_status(*loop.chat, CompanionStatus::Idle);
  } else if (std::holds_alternative<TurnSilence>(result)) {
    // There is no reply here and so no usage to charge. An earlier brain_error stays visible; it
    // is cleared when a reply arrives.
    loop_logger.debug("daemon brain :: stayed silent ({})", label);
    std::lock_guard lock(loop.chat->mutex);
    set_status(*loop.chat, CompanionStatus::Idle);
  } else {
    TurnReply& reply = std::get<TurnReply>(result);
    if (!reply.speak) {
      loop_logger.debug("daemon brain :: stayed silent ({})", label);
      // A reply that chose not to speak was still paid for, so its usage is charged and its tokens
      // are counted. Its effects are dispatched below as well.
      if (loop.budget) loop.budget->charge(reply.model, reply.usage);
      {
        std::lock_guard lock(loop.chat->mutex);
        loop.chat->brain_error.reset();
        if (reply.usage) {
          loop.chat->input_tokens = saturating_add(loop.chat->input_tokens, reply.usage->input);
          loop.chat->output_tokens = saturating_add(loop.chat->output_tokens, reply.usage->output);
        }
        set_status(*loop.chat, CompanionStatus::Idle);
      }
    } else {
      Proposal proposal = build_proposal(loop, reply.actions);
      const std::optional<std::string> usage = usage_line(reply.model, reply.usage);
      if (loop.budget) loop.budget->charge(reply.model, reply.usage);
      ChatMessage line = new_chat_message(ChatSpeaker::Daemon, reply.text);
      line.trigger = label;
      line.consent = std::move(proposal.consent);
      line.untrusted = chain.outside_words;
      line.actions = std::move(proposal.actions);
      // Written before the push below, which moves the line away. It also keeps the file write
      // outside the chat's mutex.
      if (loop.chat_log) loop.chat_log->append(line);
      {
        std::lock_guard lock(loop.chat->mutex);
        chat_ring_push(*loop.chat, std::move(line));
        set_status(*loop.chat, CompanionStatus::Spoke);
        loop.chat->last_daemon_line = loop.clock.monotonic();
        // A flag, not a count: three replies while the tile is out of view still leave 1, and
        // daemon_tile_focus sets it back to 0.
        if (loop.chat->in_view == 0) loop.chat->unread = 1;
        loop.chat->brain_error.reset();
        if (reply.usage) {
          loop.chat->call_count = saturating_add(loop.chat->call_count, 1);
          loop.chat->input_tokens = saturating_add(loop.chat->input_tokens, reply.usage->input);
          loop.chat->output_tokens = saturating_add(loop.chat->output_tokens, reply.usage->output);
          // The cost needs both a model name and a price for it; when either is missing, the total
          // is left as it is.
          if (reply.model)
            if (auto cost = call_cost(*reply.model, *reply.usage)) loop.chat->cost_usd += *cost;
        }
      }
      if (usage) chat_push(*loop.chat, loop.chat_log, new_chat_message(ChatSpeaker::System, *usage));
    }
    compact_chat(loop, reply.usage);
    // Comes last, so the reply is already in the chat when the lines and results of its effects
    // arrive. The chain goes along so that they keep its origin, depth and marks.
    dispatch_effects(loop, reply.effects, chain);
  }
  // 8.
  ask_repaint(loop);
}

// Triggers whose note quotes what the terminal or the files showed bring
// outside words into the chain; a heartbeat and a schedule note do not.
bool trigger_quotes_outside(TriggerKind kind) {
  // Names the exceptions rather than the rule: a trigger kind added later counts as quoting
  // outside words until it is listed here.
  return kind != TriggerKind::heartbeat && kind != TriggerKind::scheduled_note;
}

// Decides whether a trigger becomes a turn. Being addressed by name leads straight to a direct
// turn. Other kinds must pass the ambient budget and then the gate, the cheaper check first.
void handle_trigger(DaemonLoopContext& loop, const Trigger& trigger) {
  ChainContext chain;
  if (trigger.kind == TriggerKind::user_addressed) {
    // The user named the companion in the terminal, maybe in pasted text:
    // a direct turn, with the terminal's words counted as outside words.
    chain.origin = std::make_shared<const std::string>(trigger.note);
    chain.outside_words = true;
    run_turn(loop, TriggerTurn{&trigger}, chain, "user_addressed");
    return;
  }
  // The ambient budget is asked before the gate, whose call it pays.
  if (loop.budget)
    if (auto refused = loop.budget->check(TurnKind::Ambient)) {
      loop_logger.info("daemon budget :: refused ambient turn — {}", *refused);
      {
        std::lock_guard lock(loop.chat->mutex);
        set_status(*loop.chat, CompanionStatus::Idle);
      }
      ask_repaint(loop);
      return;
    }
  const std::string tail = terminal_tail_copy(loop);
  // No gate means the trigger is held. handle_message makes the opposite choice, because there the
  // user is waiting.
  ReplyGateVerdict verdict = loop.gate ? ambient_gate(*loop.gate, loop.budget.get(), trigger, tail)
                                       : ReplyGateVerdict{false, "gate unavailable: no gate"};
  if (!verdict.pass) {
    log::Target("tolvane::daemon::gate")
        .debug("daemon gate :: {} :: skipped — {}", trigger_kind_name(trigger.kind), verdict.reason);
    // A held trigger leaves no trace in the chat: no status change, no line and no repaint.
    return;
  }
  chain.ambient = true;
  // Either source is enough. A scheduled note, which counts as clean by its kind, is still marked
  // when the trigger itself carries outside words.
  chain.outside_words = trigger.outside_words || trigger_quotes_outside(trigger.kind);
  run_turn(loop, TriggerTurn{&trigger}, chain, std::string(trigger_kind_name(trigger.kind)));
}

void handle_message(DaemonLoopContext& loop, const UserMessage& message) {
  const std::string tail = terminal_tail_copy(loop);
  // The gate cannot stop a user's message. Its verdict is passed on as `force`, and the turn runs
  // either way.
  ReplyGateVerdict verdict = loop.gate ? user_force_gate(*loop.gate, loop.budget.get(), message.text, tail)
                                       : ReplyGateVerdict{true, "(gate disabled)"};
  log::Target("tolvane::daemon::gate").debug("daemon gate (user-force) :: force={} :: {}", verdict.pass, verdict.reason);
  ChainContext chain;
  chain.origin = std::make_shared<const std::string>(message.text);
  run_turn(loop, MessageTurn{&message.text, verdict.pass}, chain, "user");
}

// A follow-up without a chain (a clicked action's result) takes the user's
// last line as its origin when it is at most this old.
constexpr std::chrono::seconds origin_age_limit{1799};

// Continues a chain with the result of a tool call. A result that has a chain keeps its origin and
// its ambient mark, so follow-ups of an ambient turn go on being held to the ambient budget. A
// result without one starts a new, direct chain.
void handle_follow_up(DaemonLoopContext& loop, const FollowUp& result) {
  ChainContext chain;
  if (result.chain) {
    chain = *result.chain;
    // The depth grows by one with each follow-up, 1 to 2 to 3, and stops at the type's maximum
    // instead of wrapping back to 0, where a long chain would look new.
    chain.depth = saturating_add(chain.depth, 1);
    chain.outside_words = result.chain->outside_words || result.untrusted;
  } else {
    const auto now = loop.clock.wall();
    // The lock ends with this block, and must: run_turn below takes the same mutex.
    std::lock_guard lock(loop.chat->mutex);
    for (auto line = loop.chat->chat.rbegin(); line != loop.chat->chat.rend(); ++line) {
      if (line->speaker != ChatSpeaker::User) continue;
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - line->at);
      if (age <= origin_age_limit) chain.origin = std::make_shared<const std::string>(line->body);
      // The search ends at the newest user line whatever its age. Older lines could not be
      // younger, so a stale one leaves the chain without an origin.
      break;
    }
    chain.depth = 1;
    chain.outside_words = result.untrusted;
  }
  run_turn(loop, FollowUpTurn{&result}, chain, "tool:" + result.summary);
}

void handle_event(DaemonLoopContext& loop, const DaemonEvent& event) {
  if (const auto* trigger = std::get_if<Trigger>(&event)) handle_trigger(loop, *trigger);
  else if (const auto* message = std::get_if<UserMessage>(&event)) handle_message(loop, *message);
  else if (const auto* result = std::get_if<FollowUp>(&event)) handle_follow_up(loop, *result);
  else {
    if (loop.slots) {
      std::lock_guard lock(loop.slots->mutex);
      // What remains is the request to reflect. It clears the time and shows the Thinking face;
      // the work itself is left to reflect_turn, which daemon_loop calls right after this event.
      loop.slots->last_reflection.reset();
    }
    {
      std::lock_guard lock(loop.chat->mutex);
      set_status(*loop.chat, CompanionStatus::Thinking);
    }
    ask_repaint(loop);
  }
}

// When a due time lies in the past (something due could not be done), the
// loop still waits this long rather than spin.
constexpr std::chrono::milliseconds overdue_wait{10};

}  // namespace

namespace {

// Unpacks the brain's two-layer answer: an error becomes a failure, an empty success becomes
// silence, and an outcome becomes a reply. Taken by value so that the texts can be moved out of
// it.
TurnResult turn_result(BrainTurn turn) {
  if (!turn) return TurnFailure{std::move(turn.error())};
  if (!*turn) return TurnSilence{};
  BrainOutcome& outcome = **turn;
  TurnReply reply;
  reply.speak = outcome.speak;
  reply.text = std::move(outcome.body);
  for (ChatAction& action : outcome.actions) {
    // A Dismiss button keeps its label and loses its call, even if the model supplied one, so
    // clicking it cannot run anything. A button of another kind that came without a call ends up
    // the same way.
    const bool runs = action.kind != ActionKind::Dismiss && action.call;
    reply.actions.push_back({runs ? std::move(action.call) : std::nullopt, std::move(action.label)});
  }
  reply.effects = std::move(outcome.effects);
  // An empty name is left unset rather than passed on, because run_turn looks up a price whenever
  // a model is present.
  if (!outcome.model.empty()) reply.model = std::move(outcome.model);
  if (outcome.usage) reply.usage = budget_usage(*outcome.usage);
  return reply;
}

// Fits a Brain to the interface the loop calls, translating the results on the way back. The chain
// is ignored except in on_tool_result, which needs the origin's text.
class BrainSeam final : public LoopBrain {
public:
  explicit BrainSeam(std::shared_ptr<const Brain> brain) : brain_(std::move(brain)) {}

  TurnResult on_trigger(const Trigger& trigger, const TurnContext& context, const ChainContext&) override {
    return turn_result(brain_->on_trigger(trigger, context));
  }
  TurnResult on_message(const std::string& text, bool force, const TurnContext& context, const ChainContext&) override {
    return turn_result(brain_->on_message(text, force, context));
  }
  TurnResult on_tool_result(const FollowUp& result, const TurnContext& context, const ChainContext& chain) override {
    // The origin comes from the chain run_turn was given, not from the result's own: for a clicked
    // action, handle_follow_up may have found it in the chat. The flag before it tells the brain
    // whether the result had a chain. No origin becomes an empty string.
    TurnInput::ToolResult input{result.summary, result.output, result.ok, result.chain.has_value(),
                                chain.origin ? *chain.origin : std::string()};
    return turn_result(brain_->on_tool_result(input, context));
  }
  std::expected<ReflectionOutcome, std::string> reflect(const TurnContext& context) override {
    auto reflected = brain_->reflect(context);
    if (!reflected) return std::unexpected(std::move(reflected.error()));
    ReflectionOutcome outcome;
    for (WireMemory& memory : reflected->memories)
      outcome.memories.push_back({std::move(memory.memory_kind), std::move(memory.body), std::move(memory.tags)});
    outcome.effects = std::move(reflected->effects);
    outcome.diary_line = std::move(reflected->daemon_md_line);
    outcome.trait_delta = std::move(reflected->delta);
    if (!reflected->model.empty()) outcome.model = std::move(reflected->model);
    if (reflected->usage) outcome.usage = budget_usage(*reflected->usage);
    return outcome;
  }

private:
  std::shared_ptr<const Brain> brain_;
};

}  // namespace

std::shared_ptr<LoopBrain> loop_brain(std::shared_ptr<const Brain> brain) {
  // A null brain stays null instead of being wrapped, so the check in run_turn still catches it.
  return brain ? std::make_shared<BrainSeam>(std::move(brain)) : nullptr;
}

void run_trigger_turn(DaemonLoopContext& loop, const Trigger& trigger, ChainContext chain) {
  run_turn(loop, TriggerTurn{&trigger}, std::move(chain), std::string(trigger_kind_name(trigger.kind)));
}

void run_message_turn(DaemonLoopContext& loop, const std::string& text, bool force, ChainContext chain) {
  run_turn(loop, MessageTurn{&text, force}, std::move(chain), "user");
}

// Each pass runs the schedule, sleeps until an event or the nearest due time, handles the event if
// one came, and then gives reflection its chance. One thread does all of this, so turns do not
// overlap. It ends when the event channel is closed or the stop flag is set.
void daemon_loop(DaemonLoopContext loop) {
  if (loop.stop && loop.stop->load()) return;
  for (;;) {
    const std::optional<Instant> schedule_due = loop.schedule_run ? loop.schedule_run(loop) : std::nullopt;
    // Asleep until an event comes or something falls due: idle costs
    // nothing but one wake-up per `idle_wait` at most.
    const Instant now = loop.clock.monotonic();
    // The earliest of three times wins. If idle_wait were 30 s, with an entry due in 12 s and a
    // reflection in 5 s, the loop would sleep for 5 s.
    Instant deadline = now + loop.idle_wait;
    if (schedule_due) deadline = std::min(deadline, *schedule_due);
    if (auto reflection = next_reflection_due(loop)) deadline = std::min(deadline, *reflection);
    const std::chrono::steady_clock::duration wait =
        deadline > now ? deadline - now : std::chrono::steady_clock::duration(overdue_wait);
    std::optional<DaemonEvent> event;
    const base::ReceiveStatus status = loop.events->receive(event, std::stop_token{}, wait);
    if (status == base::ReceiveStatus::Closed) break;
    // After a timeout there is no event, and the pass goes on: reflect_turn must still run, since
    // a due reflection may be the very reason for waking.
    if (status == base::ReceiveStatus::Received) handle_event(loop, *event);
    reflect_turn(loop);
    // Looked at after the event is handled, so a turn that has begun is finished before the loop
    // ends.
    if (loop.stop && loop.stop->load()) break;
  }
}

bool start_daemon_loop(DaemonLoopContext loop) {
  try {
    std::thread([loop = std::move(loop)]() mutable {
      // Linux allows 15 characters for a thread's name; this one has 12.
      pthread_setname_np(pthread_self(), "daemon-brain");
      daemon_loop(std::move(loop));
    }).detach();
    return true;
  } catch (const std::system_error& error) {
    // std::thread reports a failed start by throwing. The caller gets false, and the context has
    // been destroyed with the lambda it was moved into.
    loop_logger.warn("daemon: could not start the main loop: {}", error.what());
    return false;
  }
}

// Takes no lock itself. The callers here hold the chat's mutex, as face_state is part of what it
// guards.
void set_status(DaemonShared& shared, CompanionStatus status) { shared.face_state = static_cast<std::uint8_t>(status); }

// Expects the caller to hold the chat's mutex.
void chat_ring_push(DaemonShared& shared, ChatMessage message) {
  shared.chat.push_back(std::move(message));
  while (shared.chat.size() > chat_ring_size) {
    shared.chat.pop_front();
    // `compacted` counts lines from the front of the ring, so it has to shrink with each line
    // dropped there. With 40 compacted, losing the oldest leaves 39, and the boundary still lies
    // before the same line. At 0 it stays, as it would otherwise wrap.
    if (shared.compacted > 0) --shared.compacted;
  }
}

void post_chat_line(const std::shared_ptr<ChatLog>& log, DaemonShared& shared, ChatMessage message) {
  chat_push(shared, log, std::move(message));
}

void daemon_chat_post(DaemonHandle& handle, ChatSpeaker speaker, std::string body) {
  ChatMessage message = new_chat_message(speaker, std::move(body));
  // Appended while the message is still whole, since the push below moves it, and before the lock,
  // so the file write holds nobody up.
  if (handle.chat_log) handle.chat_log->append(message);
  {
    std::lock_guard lock(handle.shared->mutex);
    if (speaker == ChatSpeaker::Daemon) {
      handle.shared->last_daemon_line = std::chrono::steady_clock::now();
      if (handle.shared->in_view == 0) handle.shared->unread = 1;
    }
    chat_ring_push(*handle.shared, std::move(message));
  }
  if (handle.repaint) handle.repaint();
}

void daemon_send_text(DaemonHandle& handle, std::string_view text) {
  const std::string trimmed(base::trim_white_space(text));
  if (trimmed.empty()) return;
  // The user's line is shown before the send is tried, so the "busy" answer appears beneath the
  // words it refers to. That text is not queued or sent again later.
  post_chat_line(handle.chat_log, *handle.shared, new_chat_message(ChatSpeaker::User, trimmed));
  if (!try_command(handle, UserText{trimmed}))
    daemon_chat_post(handle, ChatSpeaker::System, "I'm busy with earlier work — say that again in a moment.");
}

void request_reflection(DaemonHandle& handle) {
  if (handle.slots) {
    std::lock_guard lock(handle.slots->mutex);
    // Cleared before the command is sent, so the loop finds it cleared when the command wakes it.
    handle.slots->last_reflection.reset();
  }
  if (!try_command(handle, ReflectNow{}))
    daemon_chat_post(handle, ChatSpeaker::System, "I'm busy with earlier work — ask again in a moment.");
  else
    daemon_chat_post(handle, ChatSpeaker::System, "✦ reflecting…");
}

void budget_reset(DaemonHandle& handle) { handle.budget->reset(); }

void daemon_set_activity(DaemonHandle& handle, std::string_view word) {
  const std::string_view trimmed = base::trim_white_space(word);
  // A blank word keeps the activity already shown instead of erasing it.
  if (trimmed.empty()) return;
  std::lock_guard lock(handle.shared->mutex);
  if (handle.shared->activity != trimmed) handle.shared->activity = std::string(trimmed);
}

void daemon_show_scene(DaemonHandle& handle, std::string_view scene, std::chrono::steady_clock::duration span) {
  // An unknown scene is turned away here, before it could replace the pose now showing.
  if (!glyph_face_exact(scene)) {
    logger.debug("daemon pixie :: ignoring unknown scene '{}'", scene);
    return;
  }
  if (!handle.slots) return;
  {
    std::lock_guard lock(handle.slots->mutex);
    // Name and end time are stored together under the lock. A later scene replaces this one at
    // once, whatever time it had left.
    handle.slots->pose = std::pair{std::string(scene), std::chrono::steady_clock::now() + span};
  }
  if (handle.repaint) handle.repaint();
}

void daemon_tile_focus(DaemonHandle& handle, bool focused) {
  std::lock_guard lock(handle.shared->mutex);
  const std::uint8_t now = focused ? 1 : 0;
  // Repeated reports of the same state end here. Gaining focus clears the unread flag; losing it
  // leaves the flag alone, and replies from then on may set it.
  if (handle.shared->in_view == now) return;
  handle.shared->in_view = now;
  if (focused) handle.shared->unread = 0;
}

void daemon_set_activity_detail(DaemonHandle& handle, std::string_view word, std::string_view detail) {
  const std::string_view trimmed = base::trim_white_space(word);
  if (trimmed.empty()) return;
  std::lock_guard lock(handle.shared->mutex);
  if (handle.shared->activity != trimmed) handle.shared->activity = std::string(trimmed);
  // The detail is replaced on each call, even when the word is unchanged, and a blank detail
  // clears it. daemon_set_activity leaves the detail as it was.
  handle.shared->activity_detail = std::string(base::trim_white_space(detail));
}

}  // namespace tolvane::daemon
