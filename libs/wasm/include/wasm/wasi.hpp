// The standard WASI 0.2 host interfaces for components: streams and
// polling, both clocks, random numbers, the command-line interfaces and the
// file-system types, over a per-store context the embedder fills.
//
//   wasm::component::Linker linker(engine);
//   wasm::wasi::add_to_linker(linker);                     // every interface, in order
//   auto capture = std::make_shared<wasm::wasi::OutputCapture>();
//   wasm::wasi::WasiConfig config;
//   config.args = {"prog", "--flag"};
//   config.stdin_stream = std::make_shared<wasm::wasi::MemoryInput>(bytes);
//   config.stdout_stream = std::make_shared<wasm::wasi::CaptureWriter>(capture, false);
//   store.set_host_data(std::make_shared<wasm::wasi::WasiCtx>(std::move(config)));
//   ... instantiate, call `run` of "wasi:cli/run@0.2.12" ...
//   auto status = wasm::wasi::run_status(result, *store.host_data<wasm::wasi::WasiCtx>());
//
// Operations that block (blocking reads and writes, `poll`, a pollable's
// `block`) wait on the guest's thread until a stream they wait on tells
// them it may be ready, bounded by the store's call bounds (see
// wasm/blocking.hpp: `set_call_bounds`): once the call is cancelled or its
// deadline passes they end the guest's call with the interrupt trap, the
// same an epoch deadline gives. The records behind the handles a guest
// holds live in the store's resource table (`resource_table`).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wasm/component.hpp"

namespace wasm::wasi {

using Clock = std::chrono::steady_clock;

// The version every interface is registered at.
inline constexpr const char* version = "0.2.12";

// Called, from any thread, when a stream a blocked operation waits on may
// have become ready; the operation then asks the stream again.
using Waker = std::function<void()>;

// A stream operation's failure as the guest sees it: the stream is closed,
// or the last operation failed (with a text for the error resource).
struct StreamError {
  bool closed = true;
  std::string message;
};

// Where an input stream's bytes come from.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Up to `max` bytes that are there now: empty when none are yet, closed
  // at the end.
  virtual std::expected<std::vector<uint8_t>, StreamError> read(uint64_t max) = 0;
  // Whether a read would answer at once (bytes, or the end).
  virtual bool ready() = 0;
  // A stream whose readiness can change while the program waits calls
  // every watcher when it may have (from any thread, holding no lock that
  // `ready()` takes). One that never changes by itself need not keep them:
  // an operation waiting on it ends only with the call's bounds.
  virtual void watch(const Waker*) {}
  virtual void unwatch(const Waker*) {}
};

// Where an output stream's bytes go.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // How many bytes the next write may hold (0: none now).
  virtual std::expected<uint64_t, StreamError> check_write() = 0;
  virtual std::expected<void, StreamError> write(std::span<const uint8_t> bytes) = 0;
  virtual std::expected<void, StreamError> flush() = 0;
  virtual bool ready() { return true; }
  // As for an input stream.
  virtual void watch(const Waker*) {}
  virtual void unwatch(const Waker*) {}
};

// Everything the program will ever read, given at once.
class MemoryInput final : public InputStream {
 public:
  explicit MemoryInput(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::vector<uint8_t>, StreamError> read(uint64_t max) override;
  bool ready() override { return true; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// Bytes the host hands over while the program runs (from any thread),
// until it closes the stream.
class PipeInput final : public InputStream {
 public:
  void push(std::span<const uint8_t> bytes);
  void close();
  std::expected<std::vector<uint8_t>, StreamError> read(uint64_t max) override;
  bool ready() override;
  void watch(const Waker* waker) override;
  void unwatch(const Waker* waker) override;

 private:
  // Tells the watchers; called with neither mutex held.
  void changed();
  std::mutex mutex_;  // the bytes and the end
  std::deque<uint8_t> bytes_;
  bool closed_ = false;
  // Never held while taking `mutex_`: a watcher takes its waiter's lock,
  // and the waiter asks `ready()` with that lock held.
  std::mutex watch_mutex_;
  std::vector<const Waker*> watchers_;
};

// Output that goes nowhere: the standard streams of a context given none.
class DiscardOutput final : public OutputStream {
 public:
  std::expected<uint64_t, StreamError> check_write() override { return 65'536; }
  std::expected<void, StreamError> write(std::span<const uint8_t>) override { return {}; }
  std::expected<void, StreamError> flush() override { return {}; }
};

// A program's standard output and standard error kept in memory, at most
// `cap` bytes of both together. A write that does not fit is dropped whole
// and marks the capture overflowed; from then on every write is dropped.
class OutputCapture {
 public:
  static constexpr size_t cap = 1'048'576;

  void capture(bool to_stderr, std::span<const uint8_t> bytes);
  bool overflowed() const;
  // Empties both streams and clears the overflow mark.
  void reset();
  struct Output {
    std::vector<uint8_t> out, err;
  };
  // Moves both streams out; the overflow mark stays.
  Output take();
  // Moves standard error out; standard output and the mark stay.
  std::vector<uint8_t> take_stderr();

 private:
  mutable std::mutex mutex_;
  Output held_;
  bool overflowed_ = false;
};

// The stream a program writes its standard output or error to. Towards the
// program it never fails: room for 65,536 bytes is always granted, every
// write succeeds (also one the capture drops) and a flush is done at once.
class CaptureWriter final : public OutputStream {
 public:
  static constexpr uint64_t window = 65'536;
  CaptureWriter(std::shared_ptr<OutputCapture> capture, bool to_stderr)
      : capture_(std::move(capture)), to_stderr_(to_stderr) {}
  std::expected<uint64_t, StreamError> check_write() override { return window; }
  std::expected<void, StreamError> write(std::span<const uint8_t> bytes) override;
  std::expected<void, StreamError> flush() override { return {}; }

 private:
  std::shared_ptr<OutputCapture> capture_;
  bool to_stderr_;
};

struct WasiConfig {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  // Absent streams: an empty input, and output that is discarded.
  std::shared_ptr<InputStream> stdin_stream;
  std::shared_ptr<OutputStream> stdout_stream;
  std::shared_ptr<OutputStream> stderr_stream;
};

// The WASI state of one store. The records behind the handles the guest
// holds are the store's (its resource table): they go when the guest
// drops them or the store ends.
class WasiCtx {
 public:
  explicit WasiCtx(WasiConfig config);
  WasiCtx(const WasiCtx&) = delete;
  WasiCtx& operator=(const WasiCtx&) = delete;

  WasiConfig& config() { return config_; }
  const WasiConfig& config() const { return config_; }
  // The code the guest asked to exit with, once it did.
  std::optional<uint32_t> exit_code() const { return exit_code_; }

  // Internal to the host functions.
  void set_exit_code(uint32_t code) { exit_code_ = code; }
  uint64_t next_insecure();
  std::pair<uint64_t, uint64_t> insecure_seed() const { return seed_; }

 private:
  WasiConfig config_;
  std::optional<uint32_t> exit_code_;
  std::pair<uint64_t, uint64_t> seed_;
  uint64_t insecure_state_;
};

// How the host functions find a store's context; the default takes the
// store's host data as a `WasiCtx`.
using CtxAccessor = std::function<WasiCtx&(Store&)>;

// Registers every interface, in this order: io/error, io/poll, io/streams,
// filesystem/types, clocks/wall-clock, clocks/monotonic-clock,
// filesystem/preopens, random/random, random/insecure,
// random/insecure-seed, cli/exit, cli/environment, cli/stdin, cli/stdout,
// cli/stderr, then the five cli/terminal-* interfaces. `wasi:http` and
// `clocks/timezone` are not provided: a component importing them fails to
// link with the missing import named.
std::expected<void, Error> add_to_linker(component::Linker& linker, CtxAccessor ctx = {});

// Whether a trap is the guest's exit request (see `WasiCtx::exit_code`).
bool is_exit(const Trap& trap);

// The status of a command's run: ok is 0, err is 1, an exit request with
// code n is n up to 255 and 1 above; any other trap stays a failure.
std::expected<uint8_t, Trap> run_status(const std::expected<std::optional<component::Val>, Trap>& result,
                                        const WasiCtx& ctx);
inline uint8_t exit_status(uint32_t code) { return code <= 255 ? static_cast<uint8_t>(code) : 1; }

}  // namespace wasm::wasi
