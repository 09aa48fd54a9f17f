// The vesk store thread: start (built-ins, installed list, first
// deadline), then one request or one daily listing at a time.
#include "vesk/store.hpp"

#include <pthread.h>

#include <algorithm>

#include <base/white_space.hpp>
#include <vesk/bundle.hpp>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "vesk/bundled.hpp"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// Runs the store thread from startup to its end. Startup puts the built-ins on disk, reports them
// and the installed folder, and turns the stamp's age into a first deadline; the loop then waits
// for a request or for that deadline, whichever comes first. Pull and Remove both end by rereading
// the installed folder, so a receiver can replace its list and needn't patch it. The helpers
// outside the loop take paths or text and not the state, so they can be called without a thread.
const log::Target catalog_log{"tolvane::vesk::source::catalog"};
constexpr std::chrono::seconds day{86400};
constexpr std::chrono::seconds ten_minutes{600};

// Changes ASCII letters only; the bytes of other UTF-8 characters pass through, and the locale has
// no effect.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Without an events channel the event is dropped.
void send(StoreState& state, StoreEvent event) {
  if (state.events) state.events->send(std::move(event));
}

}  // namespace

// A stamp 20 hours old gives 86400 - 72000 = 14400 s; one of 23 h 55 min would give 300 s and is
// raised to 600.
std::chrono::seconds first_refresh_delay(const std::optional<std::string>& stamp_text,
                                         std::chrono::system_clock::time_point now) {
  if (!stamp_text) return ten_minutes;
  // Any RFC 3339 date-time with an offset; a line feed after it is fine.
  auto stamp = parse_rfc3339(::base::trim_white_space(*stamp_text));
  if (!stamp) return ten_minutes;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *stamp);
  // A stamp in the future counts as written now, so the wait can't grow past one day.
  if (elapsed < std::chrono::seconds::zero()) elapsed = std::chrono::seconds::zero();
  if (elapsed > day) return ten_minutes;
  return std::max(day - elapsed, ten_minutes);
}

std::vector<InstalledVesk> installed_list(const fs::path& installed_folder) {
  auto list = read_install_folder(installed_folder);
  // Equal titles fall back to the folder, so the order doesn't depend on how the directory is
  // read.
  std::sort(list.begin(), list.end(), [](const InstalledVesk& a, const InstalledVesk& b) {
    const auto ta = lower(a.install.title), tb = lower(b.install.title);
    if (ta != tb) return ta < tb;
    return a.folder.lexically_normal() < b.folder.lexically_normal();
  });
  return list;
}

// Answers nothing on success and a message otherwise. The path is checked as text first, then on
// disk without following links, then with its links resolved.
std::optional<std::string> remove_installed(const fs::path& installed_folder, const std::string& folder) {
  const std::string refused = "that isn't an installed vesk";
  // With a slash at its end the path's filename would be empty; the size test keeps "/" itself
  // from becoming an empty path.
  std::string text = folder;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path path(text);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !same_path_components(path.parent_path(), installed_folder))
    return refused;
  std::error_code error;
  // The folder itself and its record, never followed through a link, and
  // the real folder it names must sit in the real installed folder.
  if (fs::symlink_status(path, error).type() != fs::file_type::directory) return refused;
  if (fs::symlink_status(path / "install.json", error).type() != fs::file_type::regular) return refused;
  // Both sides are resolved, because a link higher up in the installed folder's own path would
  // otherwise make a real match look different.
  const fs::path real = fs::canonical(path, error);
  if (error) return refused;
  const fs::path real_root = fs::canonical(installed_folder, error);
  if (error || real.parent_path() != real_root) return refused;
  // A failure here can leave the folder partly deleted; the run loop rereads the installed folder
  // after an error too.
  fs::remove_all(real, error);
  if (error) return "it couldn't be removed: " + error.message();
  return std::nullopt;
}

void vesk_store_run(StoreState state, std::shared_ptr<StoreRequests> requests) {
  pthread_setname_np(pthread_self(), "vesk-store");
  auto builtins = install_builtin_vesks(state.builtins_folder);
  if (!builtins) catalog_log.warn("vesks :: couldn't put the included vesks on disk: {}", builtins.error());
  send(state, store_event::BuiltinsInstalled{builtins});
  send(state, store_event::Installed{installed_list(state.installed_folder)});

  // The deadline is on the steady clock, so setting the wall clock doesn't move it; wall time
  // serves only for the stamp.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> stamp;
  if (auto read = vesk::read_regular_file(state.stamp_path, 4096))
    stamp = std::string(reinterpret_cast<const char*>(read->data()), read->size());
  auto deadline = start + first_refresh_delay(stamp, state.wall_now());

  auto list_now = [&] {
    if (state.calls && state.calls->list_registry(state)) write_catalog_checked(state.stamp_path, state.wall_now());
  };
  for (;;) {
    std::optional<StoreRequest> request;
    // A long pull can outlast the deadline; the negative wait becomes zero.
    const auto wait = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto status = requests->receive(request, std::stop_token{}, wait);
    if (status == base::ReceiveStatus::Closed) break;
    if (status == base::ReceiveStatus::Empty) {
      // The deadline moves on by a day even when there is no connection; left in the past, it
      // would make the wait zero and the loop spin.
      if (state.registry) {
        auto access = state.registry();
        if (std::holds_alternative<RegistryAccess::Connected>(access.value)) list_now();
      }
      deadline = std::chrono::steady_clock::now() + day;
      continue;
    }
    if (!request) continue;
    if (std::holds_alternative<store_request::Stop>(*request)) break;
    if (std::holds_alternative<store_request::RefreshCatalog>(*request)) {
      list_now();
      deadline = std::chrono::steady_clock::now() + day;
    } else if (auto* pull = std::get_if<store_request::Pull>(&*request)) {
      std::expected<InstalledVesk, std::string> outcome = std::unexpected(std::string("the registry isn't reachable"));
      if (state.calls) outcome = state.calls->install_from_registry(state, pull->is_public, pull->repository);
      // Logged before the event is built, since that moves the outcome away.
      if (outcome)
        catalog_log.info("vesks :: installed {} {}", pull->repository, outcome->install.reference);
      else
        catalog_log.info("vesks :: {} didn't install: {}", pull->repository, outcome.error());
      send(state, store_event::Pulled{pull->is_public, pull->repository, std::move(outcome)});
      send(state, store_event::Installed{installed_list(state.installed_folder)});
    } else if (auto* remove = std::get_if<store_request::Remove>(&*request)) {
      auto error = remove_installed(state.installed_folder, remove->folder);
      send(state, store_event::Removed{remove->folder, std::move(error)});
      send(state, store_event::Installed{installed_list(state.installed_folder)});
    }
  }
  catalog_log.debug("vesks :: the vesk store stopped");
}

}  // namespace tolvane
