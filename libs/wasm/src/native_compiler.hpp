// The engine's code generator, reached through a helper process of its own
// (the executable tolvane-jit, found beside the program or where the build
// put it): the generator can end its process on code it cannot lower, and
// then one compile is lost, not the program. One helper per engine, started
// at the first compile; one that dies takes its batch with it (those
// functions stay interpreted) and the next batch starts another, up to
// max_helper_deaths.
#pragma once

#include <sys/types.h>

#include <atomic>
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

 private:
  bool start(std::string& error);
  void stop();
  Outcome died(const ModuleData& module, const std::vector<uint32_t>* only);

  // One conversation at a time: the engine's background compiler and the
  // threads compiling modules whole share the helper.
  std::mutex mutex_;
  // Read by shut_down() from other threads; written under mutex_.
  std::atomic<pid_t> pid_{-1};
  std::atomic<bool> stopping_{false};
  int fd_ = -1;
  std::string key_;
  std::string unavailable_;  // set once the helper cannot be started or found
  int deaths_ = 0;
  std::set<uint64_t> sent_;  // the modules this helper has
};

}  // namespace wasm::detail
