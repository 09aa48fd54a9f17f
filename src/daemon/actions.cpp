// Clicks on the companion's buttons and the workers they start.
#include "daemon/actions.hpp"

#include "daemon/file_tools.hpp"
#include "daemon/memory_gate.hpp"
#include "daemon/read_batch.hpp"
#include "daemon/reply_lines.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <pthread.h>
#include <thread>

namespace tolvane::daemon {
namespace {

// Outcomes go to the main loop without waiting on the UI thread; a full
// channel drops the report, the chat line already shows the result.
void report(DaemonHandle& handle, FollowUp outcome) { (void)handle.commands->try_send(DaemonCommand{std::move(outcome)}); }

// Fills `out` with the folder a call runs in. `AtClick` copies the desk's hot tile folder under
// its own mutex at this moment, and a string is taken as it is. Any other choice leaves `out`
// untouched, so the caller passes an empty optional.
void folder_for(ActionDesk& desk, const FolderChoice& choice, std::optional<std::string>& out) {
  if (std::holds_alternative<AtClick>(choice)) {
    std::lock_guard lock(desk.folder_mutex);
    out = desk.hot_tile_folder;
  } else if (const auto* fixed = std::get_if<std::string>(&choice)) {
    out = *fixed;
  }
}

void set_face(DaemonHandle& handle, std::uint8_t state) {
  std::lock_guard lock(handle.shared->mutex);
  handle.shared->face_state = state;
}

// Runs `body` on a detached thread that nothing joins, so the body must own all it uses, hence the
// by-value captures at each call. Only the pointer `name` is kept, so pass a string literal. The
// `catch` covers starting the thread, not the body: an exception leaving the body ends the
// process.
template <typename Body>
void start_worker(const char* name, Body body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      // Linux allows 15 characters here plus the terminator. "daemon-mem-gate" is exactly 15; a
      // longer name is refused and the thread keeps the name it had.
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error&) {
    // A worker that cannot start is dropped; the announcement stays.
  }
}

}  // namespace

// Replaces each control byte with one space, so the byte length stays the same: "ls\npwd" becomes
// "ls pwd". `dispatch_action` uses it so that a line break inside a command cannot split it into
// several lines in a tab.
std::string strip_controls(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where `char` is signed, the bytes of a multi-byte character are negative and would pass the
    // `< 0x20` test. The cast keeps them at 0x80 or above, so UTF-8 text comes through whole.
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  return out;
}

namespace {

// The first `n` characters and "…" when there were more.
std::string cut_command(std::string_view command) {
  // Counted in characters, not bytes, so the cut never splits one. A command of 60 stays whole;
  // one of 61 becomes its first 60 and the ellipsis.
  constexpr std::size_t limit = 60;
  if (::base::utf8_length(command) <= limit) return std::string(command);
  return std::string(::base::utf8_prefix(command, limit)) + "…";
}

// One path is shown in full, several only as a number: "Read" with two paths gives "Read 2 files".
std::string files_label(std::string_view verb, const std::vector<std::string>& paths) {
  if (paths.empty()) return fmt::format("{} (no path)", verb);
  if (paths.size() == 1) return fmt::format("{} {}", verb, paths.front());
  return fmt::format("{} {} files", verb, paths.size());
}

std::string browse_host(const std::string& address) {
  std::string_view rest = address;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return rest.empty() ? address : std::string(rest);
}

}  // namespace

std::string default_open_tab_detail() { return "sharing a tab"; }

// Builds the one-line label for a call by picking a branch at compile time for the type held.
// `dispatch_action` uses the text both in the chat and as the heading of the report it sends.
std::string tool_call_summary(const ToolCall& call) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ReadFile>) return files_label("Read", tool_paths(c.path, c.paths));
        else if constexpr (std::is_same_v<T, DeleteFile>) return files_label("Delete", tool_paths(c.path, c.paths));
        else if constexpr (std::is_same_v<T, WriteFile>) {
          // Entries are counted, not compared: each names one file.
          std::vector<std::string> files;
          // `path` and `files` add up: a path "a" with entries "b" and "c" gives "Write 3 files".
          // Empty paths are not counted.
          if (c.path && !c.path->empty()) files.push_back(*c.path);
          if (c.files)
            for (const FileWrite& file : *c.files)
              if (!file.path.empty()) files.push_back(file.path);
          if (files.empty()) return "Write (no path)";
          if (files.size() == 1) return "Write " + files.front();
          return fmt::format("Write {} files", files.size());
        } else if constexpr (std::is_same_v<T, AppendDaemonMd>) return "Note in daemon.md";
        else if constexpr (std::is_same_v<T, SaveMemory>) return fmt::format("Save {} memory", c.memory_kind);
        else if constexpr (std::is_same_v<T, SearchMemory>) return "Recall: " + c.query;
        else if constexpr (std::is_same_v<T, AdjustTraits>) return "Adjust mood";
        else if constexpr (std::is_same_v<T, UpdateUserModel>) return "Update user model";
        else if constexpr (std::is_same_v<T, Reflect>) return "Reflect";
        else if constexpr (std::is_same_v<T, BrowseWeb>) return "Browse " + browse_host(c.url);
        else if constexpr (std::is_same_v<T, Shell>) return "$ " + cut_command(c.command);
        else if constexpr (std::is_same_v<T, RunInTab>) return "→ " + cut_command(c.command);
        else if constexpr (std::is_same_v<T, Terminal>) return "⌬ " + cut_command(c.command);
        else if constexpr (std::is_same_v<T, SetActivity>) return "Look: " + c.activity;
        else if constexpr (std::is_same_v<T, Now>) return "Time check";
        else if constexpr (std::is_same_v<T, ScheduleAt>) return fmt::format("Schedule {} @ {}", c.mode, c.at);
        else if constexpr (std::is_same_v<T, TestDestructive>) return "⚖ test gate: " + cut_command(c.command);
        else if constexpr (std::is_same_v<T, ScheduleEvery>)
          return fmt::format("Schedule {} every {}s", c.mode, c.interval_secs);
        else if constexpr (std::is_same_v<T, CancelSchedule>)
          return "Cancel schedule " + std::string(::base::utf8_prefix(c.id, 8));
        else if constexpr (std::is_same_v<T, ListSchedule>) return "List schedule";
        else if constexpr (std::is_same_v<T, OpenTab>) {
          // A title wins over a path when both are given.
          if (c.title) return "Open tab: " + *c.title;
          if (c.path) return "Open tab: " + *c.path;
          return "Open tab";
        } else {
          // The last branch must be the plug-in call: a new alternative in the variant without its
          // own branch stops the build here instead of being labelled as a plug-in.
          static_assert(std::is_same_v<T, Plugin>);
          return fmt::format("⌁ {} {}", c.tool, ::base::utf8_prefix(json::write(c.args, json::Layout::Compact), 40));
        }
      },
      static_cast<const ToolCallVariant&>(call));
}

// Handles a click in two steps: find the action and mark its line resolved under the shared lock,
// then post and dispatch with the lock released, since `dispatch_action` takes that same mutex
// again.
void daemon_act(DaemonHandle& handle, ActionDesk& desk, std::string_view message_id, std::string_view action_id) {
  std::shared_ptr<const ChatAction> action;
  {
    std::lock_guard lock(handle.shared->mutex);
    for (ChatMessage& line : handle.shared->chat) {
      if (line.id != message_id) continue;
      // Answered already: a double click must not run the action twice.
      if (line.resolved) return;
      // Copying the shared pointer keeps the action alive after the lock is gone, even if the chat
      // line is removed meanwhile.
      for (const auto& candidate : line.actions)
        if (candidate->id == action_id) action = candidate;
      // Only a matching action resolves the line. An unknown action id leaves it open for a later
      // click.
      if (action) line.resolved = true;
      break;
    }
  }
  // Reached with null when either the message or the action id was not found; nothing is posted
  // then.
  if (!action) return;
  if (action->kind == ActionKind::Dismiss || !action->call) {
    daemon_chat_post(handle, ChatSpeaker::System, fmt::format("⨯ {}", action->label));
    return;
  }
  // This line carries the button's label. The line with the call's own summary comes afterwards
  // from `dispatch_action`.
  daemon_chat_post(handle, ChatSpeaker::System, fmt::format("→ {}", action->label));
  dispatch_action(handle, desk, *action->call, action->folder);
}

// Carries out one call. Tab requests and activity changes are finished on the calling thread and
// reported through `report`; shell commands, memory saves and all remaining tools go to a worker
// that posts its result and then sends its outcome to the main loop.
void dispatch_action(DaemonHandle& handle, ActionDesk& desk, ToolCall call, FolderChoice folder_choice) {
  std::optional<std::string> folder;
  // Settled before any worker starts, so a later change of the hot tile does not move a call
  // already clicked.
  folder_for(desk, folder_choice, folder);
  // Taken before the branches below, two of which move the call's contents into a worker.
  const std::string summary = tool_call_summary(call);
  auto announce = [&] { daemon_chat_post(handle, ChatSpeaker::System, fmt::format("→ {}", summary)); };
  // Workers hold shares, never the handle, so a companion switched off
  // meanwhile just drops their report.
  auto log = handle.chat_log;
  auto shared = handle.shared;
  auto commands = handle.commands;
  auto post = [log, shared](std::string text, bool untrusted) {
    ChatMessage line = new_chat_message(ChatSpeaker::Tool, std::move(text));
    line.untrusted = untrusted;
    post_chat_line(log, *shared, std::move(line));
  };
  // A command's output, a file, a page or a plug-in's reply holds words
  // from outside this computer: a click vouches for the call, not for what
  // it brings back, so the next turn must not act on those words unasked.
  const bool outside = tool_output_untrusted(call);

  if (auto* shell = std::get_if<Shell>(&call)) {
    announce();
    set_face(handle, 2);
    daemon_set_activity_detail(handle, "working",
                               shell->purpose ? *shell->purpose
                                              : fmt::format("running `{}`", first_line_preview(shell->command, 80)));
    // The runner is copied into the worker. An empty one gives the text "shell: not available"
    // with `ok` false, which is posted and sent like any other result.
    start_worker("daemon-shell", [runner = desk.runners.shell, command = *shell, folder, summary, post, commands,
                                  outside] {
      auto [text, ok] = runner ? runner(command, folder) : std::pair<std::string, bool>{"shell: not available", false};
      post(text, outside);
      (void)commands->send(DaemonCommand{FollowUp{summary, text, ok, std::nullopt, outside}});
    });
  } else if (auto* tab = std::get_if<RunInTab>(&call)) {
    announce();
    const std::string command = strip_controls(tab->command);
    daemon_set_activity_detail(handle, "proposing",
                               tab->purpose ? *tab->purpose : fmt::format("queueing `{}`", first_line_preview(tab->command, 80)));
    {
      // The command is only queued here, not run, so the `true` in the report below means that it
      // was queued.
      std::lock_guard lock(desk.tabs_mutex);
      desk.tab_requests.push_back(RunInTabRequest{command, tab->purpose});
    }
    report(handle, {summary, fmt::format("queued in tab for review: `{}`", first_line_preview(tab->command, 200)), true});
  } else if (auto* activity = std::get_if<SetActivity>(&call)) {
    announce();
    // A view into `call`, which outlives this branch. A blank word changes neither the activity
    // nor its detail.
    const std::string_view word = base::trim_white_space(activity->activity);
    if (!word.empty()) {
      std::lock_guard lock(handle.shared->mutex);
      if (handle.shared->activity != word) handle.shared->activity = std::string(word);
      // Without a flavor the previous detail stays in place.
      if (activity->flavor) handle.shared->activity_detail = std::string(base::trim_white_space(*activity->flavor));
    }
    report(handle, {summary, fmt::format("now showing as: {}", activity->activity), true});
  } else if (auto* open = std::get_if<OpenTab>(&call)) {
    announce();
    // The detail is the stated purpose, else the path, else the default text.
    daemon_set_activity_detail(handle, "proposing",
                               open->purpose ? *open->purpose
                               : open->path  ? fmt::format("opening {}", *open->path)
                                             : default_open_tab_detail());
    {
      std::lock_guard lock(desk.tabs_mutex);
      desk.tab_requests.push_back(OpenTabRequest{open->path, open->contents, open->title, open->focus});
    }
    report(handle, {summary,
                    open->path ? fmt::format("queued tab over `{}` (focus={})", *open->path, open->focus)
                               : fmt::format("queued in-memory tab ({} chars, focus={})",
                                             open->contents ? base::utf8_length(*open->contents) : 0, open->focus),
                    true});
  } else if (!std::holds_alternative<SaveMemory>(call)) {
    // No announcement in this branch: the summary heads the result line instead, so the chat shows
    // nothing for the call until the worker is done.
    start_worker("daemon-tool", [runner = desk.runners.tool, tool = std::move(call), folder, summary, post, commands,
                                 outside] {
      auto [text, ok] = runner ? runner(tool, folder)
                               : std::pair<std::string, bool>{fmt::format("{}: not available", tool_call_kind(tool)), false};
      post(fmt::format("{}\n\n{}", summary, text), outside);
      // A reflection sends `ReflectNow` in place of a follow-up, so its text and `ok` reach the
      // chat at most, not the main loop.
      if (std::holds_alternative<Reflect>(tool)) {
        (void)commands->send(DaemonCommand{ReflectNow{}});
        return;
      }
      // The marker with its line break is 10 characters, so a clipped text is exactly 5990 + 10 =
      // 6000 long and one of 6000 passes unchanged. The chat line was posted before this and keeps
      // the full text.
      if (std::holds_alternative<Plugin>(tool) && base::utf8_length(text) > 6000)
        text = std::string(base::utf8_prefix(text, 5990)) + "\n[clipped]";
      (void)commands->send(DaemonCommand{FollowUp{summary, text, ok, std::nullopt, outside}});
    });
  } else {
    announce();
    set_face(handle, 2);
    daemon_set_activity(handle, "watching");
    // The terminal's tail is copied under the slots lock before the worker starts, so the gate
    // judges the memory against what was there at the click. It stays empty when there are no
    // slots.
    std::string context;
    if (handle.slots) {
      std::lock_guard lock(handle.slots->mutex);
      context = handle.slots->terminal_tail;
    }
    // The gate, the memory store and the budget are captured as shares, which keeps them alive
    // while the worker uses the raw pointers taken from them.
    start_worker("daemon-mem-gate", [memory = std::move(std::get<SaveMemory>(call)), context = std::move(context),
                                     gate = handle.gate, knowledge = handle.memory, budget = handle.budget,
                                     floor = handle.config.memory_salience_floor, summary, post, commands] {
      auto [text, ok] = remember_clicked_memory(memory, context, gate.get(), knowledge.get(), budget.get(), floor);
      post(text, false);
      (void)commands->send(DaemonCommand{FollowUp{summary, text, ok, std::nullopt, false}});
    });
  }
}

// Runs the gate, then the salience floor, then the save; the first that refuses decides the text.
// The flag is true only when the record was saved. `gate` and `knowledge` may be null.
std::pair<std::string, bool> remember_clicked_memory(const SaveMemory& memory, std::string_view context,
                                                     const GateState* gate, KnowledgeShared* knowledge,
                                                     DailyBudget* budget, float salience_floor) {
  // Without a gate every memory is kept at salience 0.5, so the floor still applies: a floor of
  // 0.6 skips it, one of 0.5 lets it through.
  const MemoryVerdict verdict = gate ? memory_gate(*gate, memory.memory_kind, memory.body, memory.tags, context,
                                                   {budget, TurnKind::Direct})
                                     : MemoryVerdict{true, 0.5f, "(gate disabled)"};
  // The gate gets the kind as the call wrote it; the record and the messages use the parsed kind.
  const MemoryKind kind = parse_memory_kind(memory.memory_kind);
  const std::string_view name = memory_kind_name(kind);
  if (!verdict.keep) return {fmt::format("⨯ skipped {} memory · gate said no · {}", name, verdict.reason), false};
  // Strictly greater, so a salience equal to the floor is kept.
  if (salience_floor > verdict.salience)
    return {fmt::format("⨯ skipped {} memory · salience {:.2f} < floor {:.2f} · {}", name, verdict.salience,
                        salience_floor, verdict.reason),
            false};
  MemoryRecord record;
  record.id = new_uuid_v4();
  record.at = std::chrono::system_clock::now();
  record.kind = kind;
  record.body = memory.body;
  record.tags = memory.tags;
  // Only the stored value is clamped. A verdict of 1.2 is saved as 1.0, while the message below
  // shows 1.20.
  record.salience = std::clamp(verdict.salience, 0.0f, 1.0f);
  record.salience_reason = verdict.reason;
  // A missing store becomes an ordinary save error, so both cases share the failure text below.
  std::expected<void, std::string> saved =
      knowledge ? knowledge_remember(*knowledge, record) : std::unexpected(std::string(knowledge_not_configured));
  if (!saved) return {fmt::format("✗ save {} memory: {}", name, saved.error()), false};
  return {fmt::format("✓ saved {} memory · salience {:.2f} · {}", name, verdict.salience, verdict.reason), true};
}

// The path is an argument of its own, so spaces in it need no quoting. The outcome is dropped, so
// the caller does not learn whether anything opened.
void open_with_desktop(const std::filesystem::path& path) {
  (void)run_program({"xdg-open", path.string()}, Capture::Inherit);
}

}  // namespace tolvane::daemon
