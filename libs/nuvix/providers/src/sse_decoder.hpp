// A body decoder for server-sent-event replies: frames events with the
// shared reader and hands each to the provider's event mapping. A body that
// ends while a reply is still open is a dropped connection, not a reply; once
// a reply has ended (with its end marker or the server's own error), how the
// connection closes adds nothing, so the stream keeps the one outcome.
#pragma once

#include <string>

#include "nuvix_ai/sse.hpp"
#include "nuvix_providers/stream_decoders.hpp"

namespace nuvix_providers {

class SseBodyDecoder : public BodyDecoder {
public:
  explicit SseBodyDecoder(std::string provider) : provider_(std::move(provider)) {}

  void feed(std::string_view bytes, std::deque<nuvix_ai::StreamItem>& out) final {
    if (done_) return;
    events_.clear();
    auto error = reader_.feed(bytes, events_);
    take_events(out);
    if (error && !done_) fail_with(std::move(*error), out);
  }

  void finish(std::deque<nuvix_ai::StreamItem>& out) final {
    if (done_) return;
    events_.clear();
    auto error = reader_.finish(events_);
    take_events(out);
    if (done_) return;
    if (error) return fail_with(std::move(*error), out);
    if (reply_open_)
      return fail_with(nuvix_ai::AiError::transport(provider_ + ": connection closed before the end of the reply"), out);
    done_ = true;
  }

  void fail(std::string_view text, std::deque<nuvix_ai::StreamItem>& out) final {
    if (done_) return;
    if (!reply_open_) {
      done_ = true;
      return;
    }
    fail_with(nuvix_ai::AiError::transport("sse read: " + std::string(text)), out);
  }

  bool done() const final { return done_; }

protected:
  virtual void on_event(const nuvix_ai::SseEvent& event, std::deque<nuvix_ai::StreamItem>& out) = 0;

  // The server reported an error inside the reply: that is the reply's
  // outcome, and the stream ends with it.
  void end_with_server_error(nuvix_ai::StreamError error, std::deque<nuvix_ai::StreamItem>& out) {
    out.push_back(std::move(error));
    reply_open_ = false;
    done_ = true;
  }

  // True between the start of a reply and its end marker (or an error the
  // server reported in it).
  bool reply_open_ = true;

private:
  void take_events(std::deque<nuvix_ai::StreamItem>& out) {
    for (const auto& e : events_) {
      if (done_) return;
      on_event(e, out);
    }
  }

  void fail_with(nuvix_ai::AiError error, std::deque<nuvix_ai::StreamItem>& out) {
    out.push_back(std::unexpected(std::move(error)));
    done_ = true;
  }

  std::string provider_;
  nuvix_ai::SseReader reader_;
  std::vector<nuvix_ai::SseEvent> events_;
  bool done_ = false;
};

}  // namespace nuvix_providers
