// The file system over the in-memory disk, with the host's own limits: a
// write is at most 16 MiB, so 256 MiB go as sixteen files of 16 MiB,
// written and read sequentially in 64 KiB pieces; and look-ups of names in
// a folder of 100,000 entries.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <tazuri_kernel/vfs.hpp>

#include "memory_kv.hpp"

namespace {

using namespace tazuri_kernel;

constexpr std::size_t piece = 65536;
constexpr std::size_t file_size = write_ceiling;
constexpr std::size_t files = 16;  // 256 MiB in all

std::shared_ptr<Vfs> fresh(std::shared_ptr<kernel_test::MemoryKv> kv) { return vfs_open(std::move(kv), {}, 1)->vfs; }

void SequentialWrite(benchmark::State& state) {
  Bytes data(piece, 0x5a);
  for (auto _ : state) {
    auto kv = std::make_shared<kernel_test::MemoryKv>();
    auto vfs = fresh(kv);
    for (std::size_t f = 0; f < files; ++f) {
      const std::string path = "/f" + std::to_string(f);
      for (std::size_t at = 0; at < file_size; at += piece) {
        if (!vfs_write_at(*vfs, "/", path, at, data, 1, write_ceiling)) state.SkipWithError("write failed");
      }
    }
    kv->calls.clear();
    benchmark::DoNotOptimize(kv->values.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files * file_size));
}
BENCHMARK(SequentialWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void SequentialRead(benchmark::State& state) {
  auto kv = std::make_shared<kernel_test::MemoryKv>();
  auto vfs = fresh(kv);
  Bytes data(file_size, 0x5a);
  for (std::size_t f = 0; f < files; ++f) (void)vfs_write_file(*vfs, "/", "/f" + std::to_string(f), data, 1);
  for (auto _ : state) {
    (void)vfs_refresh(*vfs);  // from the disk, not the content cache
    std::size_t total = 0;
    for (std::size_t f = 0; f < files; ++f) {
      const std::string path = "/f" + std::to_string(f);
      for (std::size_t at = 0; at < file_size; at += piece) {
        auto got = vfs_read_at(*vfs, "/", path, at, piece);
        if (!got) state.SkipWithError("read failed");
        total += got->size();
      }
    }
    kv->calls.clear();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files * file_size));
}
BENCHMARK(SequentialRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// A folder listing holds at most 256 KiB of names on the disk (about 20,000
// short names), so the 100,000-entry folder is built in the listing cache,
// as a long-kept Vfs would hold it; each look-up reads the cached listing
// and the cached record of the name.
void LookupInHugeFolder(benchmark::State& state) {
  auto kv = std::make_shared<kernel_test::MemoryKv>();
  auto vfs = fresh(kv);
  Listing& root = vfs->listings[root_node];
  std::vector<std::string> paths;
  for (std::uint64_t i = 0; i < 100000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%06llu", static_cast<unsigned long long>(i));
    root[name] = 2 + i;
    vfs->records[2 + i] = NodeRecord{2 + i, NodeKind::File, 0644, 0, 0, root_node, std::nullopt};
    paths.push_back(std::string("/") + name);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto n = vfs_lookup(*vfs, "/", paths[i]);
    benchmark::DoNotOptimize(n);
    i = (i + 7919) % paths.size();
    kv->calls.clear();
  }
}
BENCHMARK(LookupInHugeFolder);

// The largest folder the disk can hold, loaded from the disk after a
// refresh and then looked up.
void LoadLargestListing(benchmark::State& state) {
  auto kv = std::make_shared<kernel_test::MemoryKv>();
  auto vfs = fresh(kv);
  std::string text;
  std::uint64_t count = 0;
  while (true) {
    char line[48];
    const int n = std::snprintf(line, sizeof line, "e%06llu\t%llu\n", static_cast<unsigned long long>(count),
                                static_cast<unsigned long long>(2 + count));
    if (text.size() + static_cast<std::size_t>(n) > listing_ceiling) break;
    text += line;
    ++count;
  }
  kv->put("d:1", text);
  for (auto _ : state) {
    (void)vfs_refresh(*vfs);
    auto listing = vfs_load_listing(*vfs, root_node);
    benchmark::DoNotOptimize(listing);
    kv->calls.clear();
  }
  state.counters["entries"] = static_cast<double>(count);
}
BENCHMARK(LoadLargestListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
