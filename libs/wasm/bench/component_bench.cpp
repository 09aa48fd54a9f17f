// What calls across the component boundary cost with the settings users
// run (fuel, epoch deadlines, NaN canonicalisation): the host passing a
// 1 KiB string, a list of 100 records and 32 KiB of bytes to a guest
// export, a guest taking a string result from a host function, and instantiating a small
// component from a pre-instance in a fresh store. The guests are assembled
// from their text by the npm assembler that tools/setup installs.
#include <benchmark/benchmark.h>
#include <wasm/component.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace wc = wasm::component;
namespace ty = wasm::component::types;
using wc::Val;

// The memory and realloc sit in a module of their own because lowering "get" needs them before the
// main module, which imports the result, can be instantiated. The exports take and count return
// only the length they receive, and "bytes" lifts the same core function as "count". In pull, the
// host's string leaves its pointer at address 0 and its length at 4, and the loop adds up the
// lengths. Data starts at 1024, so 32 KiB fits in the single 64 KiB page.
const char* const guest_text = R"((component
  (import "bench:host/text@0.1.0" (instance $h (export "get" (func (result string)))))
  (core module $Libc
    (memory (export "mem") 1)
    ;; Every answer at one place: the benchmark keeps nothing between calls.
    (func (export "realloc") (param i32 i32 i32 i32) (result i32) (i32.const 1024)))
  (core instance $libc (instantiate $Libc))
  (alias export $h "get" (func $get))
  (core func $get_lowered (canon lower (func $get) (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
  (core module $M
    (import "libc" "mem" (memory 1))
    (import "host" "get" (func $get (param i32)))
    (func (export "take") (param i32 i32) (result i32) (local.get 1))
    (func (export "count") (param i32 i32) (result i32) (local.get 1))
    (func (export "pull") (param $n i32) (result i32)
      (local $sum i32)
      (block $done (loop $again
        (br_if $done (i32.eqz (local.get $n)))
        (call $get (i32.const 0))
        (local.set $sum (i32.add (local.get $sum) (i32.load (i32.const 4))))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $again)))
      (local.get $sum)))
  (core instance $m (instantiate $M (with "libc" (instance $libc))
                                    (with "host" (instance (export "get" (func $get_lowered))))))
  (type $rec-def (record (field "id" u32) (field "name" string)))
  (export $rec "rec" (type $rec-def))
  (func (export "take") (param "s" string) (result u32)
    (canon lift (core func $m "take") (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
  (func (export "count") (param "l" (list $rec)) (result u32)
    (canon lift (core func $m "count") (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
  (func (export "pull") (param "n" u32) (result u32) (canon lift (core func $m "pull")))
  (func (export "bytes") (param "b" (list u8)) (result u32)
    (canon lift (core func $m "count") (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
))";

// Ends the process, so a failed setup or call cannot end up as a timing.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "component_bench: %s\n", message.c_str());
  std::abort();
}

// Writes the text to a directory, runs the assembler on that directory and reads back the binary
// it leaves there. The process id in the name keeps two runs at the same time apart.
std::vector<uint8_t> assemble(const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() / ("component_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // assembler starts.
  std::ofstream(dir / "g.wat") << text;
  std::string cmd = "node " + (std::filesystem::path(TOLVANE_NPM_TOOLS) / "assemble.mjs").string() + " " + dir.string();
  if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(dir / "g.wasm"))
    fail("the component assembler is not installed (run tools/setup)");
  std::ifstream in(dir / "g.wasm", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return bytes;
}

// The members depend on their order: the store is built from the engine, and destruction runs
// backwards, so the instance goes before the store and the store before the engine. The host
// function captures this, so a Fixture must stay at one address.
struct Fixture {
  wasm::Engine engine{wasm::Config{.canonicalize_nans = true, .fuel = true, .epoch = true}};
  std::optional<wc::Component> component;
  std::optional<wc::InstancePre> pre;
  wasm::Store store{engine};
  std::optional<wc::Instance> instance;
  // One benchmark passes all of it to the guest; the host function returns its first 64 bytes.
  std::string text = std::string(1024, 'x');

  Fixture() {
    auto c = wc::Component::compile(engine, assemble(guest_text));
    if (!c) fail(c.error().message);
    component = *c;
    wc::Linker linker(engine);
    auto host = linker.instance("bench:host/text@0.1.0");
    if (!host) fail(host.error().message);
    // The name and the type, no parameters and a string result, must match the import in the guest
    // text.
    auto defined = host->define_func("get", {{}, ty::string(), false},
                                     [this](wasm::Store&, std::span<const Val>) -> std::expected<std::optional<Val>, wasm::Trap> {
                                       // Builds a new string for each call, so that cost is part
                                       // of what the guest benchmark measures.
                                       return Val::string(text.substr(0, 64));
                                     });
    if (!defined) fail(defined.error().message);
    // Resolves the guest's imports, so the host function has to be defined by now.
    auto p = linker.instantiate_pre(*component);
    if (!p) fail(p.error().message);
    pre = *p;
    auto i = pre->instantiate(store);
    if (!i) fail(i.error().message);
    instance = *i;
    (void)store.set_fuel(UINT64_MAX / 2);
    // Fuel and deadline are set far beyond what the benchmarks use, so that neither interrupts a
    // run.
    store.set_epoch_deadline(UINT64_MAX / 2);
  }
};

// Built on first use and shared by the benchmarks. Each one calls this before its loop, so
// assembling and compiling are not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_HostPassesString1KiB(benchmark::State& state) {
  Fixture& f = fixture();
  auto take = *f.instance->func("take");
  // The arguments are built once, outside the loop, so the timing covers the call and the copy
  // into the guest but not the making of the value.
  std::vector<Val> args{Val::string(f.text)};
  for (auto _ : state) {
    auto r = take.call(f.store, args);
    if (!r) fail(r.error().message);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HostPassesString1KiB);

void BM_HostPassesListOf100Records(benchmark::State& state) {
  Fixture& f = fixture();
  auto count = *f.instance->func("count");
  std::vector<Val> records;
  // The fields follow the order of the guest's record, id and then name: entry 7 is 7 and
  // "record-7". Each name is a string of its own to be copied besides the list.
  for (uint32_t i = 0; i < 100; ++i) records.push_back(Val::record({Val::u32(i), Val::string("record-" + std::to_string(i))}));
  std::vector<Val> args{Val::list(std::move(records))};
  for (auto _ : state) {
    auto r = count.call(f.store, args);
    if (!r) fail(r.error().message);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HostPassesListOf100Records);

// 32 KiB of bytes as a host builds them, one value per byte.
void BM_HostPassesBytes32KiB(benchmark::State& state) {
  Fixture& f = fixture();
  auto bytes = *f.instance->func("bytes");
  std::vector<Val> items;
  // The cast keeps the low eight bits, so the values run from 0 to 255 and start again at 256.
  for (uint32_t i = 0; i < 32'768; ++i) items.push_back(Val::u8(static_cast<uint8_t>(i)));
  std::vector<Val> args{Val::list(std::move(items))};
  for (auto _ : state) {
    auto r = bytes.call(f.store, args);
    if (!r) fail(r.error().message);
    benchmark::DoNotOptimize(r);
  }
  // The count of bytes per iteration must match the list built above, or the reported rate is
  // wrong.
  state.SetBytesProcessed(state.iterations() * 32'768);
}
BENCHMARK(BM_HostPassesBytes32KiB)->Unit(benchmark::kMicrosecond);

// The same bytes packed in one block, as the ABI lifts them.
void BM_HostPassesPackedBytes32KiB(benchmark::State& state) {
  Fixture& f = fixture();
  auto bytes = *f.instance->func("bytes");
  // Goes to the same export as the previous benchmark, so the two differ in how the host holds the
  // bytes and not in what the guest does.
  std::vector<Val> args{Val::bytes(std::string(32'768, 'x'))};
  for (auto _ : state) {
    auto r = bytes.call(f.store, args);
    if (!r) fail(r.error().message);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 32'768);
}
BENCHMARK(BM_HostPassesPackedBytes32KiB)->Unit(benchmark::kMicrosecond);

// One iteration is one guest-to-host call returning a 64-byte string,
// measured inside a guest loop of 1000 of them.
void BM_GuestTakesStringFromHost(benchmark::State& state) {
  Fixture& f = fixture();
  auto pull = *f.instance->func("pull");
  // The guest's loop count. It must equal the factor given to SetItemsProcessed below, which turns
  // the time of a whole loop into a rate per host call. One run returns 1000 times 64, or 64000.
  std::vector<Val> args{Val::u32(1000)};
  for (auto _ : state) {
    auto r = pull.call(f.store, args);
    if (!r) fail(r.error().message);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GuestTakesStringFromHost)->Unit(benchmark::kMicrosecond);

void BM_InstantiateFromPre(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Made inside the loop, so creating and destroying the store is timed too. It uses the
    // fixture's engine, for which the component was compiled. The instance is declared after it
    // and is therefore destroyed first.
    wasm::Store store(f.engine);
    auto i = f.pre->instantiate(store);
    if (!i) fail(i.error().message);
    benchmark::DoNotOptimize(i);
  }
}
BENCHMARK(BM_InstantiateFromPre)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
