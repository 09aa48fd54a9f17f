// The read batch: a job queue, detached "daemon-plugin" workers, a result
// channel and the process-wide permit pool.
#include "daemon/read_batch.hpp"

#include "base/log.hpp"
#include "daemon/reply_lines.hpp"

#include <base/channel.hpp>
#include <base/white_space.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace tolvane::daemon {
namespace {

// Runs plug-in calls side by side and returns their results in request order, whatever order they
// finish in. run_plugin_reads queues each job with its index, starts detached workers and files
// the answers into slots by that index until the slots are full, the result channel closes or the
// deadline passes; slots still empty then get a failure text. Each call goes through
// run_one_plugin_read, which holds a process-wide permit around it. Workers may outlive
// run_plugin_reads, so the channels and context they use sit behind shared pointers, while labels
// and slots stay with the calling thread.
const log::Target logger{"tolvane::daemon"};

// Process-wide by design: the limit is on plug-in calls in flight across
// every batch, so it cannot live in one batch.
struct PermitPool {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t in_use = 0;
};

PermitPool& permit_pool() {
  // Built on first use; the language makes that initialization thread-safe, so workers of several
  // batches may arrive here at once.
  static PermitPool pool;
  return pool;
}

struct Queued {
  // Travels with the job and comes back in Answer, because answers arrive in finishing order.
  std::size_t index;
  ReadJob job;
};
struct Answer {
  std::size_t index;
  ReadOutcome outcome;
};

// What the batch and its workers share. The result channel closes when the
// last worker ends (so the batch stops waiting) or when the batch returns
// (so a late worker drops its answer and ends).
struct Batch {
  explicit Batch(std::size_t jobs) : queue(jobs), results(jobs) {}
  base::Channel<Queued> queue;
  base::Channel<Answer> results;
  // Counts workers that have not ended, including those still to be started. Whoever takes it to
  // zero closes the results.
  std::atomic<std::size_t> workers{0};
};

void record_read_result(const std::vector<std::string>& labels, std::vector<std::optional<ReadResult>>& slots,
                        std::size_t index, ReadOutcome outcome) {
  // The first result for a slot wins; a second one is neither logged nor stored.
  if (slots[index]) return;
  logger.info("daemon plugin read :: {} :: {} :: {}", outcome.ok ? "ok" : "fail", labels[index],
              first_line_preview(outcome.text, 300));
  slots[index] = ReadResult{labels[index], std::move(outcome.text), outcome.ok};
}

void plugin_read_worker(std::shared_ptr<Batch> batch, std::shared_ptr<const BatchContext> context) {
  pthread_setname_np(pthread_self(), "daemon-plugin");
  // The queue is closed before the first worker starts, so a worker ends when the jobs run out
  // instead of waiting for more.
  while (std::optional<Queued> next = batch->queue.receive()) {
    ReadOutcome outcome = run_one_plugin_read(*context, next->job);
    if (batch->results.send(Answer{next->index, std::move(outcome)}) != base::SendStatus::Sent) break;
  }
  // fetch_sub returns the count before the subtraction, so 1 means this was the last worker.
  if (batch->workers.fetch_sub(1) == 1) batch->results.close();
}

}  // namespace

std::string first_line_preview(std::string_view text, std::size_t n) {
  std::size_t start = 0;
  // For "\n  \nfoo" the first two lines trim to nothing and the third is returned. Text with only
  // blank lines runs past the end and gives an empty string.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::trim_white_space(text.substr(start, end - start));
    if (!line.empty()) return clip_chars(line, n);
    start = end + 1;
  }
  return {};
}

ReadOutcome run_one_plugin_read(const BatchContext& context, const ReadJob& job) {
  PermitPool& pool = permit_pool();
  {
    std::unique_lock lock(pool.mutex);
    // Two batches of eight workers make sixteen threads but only eight calls at a time; the others
    // wait here. The lock is released before the call, so a slow plug-in doesn't block the count.
    pool.freed.wait(lock, [&] { return pool.in_use < read_permits; });
    ++pool.in_use;
  }
  ReadOutcome outcome;
  try {
    outcome = context.call ? context.call(job.tool, job.args, context.cwd)
                           : ReadOutcome{job.tool + ": no plugins configured — enable it under [plugins] in config.toml", false};
  } catch (const std::exception& crash) {
    outcome = {fmt::format("{}: the read crashed ({})", job.tool, crash.what()), false};
  } catch (...) {
    outcome = {fmt::format("{}: the read crashed (no message)", job.tool), false};
  }
  {
    // Both catch blocks fall through to here, so a call that throws gives its permit back like one
    // that returns.
    std::lock_guard lock(pool.mutex);
    if (pool.in_use > 0) --pool.in_use;
  }
  pool.freed.notify_one();
  return outcome;
}

std::vector<ReadResult> run_plugin_reads(std::vector<ReadJob> jobs, BatchContext context) {
  const std::size_t n = jobs.size();
  if (n == 0) return {};
  std::vector<std::string> labels;
  // Labels are copied first because the jobs are moved into the queue below, and failure results
  // still need them.
  for (const ReadJob& job : jobs) labels.push_back(job.label);
  std::vector<std::optional<ReadResult>> slots(n);

  auto batch = std::make_shared<Batch>(n);
  for (std::size_t i = 0; i < n; ++i) (void)batch->queue.send(Queued{i, std::move(jobs[i])});
  batch->queue.close();
  auto shared_context = std::make_shared<const BatchContext>(std::move(context));

  const std::size_t wanted = std::min(n, max_read_workers);
  // Set before any thread starts: a quick worker could otherwise subtract from zero and wrap the
  // count. With 12 jobs this is 8, with 3 jobs it is 3.
  batch->workers = wanted;
  std::size_t started = 0;
  for (std::size_t w = 0; w < wanted; ++w) {
    try {
      std::thread(plugin_read_worker, batch, shared_context).detach();
      ++started;
    } catch (const std::system_error& error) {
      logger.warn("daemon plugin read :: couldn't spawn a worker: {}", error.what());
      // A worker that never started can't sign off, so its share is taken off here; otherwise the
      // count would never reach zero.
      if (batch->workers.fetch_sub(1) == 1) batch->results.close();
    }
  }

  std::string reason = "stopped without reporting";
  const auto seconds = shared_context->deadline.count();
  if (started > 0) {
    // One deadline covers the whole batch, so time spent queued or waiting for a permit counts as
    // well.
    const auto deadline = std::chrono::steady_clock::now() + shared_context->deadline;
    std::size_t filled = 0;
    while (filled < n) {
      std::optional<Answer> answer;
      const auto left = deadline - std::chrono::steady_clock::now();
      const base::ReceiveStatus status =
          left <= std::chrono::steady_clock::duration::zero()
              ? base::ReceiveStatus::Empty
              : batch->results.receive(answer, std::stop_token{}, left);
      if (status == base::ReceiveStatus::Received) {
        const bool was_empty = !slots[answer->index];
        record_read_result(labels, slots, answer->index, std::move(answer->outcome));
        if (was_empty) ++filled;
        continue;
      }
      // The last worker ended with slots still empty, so the reason keeps its first wording.
      if (status == base::ReceiveStatus::Closed) break;
      reason = "is still running past the batch deadline";
      logger.warn("daemon plugin read :: batch deadline ({}s) passed with reads outstanding", seconds);
      break;
    }
    // Late workers find the channel closed, drop their answer and end;
    // jobs still queued are never run.
    while (batch->queue.try_receive()) {
    }
    batch->results.close();
  } else {
    // No thread could be started, so the jobs run one after another on the calling thread, through
    // the same permit pool.
    while (std::optional<Queued> next = batch->queue.try_receive())
      record_read_result(labels, slots, next->index, run_one_plugin_read(*shared_context, next->job));
  }

  std::vector<ReadResult> results;
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i])
      record_read_result(labels, slots, i,
                         {fmt::format("no answer after {}s — the read {}; its result will not reach you", seconds, reason),
                          false});
    // Each slot is filled by now, either by an answer or by the failure just recorded, so the
    // dereference holds.
    results.push_back(std::move(*slots[i]));
  }
  return results;
}

}  // namespace tolvane::daemon
