/*
 * Builds the result texts of a few tool calls: the clock reading, the gate's judgement of a
 * command, and the notice for a call that never reached its handler. The functions keep no state
 * of their own; the gate's state is lent by the caller. Failures come back as an outcome with a
 * text and false.
 */
#include "daemon/toolbelt.hpp"

#include "base/time_text.hpp"
#include "daemon/gate.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>

#include <ctime>

namespace tolvane::daemon {

namespace {

// The optional path as a debugging aid writes it: None, or Some("…") with
// quotes, backslashes and control characters escaped.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const unsigned char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

std::string strftime_text(const std::tm& local, const char* format) {
  char buffer[128];
  // strftime returns 0 when the result doesn't fit the buffer, which gives an empty string here.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace

std::string now_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
  // The offset comes from the same broken-down time as the headline, so both agree across daylight
  // saving changes; two hours east of UTC is 7200.
  const std::chrono::seconds offset{local.tm_gmtoff};
  return fmt::format(
      "now :: {}, {} {}, {} · {:02}:{:02} local\nlocal : {}\nutc   : {}\nunix  : {}\ntz    : {}",
      strftime_text(local, "%A"), strftime_text(local, "%B"), local.tm_mday, local.tm_year + 1900, local.tm_hour,
      local.tm_min, rfc3339_at_offset(utc, offset), rfc3339_at_offset(utc, std::chrono::seconds{0}),
      std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count(), strftime_text(local, "%Z %z"));
}

// Only judges the command and doesn't run it. True means that a verdict was reached, so a blocked
// command returns true as well.
ToolOutcome test_destructive_tool(const TestDestructive& call, GateState* gate) {
  if (!gate) return {"test_destructive: no gate available in this context", false};
  const std::string command{base::trim_white_space(call.command)};
  if (command.empty()) return {"test_destructive: empty command", false};
  const CommandVerdict verdict = destructive_gate(*gate, command, std::nullopt);
  // Any decision other than Allow or Escalate gets the last headline.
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
  // Callers may pass only the three kinds handled here: std::get throws std::bad_variant_access
  // for any other.
  const auto& open = std::get<OpenTab>(call);
  return {fmt::format("open_tab dispatch lost: path={} was not routed to the host app", debug_optional(open.path)), false};
}

}  // namespace tolvane::daemon
