// Fuzzes the readers of outside input: the server-sent-events reader, the
// stream decoders of the four providers (Bedrock's through its event-stream
// frames) (fed in pieces whose size comes
// from the input) and the whole-reply decoders. They must never crash,
// throw or hang, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nuvix_ai/sse.hpp"
#include "nuvix_providers/anthropic.hpp"
#include "nuvix_providers/bedrock.hpp"
#include "nuvix_providers/ollama.hpp"
#include "nuvix_providers/openai.hpp"
#include "nuvix_providers/stream_decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)nuvix_ai::sse_parse_all(body);

  auto anthropic = nuvix_providers::anthropic_stream_decoder();
  (void)nuvix_providers::decode_body(*anthropic, body, piece);
  auto openai = nuvix_providers::openai_stream_decoder();
  (void)nuvix_providers::decode_body(*openai, body, piece);
  auto ollama = nuvix_providers::ollama_stream_decoder("m");
  (void)nuvix_providers::decode_body(*ollama, body, piece);
  auto bedrock = nuvix_providers::bedrock_stream_decoder("m", "id");
  (void)nuvix_providers::decode_body(*bedrock, body, piece);

  const std::string text(body);
  (void)nuvix_providers::anthropic_decode_reply(text);
  (void)nuvix_providers::openai_decode_reply(text);
  (void)nuvix_providers::ollama_decode_reply(text, "m");
  (void)nuvix_providers::bedrock_decode_reply(text, "m");
  return 0;
}
