// The helper process's engine side: starting it with a socket as its
// standard input and output, the conversation of native_wire.hpp, and
// telling a helper that died (a signal, an exit) from one that refused.
#include "native_compiler.hpp"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <thread>

#include "native_wire.hpp"
#include "serialize.hpp"

extern char** environ;

namespace wasm::detail {
namespace {

constexpr const char* helper_name = "tolvane-jit";

std::string executable_dir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/') + 1);
}

// Beside the program; else where an installed program keeps its helpers
// (TOLVANE_WASM_JIT_FROM_BIN, relative to the program's folder, so an
// installed tree may move); else, for a program run from the build tree
// only, where the build put it. An installed program never takes a build
// tree's helper, which may be another version.
std::optional<std::string> helper_path() {
  const std::string dir = executable_dir();
  std::string beside = dir + helper_name;
  if (access(beside.c_str(), X_OK) == 0) return beside;
#ifdef TOLVANE_WASM_JIT_FROM_BIN
  std::string installed = dir + TOLVANE_WASM_JIT_FROM_BIN "/" + helper_name;
  if (access(installed.c_str(), X_OK) == 0) return installed;
#endif
#if defined(TOLVANE_WASM_JIT_BUILD_PATH) && defined(TOLVANE_WASM_BUILD_DIR)
  const std::string build_dir = TOLVANE_WASM_BUILD_DIR "/";
  if (dir.starts_with(build_dir) && access(TOLVANE_WASM_JIT_BUILD_PATH, X_OK) == 0)
    return std::string(TOLVANE_WASM_JIT_BUILD_PATH);
#endif
  return std::nullopt;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// "30 s", or "250 ms" for a limit that is not whole seconds (tests').
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string function_list(const ModuleData& module, const std::vector<uint32_t>* only) {
  if (!only) return "all functions";
  std::string out = only->size() == 1 ? "function " : "functions ";
  for (size_t i = 0; i < only->size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(module.imported_funcs + (*only)[i]);
  }
  return out;
}

// The time process `pid` has spent on the processor so far, or nothing
// when it cannot be read.
std::optional<std::chrono::nanoseconds> time_on_processor(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return std::nullopt;
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

std::vector<std::string> helper_environment(const char* const* from) {
  constexpr std::string_view tunables = "GLIBC_TUNABLES=";
  constexpr std::string_view huge_pages = "glibc.malloc.hugetlb=1";
  std::vector<std::string> out;
  bool had = false;
  for (const char* const* e = from; e && *e; ++e) {
    std::string v = *e;
    if (v.starts_with(tunables)) {
      had = true;
      if (v.find("glibc.malloc.hugetlb=") == std::string::npos)
        v += (v.size() > tunables.size() ? ":" : "") + std::string(huge_pages);
    }
    out.push_back(std::move(v));
  }
  if (!had) out.push_back(std::string(tunables) + std::string(huge_pages));
  return out;
}

// Counted over the cores this process may run on, not the machine's: an
// engine confined to one core (taskset, a container's share) would
// otherwise run four helpers on it, each then taking four times as long
// and outrunning its time limit.
size_t helper_pool_size() {
  cpu_set_t cores;
  size_t n = std::thread::hardware_concurrency();
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) n = static_cast<size_t>(CPU_COUNT(&cores));
  return std::clamp<size_t>(n / 2, 1, 4);
}

std::chrono::milliseconds compile_time_limit(std::chrono::milliseconds base, std::span<const uint64_t> sizes) {
  uint64_t instructions = 0;
  double squares = 0;
  for (uint64_t n : sizes) {
    instructions += n;
    const double share = static_cast<double>(n) / large_function_instructions;
    squares += share * share;
  }
  const double extra_ms = static_cast<double>(instructions / instructions_per_extra_second) * 1000 +
                          squares * large_function_seconds * 1000;
  const double most = static_cast<double>((longest_time_limit - base).count());
  if (extra_ms >= most) return std::max(base, longest_time_limit);
  return base + std::chrono::milliseconds(static_cast<int64_t>(extra_ms));
}

NativeCompiler::~NativeCompiler() {
  shut_down();
  for (Helper& h : helpers_) stop(h);
}

void NativeCompiler::shut_down() {
  stopping_.store(true);
  for (Helper& h : helpers_) {
    const pid_t pid = h.pid.load();
    if (pid > 0) kill(pid, SIGKILL);
  }
  std::lock_guard lock(mutex_);
  freed_.notify_all();  // compiles waiting for a helper give up
}

void NativeCompiler::stop(Helper& h) {
  if (h.fd >= 0) close(h.fd);
  h.fd = -1;
  const pid_t pid = h.pid.exchange(-1);
  if (pid > 0) {
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  h.sent.clear();
}

NativeCompiler::Helper* NativeCompiler::acquire(uint64_t module_id) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_.load()) return nullptr;
    Helper* best = nullptr;
    int best_rank = 0;
    for (size_t i = 0; i < pool_size_; ++i) {
      Helper& h = helpers_[i];
      if (h.busy) continue;
      const int rank = h.fd < 0 ? 1 : module_id && h.sent.contains(module_id) ? 3 : 2;
      if (rank > best_rank) {
        best = &h;
        best_rank = rank;
      }
    }
    if (best) {
      best->busy = true;
      return best;
    }
    ++waiting_;
    freed_.wait(lock);
    --waiting_;
  }
}

void NativeCompiler::release(Helper& h) {
  std::lock_guard lock(mutex_);
  h.busy = false;
  // Once nothing is compiling or waiting, the helpers a burst started
  // beyond the first end: an idle terminal keeps one code generator
  // process, not the pool's.
  if (waiting_ == 0 && std::none_of(helpers_, helpers_ + pool_size_, [](const Helper& x) { return x.busy; })) {
    for (size_t i = 1; i < pool_size_; ++i) stop(helpers_[i]);
  }
  freed_.notify_all();
}

bool NativeCompiler::start(Helper& h, std::string& error) {
  {
    // Once given up, no helper compiles, not even one still running.
    std::lock_guard lock(mutex_);
    if (!unavailable_.empty()) {
      error = unavailable_;
      return false;
    }
  }
  if (h.fd >= 0) return true;
  if (stopping_.load()) {
    error = "the engine is shutting down";
    return false;
  }
  auto give_up = [&](std::string why) {
    std::lock_guard lock(mutex_);
    error = unavailable_ = std::move(why);
    return false;
  };
  auto path = helper_path();
  if (!path) return give_up(std::string("the native code generator's helper ") + helper_name + " was not found");
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error = "no socket for the native code generator's helper";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  // Nothing else of the program's goes along: a terminal's descriptors
  // (a shell's pty) held open by the helper would outlive their tab.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The helper runs with no signal blocked, whatever the spawning thread
  // blocks, and with SIGPIPE's default: a helper whose engine is gone ends.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = *path;
  char* argv[] = {arg0.data(), nullptr};
  std::vector<std::string> environment = helper_environment(environ);
  std::vector<char*> envp;
  for (std::string& v : environment) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path->c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(sv[1]);
  if (spawned != 0) {
    close(sv[0]);
    return give_up("the native code generator's helper " + *path + " could not be started: " +
                   std::strerror(spawned));
  }
  h.fd = sv[0];
  h.pid.store(pid);
  if (stopping_.load()) {  // shut_down() may have missed the new helper
    stop(h);
    error = "the engine is shutting down";
    return false;
  }
  wire::Kind kind{};
  std::vector<uint8_t> body;
  wire::Deadline deadline{std::chrono::steady_clock::now() + helper_time_limit};
  if (!wire::receive_message(h.fd, kind, body, &deadline) || kind != wire::Kind::hello) {
    stop(h);  // kills and reaps it, if it still runs
    if (stopping_.load()) {
      error = "the engine is shutting down";
      return false;
    }
    std::lock_guard lock(mutex_);
    ++deaths_;
    error = deadline.passed ? "the native code generator's helper did not start within " + duration_text(helper_time_limit)
                            : "the native code generator's helper ended as it started";
    if (deaths_ >= max_helper_deaths) unavailable_ = error;
    return false;
  }
  wire::Reader r(body);
  const bool ok = r.u8() != 0;
  std::string text = r.text();
  if (r.failed || !ok) {
    stop(h);
    return give_up(r.failed ? "the native code generator's helper said nothing readable" : text);
  }
  std::lock_guard lock(mutex_);
  key_ = std::move(text);
  return true;
}

std::optional<std::string> NativeCompiler::key(std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (!key_.empty()) return key_;  // every helper has the same
  }
  Helper* h = acquire(0);
  if (!h) {
    error = "the engine is shutting down";
    return std::nullopt;
  }
  const bool started = start(*h, error);
  release(*h);
  if (!started) return std::nullopt;
  std::lock_guard lock(mutex_);
  return key_;
}

NativeCompiler::Outcome NativeCompiler::died(Helper& h, const ModuleData& module, const std::vector<uint32_t>* only,
                                             std::optional<std::string> late) {
  int status = 0;
  const pid_t pid = h.pid.exchange(-1);
  bool reaped = false;
  if (pid > 0) {
    if (late) kill(pid, SIGKILL);
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped = r == pid;
  }
  const bool by_us = stopping_.load();
  if (h.fd >= 0) close(h.fd);
  h.fd = -1;
  h.sent.clear();
  Outcome out;
  if (by_us) {
    out.stopped = true;
    out.refused = "the engine is shutting down";
    return out;
  }
  out.died = true;
  std::lock_guard lock(mutex_);
  ++deaths_;
  const std::string how = late     ? *late
                          : reaped ? how_it_ended(status)
                                   : "ended";
  out.refused = "the helper " + how + " compiling " + function_list(module, only);
  std::fprintf(stderr, "wasm: native code generator: its helper %s compiling %s; those run in the interpreter\n",
               how.c_str(), function_list(module, only).c_str());
  if (deaths_ >= max_helper_deaths) {
    unavailable_ = "the native code generator's helper died or hung " + std::to_string(deaths_) + " times";
    std::fprintf(stderr, "wasm: native code generator: %s; no more functions are compiled\n", unavailable_.c_str());
  }
  return out;
}

NativeCompiler::Outcome NativeCompiler::compile(const ModuleData& module, uint64_t module_id,
                                                const std::vector<uint32_t>* only, const Config& config,
                                                const std::vector<uint32_t>& copies) {
  Helper* h = acquire(module_id);
  if (!h) {
    Outcome out;
    out.stopped = true;
    out.refused = "the engine is shutting down";
    return out;
  }
  Outcome out = converse(*h, module, module_id, only, copies, config);
  release(*h);
  return out;
}

NativeCompiler::Outcome NativeCompiler::converse(Helper& h, const ModuleData& module, uint64_t module_id,
                                                 const std::vector<uint32_t>* only,
                                                 const std::vector<uint32_t>& copies, const Config& config) {
  Outcome out;
  if (!start(h, out.refused)) {
    out.stopped = stopping_.load();
    return out;
  }
  // The limit covers sending the batch and its answer, from now.
  std::vector<uint64_t> sizes;
  if (only) {
    for (uint32_t f : *only)
      if (f < module.codes.size()) sizes.push_back(module.codes[f].ins.size());
  } else {
    for (const Code& c : module.codes) sizes.push_back(c.ins.size());
  }
  for (uint32_t f : copies)
    if (f < module.codes.size()) sizes.push_back(module.codes[f].ins.size());
  const std::chrono::milliseconds limit = compile_time_limit(std::chrono::milliseconds(time_limit_ms_.load()), sizes);
  const auto began = std::chrono::steady_clock::now();
  const std::optional<std::chrono::nanoseconds> ran_before = time_on_processor(h.pid.load());
  std::string late;
  wire::Deadline deadline{began + limit};
  deadline.more = [&]() -> std::chrono::milliseconds {
    using std::chrono::milliseconds;
    const auto waited = std::chrono::steady_clock::now() - began;
    const auto longest = limit * starved_wait_factor;
    const std::optional<std::chrono::nanoseconds> ran_now = time_on_processor(h.pid.load());
    if (!ran_before || !ran_now) {  // elapsed time alone, then
      late = "did not answer within " + duration_text(limit);
      return milliseconds(0);
    }
    if (waited >= longest) {
      late = "did not answer within " + duration_text(longest);
      return milliseconds(0);
    }
    const auto ran = *ran_now - *ran_before;
    if (ran >= limit) {
      late = "ran for " + duration_text(limit) + " without answering";
      return milliseconds(0);
    }
    // The helper needs at least its time left to use it up; the wait for
    // one that is given no time ends at `longest`.
    return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(
                                         std::min<std::chrono::nanoseconds>(limit - ran, longest - waited)));
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool with_body = module_id == 0 || !h.sent.contains(module_id);
    wire::Writer w;
    w.u64(module_id);
    wire::write_config(w, config);
    w.u8(only ? 0 : 1);
    w.u32(only ? static_cast<uint32_t>(only->size()) : 0);
    if (only)
      for (uint32_t f : *only) w.u32(f);
    w.u32(static_cast<uint32_t>(copies.size()));
    for (uint32_t f : copies) w.u32(f);
    if (with_body) w.bytes(write_module_body(module, true));
    else w.bytes({});
    wire::Kind kind{};
    std::vector<uint8_t> body;
    if (!wire::send_message(h.fd, wire::Kind::compile, w.out, &deadline) ||
        !wire::receive_message(h.fd, kind, body, &deadline)) {
      if (deadline.passed && !stopping_.load()) return died(h, module, only, late);
      return died(h, module, only);
    }
    if (module_id) h.sent.insert(module_id);
    if (kind == wire::Kind::need_module && !with_body) {
      h.sent.erase(module_id);
      continue;
    }
    wire::Reader r(body);
    if (kind == wire::Kind::compiled) {
      std::string key = r.text();
      auto compiled = r.bytes();
      auto object = r.bytes();
      out.refused = r.text();
      if (!r.failed && r.at_end() && compiled.empty()) return out;  // nothing made, `refused` says why
      if (!r.failed && r.at_end() && compiled.size() == module.codes.size()) {
        out.image.key = std::move(key);
        out.image.compiled.assign(compiled.begin(), compiled.end());
        out.image.object.assign(object.begin(), object.end());
        return out;
      }
    }
    // Not an answer this engine asked for: a helper out of step.
    stop(h);
    out = Outcome{};
    out.refused = "the native code generator's helper answered out of turn";
    return out;
  }
  out.refused = "the native code generator's helper keeps losing the module";
  return out;
}

}  // namespace wasm::detail
