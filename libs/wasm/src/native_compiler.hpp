// The engine's code generator, reached through a helper process of its own
// (the executable tolvane-jit, found beside the program or where the build
// put it): the generator can end its process on code it cannot lower, and
// then one compile is lost, not the program. One helper per engine, started
// at the first compile; one that dies takes its batch with it (those
// functions stay interpreted) and the next batch starts another, up to
// max_helper_deaths. A helper that hangs instead is killed when its answer
// is overdue (helper_time_limit) and counts as one that died.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "module.hpp"

namespace wasm::detail {

// Deaths after which an engine starts no more helpers: a helper that dies
// on every batch would otherwise cost a process start per batch for good.
inline constexpr int max_helper_deaths = 3;

// How long a helper may take to start or to answer a compile before it is
// taken for hung: a base far above any start or batch seen (a batch of a
// vesk's hottest functions takes under a second, several under the
// sanitizers on a loaded machine) and a share per translated instruction
// of the batch, so a whole large module compiled at once is not cut
// short. Nothing the user sets: a hung helper is a fault, not a choice,
// and until the limit it only holds back compiles (the guest runs on,
// interpreted).
inline constexpr std::chrono::milliseconds helper_time_limit{30'000};
inline constexpr uint64_t instructions_per_extra_second = 5'000;

class NativeCompiler {
 public:
  NativeCompiler() = default;
  ~NativeCompiler();
  NativeCompiler(const NativeCompiler&) = delete;
  NativeCompiler& operator=(const NativeCompiler&) = delete;

  struct Outcome {
    NativeImage image;    // empty when nothing was made
    std::string refused;  // what the generator refused, or why nothing was made
    bool died = false;     // the helper died compiling (logged)
    bool stopped = false;  // the engine ended the helper: nothing to report
  };
  // Compiles the functions `only` (defined indices; all when null) of
  // `module`. `module_id` names the module to the helper so it is sent
  // once per helper (0: sent every time).
  Outcome compile(const ModuleData& module, uint64_t module_id, const std::vector<uint32_t>* only,
                  const Config& config);
  // The generator's key (what its machine code depends on), or why there is
  // no generator, as `error`.
  std::optional<std::string> key(std::string& error);
  // Ends the helper at once, from any thread, and starts no other: a
  // compile in progress comes back with nothing.
  void shut_down();
  // For tests: the base of a compile's time limit (helper_time_limit
  // otherwise); starting a helper keeps helper_time_limit.
  void set_time_limit(std::chrono::milliseconds base) { time_limit_ms_.store(base.count()); }

 private:
  bool start(std::string& error);
  void stop();
  // `late`: the helper did not answer within that time and is killed
  // here; otherwise it ended by itself.
  Outcome died(const ModuleData& module, const std::vector<uint32_t>* only,
               std::optional<std::chrono::milliseconds> late = std::nullopt);

  // One conversation at a time: the engine's background compiler and the
  // threads compiling modules whole share the helper.
  std::mutex mutex_;
  // Read by shut_down() from other threads; written under mutex_.
  std::atomic<pid_t> pid_{-1};
  std::atomic<bool> stopping_{false};
  int fd_ = -1;
  std::string key_;
  std::string unavailable_;  // set once the helper cannot be started or found
  int deaths_ = 0;  // helpers that died or hung
  // Set by tests from their own thread before the first compile.
  std::atomic<int64_t> time_limit_ms_{helper_time_limit.count()};
  std::set<uint64_t> sent_;  // the modules this helper has
};

}  // namespace wasm::detail
