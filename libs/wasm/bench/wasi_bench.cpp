// WASI host figures with the settings users run (fuel, epoch deadlines,
// NaN canonicalisation): how fast a program's output goes through the
// capture writer, how soon a program starts from a pre-instance, and how
// far past its deadline a program blocked on input or spinning is stopped,
// in the interpreter and compiled to machine code.
//   wasm_bench_wasi PROGRAM.wasm
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "wasm/blocking.hpp"
#include "wasm/component.hpp"
#include "wasm/wasi.hpp"

namespace wc = wasm::component;
namespace wasi = wasm::wasi;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Bench {
  explicit Bench(wasm::Tiering tiering = wasm::Tiering::interpreter_only)
      : engine(wasm::Config{.canonicalize_nans = true, .fuel = true, .epoch = true, .tiering = tiering}) {}
  wasm::Engine engine;
  std::optional<wc::InstancePre> pre;

  // One run; answers the trap code when it trapped.
  std::optional<wasm::TrapCode> run(std::vector<std::string> args, wasi::WasiConfig config, uint64_t ticks = 0,
                                    wasm::CallDeadline deadline = std::nullopt) {
    auto capture = std::make_shared<wasi::OutputCapture>();
    config.args = std::move(args);
    config.stdout_stream = std::make_shared<wasi::CaptureWriter>(capture, false);
    config.stderr_stream = std::make_shared<wasi::CaptureWriter>(capture, true);
    wasm::Store store(engine);
    (void)store.set_fuel(UINT64_MAX / 2);
    store.set_epoch_deadline(ticks ? ticks : 1'000'000);
    wasm::set_call_bounds(store, nullptr, deadline);
    auto ctx = std::make_shared<wasi::WasiCtx>(std::move(config));
    store.set_host_data(ctx);
    auto instance = pre->instantiate(store);
    if (!instance) {
      std::fprintf(stderr, "instantiate: %s\n", instance.error().message.c_str());
      std::exit(1);
    }
    auto fn = instance->instance("wasi:cli/run@0.2.12")->func("run");
    auto result = fn->call(store, {});
    auto status = wasi::run_status(result, *ctx);
    if (!status) return status.error().code;
    return std::nullopt;
  }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool prepare(Bench& b, const std::vector<uint8_t>& bytes) {
  auto c = wc::Component::compile(b.engine, bytes);
  if (!c) return std::fprintf(stderr, "compile: %s\n", c.error().message.c_str()), false;
  wc::Linker linker(b.engine);
  if (!wasi::add_to_linker(linker)) return false;
  auto pre = linker.instantiate_pre(*c);
  if (!pre) return std::fprintf(stderr, "link: %s\n", pre.error().message.c_str()), false;
  b.pre = std::move(*pre);
  return true;
}

// How late a spinning loop stops: its deadline is the next tick, which
// comes while the loop runs; the time from that tick to the call's
// return is how long the guest ran past its deadline.
void deadline_lateness(Bench& b, const char* tier) {
  double worst = 0, total = 0;
  constexpr int runs = 20;
  for (int i = 0; i < runs; ++i) {
    std::atomic<bool> done{false};
    Clock::time_point returned;
    std::optional<wasm::TrapCode> code;
    std::thread guest([&] {
      code = b.run({"program", "spin"}, {}, 1);
      returned = Clock::now();
      done = true;
    });
    std::this_thread::sleep_for(30ms);  // the loop is running, compiled or not
    const auto tick = Clock::now();
    b.engine.increment_epoch();
    guest.join();
    const double late = std::chrono::duration<double, std::milli>(returned - tick).count();
    if (!code) std::printf("%s: the endless loop was not stopped\n", tier);
    worst = std::max(worst, late);
    total += late;
  }
  std::printf("%s endless loop stopped %.3f ms after its epoch deadline on average, %.3f ms at worst (%d runs)\n", tier,
              total / runs, worst, runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wasm_bench_wasi PROGRAM.wasm\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  Bench b;
  if (!prepare(b, bytes)) return 1;

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      std::this_thread::sleep_for(10ms);
      b.engine.increment_epoch();
    }
  });

  // Start-up: instantiate and run a program that prints one line.
  for (int i = 0; i < 20; ++i) b.run({"program", "hello"}, {});
  constexpr int starts = 200;
  auto t0 = Clock::now();
  for (int i = 0; i < starts; ++i) b.run({"program", "hello"}, {});
  std::printf("hello-world run from a pre-instance: %.3f ms each\n", ms_since(t0) / starts);
  t0 = Clock::now();
  for (int i = 0; i < starts; ++i) {
    wasm::Store store(b.engine);
    (void)store.set_fuel(UINT64_MAX / 2);
    store.set_host_data(std::make_shared<wasi::WasiCtx>(wasi::WasiConfig{}));
    if (!b.pre->instantiate(store)) return 1;
  }
  std::printf("of which instantiating from the pre-instance: %.3f ms each\n", ms_since(t0) / starts);

  // Output: 100 MB in 64 KiB writes.
  t0 = Clock::now();
  b.run({"program", "flood", "100"}, {});
  double ms = ms_since(t0);
  std::printf("100 MB to stdout through the capture writer: %.0f ms, %.1f MB/s\n", ms, 100.0 * 1000.0 / ms);

  // Deadlines: a read of input that never comes, and a loop.
  for (int i = 0; i < 3; ++i) {
    wasi::WasiConfig config;
    config.stdin_stream = std::make_shared<wasi::PipeInput>();
    auto deadline = Clock::now() + 100ms;
    auto code = b.run({"program", "cat"}, std::move(config), 0, deadline);
    std::printf("blocked read stopped %.2f ms past its deadline (%s)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - deadline).count(),
                code ? wasm::trap_phrase(*code) : "not stopped");
  }
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    auto code = b.run({"program", "spin"}, {}, 10);  // ten ticks of 10 ms
    std::printf("endless loop stopped after %.2f ms for a deadline of about 100 ms (%s)\n", ms_since(start),
                code ? wasm::trap_phrase(*code) : "not stopped");
  }
  stop = true;
  ticker.join();

  // Lateness past the deadline itself, with no ticker but the one tick.
  deadline_lateness(b, "interpreted");
  if (auto why = wasm::native_tier_unavailable()) {
    std::printf("compiled: no native code generator (%s)\n", why->c_str());
    return 0;
  }
  Bench compiled(wasm::Tiering::compile_all);
  if (!prepare(compiled, bytes)) return 1;
  deadline_lateness(compiled, "compiled");
  return 0;
}
