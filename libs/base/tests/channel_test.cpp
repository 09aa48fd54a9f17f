// The bounded channel with real threads: a full channel holds its sender
// back, try_send never waits and keeps the value it could not send,
// closing and stop tokens wake whoever waits, and values from many
// producers reach many consumers once each, in each producer's order.
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendStopsAtCapacityAndKeepsTheValue) {
  base::Channel<std::string> channel(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(channel.try_send(std::move(a)), base::SendStatus::Sent);
  EXPECT_EQ(channel.try_send(std::move(b)), base::SendStatus::Sent);
  EXPECT_EQ(channel.try_send(std::move(c)), base::SendStatus::Full);
  EXPECT_EQ(c, "c");  // not moved from
  EXPECT_EQ(channel.size(), 2u);
  EXPECT_EQ(channel.try_receive(), "a");
  EXPECT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel.try_send(std::move(c)), base::SendStatus::Sent);
  EXPECT_EQ(channel.try_receive(), "b");
  EXPECT_EQ(channel.try_receive(), "c");
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(Channel, AFullChannelHoldsTheSenderBackUntilAReceive) {
  base::Channel<int> channel(1);
  ASSERT_EQ(channel.send(1), base::SendStatus::Sent);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_EQ(channel.send(2), base::SendStatus::Sent);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(channel.receive(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(channel.receive(), 2);
}

TEST(Channel, ClosingWakesWaitersAndLetsReceiversDrain) {
  base::Channel<int> channel(1);
  ASSERT_EQ(channel.send(7), base::SendStatus::Sent);
  base::SendStatus blocked = base::SendStatus::Sent;
  std::jthread sender([&] { blocked = channel.send(8); });
  std::this_thread::sleep_for(20ms);
  channel.close();
  sender.join();
  EXPECT_EQ(blocked, base::SendStatus::Closed);
  EXPECT_EQ(channel.try_send(9), base::SendStatus::Closed);
  EXPECT_EQ(channel.receive(), 7);  // queued before the close
  EXPECT_EQ(channel.receive(), std::nullopt);
  std::optional<int> out;
  EXPECT_EQ(channel.receive(out, {}), base::ReceiveStatus::Closed);

  base::Channel<int> idle(1);
  std::jthread receiver([&] { EXPECT_EQ(idle.receive(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  idle.close();
}

TEST(Channel, StopTokensAndTimeLimitsEndWaits) {
  base::Channel<int> channel(1);
  base::ReceiveStatus received = base::ReceiveStatus::Received;
  {
    std::jthread receiver([&](std::stop_token stop) {
      std::optional<int> out;
      received = channel.receive(out, stop);
    });
    std::this_thread::sleep_for(20ms);
  }  // the jthread asks its stop and joins
  EXPECT_EQ(received, base::ReceiveStatus::Stopped);

  ASSERT_EQ(channel.send(1), base::SendStatus::Sent);
  base::SendStatus sent = base::SendStatus::Sent;
  {
    std::jthread sender([&](std::stop_token stop) { sent = channel.send(2, stop); });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sent, base::SendStatus::Stopped);
  EXPECT_EQ(channel.try_receive(), 1);

  std::optional<int> out = 5;
  EXPECT_EQ(channel.receive(out, {}, 10ms), base::ReceiveStatus::Empty);
  EXPECT_EQ(out, std::nullopt);
}

TEST(Channel, ManyProducersAndConsumersLoseAndRepeatNothing) {
  constexpr int producers = 4;
  constexpr int per_producer = 5000;
  constexpr int consumers = 3;
  // Small on purpose: the producers spend most of the run waiting.
  base::Channel<std::pair<int, int>> channel(8);
  std::vector<std::vector<std::pair<int, int>>> got(consumers);
  {
    std::vector<std::jthread> readers;
    for (int c = 0; c < consumers; ++c)
      readers.emplace_back([&, c] {
        while (auto value = channel.receive()) got[static_cast<std::size_t>(c)].push_back(*value);
      });
    {
      std::vector<std::jthread> writers;
      for (int p = 0; p < producers; ++p)
        writers.emplace_back([&, p] {
          for (int i = 0; i < per_producer; ++i) ASSERT_EQ(channel.send({p, i}), base::SendStatus::Sent);
        });
    }
    channel.close();
  }
  std::map<int, int> count;
  for (const auto& values : got) {
    std::map<int, int> last;
    for (auto [p, i] : values) {
      // One consumer sees each producer's values in the order sent.
      if (last.contains(p)) {
        EXPECT_GT(i, last[p]);
      }
      last[p] = i;
      ++count[p];
    }
  }
  for (int p = 0; p < producers; ++p) EXPECT_EQ(count[p], per_producer);
}

}  // namespace
