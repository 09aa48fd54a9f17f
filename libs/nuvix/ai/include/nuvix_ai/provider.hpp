// The provider interface every model service implements, with the two
// shapes a call takes: a whole reply (Completion) and a stream of events
// (EventStream). Both are lazy: nothing is sent before they are first
// driven. Failures are values (AiError), never exceptions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "nuvix_ai/error.hpp"
#include "nuvix_ai/records.hpp"

namespace nuvix_ai {

using StreamItem = std::expected<StreamEvent, AiError>;
using CompletionResult = std::expected<AiResponse, AiError>;

// A streamed reply. Items come in order; an AiError item is always the
// last. Drive it either by blocking on next() or, from an event loop, by
// calling poll() whenever the waker fires.
class EventStream {
public:
  virtual ~EventStream() = default;

  // Blocks until the next item; nullopt once the stream has ended. The
  // first call sends the request.
  virtual std::optional<StreamItem> next() = 0;

  enum class PollState { Ready, Pending, Ended };
  struct Poll {
    PollState state = PollState::Pending;
    std::optional<StreamItem> item;  // set when Ready
  };
  // Never blocks. The first call sends the request.
  virtual Poll poll() = 0;

  // Called (from the HTTP worker thread) whenever poll() may have progress.
  // It must not block; typically it posts a task to the caller's executor.
  // Set it before the first poll.
  virtual void set_waker(std::function<void()> waker) = 0;
};

// A whole-reply call. Dropping it abandons the exchange in flight.
class Completion {
public:
  virtual ~Completion() = default;

  // Sends the request; `done` runs once, on the HTTP worker thread, with
  // the result. Use either start() or wait(), once.
  virtual void start(std::function<void(CompletionResult)> done) = 0;

  // Sends the request and blocks until the result is there.
  virtual CompletionResult wait() = 0;
};

class AiProvider {
public:
  virtual ~AiProvider() = default;
  virtual std::string_view name() const = 0;
  // Small capability codes; code 2 means the provider reads images.
  virtual std::span<const std::uint8_t> capabilities() const = 0;
  virtual std::unique_ptr<Completion> complete(AiRequest request) const = 0;
  virtual std::unique_ptr<EventStream> stream(AiRequest request) const = 0;
  // Reserved for a future hint to the provider; does nothing.
  virtual void idle() const {}
};

}  // namespace nuvix_ai
