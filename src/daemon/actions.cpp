// Clicks on the companion's buttons and the workers they start.
#include "daemon/actions.hpp"

#include "daemon/read_batch.hpp"
#include "daemon/reply_lines.hpp"
#include "base/process.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <thread>

namespace tolvane::daemon {
namespace {

// Outcomes go to the main loop without waiting on the UI thread; a full
// channel drops the report, the chat line already shows the result.
void report(DaemonHandle& handle, ToolOutcome outcome) { (void)handle.commands->try_send(DaemonCommand{std::move(outcome)}); }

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

template <typename Body>
void start_worker(const char* name, Body body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error&) {
    // A worker that cannot start is dropped; the announcement stays.
  }
}

}  // namespace

std::string strip_controls(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  return out;
}

std::string tool_call_summary(const ToolCall& call) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, SaveMemoryCall>) return fmt::format("Remember: {}", one_line_clip(c.body, 60));
        else if constexpr (std::is_same_v<T, ShellCall>) return fmt::format("Shell: {}", first_line_preview(c.command, 60));
        else if constexpr (std::is_same_v<T, RunInTabCall>) return fmt::format("Run in tab: {}", first_line_preview(c.command, 60));
        else if constexpr (std::is_same_v<T, SetActivityCall>) return fmt::format("Set activity: {}", one_line_clip(c.activity, 40));
        else if constexpr (std::is_same_v<T, OpenTabCall>) return c.path ? fmt::format("Open {}", *c.path) : std::string("Open a tab");
        else return c.name;
      },
      call);
}

void daemon_act(DaemonHandle& handle, ActionDesk& desk, std::string_view message_id, std::string_view action_id) {
  std::shared_ptr<const ChatAction> action;
  {
    std::lock_guard lock(handle.shared->mutex);
    for (ChatMessage& line : handle.shared->chat) {
      if (line.id != message_id) continue;
      // Answered already: a double click must not run the action twice.
      if (line.resolved) return;
      for (const auto& candidate : line.actions)
        if (candidate->id == action_id) action = candidate;
      if (action) line.resolved = true;
      break;
    }
  }
  if (!action) return;
  if (action->kind == ActionKind::Dismiss || !action->call) {
    daemon_chat_post(handle, ChatSpeaker::System, fmt::format("⨯ {}", action->label));
    return;
  }
  daemon_chat_post(handle, ChatSpeaker::System, fmt::format("→ {}", action->label));
  dispatch_action(handle, desk, *action->call, action->folder);
}

void dispatch_action(DaemonHandle& handle, ActionDesk& desk, ToolCall call, FolderChoice folder_choice) {
  std::optional<std::string> folder;
  folder_for(desk, folder_choice, folder);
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

  if (auto* shell = std::get_if<ShellCall>(&call)) {
    announce();
    set_face(handle, 2);
    daemon_set_activity_detail(handle, "working",
                               shell->purpose ? *shell->purpose
                                              : fmt::format("running `{}`", first_line_preview(shell->command, 80)));
    start_worker("daemon-shell", [runner = desk.runners.shell, command = *shell, folder, summary, post, commands] {
      auto [text, ok] = runner ? runner(command, folder) : std::pair<std::string, bool>{"shell: not available", false};
      post(text, false);
      (void)commands->send(DaemonCommand{ToolOutcome{summary, text, ok, false}});
    });
  } else if (auto* tab = std::get_if<RunInTabCall>(&call)) {
    announce();
    const std::string command = strip_controls(tab->command);
    daemon_set_activity_detail(handle, "proposing",
                               tab->purpose ? *tab->purpose : fmt::format("queueing `{}`", first_line_preview(tab->command, 80)));
    {
      std::lock_guard lock(desk.tabs_mutex);
      desk.tab_requests.push_back(RunInTabRequest{command, tab->purpose});
    }
    report(handle, {summary, fmt::format("queued in tab for review: `{}`", first_line_preview(tab->command, 200)), true, false});
  } else if (auto* activity = std::get_if<SetActivityCall>(&call)) {
    announce();
    const std::string_view word = base::trim_white_space(activity->activity);
    if (!word.empty()) {
      std::lock_guard lock(handle.shared->mutex);
      if (handle.shared->activity != word) handle.shared->activity = std::string(word);
      if (activity->flavor) handle.shared->activity_detail = std::string(base::trim_white_space(*activity->flavor));
    }
    report(handle, {summary, fmt::format("now showing as: {}", activity->activity), true, false});
  } else if (auto* open = std::get_if<OpenTabCall>(&call)) {
    announce();
    daemon_set_activity_detail(handle, "proposing",
                               open->purpose ? *open->purpose
                               : open->path  ? fmt::format("opening {}", *open->path)
                                             : std::string("sharing a tab"));
    {
      std::lock_guard lock(desk.tabs_mutex);
      desk.tab_requests.push_back(OpenTabRequest{open->path, open->contents, open->title, open->focus});
    }
    report(handle, {summary,
                    open->path ? fmt::format("queued tab over `{}` (focus={})", *open->path, open->focus)
                               : fmt::format("queued in-memory tab ({} chars, focus={})",
                                             open->contents ? base::utf8_length(*open->contents) : 0, open->focus),
                    true, false});
  } else if (auto* other = std::get_if<OtherToolCall>(&call)) {
    start_worker("daemon-tool", [runner = desk.runners.tool, tool = *other, folder, summary, post, commands] {
      auto [text, ok] = runner ? runner(tool, folder) : std::pair<std::string, bool>{tool.name + ": not available", false};
      const bool outside = tool.name == "plugin";
      post(fmt::format("{}\n\n{}", summary, text), outside);
      if (tool.name == "reflect") {
        (void)commands->send(DaemonCommand{ReflectNow{}});
        return;
      }
      if (outside && base::utf8_length(text) > 6000) text = std::string(base::utf8_prefix(text, 5990)) + "\n[clipped]";
      (void)commands->send(DaemonCommand{ToolOutcome{summary, text, ok, outside}});
    });
  } else {
    // Saving a memory asks the memory gate, which comes with the toolbelt.
    announce();
    set_face(handle, 2);
    daemon_set_activity(handle, "watching");
  }
}

void open_with_desktop(const std::filesystem::path& path) {
  (void)run_program({"xdg-open", path.string()}, Capture::Inherit);
}

}  // namespace tolvane::daemon
