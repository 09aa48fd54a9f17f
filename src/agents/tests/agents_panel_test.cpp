// How local sessions read in the agents panel: their state words and the
// counts behind the panel's summary line.
#include "agents/agents_panel.hpp"

#include <gtest/gtest.h>

namespace tolvane::agents {
namespace {

using namespace std::chrono_literals;

SessionRow row(LiveStatus::Kind status, std::optional<UtcTime> since, bool asking = false) {
  SessionRow r;
  r.status = {status, status == LiveStatus::Kind::Other ? "compacting" : ""};
  r.status_since = since;
  r.asking = asking;
  return r;
}

TEST(AgentsPanel, StatesAndTheSummary) {
  const UtcTime now{std::chrono::seconds(1'800'000'000)};
  using S = LiveStatus::Kind;
  EXPECT_EQ(session_state_text(row(S::Busy, std::nullopt), now), "working");
  EXPECT_EQ(session_state_text(row(S::Idle, now - 10s, true), now), "waiting for your answer");
  EXPECT_EQ(session_state_text(row(S::Idle, now - 10'800s), now), "waiting on you");  // the bound counts
  EXPECT_EQ(session_state_text(row(S::Idle, now - 10'801s), now), "parked");
  EXPECT_EQ(session_state_text(row(S::Idle, std::nullopt), now), "waiting on you");
  EXPECT_EQ(session_state_text(row(S::Other, now), now), "compacting");

  EXPECT_EQ(agents_summary_text(count_agents({}, now)), "all quiet");
  const std::vector<SessionRow> rows{row(S::Busy, now), row(S::Busy, std::nullopt), row(S::Idle, now - 60s),
                                     row(S::Idle, now - 4h), row(S::Other, now)};
  EXPECT_EQ(count_agents(rows, now), (AgentCounts{2, 1}));
  EXPECT_EQ(agents_summary_text(count_agents(rows, now)), "2 working · 1 waiting on you");
  EXPECT_EQ(agents_summary_text({0, 3}), "3 waiting on you");
}

TEST(AgentPicker, RanksByTheQuery) {
  const std::vector<PickerAgent> agents{{"Alpha Beta", "", "", "", {}}, {"Abacus", "", "", "", {}},
                                        {"Gamma", "ab-helper", "", "", {}}, {"Delta", "", "", "", {}}};
  auto names = [&](std::string_view query) {
    std::vector<std::string> out;
    for (const auto& [index, score] : rank_picker_agents(query, agents)) out.push_back(agents[index].name);
    return out;
  };
  // "ab" adjacent in Abacus beats the spread letters of Alpha Beta; the
  // second label is searched after "#".
  EXPECT_EQ(names("ab"), (std::vector<std::string>{"Abacus", "Alpha Beta", "Gamma"}));
  EXPECT_EQ(names("help"), (std::vector<std::string>{"Gamma"}));
  EXPECT_EQ(names("AB").front(), "Abacus");
  EXPECT_EQ(names("").size(), 4u);
  EXPECT_TRUE(names("zz").empty());
}

}  // namespace
}  // namespace tolvane::agents
