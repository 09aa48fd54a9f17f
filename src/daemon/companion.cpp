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
#include "daemon/daemon_config_load.hpp"
#include "daemon/daemon_view.hpp"
#include "daemon/plugins.hpp"
#include "daemon/presets.hpp"
#include "daemon/schedule.hpp"

#include <base/atomic_file.hpp>
#include <base/white_space.hpp>

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <system_error>
#include <thread>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

const log::Target logger{"tolvane::daemon"};
const log::Target knowledge_logger{"tolvane::daemon::knowledge"};
const log::Target gate_logger{"tolvane::daemon::gate"};

void push_ring(DaemonShared& shared, ChatMessage message) {
  shared.chat.push_back(std::move(message));
  while (shared.chat.size() > chat_ring_size) shared.chat.pop_front();
}

// A sender that never waits: the UI thread must not stall on a busy main
// loop. A closed channel (no main loop) drops the command silently.
bool try_command(DaemonHandle& handle, DaemonCommand command) {
  return handle.commands->try_send(std::move(command)) != base::SendStatus::Full;
}

std::string json_quoted(std::string_view text) { return json::write(nlohmann::json(std::string(text)), json::Layout::Compact); }

// The main loop's thread. The brain's turn belongs to the companion's
// brain; until it lands the loop only keeps the channel drained and
// leaves on Shutdown or the stop flag.
void daemon_loop(std::shared_ptr<base::Channel<DaemonCommand>> commands, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<const DaemonBrain>) {
  pthread_setname_np(pthread_self(), "daemon-brain");
  while (!stop->load()) {
    std::optional<DaemonCommand> command = commands->receive();
    if (!command || std::holds_alternative<Shutdown>(*command)) break;
  }
}

}  // namespace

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
    gate->gate_model = gate_role->model;
    gate->gate_label = fmt::format("(gate build failed: {})", error);
  } else {
    gate->gate_provider = *built;
    gate->gate_label = gate->gate_provider->label();
    gate->gate_model = gate->gate_provider->model();
  }
  if (config.escalation_enabled) {
    EscalationContext context;
    context.current_folder = fs::current_path(ignored);
    context.config_folder = config_folder ? *config_folder : fs::path(".config/tolvane");
    context.companion_folder = folder;
    context.extra_protected_paths = config.extra_protected_paths;
    gate->escalation = std::move(context);
  }
  return gate;
}

DaemonHandle::~DaemonHandle() {
  if (stop) stop->store(true);
  if (commands) (void)commands->try_send(DaemonCommand{Shutdown{}});
}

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
  fs::create_directories(folder, ignored);
  handle->daemon_md = config.daemon_md_path;
  if (handle->daemon_md.has_parent_path()) fs::create_directories(handle->daemon_md.parent_path(), ignored);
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
      for (std::size_t at; (at = label.find(" / ")) != std::string::npos;) label.replace(at, 3, "/");
      if (!summary.empty()) summary += ' ';
      summary += fmt::format("{}={}", ai::ai_role_names[static_cast<std::size_t>(role)], label);
    }
    logger.info("ai :: {}", summary);
  }
  if (auto brain = ai::resolve_ai_role(ai_config, ai::AiRole::Brain); brain && brain->model.find("auto") != std::string::npos)
    logger.warn("ai :: brain model {} is an auto-router — it picks a different model per call, so the prompt cache "
                "never hits and every turn pays full price for the whole system prefix. Pin a model (e.g. "
                "anthropic/claude-sonnet-5) to get caching back.",
                json_quoted(brain->model));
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
  if (!log) {
    logger.warn("daemon: chat log open failed (chat will not persist): {}", log.error());
    log = ChatLog::open_private_fallback();
    if (!log) logger.warn("daemon: no private folder for the chat either ({}) — chat lives in memory only", log.error());
  }
  if (log) handle->chat_log = *log;
  auto shared = std::make_shared<DaemonShared>();
  if (handle->chat_log)
    for (ChatMessage& line : handle->chat_log->restore()) shared->chat.push_back(std::move(line));
  shared->brain_label = brain_label;
  shared->gate_label = gate->gate_label;
  shared->persona_name = persona->snapshot.name;
  shared->brain_error = brain_error;
  shared->persona_revision_seen = persona->revision;
  handle->shared = shared;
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
  handle->triggers = std::make_shared<base::Channel<TriggerEvent>>(daemon_channel_capacity);
  handle->slots = std::make_shared<DaemonSlots>();
  // 11. The brain record, 19. its thread. Without a brain no loop runs and
  // both channels are closed, so sends are dropped.
  if (brain) {
    auto record = std::make_shared<const DaemonBrain>(
        DaemonBrain{brain_label, brain->model(), config, brain, handle->plugins});
    try {
      std::thread(daemon_loop, handle->commands, handle->stop, std::move(record)).detach();
    } catch (const std::system_error&) {
      // Start-up goes on: a companion without its loop still shows its chat.
    }
  } else {
    handle->commands->close();
    handle->triggers->close();
  }
  return handle;
}

void post_chat_line(const std::shared_ptr<ChatLog>& log, DaemonShared& shared, ChatMessage message) {
  if (log) log->append(message);
  std::lock_guard lock(shared.mutex);
  push_ring(shared, std::move(message));
}

void daemon_chat_post(DaemonHandle& handle, ChatSpeaker speaker, std::string body) {
  ChatMessage message = new_chat_message(speaker, std::move(body));
  if (handle.chat_log) handle.chat_log->append(message);
  {
    std::lock_guard lock(handle.shared->mutex);
    if (speaker == ChatSpeaker::Daemon) {
      handle.shared->last_daemon_line = std::chrono::steady_clock::now();
      if (handle.shared->in_view == 0) handle.shared->unread = 1;
    }
    push_ring(*handle.shared, std::move(message));
  }
  if (handle.repaint) handle.repaint();
}

void daemon_send_text(DaemonHandle& handle, std::string_view text) {
  const std::string trimmed(base::trim_white_space(text));
  if (trimmed.empty()) return;
  post_chat_line(handle.chat_log, *handle.shared, new_chat_message(ChatSpeaker::User, trimmed));
  if (!try_command(handle, UserText{trimmed}))
    daemon_chat_post(handle, ChatSpeaker::System, "I'm busy with earlier work — say that again in a moment.");
}

void request_reflection(DaemonHandle& handle) {
  if (handle.slots) {
    std::lock_guard lock(handle.slots->mutex);
    handle.slots->second_instant.reset();
  }
  if (!try_command(handle, ReflectNow{}))
    daemon_chat_post(handle, ChatSpeaker::System, "I'm busy with earlier work — ask again in a moment.");
  else
    daemon_chat_post(handle, ChatSpeaker::System, "✦ reflecting…");
}

void budget_reset(DaemonHandle& handle) { handle.budget->reset(); }

void daemon_set_activity(DaemonHandle& handle, std::string_view word) {
  const std::string_view trimmed = base::trim_white_space(word);
  if (trimmed.empty()) return;
  std::lock_guard lock(handle.shared->mutex);
  if (handle.shared->activity != trimmed) handle.shared->activity = std::string(trimmed);
}

void daemon_show_scene(DaemonHandle& handle, std::string_view scene, std::chrono::steady_clock::duration span) {
  if (!glyph_face_exact(scene)) {
    logger.debug("daemon pixie :: ignoring unknown scene '{}'", scene);
    return;
  }
  if (!handle.slots) return;
  {
    std::lock_guard lock(handle.slots->mutex);
    handle.slots->pose = std::pair{std::string(scene), std::chrono::steady_clock::now() + span};
  }
  if (handle.repaint) handle.repaint();
}

void daemon_tile_focus(DaemonHandle& handle, bool focused) {
  std::lock_guard lock(handle.shared->mutex);
  const std::uint8_t now = focused ? 1 : 0;
  if (handle.shared->in_view == now) return;
  handle.shared->in_view = now;
  if (focused) handle.shared->unread = 0;
}

void daemon_set_activity_detail(DaemonHandle& handle, std::string_view word, std::string_view detail) {
  const std::string_view trimmed = base::trim_white_space(word);
  if (trimmed.empty()) return;
  std::lock_guard lock(handle.shared->mutex);
  if (handle.shared->activity != trimmed) handle.shared->activity = std::string(trimmed);
  handle.shared->activity_detail = std::string(base::trim_white_space(detail));
}

}  // namespace tolvane::daemon
