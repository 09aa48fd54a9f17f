// The reply gates against a fake gate model on 127.0.0.1: a table of model
// answers and time limits (a 3 s reply against a 1 s and a 5 s limit, the
// gate switched off, a gate that failed to build) gives each gate's
// verdict, failing open for the user and closed for triggers; every call
// is counted in and charged to the day's budget, and a refused ambient
// budget keeps the call from being made at all.
#include "daemon/reply_gate.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/script_server.hpp>

#include <nlohmann/json.hpp>

#include <future>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

testkit::ScriptServer& model_server() {
  static testkit::ScriptServer server(testkit::source_file("src/daemon/tests/servers/fake_gate_model.py"));
  return server;
}

// A gate over the fake model answering as `scenario`; "none" is switched
// off by the user, "unbuilt" could not be built.
std::shared_ptr<GateState> gate_for(const std::string& scenario, std::chrono::milliseconds limit) {
  auto gate = std::make_shared<GateState>();
  gate->gate_model = "claude-haiku-4-5";
  gate->gate_timeout = limit;
  if (scenario == "none") {
    gate->gate_disabled = true;
    gate->gate_label = "(disabled)";
  } else if (scenario == "unbuilt") {
    gate->gate_label = "(gate build failed: config: no key)";
  } else {
    ai::ProviderSettings settings;
    settings.provider = "ollama";
    settings.model = gate->gate_model;
    settings.ollama_endpoint = fmt::format("{}/{}", model_server().base(), scenario);
    auto built = ai::build_ai_provider(settings);
    EXPECT_TRUE(built);
    if (built) gate->gate_provider = *built;
  }
  return gate;
}

std::vector<nlohmann::json> requests_for(const std::string& scenario) {
  std::vector<nlohmann::json> found;
  for (const std::string& line : model_server().log_lines()) {
    auto entry = nlohmann::json::parse(line);
    if (entry["scenario"] == scenario) found.push_back(nlohmann::json::parse(entry["body"].get<std::string>()));
  }
  return found;
}

class ReplyGate : public ::testing::Test {
protected:
  void SetUp() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
};

struct Expect {
  bool pass;
  std::string reason;  // the verdict's reason begins with it
};

TEST_F(ReplyGate, EachGateFailsItsOwnWayAndReadsContentThenThinking) {
  struct Row {
    std::string scenario;
    std::chrono::milliseconds limit;
    std::optional<Expect> user, ambient;
  };
  const std::vector<Row> rows = {
      {"none", 1000ms, Expect{true, "(gate disabled)"}, Expect{true, "(gate disabled)"}},
      {"unbuilt", 1000ms, Expect{true, "(gate disabled)"},
       Expect{false, "gate unavailable: (gate build failed: config: no key)"}},
      {"slow3", 1000ms, Expect{true, "gate error: "}, Expect{false, "gate unreachable: "}},
      {"slow3", 6000ms, Expect{true, "late"}, Expect{true, "late"}},
      {"error", 1000ms, Expect{true, "gate error: "}, Expect{false, "gate unreachable: "}},
      {"force_no", 2000ms, Expect{false, "a passing remark"}, std::nullopt},
      {"force_thinking", 2000ms, Expect{false, "read from thinking"}, std::nullopt},
      {"speak_yes", 2000ms, std::nullopt, Expect{true, "a failing build"}},
      {"speak_no", 2000ms, std::nullopt, Expect{false, "nothing to add"}},
      {"speak_thinking", 2000ms, std::nullopt, Expect{true, "read from thinking"}},
      {"no_verdict", 2000ms, Expect{true, "gate unparseable — fall-open"},
       Expect{false, R"(gate unparseable :: body="no \"verdict\" here")"}},
  };
  const Trigger trigger{"3 errors in 30s", std::chrono::steady_clock::now(), 70, TriggerKind::error_burst};
  // The slow rows run side by side so the table costs one slow answer.
  std::vector<std::future<std::pair<ReplyGateVerdict, ReplyGateVerdict>>> answers;
  for (const Row& row : rows)
    answers.push_back(std::async(std::launch::async, [&row, &trigger] {
      auto gate = gate_for(row.scenario, row.limit);
      return std::pair{user_force_gate(*gate, nullptr, "are you there?", "$ make"),
                       ambient_gate(*gate, nullptr, trigger, "$ make")};
    }));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [user, ambient] = answers[i].get();
    SCOPED_TRACE(rows[i].scenario + " " + std::to_string(rows[i].limit.count()) + "ms");
    if (rows[i].user) {
      EXPECT_EQ(user.pass, rows[i].user->pass);
      EXPECT_TRUE(user.reason.starts_with(rows[i].user->reason)) << user.reason;
    }
    if (rows[i].ambient) {
      EXPECT_EQ(ambient.pass, rows[i].ambient->pass);
      EXPECT_TRUE(ambient.reason.starts_with(rows[i].ambient->reason)) << ambient.reason;
    }
  }
}

TEST_F(ReplyGate, PromptsKeepTheLastCharactersInsideAFenceTheyCannotClose) {
  auto gate = gate_for("force_no", 2000ms);
  const std::string message = std::string(1500, '~') + "```" + std::string(1497, 'b');
  (void)user_force_gate(*gate, nullptr, message, "tail ```` end");
  const auto sent = requests_for("force_no");
  ASSERT_FALSE(sent.empty());
  const std::string user = sent.back()["messages"][1]["content"];
  EXPECT_EQ(sent.back()["messages"][0]["content"].get<std::string>().substr(0, 34), "You are a strict yes/no gate that ");
  EXPECT_EQ(user.find('~'), std::string::npos);  // nothing of the message's first 1,500 characters
  EXPECT_NE(user.find("````\n```" + std::string(1497, 'b') + "\n````"), std::string::npos) << user;
  EXPECT_NE(user.find("`````\ntail ```` end\n`````"), std::string::npos);
  EXPECT_TRUE(user.ends_with(R"(Reply with strict JSON: {"force": <true|false>, "reason": "<one short clause>"})"));
}

TEST_F(ReplyGate, GateCallsAreCountedAndChargedAndARefusedAmbientBudgetAsksNothing) {
  DailyBudget budget(std::nullopt, 5.0, 3);
  auto gate = gate_for("speak_yes", 2000ms);
  const Trigger trigger{"large paste", std::chrono::steady_clock::now(), 60, TriggerKind::large_input};
  EXPECT_TRUE(ambient_gate(*gate, &budget, trigger, "").pass);
  BudgetTally tally = budget.snapshot();
  EXPECT_EQ(tally.calls, 1u);
  EXPECT_GT(tally.spent_usd, 0.0);

  const std::size_t asked = requests_for("speak_yes").size();
  budget.count_call();
  budget.count_call();
  const ReplyGateVerdict held = ambient_gate(*gate, &budget, trigger, "");
  EXPECT_FALSE(held.pass);
  EXPECT_TRUE(held.reason.starts_with("budget: ")) << held.reason;
  EXPECT_EQ(requests_for("speak_yes").size(), asked);
  // The user's message is still answered: the gate fails open.
  EXPECT_TRUE(user_force_gate(*gate, &budget, "hello?", "").pass);
}

}  // namespace
}  // namespace tolvane::daemon
