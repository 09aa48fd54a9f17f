// The agents panel's small pure pieces.
#include "agents/agents_panel.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <base/utf8.hpp>

#include "agents/activity_text.hpp"
#include "agents/agent_cells.hpp"
#include "base/text.hpp"
#include "base/ui_text.hpp"

namespace tolvane::agents {

std::string uuid_text(const Uuid& id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens go in front of bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes at two
    // hex digits each, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

namespace {

std::string ref_name(std::string_view name) {
  constexpr std::size_t limit = 80;
  // White space is collapsed before measuring, so runs of blanks do not use up the limit. The "…"
  // is added on top of the 80 characters kept.
  const std::string line = collapse_ws(name);
  if (::base::utf8_length(line) <= limit) return line;
  return std::string(::base::utf8_prefix(line, limit)) + "…";
}

}  // namespace

std::string agent_ref_label(const AgentRef& ref) {
  if (const auto* id = std::get_if<Uuid>(&ref)) return uuid_text(*id);
  if (const auto* name = std::get_if<AgentRefName>(&ref)) return ref_name(name->name);
  // The other two alternatives have returned by now. A fourth alternative in AgentRef would make
  // this std::get throw.
  const auto& tagged = std::get<AgentRefNameTag>(ref);
  return fmt::format("{}#{}", ref_name(tagged.name), tagged.discriminator);
}

std::vector<std::pair<std::size_t, std::int32_t>> rank_picker_agents(std::string_view query,
                                                                     const std::vector<PickerAgent>& agents) {
  const std::string q = text::ascii_lower(query);
  std::vector<std::pair<std::size_t, std::int32_t>> ranked;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    std::int32_t score = 0;
    if (!q.empty()) {
      const std::string name = text::ascii_lower(agents[i].name);
      // The second form lets a query such as "rev#two" reach the label; the better of the two
      // scores counts, and a negative one means no match.
      score = std::max(fuzzy_score(name, q), fuzzy_score(name + "#" + text::ascii_lower(agents[i].label), q));
      if (score < 0) continue;
    }
    ranked.emplace_back(i, score);
  }
  // With an empty query every score is 0, so the stable sort leaves the list as it came.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

SessionState session_state(const SessionRow& row, UtcTime now) {
  switch (row.status.kind) {
    case LiveStatus::Kind::Busy: return SessionState::Working;
    case LiveStatus::Kind::Other: return SessionState::Other;
    case LiveStatus::Kind::Idle: break;
  }
  // Only idle rows get here. The window is tested before the question, so a session with an open
  // question also parks once it has idled too long.
  if (!agent_waiting(row, now)) return SessionState::Parked;
  return row.asking ? SessionState::Asking : SessionState::Waiting;
}

std::string session_state_text(const SessionRow& row, UtcTime now) {
  switch (session_state(row, now)) {
    case SessionState::Working: return "working";
    case SessionState::Asking: return "waiting for your answer";
    case SessionState::Waiting: return "waiting on you";
    case SessionState::Parked: return "parked";
    case SessionState::Other: return row.status.other;
  }
  return row.status.other;
}

AgentCounts count_agents(const std::vector<SessionRow>& rows, UtcTime now) {
  AgentCounts counts;
  for (const SessionRow& row : rows)
    if (row.status.kind == LiveStatus::Kind::Busy) ++counts.working;
  // Despite its name, this call counts the waiting rows, those with an open question included.
  // Parked and other rows add to neither count.
  counts.waiting = count_working_agents(rows, now);
  return counts;
}

std::string agents_summary_text(const AgentCounts& counts) {
  std::string out;
  if (counts.working > 0) out = fmt::format("{} working", counts.working);
  // The separator appears only after a working part: 2 and 1 give "2 working · 1 waiting on you",
  // 0 and 1 just "1 waiting on you".
  if (counts.waiting > 0) out += fmt::format("{}{} waiting on you", out.empty() ? "" : " · ", counts.waiting);
  return out.empty() ? "all quiet" : out;
}

}  // namespace tolvane::agents
