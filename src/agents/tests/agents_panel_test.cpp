// The counts behind the agents panel's summary line, and the agent picker.
#include "agents/agents_panel.hpp"

#include <gtest/gtest.h>

namespace tolvane::agents {
namespace {

using namespace std::chrono_literals;

// Only Other carries text of its own, here "compacting"; the named kinds leave it empty.
SessionRow row(LiveStatus::Kind status, std::optional<UtcTime> since, bool asking = false) {
  SessionRow r;
  r.status = {status, status == LiveStatus::Kind::Other ? "compacting" : ""};
  r.status_since = since;
  r.asking = asking;
  return r;
}

TEST(AgentsPanel, CountsBehindTheSummary) {
  // A fixed clock keeps the idle ages below exact.
  const UtcTime now{std::chrono::seconds(1'800'000'000)};
  using S = LiveStatus::Kind;
  EXPECT_EQ(agents_summary_text(count_agents({}, now)), "all quiet");
  // Both busy rows count as working, even the one with no start time. Idle for 60 s counts as
  // waiting, while idle for 4 h and Other add to neither, which gives {2, 1}.
  const std::vector<SessionRow> rows{row(S::Busy, now), row(S::Busy, std::nullopt), row(S::Idle, now - 60s),
                                     row(S::Idle, now - 4h), row(S::Other, now)};
  EXPECT_EQ(count_agents(rows, now), (AgentCounts{2, 1}));
  EXPECT_EQ(agents_summary_text(count_agents(rows, now)), "2 working · 1 waiting on you");
  // A zero count drops its half of the line, separator included.
  EXPECT_EQ(agents_summary_text({0, 3}), "3 waiting on you");
}

TEST(AgentPicker, RanksByTheQuery) {
  const std::vector<PickerAgent> agents{{"Alpha Beta", "", "", "", {}}, {"Abacus", "", "", "", {}},
                                        {"Gamma", "ab-helper", "", "", {}}, {"Delta", "", "", "", {}}};
  // The ranking returns indexes into agents, best first, so the names come out in rank order.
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
  // An empty query filters nothing out.
  EXPECT_EQ(names("").size(), 4u);
  EXPECT_TRUE(names("zz").empty());
}

TEST(AgentRefLabel, OneShortLinePerForm) {
  // Setting only the first and last bytes shows the byte order as well as where the dashes fall.
  Uuid id{};
  id[0] = 0x0a;
  id[15] = 0xff;
  EXPECT_EQ(agent_ref_label(id), "0a000000-0000-0000-0000-0000000000ff");
  EXPECT_EQ(agent_ref_label(AgentRefName{"  release\n\n  helper\t two "}), "release helper two");
  const std::string long_name(100, 'n');
  // The limit counts the 80 kept characters; the ellipsis comes on top.
  EXPECT_EQ(agent_ref_label(AgentRefName{long_name}), std::string(80, 'n') + "…");
  // Only the name is cut. The 90-character tag stays whole.
  EXPECT_EQ(agent_ref_label(AgentRefNameTag{long_name, std::string(90, 'd')}),
            std::string(80, 'n') + "…#" + std::string(90, 'd'));
}

}  // namespace
}  // namespace tolvane::agents
