// The one process-wide async executor, "dravik-rt": two worker threads,
// created on first use. Worker threads run one operation to its end with
// `block_on_shared`; the UI thread hands work over with `spawn_shared` and
// never waits.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolvane::rt {

// The shared executor; built on the first call by whichever thread comes
// first. A failure to start its threads is fatal ("dravik-rt: ...").
asio::io_context& shared_runtime();

// True once the executor exists (its threads are running).
bool shared_runtime_started();

namespace detail {
// Marks the calling thread as blocked in the runtime; a thread that already
// is (an executor thread, or a nested call) stops with a fatal error, since
// waiting there would starve the workers it waits for.
void enter_blocking();
void leave_blocking();
void report_detached_failure(std::exception_ptr failure);
}  // namespace detail

// Runs `task` on the shared executor and blocks the calling thread until it
// completes; returns its result unchanged. Never call it from async code or
// from the executor's own threads.
template <typename T>
T block_on_shared(asio::awaitable<T> task) {
  detail::enter_blocking();
  struct Leave {
    ~Leave() { detail::leave_blocking(); }
  } leave;
  // A promise of our own: asio's future adaptor runs its completions on a
  // hidden process-wide thread pool, which would start dozens of threads.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(shared_runtime(), std::move(task), [done](std::exception_ptr failure) {
      if (failure) done->set_exception(failure);
      else done->set_value();
    });
  } else {
    asio::co_spawn(shared_runtime(), std::move(task), [done](std::exception_ptr failure, T value) {
      if (failure) done->set_exception(failure);
      else done->set_value(std::move(value));
    });
  }
  return result.get();
}

// Schedules `task` on the workers and returns at once; nobody waits for it.
inline void spawn_shared(asio::awaitable<void> task) {
  asio::co_spawn(shared_runtime(), std::move(task), [](std::exception_ptr failure) {
    if (failure) detail::report_detached_failure(failure);
  });
}

}  // namespace tolvane::rt
