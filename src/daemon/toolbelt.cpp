#include "daemon/toolbelt.hpp"

#include "base/time_text.hpp"
#include "daemon/file_tools.hpp"
#include "daemon/gate.hpp"
#include "daemon/memory_tools.hpp"
#include "daemon/plugin_dispatch.hpp"
#include "daemon/schedule_tools.hpp"
#include "daemon/shell_tool.hpp"
#include "daemon/web_fetch.hpp"
#include "records/problem.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>

#include <ctime>

namespace tolvane::daemon {

namespace {

// The optional path as a debugging aid writes it: None, or Some("…") with
// the text quoted and escaped.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + records::debug_quoted(*text) + ")" : "None";
}
std::string strftime_text(const std::tm& local, const char* format) {
  char buffer[128];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace

std::string now_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
  const std::chrono::seconds offset{local.tm_gmtoff};
  return fmt::format(
      "now :: {}, {} {}, {} · {:02}:{:02} local\nlocal : {}\nutc   : {}\nunix  : {}\ntz    : {}",
      strftime_text(local, "%A"), strftime_text(local, "%B"), local.tm_mday, local.tm_year + 1900, local.tm_hour,
      local.tm_min, rfc3339_at_offset(utc, offset), rfc3339_at_offset(utc, std::chrono::seconds{0}),
      std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count(), strftime_text(local, "%Z %z"));
}

ToolOutcome test_destructive_tool(const TestDestructive& call, GateState* gate) {
  if (!gate) return {"test_destructive: no gate available in this context", false};
  const std::string command{base::trim_white_space(call.command)};
  if (command.empty()) return {"test_destructive: empty command", false};
  const CommandVerdict verdict = destructive_gate(*gate, command, std::nullopt);
  const char* headline = verdict.decision == GateDecision::Allow      ? "✓ SAFE"
                         : verdict.decision == GateDecision::Escalate ? "⚠ ESCALATED"
                                                                      : "⚠ DESTRUCTIVE";
  return {fmt::format("{}\ncommand:    {}\ndestructive: {}\nseverity:   {}\nconfidence: {:.2f}\nsource:     {}\nreason:     {}",
                      headline, command, verdict.blocked ? "true" : "false", decision_word(verdict.decision),
                      verdict.confidence, source_word(verdict.source), verdict.reason.empty() ? "(none)" : verdict.reason),
          true};
}

ToolOutcome dispatch_lost(const ToolCall& call) {
  if (const auto* run = std::get_if<RunInTab>(&call))
    return {fmt::format("run_in_tab dispatch lost: command `{}` was not routed to the active tab", run->command), false};
  if (const auto* activity = std::get_if<SetActivity>(&call))
    return {fmt::format("set_activity dispatch lost: `{}` not routed to portrait pipeline", activity->activity), false};
  const auto& open = std::get<OpenTab>(call);
  return {fmt::format("open_tab dispatch lost: path={} was not routed to the host app", debug_optional(open.path)), false};
}

ToolOutcome run_tool_call(const ToolCall& call, const ToolContext& context) {
  const bool clicked = context.by_operator;
  return std::visit(
      [&](const auto& c) -> ToolOutcome {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ReadFile>) return read_file(c, context);
        else if constexpr (std::is_same_v<T, WriteFile>) return write_file(c, context);
        else if constexpr (std::is_same_v<T, DeleteFile>) return delete_file(c, context);
        else if constexpr (std::is_same_v<T, AppendDaemonMd>) return append_daemon_md(c, context.persona);
        else if constexpr (std::is_same_v<T, SaveMemory>) return save_memory(c, context.knowledge.get());
        else if constexpr (std::is_same_v<T, SearchMemory>) return search_memory(c, context.knowledge.get());
        else if constexpr (std::is_same_v<T, AdjustTraits>) return adjust_traits(c, context.persona);
        else if constexpr (std::is_same_v<T, UpdateUserModel>) return update_user_model(c, context.persona);
        else if constexpr (std::is_same_v<T, Reflect>) return {"reflection scheduled", true};
        else if constexpr (std::is_same_v<T, BrowseWeb>) {
          // A fetch reaches out of this computer and brings outside words
          // back: only the user's click sends it.
          if (!clicked)
            return {fmt::format("browse_web: {} — fetching `{}` reaches outside this computer", needs_click_text, c.url),
                    false, true};
          return browse_web_fetch(c.url, c.purpose);
        } else if constexpr (std::is_same_v<T, Shell>)
          return run_shell_command(c.command, context.cwd, c.purpose, context.gate.get(), clicked);
        else if constexpr (std::is_same_v<T, Terminal>)
          return run_terminal_command(terminal_request(c, context.cwd), context.gate.get(), clicked);
        else if constexpr (std::is_same_v<T, Now>) return {now_text(std::chrono::system_clock::now()), true};
        else if constexpr (std::is_same_v<T, ScheduleAt>) return schedule_at(c, context.schedule.get(), clicked);
        else if constexpr (std::is_same_v<T, TestDestructive>) return test_destructive_tool(c, context.gate.get());
        else if constexpr (std::is_same_v<T, ScheduleEvery>) return schedule_every(c, context.schedule.get(), clicked);
        else if constexpr (std::is_same_v<T, CancelSchedule>) return cancel_schedule(c, context.schedule.get());
        else if constexpr (std::is_same_v<T, ListSchedule>) return list_schedule(context.schedule.get());
        else if constexpr (std::is_same_v<T, Plugin>) {
          PluginOutcome out = plugin_dispatch(context.plugins.get(), c.tool, c.args, context.cwd, clicked);
          return {std::move(out.text), out.ok, out.needs_click};
        } else return dispatch_lost(call);  // run_in_tab, set_activity, open_tab
      },
      static_cast<const ToolCallVariant&>(call));
}

bool tool_output_untrusted(const ToolCall& call) {
  return std::holds_alternative<ReadFile>(call) || std::holds_alternative<BrowseWeb>(call) ||
         std::holds_alternative<Shell>(call) || std::holds_alternative<Terminal>(call) ||
         std::holds_alternative<Plugin>(call) || std::holds_alternative<SearchMemory>(call);
}

}  // namespace tolvane::daemon
