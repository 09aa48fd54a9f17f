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
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

namespace {

std::string ref_name(std::string_view name) {
  constexpr std::size_t limit = 80;
  const std::string line = collapse_ws(name);
  if (::base::utf8_length(line) <= limit) return line;
  return std::string(::base::utf8_prefix(line, limit)) + "…";
}

}  // namespace

std::string agent_ref_label(const AgentRef& ref) {
  if (const auto* id = std::get_if<Uuid>(&ref)) return uuid_text(*id);
  if (const auto* name = std::get_if<AgentRefName>(&ref)) return ref_name(name->name);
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
      score = std::max(fuzzy_score(name, q), fuzzy_score(name + "#" + text::ascii_lower(agents[i].label), q));
      if (score < 0) continue;
    }
    ranked.emplace_back(i, score);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

std::size_t picker_selection(std::size_t selected, std::size_t rows, bool down, bool up) {
  if (rows == 0) return 0;
  selected = std::min(selected, rows - 1);
  if (down) selected = (selected + 1) % rows;
  if (up) selected = (selected + rows - 1) % rows;
  return selected;
}

AgentCounts count_agents(const std::vector<SessionRow>& rows, UtcTime now) {
  AgentCounts counts;
  for (const SessionRow& row : rows)
    if (row.status.kind == LiveStatus::Kind::Busy) ++counts.working;
  counts.waiting = count_working_agents(rows, now);
  return counts;
}

std::string agents_summary_text(const AgentCounts& counts) {
  std::string out;
  if (counts.working > 0) out = fmt::format("{} working", counts.working);
  if (counts.waiting > 0) out += fmt::format("{}{} waiting on you", out.empty() ? "" : " · ", counts.waiting);
  return out.empty() ? "all quiet" : out;
}

}  // namespace tolvane::agents
