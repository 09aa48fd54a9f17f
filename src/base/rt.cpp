// The shared executor: an io_context run by two named worker threads.
#include "base/rt.hpp"

#include "base/log.hpp"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvane::rt {
namespace {

const log::Target logger{"tolvane::rt"};

// Two workers whatever the core count: long-lived and blocking work lives on
// the program's own named threads and only borrows the executor.
constexpr int worker_count = 2;
constexpr const char* thread_name = "dravik-rt";

struct Runtime {
  asio::io_context context{worker_count};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> workers;
};

// Set on the executor's threads and while a thread blocks in the runtime.
thread_local bool inside_runtime = false;

std::mutex build_lock;
std::atomic<Runtime*> runtime{nullptr};  // never freed: threads end with the process

[[noreturn]] void fatal(const std::string& message) {
  logger.error("{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

Runtime* build() {
  auto built = std::make_unique<Runtime>();
  try {
    for (int i = 0; i < worker_count; ++i) {
      built->workers.emplace_back([context = &built->context] {
        pthread_setname_np(pthread_self(), thread_name);
        inside_runtime = true;
        context->run();
      });
    }
  } catch (const std::system_error& failure) {
    // Threads already started keep the half-built runtime alive; it is
    // abandoned rather than joined so the failure surfaces at once.
    built->context.stop();
    for (auto& worker : built->workers) worker.detach();
    (void)built.release();
    fatal(std::string("dravik-rt: failed to start the shared runtime: ") + failure.what());
  }
  for (auto& worker : built->workers) worker.detach();
  return built.release();
}

}  // namespace

asio::io_context& shared_runtime() {
  if (Runtime* ready = runtime.load(std::memory_order_acquire)) return ready->context;
  std::lock_guard hold(build_lock);
  if (Runtime* ready = runtime.load(std::memory_order_acquire)) return ready->context;
  Runtime* built = build();
  runtime.store(built, std::memory_order_release);
  return built->context;
}

bool shared_runtime_started() { return runtime.load(std::memory_order_acquire) != nullptr; }

namespace detail {

void enter_blocking() {
  if (inside_runtime)
    fatal("dravik-rt: cannot block on the shared runtime from within the runtime");
  inside_runtime = true;
}

void leave_blocking() { inside_runtime = false; }

void report_detached_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    logger.warn("rt :: a detached task failed: {}", error.what());
  } catch (...) {
    logger.warn("rt :: a detached task failed");
  }
}

}  // namespace detail
}  // namespace tolvane::rt
