// How the library is meant to be used: build one HTTP driver for the
// program, a provider over it, and stream a reply. Run it against a local
// Ollama server:   nuvix_stream_example http://127.0.0.1:11434 llama3.2 "Say hi"
#include <cstdio>
#include <string>

#include "nuvix_providers/ollama.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <base-url> <model> <prompt>\n", argv[0]);
    return 2;
  }
  auto driver = nuvix_providers::HttpDriver::create();
  if (!driver) {
    std::fprintf(stderr, "%s\n", nuvix_ai::ai_error_display(driver.error()).c_str());
    return 1;
  }
  nuvix_ai::ProviderConfig config(argv[2], nuvix_ai::NoCredentials{});
  config.base_url = argv[1];
  auto provider = nuvix_providers::ollama_provider_new(config, *driver);
  if (!provider) {
    std::fprintf(stderr, "%s\n", nuvix_ai::ai_error_display(provider.error()).c_str());
    return 1;
  }

  nuvix_ai::AiRequest request;
  request.messages.push_back(nuvix_ai::AiMessage::user(argv[3]));
  auto stream = (*provider)->stream(std::move(request));
  // Blocking use; from an event loop, call stream->poll() whenever the waker
  // given to stream->set_waker() fires instead.
  while (auto item = stream->next()) {
    if (!item->has_value()) {
      std::fprintf(stderr, "\n%s\n", nuvix_ai::ai_error_display(item->error()).c_str());
      return 1;
    }
    if (const auto* delta = std::get_if<nuvix_ai::TextDelta>(&**item)) std::fputs(delta->text.c_str(), stdout);
    if (const auto* done = std::get_if<nuvix_ai::Done>(&**item); done && done->response.usage)
      std::printf("\n[%u tokens in, %u out]\n", done->response.usage->input_tokens, done->response.usage->output_tokens);
    std::fflush(stdout);
  }
  return 0;
}
