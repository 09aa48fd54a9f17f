// The companion's channel as its senders use it: a send never waits, a
// full channel drops the newest event and keeps what it holds, and a
// closed or missing channel takes nothing.
#include "shell/observation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tolvane {
namespace {

TEST(Observation, SendersNeverWaitAndAFullChannelDropsTheNewest) {
  auto channel = std::make_shared<ObservationChannel>();
  // From another thread, so a send that waited would hang the test rather
  // than pass it: the join returns only if every send returned.
  std::jthread([&] {
    for (std::size_t i = 0; i < observation_capacity + 10; ++i)
      send_tab_signal(channel, CommandCaptured{std::to_string(i), 0});
  }).join();
  std::size_t received = 0;
  while (auto event = channel->try_receive()) {
    EXPECT_EQ(std::get<CommandCaptured>(*event).command, std::to_string(received));
    ++received;
  }
  EXPECT_EQ(received, observation_capacity);

  send_tab_signal(nullptr, TabOpened{"shell", std::nullopt});  // no companion: nothing happens
  channel->close();
  send_tab_signal(channel, TabOpened{"shell", std::nullopt});
  EXPECT_EQ(channel->try_receive(), std::nullopt);
}

}  // namespace
}  // namespace tolvane
