// Vesks at start-up: the `[vesks]` settings, the managed folders under the
// data folder, the key that seals compiled modules, the runtime's
// settings, the folders a watcher looks in, the grants, and the vesk
// store thread. Everything here is survived: at worst vesks are off.
#pragma once

#include <base/channel.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk/folders.hpp"
#include "vesk/grants.hpp"
#include "vesk/host_requests.hpp"
#include "vesk/store.hpp"

namespace tolvane {

struct VeskSettings {
  std::vector<std::filesystem::path> folders;  // absolute, distinct, at most 64
  uint64_t max_running = 8;                     // 1 to 32
};

// The settings of the `[vesks]` table; defaults for anything unusable.
VeskSettings vesk_settings_from_toml(std::string_view text);
// Reads `config.toml` of the configuration folder, if any.
VeskSettings read_vesk_settings(const std::optional<std::filesystem::path>& config_folder);

// The 32-byte key in `cache.key`, made and kept (mode 0600) when missing
// or of any other length; a key for this run only when it can't be kept.
std::vector<uint8_t> keep_cache_key(const std::filesystem::path& key_file);

// The folders vesks are found in, in order: the configuration folder's
// "vesks", the built-in and installed folders, then the settings' folders.
std::vector<std::filesystem::path> vesk_source_folders(const std::optional<std::filesystem::path>& config_folder,
                                                       const std::filesystem::path& vesks_folder,
                                                       const VeskSettings& settings);

using RepaintRequester = std::function<void()>;

// The application's vesk host record, made once at start.
// The vesk store thread, stopped and waited for when the last copy of the
// sources goes: a thread still installing files while the program's exit
// tears down what it reads would crash the exit.
class StoreThread {
public:
  StoreThread(std::shared_ptr<StoreRequests> requests, std::thread thread);
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

private:
  std::shared_ptr<StoreRequests> requests_;
  std::thread thread_;
};

struct VeskSources {
  bool enabled = false;  // false without a data folder
  std::filesystem::path vesks_folder;
  std::vector<std::filesystem::path> source_folders;
  // The store thread's link: requests go in, events come back. Both ends
  // are shared with the thread; the UI never waits on them.
  std::shared_ptr<StoreRequests> store_requests;
  std::shared_ptr<StoreEvents> store_events;
  std::shared_ptr<StoreThread> store_thread;
  // The host requests' state: the last shell, watched folders, grants.
  VeskHostState host;
};

// The record of start-up. `connector` answers how to reach the registry;
// `start_store` false leaves the store thread unstarted (tests).
struct VeskSourcesOptions {
  RepaintRequester repaint;
  RegistryConnector connector;
  std::shared_ptr<StoreRegistry> registry_calls;
  bool start_store = true;
};
VeskSources vesk_sources(VeskSourcesOptions options);

// Makes the configuration folder's "vesks" and opens it in the desktop's
// file manager, on a worker thread. `opener` names the program ("xdg-open").
void spawn_app_vesks_worker(std::string opener = "xdg-open");

}  // namespace tolvane
