// The stream decoders of the three HTTP providers, usable on their own:
// feed them the bytes of a reply body in any pieces and they give the
// stream items. Used by the providers' streams, the tests and the fuzzer.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "nuvix_ai/provider.hpp"

namespace nuvix_providers {

// Turns a streamed reply body into items. After it pushes an error, or its
// provider's final item, done() is true and it is fed no more.
class BodyDecoder {
public:
  virtual ~BodyDecoder() = default;
  virtual void feed(std::string_view bytes, std::deque<nuvix_ai::StreamItem>& out) = 0;
  // The body ended normally.
  virtual void finish(std::deque<nuvix_ai::StreamItem>& out) = 0;
  // Reading the body failed with the transport's text.
  virtual void fail(std::string_view text, std::deque<nuvix_ai::StreamItem>& out) = 0;
  virtual bool done() const = 0;
};

std::unique_ptr<BodyDecoder> anthropic_stream_decoder();
std::unique_ptr<BodyDecoder> openai_stream_decoder();
std::unique_ptr<BodyDecoder> ollama_stream_decoder(std::string default_model);

// Feeds `body` in pieces of `piece` bytes (all at once when 0) and returns
// every item, the end of the body included.
std::deque<nuvix_ai::StreamItem> decode_body(BodyDecoder& decoder, std::string_view body, std::size_t piece = 0);

}  // namespace nuvix_providers
