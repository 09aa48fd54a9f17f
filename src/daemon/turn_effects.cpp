// Turn effects: the consent rule, the effect kinds, held proposals, the
// proposal builder.
#include "daemon/turn_effects.hpp"

#include "base/git_output.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "daemon/actions.hpp"
#include "daemon/chat_upkeep.hpp"
#include "daemon/plugins.hpp"
#include "daemon/read_report.hpp"
#include "daemon/reply_lines.hpp"
#include "daemon/turn_context.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

const log::Target logger{"tolvane::daemon"};

// Shown under a held proposal when `effect_hold` gives OutsideWords, and reused in `apply_effects`
// for a plug-in read that has to wait for the same reason.
constexpr std::string_view outside_words_body =
    "I'd do this on my own, but words from outside this computer (a plugin's output) are in view right now — so it "
    "waits for your click.";
constexpr std::string_view nobody_asked_body =
    "I'd do this on my own, but nobody asked me to — so it waits for your click.";
constexpr std::string_view protected_folder_body =
    "This writes into my own folder or tolvane's settings — so it waits for your click.";

// Returns a copy taken under `folder_mutex`, so the lock is released before a caller touches the
// file system, runs git or starts a tool with the folder. Without a desk there is no hot folder,
// and relative paths then stay as they were given.
std::optional<std::string> hot_folder(DaemonLoopContext& loop) {
  if (!loop.desk) return std::nullopt;
  std::lock_guard lock(loop.desk->folder_mutex);
  return loop.desk->hot_tile_folder;
}

void repaint(DaemonLoopContext& loop) {
  if (loop.repaint) loop.repaint();
}

// Does not repaint. A caller that wants the line on screen at once calls `repaint` after it, as
// `run_now` does.
void post_system(DaemonLoopContext& loop, std::string body) {
  chat_push(*loop.chat, loop.chat_log, new_chat_message(ChatSpeaker::System, std::move(body)));
}

// Nothing has run when this line is posted. It carries the call itself, so the chat can offer it
// as a button; the label and explanation callbacks of the loop are passed along for that button.
void post_held(DaemonLoopContext& loop, const ToolCall& call, std::string body) {
  chat_push(*loop.chat, loop.chat_log, held_proposal_line(call, std::move(body), loop.action_label, loop.explain_action));
  repaint(loop);
}

// A leading "~/" is the home folder.
std::string home_expanded(const std::string& text) {
  // The match needs the slash: "~/notes" is expanded, while "~" alone or "~other/notes" comes back
  // unchanged.
  if (!text.starts_with("~/")) return text;
  // If no home folder is known the root stands in, so "~/a" becomes "/a" and not a path relative
  // to the process.
  const std::optional<fs::path> home = home_dir();
  return ((home ? *home : fs::path("/")) / text.substr(2)).string();
}

// "~/" is the home folder; a relative path is taken from the hot folder.
fs::path resolved_path(std::string_view text, const std::optional<std::string>& folder) {
  fs::path path = home_expanded(std::string(text));
  // The order matters: "~/" must be expanded first, because an unexpanded "~/a" counts as relative
  // and would be joined to the hot folder.
  if (path.is_relative() && folder) path = fs::path(*folder) / path;
  std::error_code ignored;
  // The weak form accepts a path whose last parts do not exist yet, which is the usual case for a
  // file about to be written. It still resolves links and ".." in the part that exists, so a link
  // that leads into a protected folder is compared by its target. On an error the path is tidied
  // by its text alone.
  fs::path canonical = fs::weakly_canonical(path, ignored);
  return ignored ? path.lexically_normal() : canonical;
}

// Compares whole path components, not characters: with root "/data/me", the path "/data/me/x" is
// inside and "/data/me2" is not. The root itself counts as inside. `path` must already have gone
// through `resolved_path`, because this function resolves the root and not the path.
bool inside(const fs::path& path, const fs::path& root) {
  std::error_code ignored;
  const fs::path base = fs::weakly_canonical(root, ignored);
  const fs::path r = (ignored ? root.lexically_normal() : base);
  auto [end, _] = std::mismatch(r.begin(), r.end(), path.begin(), path.end());
  // Inside means that the root ran out before a difference was found. A root with a trailing slash
  // ends in an empty component, which matches no file name: for "/data/me/" against "/data/me/x"
  // the comparison stops at that empty part, and the second test accepts it.
  return end == r.end() || (std::next(end) == r.end() && end->empty());
}

// A write names its target in `path`, in a list of `files`, or in both, so the two are gathered
// before the check. One protected path among many is enough to hold the whole call, since a call
// is run or held as a unit.
bool writes_protected(DaemonLoopContext& loop, const WriteFile& write) {
  std::vector<std::string> paths;
  if (write.path) paths.push_back(*write.path);
  if (write.files)
    for (const FileWrite& file : *write.files) paths.push_back(file.path);
  const std::optional<std::string> folder = hot_folder(loop);
  for (const std::string& text : paths) {
    const fs::path path = resolved_path(text, folder);
    // An unset companion folder has to be skipped: an empty root has no components, so `inside`
    // could take every path as lying within it, and each write would be held.
    if (!loop.companion_folder.empty() && inside(path, loop.companion_folder)) return true;
    if (loop.config_folder && inside(path, *loop.config_folder)) return true;
  }
  return false;
}

// Answers false when no plug-ins are loaded or the tool name is unknown. Callers treat "not a
// read" as outward-facing, so a name the index does not hold ends up waiting for a click.
bool is_plugin_read(const DaemonLoopContext& loop, const Plugin& call) {
  if (!loop.plugins) return false;
  auto found = loop.plugins->index.find(call.tool);
  return found != loop.plugins->index.end() && !loop.plugins->tools[found->second].first.writes;
}

// Gives the text the user reads, while `hold_log` gives the short reason for the log. Both return
// an empty view for None, so callers test for None first. A new hold kind needs an entry in both.
std::string_view hold_body(EffectHold hold) {
  switch (hold) {
    case EffectHold::OutsideWords: return outside_words_body;
    case EffectHold::NobodyAsked: return nobody_asked_body;
    case EffectHold::ProtectedFolder: return protected_folder_body;
    case EffectHold::None: break;
  }
  return {};
}

std::string_view hold_log(EffectHold hold) {
  switch (hold) {
    case EffectHold::OutsideWords: return "outside words in view";
    case EffectHold::NobodyAsked: return "nobody asked";
    case EffectHold::ProtectedFolder: return "a protected folder";
    case EffectHold::None: break;
  }
  return {};
}

// Runs the call now on this thread; posts its line and, for the kinds that
// hand results on, forwards it.
void run_now(DaemonLoopContext& loop, const ToolCall& call, const ChainContext& chain, bool forward, bool untrusted) {
  const std::string summary = tool_call_summary(call);
  const std::optional<std::string> folder = hot_folder(loop);
  ToolContext context = loop_tool_context(loop, folder);
  // A file write also learns the top folder of the checkout around the hot folder. If there is no
  // hot folder, git fails or its answer is empty, `checkout` keeps its default value.
  if (std::holds_alternative<WriteFile>(call) && folder)
    if (auto top = git_output(*folder, {"rev-parse", "--show-toplevel"}); top && !top->empty()) context.checkout = *top;
  // Without a tool runner the call becomes a failed outcome and takes the same path as a tool's
  // own failure, so the user still sees a line for it.
  ToolOutcome outcome = loop.run_tool ? loop.run_tool(call, context)
                                      : ToolOutcome{fmt::format("{}: no tools in this build", tool_call_kind(call)), false};
  // This is a second gate after `effect_hold`: the tool itself can refuse to go on without a
  // click. The early return keeps the outcome from being posted as a result or forwarded into the
  // chain.
  if (outcome.needs_click) {
    logger.info("daemon effect :: held for a click (the tool asks first) :: {}", summary);
    post_held(loop, call, fmt::format("This one could do harm, so it waits for your click. ({})", outcome.text));
    return;
  }
  logger.info("daemon effect :: {} :: {} :: {}", outcome.ok ? "ok" : "fail", summary, first_line_preview(outcome.text, 200));
  post_system(loop, fmt::format("{}{} — {}", outcome.ok ? "✦ " : "✗ ", summary, outcome.text));
  repaint(loop);
  // The text is moved out here, so this has to stay the last use of `outcome.text`, after the log
  // line and the chat line.
  if (forward)
    chain_forward(loop.commands, loop.chat_log, *loop.chat, loop.repaint, chain, summary, std::move(outcome.text),
                  outcome.ok, untrusted);
}

}  // namespace

ToolContext loop_tool_context(DaemonLoopContext& loop, const std::optional<std::string>& cwd) {
  ToolContext context;
  context.cwd = cwd;
  context.knowledge = loop.memory;
  context.persona = loop.persona;
  context.schedule = loop.schedule;
  context.gate = loop.gate;
  context.loaded_files = loop.loaded_files;
  context.plugins = loop.plugins;
  context.by_operator = false;
  return context;
}

EffectContext loop_effect_context(DaemonLoopContext& loop) {
  return {loop.commands, loop.chat_log, loop.chat, loop.repaint, loop.action_label, loop.explain_action};
}

bool outside_words_in_view(DaemonLoopContext& loop, const ChainContext& chain) {
  // The chain's own flag needs no lock, so it is tested before the chat mutex is taken.
  if (chain.outside_words) return true;
  std::lock_guard lock(loop.chat->mutex);
  if (loop.chat->summary_untrusted) return true;
  const std::size_t n = loop.chat->chat.size();
  for (std::size_t i = seen_chat_start(n, loop.chat->compacted); i < n; ++i)
    if (loop.chat->chat[i].untrusted) return true;
  return false;
}

// The first matching rule wins, so a write into the configuration folder is held as
// ProtectedFolder even when outside words are in view as well. Plug-in calls get None here, which
// does not clear them to run: `apply_effects` judges them in its own branch.
EffectHold effect_hold(DaemonLoopContext& loop, const ToolCall& call, const ChainContext& chain, bool outside_words) {
  if (const auto* write = std::get_if<WriteFile>(&call); write && writes_protected(loop, *write))
    return EffectHold::ProtectedFolder;
  const bool mutating = std::holds_alternative<WriteFile>(call) || std::holds_alternative<Terminal>(call) ||
                        std::holds_alternative<ScheduleAt>(call) || std::holds_alternative<ScheduleEvery>(call) ||
                        std::holds_alternative<CancelSchedule>(call);
  // These are held for outside words but not for an ambient chain: a turn nobody asked for may
  // still save a memory or adjust traits, while it may not write files, run commands or change the
  // schedule.
  const bool memory_or_persona = std::holds_alternative<AppendDaemonMd>(call) ||
                                 std::holds_alternative<SaveMemory>(call) || std::holds_alternative<SearchMemory>(call) ||
                                 std::holds_alternative<AdjustTraits>(call) ||
                                 std::holds_alternative<UpdateUserModel>(call);
  // Reading a file and searching memory change nothing, yet they wait too, because what they find
  // would be handed to a brain that has outside words in view.
  if (outside_words && (mutating || memory_or_persona || std::holds_alternative<ReadFile>(call)))
    return EffectHold::OutsideWords;
  if (chain.ambient && mutating) return EffectHold::NobodyAsked;
  return EffectHold::None;
}

void dispatch_effects(DaemonLoopContext& loop, const std::vector<ToolCall>& effects, const ChainContext& chain) {
  // Worked out once for the whole reply, so its effects are judged by what was in view when the
  // brain wrote it, and not by lines that earlier effects of the same reply add to the chat.
  const bool outside = outside_words_in_view(loop, chain);
  std::vector<ToolCall> reads, rest;
  for (const ToolCall& call : effects) {
    // Plug-in reads are taken out and started ahead of the rest. For a write, read A, a clock call
    // and read B, the batch gets A and B first, then the write and the clock call follow in their
    // own order. With outside words in view nothing is split off, and `apply_effects` holds the
    // reads one by one.
    const auto* plugin = std::get_if<Plugin>(&call);
    (plugin && !outside && is_plugin_read(loop, *plugin) ? reads : rest).push_back(call);
  }
  if (!reads.empty()) plugin_read_batch(loop, reads, chain);
  for (const ToolCall& call : rest) apply_effects(loop, call, chain, outside);
}

// A caller other than `dispatch_effects` must work out `outside_words` itself, since this function
// does not look at the chat for it.
void apply_effects(DaemonLoopContext& loop, const ToolCall& call, const ChainContext& chain, bool outside_words) {
  const std::string summary = tool_call_summary(call);
  if (const EffectHold hold = effect_hold(loop, call, chain, outside_words); hold != EffectHold::None) {
    logger.info("daemon effect :: held for a click ({}) :: {}", hold_log(hold), summary);
    post_held(loop, call, std::string(hold_body(hold)));
    return;
  }
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // File contents are forwarded marked as untrusted, because the text in a file may come
        // from anywhere.
        if constexpr (std::is_same_v<T, ReadFile>) {
          run_now(loop, call, chain, true, true);
        } else if constexpr (std::is_same_v<T, WriteFile> || std::is_same_v<T, SearchMemory> ||
                             std::is_same_v<T, Now> || std::is_same_v<T, TestDestructive> ||
                             std::is_same_v<T, ListSchedule>) {
          // These results go back to the brain as the next step of the chain, without the
          // untrusted mark that a file's contents get.
          run_now(loop, call, chain, true, false);
        } else if constexpr (std::is_same_v<T, AppendDaemonMd> || std::is_same_v<T, SaveMemory> ||
                             std::is_same_v<T, AdjustTraits> || std::is_same_v<T, UpdateUserModel> ||
                             std::is_same_v<T, ScheduleAt> || std::is_same_v<T, ScheduleEvery> ||
                             std::is_same_v<T, CancelSchedule>) {
          // Not forwarded: the outcome is posted as a chat line, and no further step of the chain
          // follows from it.
          run_now(loop, call, chain, false, false);
        } else if constexpr (std::is_same_v<T, SetActivity>) {
          const std::string_view activity = base::trim_white_space(c.activity);
          // A blank activity drops the whole call, its flavor included, so the former activity and
          // detail stay.
          if (activity.empty()) return;
          std::lock_guard lock(loop.chat->mutex);
          if (loop.chat->activity != activity) loop.chat->activity = std::string(activity);
          // A missing flavor keeps the old detail, whereas one that is given but blank clears it.
          if (c.flavor) {
            const std::string_view flavor = base::trim_white_space(*c.flavor);
            if (loop.chat->activity_detail != flavor) loop.chat->activity_detail = std::string(flavor);
          }
        } else if constexpr (std::is_same_v<T, OpenTab>) {
          if (loop.desk) {
            std::lock_guard lock(loop.desk->tabs_mutex);
            loop.desk->tab_requests.push_back(OpenTabRequest{c.path, c.contents, c.title, c.focus});
          }
          {
            // The inner block ends this lock before the chat line is posted and the result is
            // forwarded, both of which are handed the same chat.
            std::lock_guard lock(loop.chat->mutex);
            loop.chat->activity = "proposing";
            // The detail is the stated purpose if there is one, else the path, else a fixed text:
            // a call with path "a.md" and no purpose shows "opening a.md".
            loop.chat->activity_detail = c.purpose ? *c.purpose
                                         : c.path  ? fmt::format("opening {}", *c.path)
                                                   : default_open_tab_detail();
          }
          logger.info("daemon effect :: ok :: {} :: queued viewer tab", summary);
          post_system(loop, fmt::format("✦ {}", summary));
          repaint(loop);
          chain_forward(loop.commands, loop.chat_log, *loop.chat, loop.repaint, chain, summary,
                        c.path ? fmt::format("opened `{}` in a side tab (focus={})", *c.path, c.focus)
                               : fmt::format("opened in-memory tab (focus={})", c.focus),
                        true, false);
        } else if constexpr (std::is_same_v<T, Terminal>) {
          std::optional<std::string> folder = hot_folder(loop);
          // A folder named in the call replaces the hot folder. Just "~/" is expanded here; a
          // relative folder is passed on as written.
          if (c.cwd) folder = home_expanded(*c.cwd);
          post_system(loop, fmt::format("→ {}", summary));
          repaint(loop);
          // The runner, the call and the tool context are copied into the closure, so it holds no
          // reference to `loop` or to the caller's `call` and can run after this function has
          // returned.
          auto run_tool = loop.run_tool;
          ToolContext context = loop_tool_context(loop, folder);
          start_terminal_effect(loop_effect_context(loop),
                                {summary, chain,
                                 [run_tool, call, context] {
                                   return run_tool ? run_tool(call, context)
                                                   : ToolOutcome{"terminal: no tools in this build", false};
                                 },
                                 call});
        } else if constexpr (std::is_same_v<T, Plugin>) {
          if (is_plugin_read(loop, c)) {
            if (!outside_words) {
              // Reached when `apply_effects` is called directly, since `dispatch_effects` has
              // already taken out the reads that may run. The read then goes through the same
              // batch code as a batch of one.
              plugin_read_batch(loop, {call}, chain);
              return;
            }
            // A read could carry what the outside words asked for out of this computer.
            logger.info("daemon effect :: held for a click ({}) :: {}", hold_log(EffectHold::OutsideWords), summary);
            post_held(loop, call, std::string(outside_words_body));
            return;
          }
          // A plug-in call that writes, or whose tool is unknown, waits for a click whatever is in
          // view. The tool name comes from the reply, so it is cut to one short line before it
          // goes into the text.
          post_held(loop, call, fmt::format("I want to run `{}` — it's outward-facing, so it needs your click.",
                                            one_line_clip(c.tool, 80)));
        } else {
          // Kinds without a branch above, such as Reflect, end here: they leave a log entry but no
          // chat line, and nothing runs.
          logger.warn("daemon effect :: ignoring non-self-effect tool `{}` — must come through actions", summary);
        }
      },
      static_cast<const ToolCallVariant&>(call));
}

// Turns the proposed actions into buttons in the same order. Who words a button depends on the
// kind of call: reads and tabs show the call's own summary, a few kinds may use the brain's label,
// and the rest get the program's label plus a paragraph in the consent text.
Proposal build_proposal(DaemonLoopContext& loop, const std::vector<ProposedAction>& actions) {
  Proposal proposal;
  for (const ProposedAction& action : actions) {
    auto button = std::make_shared<ChatAction>();
    button->id = new_uuid_v4();
    // An action without a call is the refusal button. Its label is fixed, so whatever the brain
    // wrote for it is not used.
    if (!action.call) {
      button->kind = ActionKind::Dismiss;
      button->label = "Don't run";
      proposal.actions.push_back(std::move(button));
      continue;
    }
    const ToolCall& call = *action.call;
    button->kind = ActionKind::Affirm;
    button->call = call;
    const auto* plugin = std::get_if<Plugin>(&call);
    const bool summary_label = std::holds_alternative<ReadFile>(call) || std::holds_alternative<OpenTab>(call) ||
                               (plugin && is_plugin_read(loop, *plugin));
    const bool brain_label = std::holds_alternative<SearchMemory>(call) || std::holds_alternative<AdjustTraits>(call) ||
                             std::holds_alternative<Reflect>(call) || std::holds_alternative<SetActivity>(call) ||
                             std::holds_alternative<ScheduleAt>(call) || std::holds_alternative<TestDestructive>(call) ||
                             std::holds_alternative<CancelSchedule>(call);
    const auto default_label = [&] { return loop.action_label ? loop.action_label(call) : tool_call_summary(call); };
    if (summary_label) {
      button->label = one_line_clip(tool_call_summary(call), 64);
    } else if (brain_label) {
      // The brain's label is cut to one line of at most 64; if nothing is left, the default label
      // takes its place so the button is not blank.
      const std::string given = one_line_clip(action.label, 64);
      button->label = given.empty() ? default_label() : given;
    } else {
      button->label = default_label();
      // The brain's label is ignored for these kinds, such as file writes, terminal commands and
      // plug-in calls that write, so the user decides on a description made from the call itself.
      // Two of them give two "▸" paragraphs with a blank line between.
      const std::string why = loop.explain_action ? loop.explain_action(call) : default_action_explanation(call);
      if (!proposal.consent.empty()) proposal.consent += "\n\n";
      proposal.consent += fmt::format("▸ {}\n{}", button->label, why);
    }
    proposal.actions.push_back(std::move(button));
  }
  return proposal;
}

}  // namespace tolvane::daemon
