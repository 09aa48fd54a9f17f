// An event stream whose items are produced by a blocking body on a thread of
// its own, started by the first poll. The consumer blocks in next() or
// polls without blocking; dropping the stream interrupts the body (through
// the interrupter the body registered) and waits for it to leave.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nuvix_ai/provider.hpp>

namespace tolvane::ai {

class PumpStream final : public nuvix_ai::EventStream {
public:
  // What the body sees: `emit` hands over one item; `stopped` tells that the
  // consumer has gone; `on_interrupt` registers how to wake the body from a
  // blocking call (a socket shutdown, a call cancel). The interrupter must
  // not block, and the body registers an empty one before it frees what
  // the interrupter touches.
  struct Port {
    std::function<void(nuvix_ai::StreamItem)> emit;
    std::function<bool()> stopped;
    std::function<void(std::function<void()>)> on_interrupt;
  };
  using Body = std::function<void(Port&)>;

  PumpStream(std::string thread_name, Body body);
  ~PumpStream() override;

  // Interrupts the body and ends the stream: next() and poll() then answer
  // the end. Safe to call from another thread while one waits in next().
  void cancel();

  std::optional<nuvix_ai::StreamItem> next() override;
  Poll poll() override;
  void set_waker(std::function<void()> waker) override;

private:
  struct Shared;
  void start();
  void start_thread();

  std::string thread_name_;
  Body body_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool started_ = false;
};

// A whole-reply call read from a stream: the Done item's reply, the first
// error, or a transport error when the stream ends without either.
// `provider` names the error prefix of that last case.
std::unique_ptr<nuvix_ai::Completion> completion_over_stream(std::function<std::unique_ptr<PumpStream>()> open,
                                                             std::string ended_early_text);

}  // namespace tolvane::ai
