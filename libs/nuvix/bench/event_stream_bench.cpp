// Reading a Bedrock ConverseStream body: 10,000 text-delta messages (plus
// the closing stop and metadata) framed as the service frames them, fed to
// the stream reader in 16 KiB pieces as the HTTP client hands them over.
// Reported: bytes and items per second, CRC checks and JSON included.
#include <deque>
#include <string>

#include <benchmark/benchmark.h>

#include "nuvix_providers/bedrock.hpp"
#include "nuvix_providers/event_stream.hpp"

namespace {

using namespace nuvix_providers;

std::string body_of(int deltas) {
  std::string body;
  for (int i = 0; i < deltas; ++i)
    body += event_stream_frame({{":event-type", "contentBlockDelta"}, {":content-type", "application/json"},
                                {":message-type", "event"}},
                               R"({"contentBlockIndex":0,"delta":{"text":"token )" + std::to_string(i) +
                                   R"( "},"p":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"})");
  body += event_stream_frame({{":event-type", "messageStop"}, {":message-type", "event"}}, R"({"stopReason":"end_turn"})");
  body += event_stream_frame({{":event-type", "metadata"}, {":message-type", "event"}},
                             R"({"usage":{"inputTokens":1,"outputTokens":10000,"totalTokens":10001}})");
  return body;
}

void BM_BedrockStreamRead(benchmark::State& state) {
  const std::string body = body_of(10000);
  std::size_t items = 0;
  for (auto _ : state) {
    auto decoder = bedrock_stream_decoder("m", "id");
    std::deque<nuvix_ai::StreamItem> out;
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      decoder->feed(std::string_view(body).substr(at, 16384), out);
      items += out.size();
      out.clear();
    }
    decoder->finish(out);
    items += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
}
BENCHMARK(BM_BedrockStreamRead)->Unit(benchmark::kMillisecond);

void BM_EventStreamFramesOnly(benchmark::State& state) {
  const std::string body = body_of(10000);
  for (auto _ : state) {
    EventStreamReader reader;
    std::vector<EventStreamMessage> out;
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      (void)reader.feed(std::string_view(body).substr(at, 16384), out);
      out.clear();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EventStreamFramesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
