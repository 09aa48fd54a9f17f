// The pump thread and the hand-over queue of PumpStream.
#include "ai/pump_stream.hpp"

#include <pthread.h>

#include <system_error>

namespace tolvane::ai {

// Shared by the consumer and the pump thread; the mutex covers every field.
struct PumpStream::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  // Emitted but not yet taken, oldest first; the queue has no size limit.
  std::deque<nuvix_ai::StreamItem> items;
  bool finished = false;  // the body returned: no item will follow
  bool stopped = false;   // the consumer dropped the stream
  std::function<void()> interrupt;
  std::function<void()> waker;
};

PumpStream::PumpStream(std::string thread_name, Body body)
    : thread_name_(std::move(thread_name)), body_(std::move(body)), shared_(std::make_shared<Shared>()) {}

// Cancel comes before the join, as the body may sit in a blocking call. A stream that was never
// started has no thread to join.
PumpStream::~PumpStream() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void PumpStream::cancel() {
  {
    // Under the lock: the body withdraws its interrupter (under the same
    // lock) before it frees what the interrupter touches.
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    // The mutex is not recursive, so an interrupter that called back into the port would deadlock.
    if (shared_->interrupt) shared_->interrupt();
    // Items not yet taken are dropped, so the consumer sees the end at once.
    shared_->items.clear();
  }
  shared_->ready.notify_all();
}

void PumpStream::set_waker(std::function<void()> waker) {
  std::lock_guard lock(shared_->mutex);
  shared_->waker = std::move(waker);
}

void PumpStream::start() {
  // `started_` is read without the lock, so `next()` and `poll()` belong to one consumer thread. A
  // second start would find `body_` already moved away.
  if (started_) return;
  started_ = true;
  try {
    start_thread();
  } catch (const std::system_error& e) {
    // The failure takes the path of a normal item: the consumer gets this error once, then the
    // end.
    std::lock_guard lock(shared_->mutex);
    shared_->items.push_back(std::unexpected(nuvix_ai::AiError::transport(
        thread_name_ + ": couldn't start a thread for the call: " + e.what())));
    shared_->finished = true;
  }
}

void PumpStream::start_thread() {
  // Captures the shared state by its own reference and nothing of `this`.
  thread_ = std::thread([shared = shared_, body = std::move(body_), name = thread_name_] {
    // Linux allows 15 characters plus the terminator; a longer name would be refused whole.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    auto wake = [&] {
      std::function<void()> waker;
      {
        std::lock_guard lock(shared->mutex);
        // Copied out and called without the lock, so a waker may call `poll()` without
        // deadlocking.
        waker = shared->waker;
      }
      shared->ready.notify_all();
      if (waker) waker();
    };
    Port port;
    port.emit = [&](nuvix_ai::StreamItem item) {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->stopped) return;
        shared->items.push_back(std::move(item));
      }
      wake();
    };
    port.stopped = [&] {
      std::lock_guard lock(shared->mutex);
      return shared->stopped;
    };
    port.on_interrupt = [&](std::function<void()> interrupt) {
      bool already = false;
      {
        std::lock_guard lock(shared->mutex);
        shared->interrupt = interrupt;
        // A cancel that came before this registration found no interrupter to call, so it is made
        // up for here, outside the lock.
        already = shared->stopped;
      }
      if (already && interrupt) interrupt();
    };
    // The body must not throw: an exception leaving a thread's function ends the process.
    body(port);
    {
      std::lock_guard lock(shared->mutex);
      shared->finished = true;
      shared->interrupt = nullptr;
    }
    wake();
  });
}

std::optional<nuvix_ai::StreamItem> PumpStream::next() {
  start();
  std::unique_lock lock(shared_->mutex);
  // The condition is checked before sleeping, so an item or an end that came earlier is not
  // missed.
  shared_->ready.wait(lock, [&] { return !shared_->items.empty() || shared_->finished || shared_->stopped; });
  // Items go before the end: a body that returned with two items queued still has both delivered.
  if (shared_->items.empty()) return std::nullopt;
  auto item = std::move(shared_->items.front());
  shared_->items.pop_front();
  return item;
}

nuvix_ai::EventStream::Poll PumpStream::poll() {
  start();
  std::lock_guard lock(shared_->mutex);
  if (!shared_->items.empty()) {
    Poll p{PollState::Ready, std::move(shared_->items.front())};
    shared_->items.pop_front();
    return p;
  }
  return {shared_->finished || shared_->stopped ? PollState::Ended : PollState::Pending, std::nullopt};
}

namespace {

// Reads a stream to its outcome, either on the caller's thread with `wait()` or on a thread of its
// own with `start()`.
class StreamCompletion final : public nuvix_ai::Completion {
public:
  StreamCompletion(std::function<std::unique_ptr<PumpStream>()> open, std::string ended_early_text)
      : open_(std::move(open)), ended_early_text_(std::move(ended_early_text)) {}

  ~StreamCompletion() override {
    // Cancelling makes the waiter's `next()` return, so the join can finish. The callback must not
    // destroy this object, as its thread would then join itself.
    if (stream_) stream_->cancel();
    if (waiter_.joinable()) waiter_.join();
  }

  void start(std::function<void(nuvix_ai::CompletionResult)> done) override {
    stream_ = open_();
    // `done` runs on the waiter thread, and is called after a cancel too, then with the
    // ended-early error unless an outcome was already read.
    waiter_ = std::thread([this, done = std::move(done)] { done(read(*stream_)); });
  }

  nuvix_ai::CompletionResult wait() override {
    stream_ = open_();
    return read(*stream_);
  }

private:
  nuvix_ai::CompletionResult read(PumpStream& stream) {
    // Text deltas match none of the cases and are passed over, since the `Done` item holds the
    // whole reply.
    while (auto item = stream.next()) {
      if (!*item) return std::unexpected(std::move(item->error()));
      if (auto* d = std::get_if<nuvix_ai::Done>(&**item)) return std::move(d->response);
      if (auto* e = std::get_if<nuvix_ai::StreamError>(&**item))
        return std::unexpected(nuvix_ai::AiError::transport(e->message));
    }
    return std::unexpected(nuvix_ai::AiError::transport(ended_early_text_));
  }

  std::function<std::unique_ptr<PumpStream>()> open_;
  std::string ended_early_text_;
  std::unique_ptr<PumpStream> stream_;
  std::thread waiter_;
};

}  // namespace

std::unique_ptr<nuvix_ai::Completion> completion_over_stream(std::function<std::unique_ptr<PumpStream>()> open,
                                                             std::string ended_early_text) {
  return std::make_unique<StreamCompletion>(std::move(open), std::move(ended_early_text));
}

}  // namespace tolvane::ai
