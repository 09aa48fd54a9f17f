// The process-wide pieces every vesk shares: the configuration slot, the
// engine, the two caches of compiled modules and the epoch ticker.
#include "vesk/engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "cache_file.hpp"
#include "crypto.hpp"
#include "log.hpp"
#include "scheduler.hpp"
#include "ticker.hpp"

namespace vesk {
namespace fs = std::filesystem;
using detail::LogTarget;

namespace {

// ------------------------------------------------------------ configuration

struct ConfigSlot {
  std::shared_mutex lock;
  std::shared_ptr<const RuntimeConfig> config = std::make_shared<const RuntimeConfig>();
};

ConfigSlot& config_slot() {
  static ConfigSlot slot;
  return slot;
}

// ------------------------------------------------------------------- engine

// The portable kind's name in its refusal.
constexpr std::string_view portable_engine_name = "portable";

wasm::Config engine_config() {
  wasm::Config config;
  config.fuel = true;
  config.epoch = true;
  config.canonicalize_nans = true;
  config.stack_bytes = 524288;
  // Hot functions are compiled to machine code in the background. The code
  // generator runs in a helper process: code it cannot lower ends the
  // helper, and those functions stay in the interpreter.
  config.tiering = wasm::Tiering::tiered;
  // Threads, relaxed SIMD, garbage collection, stack switching and the
  // component model are never accepted by this engine's validator; the
  // rest stay at their defaults.
  return config;
}

const wasm::Engine& main_engine() {
  static const wasm::Engine engine(engine_config());
  return engine;
}

// ---------------------------------------------------------------- memory cache

constexpr size_t memory_cache_entries = 32;

struct MemoryCache {
  std::mutex lock;
  std::map<std::pair<EngineKind, std::string>, CompiledModule> modules;
};

MemoryCache& memory_cache() {
  static MemoryCache cache;
  return cache;
}

// --------------------------------------------------------------- disk cache

// Creates the folder and its missing parents, each private to the user.
void make_private_folders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);
  }
}

// Whether the folder may hold compiled modules: a real folder of this
// user's, made private when it is not. Says why not in the log. Made only
// when missing: every load passes here, and a mkdir per part of the path
// cost a small module's load more than the rest of it.
bool usable_cache_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    make_private_folders(folder);
    if (::lstat(folder.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    detail::log_warn(LogTarget::Engine, "vesk: {} isn't a folder of this user's; compiled modules won't be cached", folder.string());
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    detail::log_warn(LogTarget::Engine, "vesk: {} can't be made private; compiled modules won't be cached", folder.string());
    return false;
  }
  return true;
}

// A cached module for `path`, or nothing (after removing a file that is
// not to be trusted or used).
std::optional<wasm::Module> load_cached(const wasm::Engine& engine, const fs::path& path, std::span<const uint8_t> key,
                                        std::string_view hex) {
  detail::CacheFileRead read = detail::read_cache_file(path, key, hex);
  return std::visit(
      [&](auto& found) -> std::optional<wasm::Module> {
        using T = std::decay_t<decltype(found)>;
        if constexpr (std::is_same_v<T, detail::CacheFileRead::Body>) {
          // The seal just checked covers every byte.
          auto module = wasm::Module::deserialize_sealed(engine, found.bytes);
          if (module) return std::move(*module);
          detail::log_warn(LogTarget::Engine, "vesk: a cached module didn't load ({}); recompiling", error_chain_text(module.error()));
          ::unlink(path.c_str());
        } else if constexpr (std::is_same_v<T, detail::CacheFileRead::OpenFailed>) {
          detail::log_warn(LogTarget::Engine, "vesk: a cached module couldn't be opened ({}); removing {}", found.error, path.string());
          ::unlink(path.c_str());
        } else if constexpr (std::is_same_v<T, detail::CacheFileRead::NotOurs>) {
          detail::log_warn(LogTarget::Engine, "vesk: {} isn't a cache file this user wrote; removing it", path.string());
          ::unlink(path.c_str());
        } else if constexpr (std::is_same_v<T, detail::CacheFileRead::Short>) {
          ::unlink(path.c_str());
        } else if constexpr (std::is_same_v<T, detail::CacheFileRead::BadSeal>) {
          detail::log_warn(LogTarget::Engine, "vesk: a cached module failed its checksum; recompiling ({})", path.string());
          ::unlink(path.c_str());
        }
        return std::nullopt;
      },
      read.value);
}

void store_cached(const wasm::Module& module, const fs::path& folder, const fs::path& path, std::span<const uint8_t> key,
                  std::string_view hex) {
  std::vector<uint8_t> body = module.serialize();
  if (body.empty()) {
    detail::log_warn(LogTarget::Engine, "vesk: couldn't serialize a compiled module: {}", "the engine gave no bytes");
    return;
  }
  std::vector<uint8_t> sealed = detail::seal_module(key, hex, body);
  if (auto failed = detail::write_cache_file(path, sealed))
    detail::log_warn(LogTarget::Engine, "vesk: couldn't cache a compiled module in {}: {}", folder.string(), *failed);
}

// ------------------------------------------------------------------- ticker

struct EpochTicker {
  std::mutex kinds_lock;
  std::vector<EngineKind> kinds;
  std::mutex demand_lock;
  uint64_t demand = 0;
  bool held = false;  // tests only
  std::condition_variable wake;
};

void sleep_ten_milliseconds() {
  timespec left{0, 10'000'000};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

[[noreturn]] void epoch_ticker_loop(EpochTicker& ticker) {
  while (true) {
    {
      std::unique_lock lock(ticker.demand_lock);
      ticker.wake.wait(lock, [&] { return ticker.demand > 0 && !ticker.held; });
    }
    sleep_ten_milliseconds();
    std::vector<EngineKind> kinds;
    {
      std::lock_guard lock(ticker.kinds_lock);
      kinds = ticker.kinds;  // a copy: the lookups below take this lock themselves
    }
    for (EngineKind kind : kinds)
      if (auto engine = engine_for_kind(kind)) (*engine)->increment_epoch();
  }
}

EpochTicker& epoch_ticker() {
  static EpochTicker* ticker = [] {
    auto* made = new EpochTicker();  // lives until the process ends, as its thread does
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int failed = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          pthread_setname_np(pthread_self(), "vesk-epoch");
          epoch_ticker_loop(*static_cast<EpochTicker*>(arg));
        },
        made);
    pthread_attr_destroy(&attr);
    if (failed != 0)
      detail::log_error(LogTarget::Engine, "vesk: the epoch ticker didn't start ({}); calls fall back to fuel alone",
                        std::strerror(failed));
    return made;
  }();
  return *ticker;
}

std::string hex_digest_of(std::span<const uint8_t> bytes) { return detail::hex(detail::sha256(bytes)); }

}  // namespace

// ------------------------------------------------------------- public calls

void set_runtime_config(RuntimeConfig config) {
  set_max_running(config.max_running);
  auto fresh = std::make_shared<const RuntimeConfig>(std::move(config));
  ConfigSlot& slot = config_slot();
  std::unique_lock lock(slot.lock);
  slot.config.swap(fresh);
  // The previous record goes when its last reader lets go.
}

std::shared_ptr<const RuntimeConfig> runtime_config() {
  ConfigSlot& slot = config_slot();
  std::shared_lock lock(slot.lock);
  return slot.config;
}

std::string runtime_host_text() { return runtime_config()->host_name; }
std::optional<fs::path> runtime_setting_text() { return runtime_config()->cache_dir; }
EngineKind runtime_engine_flag() { return runtime_config()->use_interpreter ? EngineKind::Portable : EngineKind::Main; }

std::expected<const wasm::Engine*, std::string> engine_for_kind(EngineKind kind) {
  if (kind != EngineKind::Main) return std::unexpected(fmt::format("this build has no {} engine", portable_engine_name));
  const wasm::Engine& engine = main_engine();
  detail::register_engine_kind(kind);
  return &engine;
}

std::string module_cache_name(const wasm::Engine& engine, std::string_view hex_digest) {
  return fmt::format("{}-{:016x}.cwasm", hex_digest, engine.fingerprint_hash());
}

std::string error_chain_text(const wasm::Error& error) {
  const std::string& top = error.message;
  const std::string& root = error.trap ? error.trap->message : error.message;
  if (root.empty() || root == top) return top;
  return fmt::format("{}: {}", top, root);
}

std::expected<CompiledModule, std::string> compile_cached(EngineKind kind, const std::optional<fs::path>& cache_folder,
                                                          std::span<const uint8_t> bytes, CacheOutcome* outcome) {
  auto engine = engine_for_kind(kind);
  if (!engine) return std::unexpected(engine.error());
  const std::string hex = hex_digest_of(bytes);
  MemoryCache& cache = memory_cache();
  {
    std::lock_guard lock(cache.lock);
    if (auto it = cache.modules.find({kind, hex}); it != cache.modules.end()) {
      if (outcome) *outcome = CacheOutcome::Memory;
      return it->second;
    }
  }
  const std::vector<uint8_t> key = runtime_config()->cache_key;
  std::optional<fs::path> path;
  if (cache_folder && usable_cache_folder(*cache_folder)) path = *cache_folder / module_cache_name(**engine, hex);

  std::optional<wasm::Module> module;
  if (path) module = load_cached(**engine, *path, key, hex);
  if (outcome) *outcome = module ? CacheOutcome::Disk : CacheOutcome::Compiled;
  if (!module) {
    auto compiled = wasm::Module::compile(**engine, bytes);
    if (!compiled) return std::unexpected(fmt::format("the module doesn't compile: {}", error_chain_text(compiled.error())));
    module = std::move(*compiled);
    if (path) store_cached(*module, *cache_folder, *path, key, hex);
  }
  auto shared = std::make_shared<const wasm::Module>(std::move(*module));
  std::lock_guard lock(cache.lock);
  if (cache.modules.size() >= memory_cache_entries) cache.modules.clear();
  cache.modules.insert_or_assign({kind, hex}, shared);
  return shared;
}

size_t prune_module_cache(const fs::path& cache_folder, const std::vector<std::string>& digests) {
  auto engine = engine_for_kind(EngineKind::Main);
  if (!engine) return 0;
  std::vector<std::string> wanted;
  for (std::string_view digest : digests) {
    if (digest.starts_with("sha256:")) digest.remove_prefix(7);
    wanted.push_back(module_cache_name(**engine, digest));
  }
  // The same checks as the cache itself: only the user's own real folder,
  // opened without following a link, and only regular files in it go.
  int dir_fd = ::open(cache_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(dir_fd);
    return 0;
  }
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return 0;
  }
  std::vector<std::string> doomed;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!name.ends_with(".cwasm")) continue;
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
    struct stat file {};
    if (::fstatat(dir_fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) continue;
    doomed.push_back(std::move(name));
  }
  size_t removed = 0;
  for (const auto& name : doomed)
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  ::closedir(dir);
  return removed;
}

void raise_ticker_demand() {
  EpochTicker& ticker = epoch_ticker();
  std::lock_guard lock(ticker.demand_lock);
  if (ticker.demand++ == 0) ticker.wake.notify_all();
}

void lower_ticker_demand() {
  EpochTicker& ticker = epoch_ticker();
  std::lock_guard lock(ticker.demand_lock);
  if (ticker.demand > 0) --ticker.demand;
}

namespace detail {

void forget_compiled_modules() {
  MemoryCache& cache = memory_cache();
  std::lock_guard lock(cache.lock);
  cache.modules.clear();
}

void register_engine_kind(EngineKind kind) {
  EpochTicker& ticker = epoch_ticker();
  std::lock_guard lock(ticker.kinds_lock);
  if (std::find(ticker.kinds.begin(), ticker.kinds.end(), kind) == ticker.kinds.end()) ticker.kinds.push_back(kind);
}

uint64_t ticker_demand() {
  EpochTicker& ticker = epoch_ticker();
  std::lock_guard lock(ticker.demand_lock);
  return ticker.demand;
}

void hold_ticker(bool held) {
  EpochTicker& ticker = epoch_ticker();
  std::lock_guard lock(ticker.demand_lock);
  ticker.held = held;
  ticker.wake.notify_all();
}

}  // namespace detail
}  // namespace vesk
