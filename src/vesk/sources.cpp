// Vesks at start-up: settings, folders, the cache key, the runtime's
// settings, the store thread and the grants; and showing the vesks folder.
#include "vesk/sources.hpp"

#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <base/atomic_file.hpp>
#include <base/utf8.hpp>
#include <vesk/bundle.hpp>
#include <vesk/engine.hpp>

#include "base/file_read.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "records/toml_read.hpp"
#include "vesk/registry.hpp"

// POSIX leaves this declaration to the program; posix_spawnp below needs it to pass the
// environment on.
extern char** environ;

namespace tolvane {
namespace fs = std::filesystem;

namespace {

const log::Target host_log{"tolvane::vesk::host"};
const log::Target source_log{"tolvane::vesk::source"};
const log::Target catalog_log{"tolvane::vesk::source::catalog"};
const log::Target app_log{"tolvane::app::vesks"};

constexpr size_t max_folders = 64;
constexpr size_t cache_key_size = 32;

}  // namespace

// Each setting falls back by itself: text that doesn't parse or a missing table gives the
// defaults, and one bad folder entry is skipped without losing the others.
VeskSettings vesk_settings_from_toml(std::string_view text) {
  VeskSettings settings;
  auto table = toml_read::parse(text);
  if (!table) return settings;
  const auto* vesks = table->get_as<toml::table>("vesks");
  if (!vesks) return settings;
  if (const auto* folders = vesks->get_as<toml::array>("folders")) {
    for (const auto& node : *folders) {
      const auto* text = node.as_string();
      if (!text || text->get().empty() || !text->get().starts_with('/')) continue;
      // The limit counts folders kept, so relative, empty and repeated entries don't use up
      // places.
      if (settings.folders.size() >= max_folders) continue;
      const fs::path folder(text->get());
      bool seen = false;
      for (const auto& kept : settings.folders) seen |= same_path_components(kept, folder);
      if (!seen) settings.folders.push_back(folder);
    }
  }
  if (const auto* max = vesks->get_as<int64_t>("max_running")) {
    const int64_t n = max->get();
    // Clamped while still signed: 0 and -5 give 1, and 33 gives 32. Casting first would turn -5
    // into a huge number and so into 32. A value that isn't an integer never gets here and leaves
    // the default of 8.
    settings.max_running = n < 2 ? 1 : n > 32 ? 32 : static_cast<uint64_t>(n);
  }
  return settings;
}

VeskSettings read_vesk_settings(const std::optional<fs::path>& config_folder) {
  if (!config_folder) return {};
  auto text = read_file_nonblocking(*config_folder / "config.toml");
  if (!text) return {};
  return vesk_settings_from_toml(*text);
}

// Reuses the stored key only at its exact length; otherwise it makes a new one and tries to store
// it. The caller gets a full key even when storing fails, but the next run then can't read it
// back.
std::vector<uint8_t> keep_cache_key(const fs::path& key_file) {
  if (auto read = vesk::read_regular_file(key_file, cache_key_size); read && read->size() == cache_key_size)
    return *read;
  std::vector<uint8_t> key(cache_key_size);
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from the bytes already received.
  while (got < key.size()) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // the kernel's generator never fails once the system is up
    got += static_cast<size_t>(n);
  }
  // Replaced whole, so a reader never meets a short key and takes it for a fresh one.
  std::error_code error;
  // A bare file name has no parent folder to make, so the step is skipped and the error stays
  // clear.
  if (key_file.has_parent_path()) fs::create_directories(key_file.parent_path(), error);
  std::string problem = error.message();
  if (!error) {
    auto written = base::write_file_atomically(key_file, std::as_bytes(std::span(key)));
    if (written) return key;
    problem = written.error().message;
  }
  host_log.warn("vesk: couldn't keep the cache key at {} ({}); compiled modules are sealed for this run only",
                key_file.string(), problem);
  return key;
}

std::vector<fs::path> vesk_source_folders(const std::optional<fs::path>& config_folder, const fs::path& vesks_folder,
                                          const VeskSettings& settings) {
  std::vector<fs::path> out;
  // Without a configuration folder the list simply starts at the bundled one.
  if (config_folder) out.push_back(*config_folder / "vesks");
  out.push_back(vesks_folder / "bundled");
  out.push_back(vesks_folder / "installed");
  out.insert(out.end(), settings.folders.begin(), settings.folders.end());
  return out;
}

// Without a data folder it returns early with vesks disabled and both store queues null, so
// callers must check `enabled` before using them. Otherwise it sets up the runtime, then the
// folders, the store and the grants.
VeskSources vesk_sources(VeskSourcesOptions options) {
  VeskSources sources;
  auto managed = vesks_dir();
  if (!managed) {
    source_log.warn("vesks :: there's no data folder to keep vesks in, so vesks are off");
    return sources;
  }
  const auto config_folder = config_dir();
  const VeskSettings settings = read_vesk_settings(config_folder);
  sources.enabled = true;
  sources.vesks_folder = *managed;

  vesk::RuntimeConfig config;
  config.cache_key = keep_cache_key(*managed / "cache.key");
  config.host_name = "tolvane";
  config.user_agent = std::string("tolvane/") + TOLVANE_VERSION;
  config.cache_dir = *managed / "cache";
  config.max_running = settings.max_running;
  config.max_memory_mb = 1024;
  config.use_interpreter = false;
  vesk::set_runtime_config(std::move(config));

  sources.source_folders = vesk_source_folders(config_folder, *managed, settings);

  // Made even when the store isn't started, so the queues exist whenever vesks are enabled.
  sources.store_requests = std::make_shared<StoreRequests>(store_channel_capacity);
  sources.store_events = std::make_shared<StoreEvents>(store_channel_capacity);
  if (options.start_store) {
    StoreState state;
    state.events = sources.store_events;
    // These two names must agree with vesk_source_folders, or the store would install into a
    // folder that isn't among the sources.
    state.builtins_folder = *managed / "bundled";
    state.installed_folder = *managed / "installed";
    state.stamp_path = *managed / "catalog-checked";
    state.registry = options.connector;
    state.calls = options.registry_calls ? options.registry_calls : std::make_shared<GrpcStoreRegistry>();
    auto repaint = options.repaint;
    try {
      // The requests pointer is copied into the thread, so `sources` keeps its own share.
      // `mutable` lets the body move its captures into the store loop. The final repaint comes
      // after that loop has returned, and is skipped when no callback was given.
      std::thread([state = std::move(state), requests = sources.store_requests, repaint]() mutable {
        vesk_store_run(std::move(state), std::move(requests));
        if (repaint) repaint();
      }).detach();
    } catch (const std::system_error& e) {
      catalog_log.warn("vesks :: can't start the vesk store: {}", e.what());
    }
  }
  sources.host.grants = load_grants(*managed / "grants.json");
  sources.host.vesks_folder = *managed;
  return sources;
}

// Returns without waiting for the file manager; problems reach the log, not the caller.
void spawn_app_vesks_worker(std::string opener) {
  auto config_folder = config_dir();
  if (!config_folder) {
    app_log.warn("vesks :: there's no config folder to keep vesks in");
    return;
  }
  const fs::path folder = *config_folder / "vesks";
  try {
    // Folder and opener are captured by value because this function may return before the thread
    // reads them.
    std::thread([folder, opener = std::move(opener)] {
      std::error_code error;
      fs::create_directories(folder, error);
      if (error) {
        app_log.warn("vesks :: couldn't make {}: {}", folder.string(), error.message());
        return;
      }
      std::string argument = base::utf8_lossy(folder.string());
      // posix_spawnp wants non-const pointers but doesn't modify the strings. `argument` is a
      // named local so that its buffer outlives the call.
      char* argv[] = {const_cast<char*>(opener.c_str()), argument.data(), nullptr};
      pid_t pid = 0;
      // The error comes back as the return value, not in errno, so `e` is what gets described.
      if (int e = ::posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ); e != 0) {
        app_log.warn("vesks :: couldn't show {}: {}", folder.string(), std::strerror(e));
        return;
      }
      int status = 0;
      // Collects the child so it doesn't stay behind as a zombie. This can block for as long as
      // the opener runs, which is why it happens on the worker thread; an interrupted wait is
      // retried.
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        app_log.warn("vesks :: couldn't show {}: {}", folder.string(), std::strerror(errno));
        return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    app_log.warn("vesks :: couldn't show {}: {}", folder.string(), e.what());
  }
}

}  // namespace tolvane
