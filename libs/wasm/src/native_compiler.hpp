// The engine's code generator, reached through helper processes of its own
// (the executable tolvane-jit, found beside the program or where the build
// put it): the generator can end its process on code it cannot lower, and
// then one compile is lost, not the program. A small pool of helpers per
// engine, each started when a compile first finds every running one busy,
// so a large module's groups compile side by side; a helper that dies
// takes its batch with it (those functions stay interpreted) and a later
// batch starts another, until max_helper_deaths in all. A helper that
// hangs instead is killed when its answer is overdue (helper_time_limit)
// and counts as one that died.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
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
// of the batch, so a large group is not cut short (one cut short stays
// interpreted for good), and a share growing with the square of each
// function's size, as its compile does (compile_time_limit). A compile's
// limit is of the helper's own time on the processor, since on a busy
// machine a helper that is given a fraction of a core is slow, not hung
// (a group of the largest module benchmarked outran a limit of elapsed
// time at a load of 14 on 15 cores, and its function stayed
// interpreted); a helper that uses no time, stuck waiting on something
// other than the engine, is taken for hung once starved_wait_factor
// times the limit has passed. Nothing the user sets:
// a hung helper is a fault, not a choice, and until the limit it only
// holds back compiles (the guest runs on, interpreted).
inline constexpr std::chrono::milliseconds helper_time_limit{30'000};
inline constexpr uint64_t instructions_per_extra_second = 500;
// A function's compile takes longer per instruction the larger it is:
// a function of a bytecode loop's shape compiled in 5 s at 9,554
// translated instructions, 9.5 s at 18,914, 33 s at 37,666, 128 s at
// 75,099 and 240 s at 112,650 (one core, in the program), where the
// shares above gave it 49, 67, 105, 180 and 255 s; through the helper,
// 647 s at 150,708, where they gave 331 s. The group holding sqlite's
// bytecode loop (12,263 instructions) took 25 s, under half its limit.
// Each function of a batch adds (n / large_function_instructions)^2
// times large_function_seconds: 47 s more for that loop, 29 minutes for
// the function of 75,099; the whole limit is never more than an hour,
// which is all a hung helper can hold a core for.
inline constexpr uint64_t large_function_instructions = 8'000;
inline constexpr double large_function_seconds = 20;
inline constexpr std::chrono::milliseconds longest_time_limit{60 * 60'000};
inline constexpr int starved_wait_factor = 4;

// How many helpers an engine runs at most: compiles are independent and
// each one is single-threaded, but a terminal shares the machine with its
// shells, so half the cores the program may run on and never more than
// four.
size_t helper_pool_size();

// The limit of a compile of functions of `sizes` translated instructions
// each, from `base` (helper_time_limit but in tests).
std::chrono::milliseconds compile_time_limit(std::chrono::milliseconds base, std::span<const uint64_t> sizes);

// The environment a helper starts with: `from` (the program's), its
// allocator told to back its heap with huge pages where the system gives
// them on request. The code generator chases pointers through a hundred
// megabytes of short-lived nodes, and fewer misses of the address
// translation made whole-module compiles shorter (interleaved on one
// loaded core, best and median of five to eight a side: json 0.88/0.97,
// regex 0.89/0.94, lua 0.89/0.89, xml 0.95/0.96; sqlite in two rounds
// 0.83 and 1.09, the base's own compile there 203-260 s), the machine
// code byte for byte the same and the helper's peak memory 1.4 % larger
// (lz4). A setting of the user's own for it is kept.
std::vector<std::string> helper_environment(const char* const* from);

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
  // `module` on a helper that is free, waiting for one when all are busy,
  // with copies of `copies` (defined indices) for the image's own direct
  // calls (call_groups.hpp). `module_id` names the module to the helper so
  // it is sent once per helper (0: sent every time). Safe to call from
  // several threads.
  Outcome compile(const ModuleData& module, uint64_t module_id, const std::vector<uint32_t>* only,
                  const Config& config, const std::vector<uint32_t>& copies = {});
  // The generator's key (what its machine code depends on), or why there is
  // no generator, as `error`.
  std::optional<std::string> key(std::string& error);
  // Ends every helper at once, from any thread, and starts no other: a
  // compile in progress comes back with nothing.
  void shut_down();
  // For tests: the base of a compile's time limit (helper_time_limit
  // otherwise); starting a helper keeps helper_time_limit.
  void set_time_limit(std::chrono::milliseconds base) { time_limit_ms_.store(base.count()); }
  // For tests, before the first compile: how many helpers may run at once
  // (helper_pool_size() otherwise).
  void set_pool_size(size_t n) { pool_size_ = std::clamp<size_t>(n, 1, max_pool); }
  size_t pool_size() const { return pool_size_; }

 private:
  static constexpr size_t max_pool = 8;
  // One helper process and its conversation, used by one compile at a time.
  struct Helper {
    // Read by shut_down() from other threads.
    std::atomic<pid_t> pid{-1};
    int fd = -1;
    bool busy = false;          // under mutex_
    std::set<uint64_t> sent;    // the modules this helper has
  };
  // A free helper, marked busy, preferring one running that has module
  // `module_id`, then one running, then a slot to start one in; null once
  // the engine is ending.
  Helper* acquire(uint64_t module_id);
  void release(Helper& h);
  bool start(Helper& h, std::string& error);
  void stop(Helper& h);
  // `late`: how the helper failed to answer in time, when it is killed
  // here for that; otherwise it ended by itself.
  Outcome died(Helper& h, const ModuleData& module, const std::vector<uint32_t>* only,
               std::optional<std::string> late = std::nullopt);
  Outcome converse(Helper& h, const ModuleData& module, uint64_t module_id, const std::vector<uint32_t>* only,
                   const std::vector<uint32_t>& copies, const Config& config);

  // Guards the pool's bookkeeping below, never held through a conversation.
  std::mutex mutex_;
  std::condition_variable freed_;
  Helper helpers_[max_pool];
  size_t pool_size_ = helper_pool_size();
  size_t waiting_ = 0;  // compiles waiting for a free helper
  std::atomic<bool> stopping_{false};
  std::string key_;
  std::string unavailable_;  // set once no helper can be started or found
  int deaths_ = 0;  // helpers that died or hung, all of the pool's
  // Set by tests from their own thread before the first compile.
  std::atomic<int64_t> time_limit_ms_{helper_time_limit.count()};
};

}  // namespace wasm::detail
