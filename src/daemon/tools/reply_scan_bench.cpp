// A benchmark: reading a 1 MiB brain reply full of JSON objects (a model
// that pastes examples, logs or a long list before its answer). Once with
// the envelope last, as models usually put it, so one candidate is parsed
// after the scan; once with no envelope at all, so every candidate is
// parsed and fails.
#include <benchmark/benchmark.h>

#include <string>

#include "base/log.hpp"
#include "daemon/brain_envelope.hpp"

namespace {

using tolvane::daemon::brain_reply_text_read;

constexpr std::size_t reply_bytes = 1 << 20;

// Prose and example objects, each holding nested objects, strings with
// braces and escaped quotes, up to the size.
std::string reply_of_examples() {
  std::string reply = "Here is what I found in the log:\n";
  for (int i = 0; reply.size() < reply_bytes; ++i)
    reply += "- entry " + std::to_string(i) + R"( {"event": "build", "step": {"n": )" + std::to_string(i) +
             R"(, "text": "a {brace} and a \"quote\""}, "tags": ["x", "y", {"k": null}]} seen.)" + "\n";
  return reply;
}

void BM_EnvelopeLast(benchmark::State& state) {
  const std::string reply =
      reply_of_examples() + R"({"speak": true, "body": "the build failed at step 3", "actions": [], "effects": []})";
  for (auto _ : state) {
    auto read = brain_reply_text_read(reply);
    benchmark::DoNotOptimize(read);
    if (!read || !*read) state.SkipWithError("the envelope did not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_EnvelopeLast)->Unit(benchmark::kMillisecond);

void BM_NoEnvelope(benchmark::State& state) {
  // Objects that parse but cannot be envelopes: every one is tried.
  std::string reply;
  for (int i = 0; reply.size() < reply_bytes; ++i)
    reply += R"({"speak": "maybe", "body": "example )" + std::to_string(i) + R"(", "effects": [{"kind": "now"}]} )";
  for (auto _ : state) {
    auto read = brain_reply_text_read(reply);
    benchmark::DoNotOptimize(read);
    if (read) state.SkipWithError("an example read as an envelope");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_NoEnvelope)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tolvane::log::install_for_tests({.filter = "off", .to_stderr = false});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
