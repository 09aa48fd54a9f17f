// What every vesk shares in a process: the runtime configuration the
// application sets at start-up, the one WebAssembly engine, the compiled
// modules (a small table in memory and a folder of sealed ".cwasm" files),
// and the epoch ticker that gives guest calls their deadlines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wasm/wasm.hpp"

namespace vesk {

struct RuntimeConfig {
  std::vector<uint8_t> cache_key;                    // the seal key of the compiled-module files
  std::string host_name = "this app";                // names the host in texts
  std::string user_agent = "vesk-runtime/0.1.0";
  std::optional<std::filesystem::path> cache_dir;    // compiled-module files; none: memory only
  uint64_t max_running = 8;                          // vesks running at once
  uint64_t max_memory_mb = 1024;                     // the most memory a vesk may ask for
  bool use_interpreter = false;                      // selects EngineKind::Portable
};

// Which engine compiles and runs a vesk. This build has the main engine
// only; the portable kind is refused by name.
enum class EngineKind : uint8_t { Main = 0, Portable = 1 };

// Installs the configuration (handing `max_running` to the scheduler
// first); readers holding the previous one keep it until they let go.
void set_runtime_config(RuntimeConfig config);
std::shared_ptr<const RuntimeConfig> runtime_config();
std::string runtime_host_text();
std::optional<std::filesystem::path> runtime_setting_text();
EngineKind runtime_engine_flag();

// The process engine of `kind` (fuel, epoch deadlines, canonical NaNs, a
// 512 KiB guest stack, hot functions compiled to machine code in the
// background), created on first use; registers the kind with the
// epoch ticker. "this build has no {} engine" for any other kind.
[[nodiscard]] std::expected<const wasm::Engine*, std::string> engine_for_kind(EngineKind kind);

using CompiledModule = std::shared_ptr<const wasm::Module>;

// Where a compiled module came from, for the developer tool.
enum class CacheOutcome : uint8_t { Memory, Disk, Compiled };

// The one way modules are compiled: the memory table (32 entries, emptied
// when full), else a sealed file of the cache folder, else a compilation
// whose result is written back. A disk-cache problem is logged and never
// fails the compilation; a module that doesn't compile is
// "the module doesn't compile: {}".
[[nodiscard]] std::expected<CompiledModule, std::string> compile_cached(EngineKind kind,
                                                                       const std::optional<std::filesystem::path>& cache_folder,
                                                                       std::span<const uint8_t> bytes,
                                                                       CacheOutcome* outcome = nullptr);

// "{hex digest}-{fingerprint hash:016x}.cwasm": the hash covers everything
// the engine's compiled code depends on, its saved format included, so a
// file from another engine build is never opened.
std::string module_cache_name(const wasm::Engine& engine, std::string_view hex_digest);

// Removes every ".cwasm" file of the folder that is not the file of one of
// the wanted digests (with or without "sha256:") under the current
// engine; the number removed. Only the user's own folder (no link) is
// pruned, and only regular files are removed.
size_t prune_module_cache(const std::filesystem::path& cache_folder, const std::vector<std::string>& digests);

// The error's text with its root cause: "{top}: {root}" when they differ.
std::string error_chain_text(const wasm::Error& error);

// ------------------------------------------------------------ epoch ticker

// Demand for epoch ticks: raised right before control enters a guest and
// lowered on every way out. While demand is above zero the ticker advances
// every registered engine's epoch every 10 ms; otherwise it sleeps without
// a timer.
void raise_ticker_demand();
void lower_ticker_demand();

}  // namespace vesk
