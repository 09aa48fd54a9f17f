// read_image should cost only the header whatever the image size, and
// read_section one exact-size Zstandard decode plus one SHA-256 pass.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include <tazuri_zq/image.hpp>

#include "image_writer.hpp"

namespace {

using namespace zq_test;

// Text-like bytes: words drawn from a small vocabulary, so Zstandard
// compresses them about as well as it does real code and data.
Bytes corpus(std::size_t size) {
  static const char* const words[] = {"local", "call", "i32.add", "block", "end", "br_if", "memory", "load", "store",
                                      "func", "param", "result", "export", "table", "global", "0x", "ff", "\n"};
  std::mt19937 rng(7);
  Bytes out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const char* w = words[rng() % std::size(words)];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(static_cast<std::uint8_t>(' ' + rng() % 4));
  }
  out.resize(size);
  return out;
}

Bytes image_with(std::size_t size, std::uint8_t storage) {
  ImageBuilder b;
  b.set_text(1, "bench").set_text(4, std::string(4000, 's'));
  b.sections[0].content = corpus(size);
  b.sections[0].storage = storage;
  return b.build();
}

void BM_ReadImage(benchmark::State& state) {
  const Bytes file = image_with(static_cast<std::size_t>(state.range(0)) << 20, 0);
  for (auto _ : state) {
    auto image = tazuri_zq::read_image(file);
    benchmark::DoNotOptimize(image);
    if (!image) state.SkipWithError("read_image failed");
  }
  state.SetLabel(std::to_string(state.range(0)) + " MiB image");
}
BENCHMARK(BM_ReadImage)->Arg(1)->Arg(16)->Arg(60)->Unit(benchmark::kMicrosecond);

void BM_ReadSection(benchmark::State& state) {
  const auto storage = static_cast<std::uint8_t>(state.range(0));
  const std::size_t size = 16u << 20;
  const Bytes file = image_with(size, storage);
  auto image = tazuri_zq::read_image(file);
  if (!image) {
    state.SkipWithError("read_image failed");
    return;
  }
  for (auto _ : state) {
    auto bytes = tazuri_zq::read_section(*image, 0);
    benchmark::DoNotOptimize(bytes);
    if (!bytes) state.SkipWithError("read_section failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.SetLabel(storage == 1 ? "16 MiB zstd section, stored " + std::to_string(image->sections[0].stored_size) + " bytes"
                              : "16 MiB raw section");
}
BENCHMARK(BM_ReadSection)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The floor read_section is measured against: one bare exact-size decode
// and one SHA-256 pass over the same section, with nothing around them.
void BM_DecodeAndHashAlone(benchmark::State& state) {
  const Bytes content = corpus(16u << 20);
  const Bytes stored = zstd(content);
  Bytes out(content.size());
  for (auto _ : state) {
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), stored.data(), stored.size());
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(sha256(out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(content.size()));
}
BENCHMARK(BM_DecodeAndHashAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
