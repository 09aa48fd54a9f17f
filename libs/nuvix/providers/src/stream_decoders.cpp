// Feeding a whole recorded body to a stream decoder in pieces.
#include "nuvix_providers/stream_decoders.hpp"

namespace nuvix_providers {

using nuvix_ai::StreamItem;

std::deque<StreamItem> decode_body(BodyDecoder& decoder, std::string_view body, std::size_t piece) {
  std::deque<StreamItem> out;
  if (piece == 0) piece = body.size() == 0 ? 1 : body.size();
  for (std::size_t i = 0; i < body.size() && !decoder.done(); i += piece)
    decoder.feed(body.substr(i, piece), out);
  if (!decoder.done()) decoder.finish(out);
  return out;
}

}  // namespace nuvix_providers
