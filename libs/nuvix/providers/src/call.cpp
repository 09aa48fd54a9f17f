// Whole-reply calls and streams over the shared HTTP client.
#include "call.hpp"

#include <condition_variable>
#include <mutex>

#include <base/utf8.hpp>

namespace nuvix_providers {

using nuvix_ai::AiError;
using nuvix_ai::CompletionResult;
using nuvix_ai::StreamItem;

namespace {

// Gate used by the completion's start() and wait() and by the stream's start(), each time before
// the driver sees the request. Returns the error to report, or nullopt when the call may go out. A
// spec without a secret passes whatever its URL is.
std::optional<AiError> refuse_insecure(const CallSpec& spec) {
  if (spec.carries_secret && !url_may_carry_secret(spec.request.url))
    return AiError::transport(spec.provider +
                              ": refusing to send the API key over plain http to a host that is not loopback; use https");
  return std::nullopt;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Collects a whole body: the success body up to its cap, an error body up to
// its own. Returns the result once the exchange is decided.
class ReplyCollector {
public:
  // Copies the provider name and error rule out of the spec, so the caller may move the request
  // out of that spec afterwards.
  ReplyCollector(const CallSpec& spec, ReplyDecoder decode)
      : provider_(spec.provider), error_reply_(spec.error_reply), decode_(std::move(decode)) {}

  // Feed events in arrival order: nullopt means more are needed, a value is the final result and
  // ends the collecting.
  std::optional<CompletionResult> take(HttpEvent event) {
    if (auto* head = std::get_if<HttpHead>(&event)) {
      status_ = head->status;
      head_ = std::move(*head);
      return std::nullopt;
    }
    if (auto* chunk = std::get_if<HttpChunk>(&event)) {
      const bool ok = status_ && is_success(*status_);
      // The status picks the cap, so the head has to arrive before the first chunk. A 200 reply
      // may grow to 32 MiB, a 500 reply only to 64 KiB.
      const std::size_t cap = ok ? max_reply_body_bytes : max_error_body_bytes;
      if (body_.size() + chunk->bytes.size() > cap) {
        if (ok)
          return std::unexpected(AiError::transport(provider_ + " body: reply larger than " +
                                                    std::to_string(max_reply_body_bytes) + " bytes"));
        // An oversized error body is cut, not refused, since its start still explains the failure.
        // With 60000 bytes held and a 16384-byte chunk, the sum 76384 exceeds 65536, so 5536 more
        // bytes are kept and the result is decided without waiting for the end.
        body_.append(chunk->bytes, 0, cap - body_.size());
        return error_reply();
      }
      body_ += chunk->bytes;
      return std::nullopt;
    }
    const auto& end = std::get<HttpEnd>(event);
    // The order of these checks matters. Without a head there is no status to judge; a bad status
    // then wins over a broken transfer, so the service's own message is reported even if its body
    // was cut short; only a complete success body reaches the decoder.
    if (!status_) return std::unexpected(AiError::transport(provider_ + ": " + end.error.value_or("no reply")));
    if (!is_success(*status_)) return error_reply();
    if (end.error) return std::unexpected(AiError::transport(provider_ + " body: " + *end.error));
    return decode_(base::utf8_lossy(body_));
  }

private:
  CompletionResult error_reply() {
    std::string body = base::utf8_lossy(body_);
    if (error_reply_) return std::unexpected(error_reply_(head_, std::move(body)));
    return std::unexpected(nuvix_ai::http_status_error(provider_, *status_, std::move(body)));
  }

  std::string provider_;
  std::function<AiError(const HttpHead&, std::string)> error_reply_;
  HttpHead head_;
  ReplyDecoder decode_;
  std::optional<std::uint16_t> status_;
  std::string body_;
};

// State of an asynchronous whole-reply call, shared with the worker's waker
// so that dropping the Completion never leaves the waker with a dangling
// object.
struct AsyncState {
  std::mutex mutex;
  std::unique_ptr<HttpCall> call;
  std::optional<ReplyCollector> collector;
  std::function<void(CompletionResult)> done;
  bool finished = false;

  // Runs from the waker and takes every queued event without blocking. One wake may consume
  // several events, so a later wake can find the queue empty, or the call finished, and does
  // nothing.
  void drain() {
    std::unique_lock lock(mutex);
    if (finished || !call) return;
    while (auto event = call->try_next()) {
      if (auto result = collector->take(std::move(*event))) {
        finished = true;
        auto callback = std::move(done);
        // The callback runs unlocked because it may destroy the Completion, whose destructor locks
        // this same mutex. Setting finished first keeps a second drain from using the moved-out
        // callback.
        lock.unlock();
        callback(std::move(*result));
        return;
      }
    }
  }
};

class HttpCompletion final : public nuvix_ai::Completion {
public:
  HttpCompletion(std::function<PreparedCall()> prepare, ReplyDecoder decode)
      : prepare_(std::move(prepare)), decode_(std::move(decode)) {}

  ~HttpCompletion() override {
    if (state_) {
      // The call is moved out under the lock but destroyed after it is released. Destroying it can
      // drop the last share of the driver and join the worker, which may itself be waiting for
      // this mutex in drain().
      std::unique_ptr<HttpCall> call;
      {
        std::lock_guard lock(state_->mutex);
        // A drain that gets the lock after this returns without calling done.
        state_->finished = true;
        call = std::move(state_->call);
      }
    }
  }

  // A failed prepare or a refusal calls done right here, before start() returns. Otherwise done is
  // called later from the waker.
  void start(std::function<void(CompletionResult)> done) override {
    PreparedCall spec = prepare_();
    if (spec) {
      if (auto refusal = refuse_insecure(*spec)) spec = std::unexpected(std::move(*refusal));
    }
    if (!spec) {
      done(std::unexpected(std::move(spec.error())));
      return;
    }
    state_ = std::make_shared<AsyncState>();
    state_->collector.emplace(*spec, decode_);
    state_->done = std::move(done);
    std::weak_ptr<AsyncState> weak = state_;
    // Held across the driver's start: the worker may fire the waker before the call is stored, and
    // drain() must then wait instead of seeing a null call and losing that wake.
    std::lock_guard lock(state_->mutex);
    state_->call = spec->client->driver->start(std::move(spec->request), [weak] {
      if (auto state = weak.lock()) state->drain();
    });
  }

  // Blocking variant: no waker and no shared state, the calling thread itself pulls events until
  // the collector decides. An early decision, such as an oversized body, destroys the call on
  // return and so cancels the transfer.
  CompletionResult wait() override {
    PreparedCall spec = prepare_();
    if (!spec) return std::unexpected(std::move(spec.error()));
    if (auto refusal = refuse_insecure(*spec)) return std::unexpected(std::move(*refusal));
    ReplyCollector collector(*spec, decode_);
    auto call = spec->client->driver->start(std::move(spec->request), {});
    for (;;)
      if (auto result = collector.take(call->next())) return std::move(*result);
  }

private:
  std::function<PreparedCall()> prepare_;
  ReplyDecoder decode_;
  std::shared_ptr<AsyncState> state_;
};

// Pull-driven stream: next() and poll() hand out pending items first, and only when none are left
// take one more event, which may add zero, one or several items. Errors travel as items too, so a
// failed stream yields its error once and then ends.
class HttpStream final : public nuvix_ai::EventStream {
public:
  HttpStream(PreparedCall spec, std::unique_ptr<BodyDecoder> decoder)
      : spec_(std::move(spec)), decoder_(std::move(decoder)) {}

  std::optional<StreamItem> next() override {
    for (;;) {
      if (!pending_.empty()) return pop();
      if (ended_) return std::nullopt;
      // A false start has queued an error, which the next turn of the loop returns.
      if (!start()) continue;
      take(call_->next());
    }
  }

  Poll poll() override {
    for (;;) {
      if (!pending_.empty()) return {PollState::Ready, pop()};
      if (ended_) return {PollState::Ended, std::nullopt};
      if (!start()) continue;
      auto event = call_->try_next();
      if (!event) return {PollState::Pending, std::nullopt};
      take(std::move(*event));
    }
  }

  // The waker is handed to the driver when the request is sent, so it has to be set before the
  // first next() or poll(); a later one does not reach the running call.
  void set_waker(std::function<void()> waker) override { waker_ = std::move(waker); }

private:
  StreamItem pop() {
    StreamItem item = std::move(pending_.front());
    pending_.pop_front();
    return item;
  }

  void end_with(AiError error) {
    pending_.push_back(std::unexpected(std::move(error)));
    end();
  }

  // Items already pending are still delivered, as both readers look at the queue before ended_.
  // Dropping the call cancels a transfer that is still running.
  void end() {
    ended_ = true;
    call_.reset();
  }

  // Sends the request on first use; false when the stream ended instead.
  bool start() {
    if (call_) return true;
    if (!spec_) {
      end_with(std::move(spec_.error()));
      return false;
    }
    if (auto refusal = refuse_insecure(*spec_)) {
      end_with(std::move(*refusal));
      return false;
    }
    call_ = spec_->client->driver->start(std::move(spec_->request), waker_);
    return true;
  }

  void take(HttpEvent event) {
    const std::string& provider = spec_->provider;
    if (auto* head = std::get_if<HttpHead>(&event)) {
      status_ = head->status;
      head_ = std::move(*head);
      return;
    }
    if (auto* chunk = std::get_if<HttpChunk>(&event)) {
      // Relies on the head coming before any chunk, which the exchange guarantees by queueing it
      // ahead of the first body data.
      if (!is_success(*status_)) {
        if (error_body_.size() + chunk->bytes.size() > max_error_body_bytes) {
          error_body_.append(chunk->bytes, 0, max_error_body_bytes - error_body_.size());
          end_with(status_error(*spec_, head_, base::utf8_lossy(error_body_)));
          return;
        }
        error_body_ += chunk->bytes;
        return;
      }
      decoder_->feed(chunk->bytes, pending_);
      // The decoder can see the end of the reply in the data itself; the stream then ends without
      // waiting for the server to close the transfer.
      if (decoder_->done()) end();
      return;
    }
    const auto& end_event = std::get<HttpEnd>(event);
    if (!status_) {
      end_with(AiError::transport(provider + ": " + end_event.error.value_or("no reply")));
      return;
    }
    if (!is_success(*status_)) {
      end_with(status_error(*spec_, head_, base::utf8_lossy(error_body_)));
      return;
    }
    // A transfer broken after a success status goes through the decoder, which adds to the items
    // already decoded instead of replacing them.
    if (end_event.error) decoder_->fail(*end_event.error, pending_);
    else decoder_->finish(pending_);
    end();
  }

  PreparedCall spec_;
  std::unique_ptr<BodyDecoder> decoder_;
  std::function<void()> waker_;
  std::unique_ptr<HttpCall> call_;
  std::optional<std::uint16_t> status_;
  HttpHead head_;
  std::string error_body_;
  std::deque<StreamItem> pending_;
  bool ended_ = false;
};

}  // namespace

AiError status_error(const CallSpec& spec, const HttpHead& head, std::string body) {
  if (spec.error_reply) return spec.error_reply(head, std::move(body));
  return nuvix_ai::http_status_error(spec.provider, head.status, std::move(body));
}

std::unique_ptr<nuvix_ai::Completion> make_completion(std::function<PreparedCall()> prepare, ReplyDecoder decode) {
  return std::make_unique<HttpCompletion>(std::move(prepare), std::move(decode));
}

std::unique_ptr<nuvix_ai::EventStream> make_stream(PreparedCall spec, std::unique_ptr<BodyDecoder> decoder) {
  return std::make_unique<HttpStream>(std::move(spec), std::move(decoder));
}

}  // namespace nuvix_providers

namespace nuvix_providers {

std::expected<std::shared_ptr<HttpClient>, AiError> make_client(const nuvix_ai::ProviderConfig& config,
                                                                std::shared_ptr<HttpDriver> driver) {
  // Passing the same driver for several providers lets them share one worker thread, while each
  // client keeps its own time-outs.
  if (!driver) {
    auto created = HttpDriver::create();
    if (!created) return std::unexpected(std::move(created.error()));
    driver = std::move(*created);
  }
  return std::make_shared<HttpClient>(HttpClient{std::move(driver), config.connect_timeout, config.request_timeout});
}

HttpRequest json_post(const HttpClient& client, std::string url, const nuvix_ai::Json& body) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back("content-type: application/json");
  // Compact output. With the replace handler, invalid UTF-8 in a string becomes the replacement
  // character; the default handler would throw.
  request.body = body.dump(-1, ' ', false, nuvix_ai::Json::error_handler_t::replace);
  request.connect_timeout = client.connect_timeout;
  request.total_timeout = client.request_timeout;
  return request;
}

}  // namespace nuvix_providers
