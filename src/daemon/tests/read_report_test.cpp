// The read batch's report: the shortest-first share of the budget, the
// single-read chat line, reads left out of a turn, and the hand-back to
// the loop with its chain cap.
#include "daemon/read_report.hpp"

#include <base/utf8.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

namespace tolvane::daemon {
namespace {

using namespace std::chrono_literals;

TEST(ReadReport, ShortTextsStayWholeAndLongOnesShareTheRest) {
  // A lone read is named by its own label and the description "D" is not used; from two reads on,
  // the description heads the chat text.
  auto one = build_read_report({{"L", "T", true}}, "D");
  EXPECT_EQ(one.chat_text, "✦ L — T");
  EXPECT_EQ(one.report, "### L (ok)\nT");
  auto two = build_read_report({{"A", "a", true}, {"B", "b", true}}, "D");
  EXPECT_EQ(two.chat_text, "✦ D\n\n### A (ok)\na\n\n### B (ok)\nb");

  // The short text stays whole. Each long one is cut to 5990 characters plus the 10 of
  // "\n[clipped]", 6000 in all. The failed third read alone turns the mark in the heading to ✗.
  auto three = build_read_report(
      {{"x", std::string(1000, 'x'), true}, {"y", std::string(9000, 'y'), true}, {"z", std::string(20000, 'z'), false}}, "D");
  EXPECT_NE(three.report.find(std::string(1000, 'x') + "\n\n"), std::string::npos);
  EXPECT_NE(three.report.find(std::string(5990, 'y') + "\n[clipped]\n\n"), std::string::npos);
  EXPECT_TRUE(three.report.ends_with(std::string(5990, 'z') + "\n[clipped]"));
  EXPECT_TRUE(three.chat_text.starts_with("✗ D"));

  std::vector<ReadResult> ten;
  std::string accented;
  for (int i = 0; i < 3000; ++i) accented += "é";  // counted in characters, not bytes
  for (int i = 0; i < 10; ++i) ten.push_back({fmt::format("r{}", i), accented, true});
  auto shared = build_read_report(ten, "D");
  EXPECT_LE(base::utf8_length(shared.report), report_budget);
  // The texts hold 30,000 characters in 60,000 bytes. Landing within 20 characters of the budget
  // shows that the shares leave almost nothing unused.
  EXPECT_GT(base::utf8_length(shared.report), report_budget - 20);

  auto huge = build_read_report({{"big", std::string(50000, 'b'), true}}, "D");
  // Only the report is clipped; the chat line keeps all 50,000 characters.
  EXPECT_EQ(huge.chat_text, "✦ big — " + std::string(50000, 'b'));
  EXPECT_EQ(huge.report, "### big (ok)\n" + std::string(5990, 'b') + "\n[clipped]");
  // A limit shorter than the marker leaves no room for text, so the marker itself is cut to 4
  // characters.
  EXPECT_EQ(clip_with_marker("abcdefghijklmnop", 4), "\n[cl");
}

TEST(ReadReport, TheThreadPostsReportsAndStopsAtTheChainCap) {
  testkit::TempDir folder;
  auto log = *ChatLog::open(folder.path());
  auto shared = std::make_shared<DaemonShared>();
  auto commands = std::make_shared<base::Channel<DaemonCommand>>(4);
  ReadBatchState state;
  state.description = "14 reads";
  // Jobs 0 to 11 run; 12 and 13 are only reported as not run.
  for (int i = 0; i < 14; ++i)
    (i < 12 ? state.jobs : state.left_out).push_back({"svc.read", fmt::format("Read {}", i), {}});
  state.context.call = [](const std::string&, const nlohmann::json&, const std::optional<std::string>&) {
    return ReadOutcome{"fine", true};
  };
  state.commands = commands;
  state.log = log;
  state.shared = shared;
  // Called directly rather than on a thread of its own, so the follow-up is already in the channel
  // for the non-blocking receive below.
  plugin_batch_thread(state);
  auto sent = commands->try_receive();
  ASSERT_TRUE(sent);
  const auto& forward = std::get<FollowUp>(*sent);
  // All twelve calls succeed, yet the two reads left out make the whole batch count as failed,
  // which also gives the ✗ in the chat.
  EXPECT_FALSE(forward.ok);
  EXPECT_TRUE(forward.untrusted);
  EXPECT_TRUE(forward.output.ends_with(
      "### Read 13 (failed)\nnot run — one turn fires at most 12 reads; fire it again next turn if you still need it"));
  ASSERT_EQ(shared->chat.size(), 1u);
  EXPECT_TRUE(shared->chat.back().untrusted);
  EXPECT_TRUE(shared->chat.back().body.starts_with("✗ 14 reads\n\n"));

  // At a chain count of 6 nothing is sent to the loop; a chat line tells the user instead.
  chain_forward(commands, log, *shared, {}, ChainContext{6}, "Read it", "body", true, true);
  EXPECT_FALSE(commands->try_receive());
  EXPECT_EQ(shared->chat.back().body,
            "⏸ stopped after 6 steps on my own — `Read it` came back, but I won't act on it without you. Say \"go on\" to continue.");

  // A step that finds the channel full is never dropped silently.
  auto full = std::make_shared<base::Channel<DaemonCommand>>(1);
  // The poke takes the only slot, so the next send must fail. The count of 2 below is under the
  // cap, which leaves the full channel as the reason for stopping.
  ASSERT_EQ(full->try_send(DaemonCommand{HeartbeatPoke{}}), base::SendStatus::Sent);
  chain_forward(full, log, *shared, {}, ChainContext{2}, "Read it", "body", true, false);
  // The poke is still first in the channel: the failed send pushed nothing out.
  EXPECT_TRUE(std::holds_alternative<HeartbeatPoke>(*full->try_receive()));
  EXPECT_EQ(shared->chat.back().body,
            "⏸ `Read it` came back while I was swamped, so I didn't act on it. Say \"go on\" to continue.");
}

}  // namespace
}  // namespace tolvane::daemon
