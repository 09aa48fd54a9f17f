// The repaint waker: any number of requests from any threads put one
// wake-up into the event queue until the runner takes it, and the earliest
// deadline wins.
#include "app/window/waker.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolvane::app {
namespace {

class WakerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    type_ = SDL_RegisterEvents(1);
  }
  void TearDown() override { SDL_Quit(); }

  int queued() {
    SDL_PumpEvents();
    return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, type_, type_);
  }
  void drain() { SDL_FlushEvent(type_); }

  Uint32 type_ = 0;
};

TEST_F(WakerTest, BurstsFromManyThreadsPushOneEvent) {
  RepaintWaker waker(type_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) waker.request_repaint();
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(queued(), 1);

  // Once the runner took it, the next request wakes it again.
  drain();
  waker.take_deadline();
  waker.request_repaint();
  waker.request_repaint();
  EXPECT_EQ(queued(), 1);
}

TEST_F(WakerTest, EarliestDeadlineWinsAndIsTakenOnce) {
  RepaintWaker waker(type_);
  auto before = std::chrono::steady_clock::now();
  waker.request_repaint_after(std::chrono::seconds(60));
  waker.request_repaint_after(std::chrono::milliseconds(150));
  waker.request_repaint_after(std::chrono::seconds(5));
  std::int64_t at = waker.take_deadline();
  auto when = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
  EXPECT_GE(when, before + std::chrono::milliseconds(150));
  EXPECT_LT(when, before + std::chrono::seconds(5));
  EXPECT_EQ(waker.take_deadline(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(WakerTest, RequestsAfterShutDownDoNothing) {
  RepaintWaker waker(type_);
  waker.shut_down();
  waker.request_repaint();
  EXPECT_EQ(queued(), 0);
}

}  // namespace
}  // namespace tolvane::app
