// The shared executor: one per process, blocking and detached entry.
#include "base/rt.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace tolvane::rt {
namespace {

int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

asio::awaitable<std::string> name_of_running_thread() { co_return current_thread_name(); }

// Runs first in this binary: nothing has used the executor yet.
TEST(SharedRuntime, AbsentUntilFirstUse) {
  EXPECT_FALSE(shared_runtime_started());
  EXPECT_EQ(threads_named("dravik-rt"), 0);
}

TEST(SharedRuntime, ConcurrentFirstCallersShareOneExecutor) {
  constexpr int callers = 8;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::string>> names;
  for (int i = 0; i < callers; ++i)
    names.push_back(std::async(std::launch::async, [start] {
      start.wait();
      return block_on_shared(name_of_running_thread());
    }));
  go.set_value();
  for (auto& name : names) EXPECT_EQ(name.get(), "dravik-rt");
  EXPECT_TRUE(shared_runtime_started());
  // The second worker names itself on its own thread, possibly after every
  // caller got its answer from the first: wait for the names, not a time.
  // More than two never comes down to two, so the limit only ends a failure.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads_named("dravik-rt") < 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(threads_named("dravik-rt"), 2);
}

TEST(SharedRuntime, BlockOnReturnsTheResultAndTimersWork) {
  auto waited = block_on_shared([]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    co_return 42;
  }());
  EXPECT_EQ(waited, 42);
}

TEST(SharedRuntime, SpawnReturnsAtOnceAndTheTaskGoesOn) {
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  spawn_shared([](std::shared_ptr<std::promise<void>> finished,
                  std::shared_future<void> released) -> asio::awaitable<void> {
    // Poll without blocking a worker: the test releases the task later.
    auto executor = co_await asio::this_coro::executor;
    while (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer timer(executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    finished->set_value();
  }(finished, released));
  // The caller was not held up by the task.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release->set_value();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(SharedRuntimeDeathTest, RefusesToBlockFromInsideTheRuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(block_on_shared([]() -> asio::awaitable<int> {
                 co_return block_on_shared(name_of_running_thread()).size();
               }()),
               "cannot block on the shared runtime from within the runtime");
}

}  // namespace
}  // namespace tolvane::rt
