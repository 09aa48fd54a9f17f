// The hub record's slots, its events and the status texts.
#include "hub/hub_state.hpp"

#include "base/log.hpp"
#include "config/config.hpp"
#include "hub/urls.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace tolvane::hub {
namespace {

// Keeps the shared hub record and the UI's event queue in step: each setter stores a value in its
// slot under that slot's lock, releases the lock, then queues the same value as an event and wakes
// the UI. Readers copy a slot out under its lock and work on the copy. The rest turns that state
// into something callers can use: a ready session or the reason there is none, agent platform
// settings, the saved config table and detached threads for the work.
const log::Target logger{"tolvane::hub"};

}  // namespace

// The quoted names are the keys on the wire and must match the hub's JSON, not the C++ members.
// The table is a function-local static, built once on first use even when several threads ask
// together.
const records::Table<Me>& Me::table() {
  static const records::Table<Me> t = records::Table<Me>("struct Me")
                                          .defaulted("id", &Me::id)
                                          .defaulted("username", &Me::username)
                                          .optional("displayName", &Me::display_name)
                                          .optional("avatarUrl", &Me::avatar_url);
  return t;
}

const records::Table<MorvaleInfo>& MorvaleInfo::table() {
  using T = MorvaleInfo;
  static const records::Table<T> t = records::Table<T>("struct MorvaleInfo")
                                         .defaulted("id", &T::id)
                                         .defaulted("slug", &T::slug)
                                         .defaulted("name", &T::name)
                                         .defaulted("kind", &T::kind)
                                         .defaulted("role", &T::role)
                                         .optional("origin", &T::origin);
  return t;
}

const records::Table<CatalogApp>& CatalogApp::table() {
  using T = CatalogApp;
  static const records::Table<T> t = records::Table<T>("struct CatalogApp")
                                         .defaulted("slug", &T::slug)
                                         .defaulted("name", &T::name)
                                         .defaulted("apiBaseUrl", &T::api_base_url)
                                         .defaulted("launchUrl", &T::launch_url)
                                         .defaulted("kind", &T::kind)
                                         .defaulted("online", &T::online);
  return t;
}

const records::Table<Readiness>& Readiness::table() {
  static const records::Table<Readiness> t =
      records::Table<Readiness>("struct Readiness").defaulted("status", &Readiness::status);
  return t;
}

HubShared::HubShared(HubSettings s, std::function<void()> w, HubHooks h)
    : settings(std::move(s)), wake(std::move(w)), hooks(std::move(h)) {}

// The event is queued before the wake-up, so the frame it asks for comes after the event. The wake
// callback may be empty.
void hub_send_event(HubShared& hub, HubEvent event) {
  hub.events.send(std::move(event));
  if (hub.wake) hub.wake();
}

void hub_set_state(HubShared& hub, HubState state) {
  {
    std::lock_guard lock(hub.state_mutex);
    hub.state = state;
  }
  // Sent after the lock is gone, so a wake callback that reads the state cannot block on
  // state_mutex.
  hub_send_event(hub, event::State{std::move(state)});
}

HubSettings hub_settings_snapshot(HubShared& hub) {
  std::lock_guard lock(hub.settings_mutex);
  return hub.settings;
}

void hub_warn_status(HubShared& hub, std::string text) {
  // The text goes to the log as well as to the UI, so callers must keep tokens out of it.
  logger.warn("hub :: {}", text);
  {
    std::lock_guard lock(hub.status_mutex);
    hub.last_status = text;
  }
  hub_send_event(hub, event::Warn{std::move(text)});
}

void hub_info_status(HubShared& hub, std::string text) {
  logger.info("hub :: {}", text);
  {
    std::lock_guard lock(hub.status_mutex);
    hub.last_status = text;
  }
  hub_send_event(hub, event::Info{std::move(text)});
}

std::string hub_status_text(HubShared& hub) {
  HubState state;
  {
    std::lock_guard lock(hub.state_mutex);
    state = hub.state;
  }
  // The numbers are positions in the HubState variant: 0 Loading, 1 SignedOut, 2 AwaitingBrowser,
  // the rest SignedIn. Reordering the variant would silently swap these texts.
  switch (state.index()) {
    case 0: return "still reading the keychain…";
    case 1: return "not signed in to the dravik hub — ⌘, → dravik";
    case 2: return "sign-in is waiting on the browser";
    default: return "signed in, but no Morvale chosen — ⌘, → dravik";
  }
}

void hub_store_morvales(HubShared& hub, std::vector<MorvaleInfo> list) {
  {
    std::lock_guard lock(hub.morvales_mutex);
    hub.morvales = list;
  }
  hub_send_event(hub, event::Morvales{std::move(list)});
}

AgentPlatformSettings agent_platform_endpoints(HubShared* hub) {
  AgentPlatformSettings settings = agent_platform_settings_load();
  if (settings.configured || !hub) return settings;
  std::shared_ptr<const MorvaleSession> session;
  {
    std::shared_lock lock(hub->session_mutex);
    // Copying the pointer keeps this session alive if a sign-out or a new choice replaces the slot
    // meanwhile.
    session = hub->session;
  }
  if (!session) return settings;
  std::string base = session->hub_url;
  while (base.ends_with('/')) base.pop_back();
  settings.rest = base + "/brammock";
  // The door listens on its own port of the hub's host: a port the hub's
  // address carries is the hub's, not the door's.
  settings.grpc = fmt::format("https://{}:9091", url_host_name(session->hub_url));
  settings.pat = session->morvale_token.reveal();
  return settings;
}

std::expected<std::shared_ptr<const MorvaleSession>, std::string> hub_current_session(HubShared& hub) {
  {
    // The lock ends with this block, before hub_status_text takes state_mutex.
    std::shared_lock lock(hub.session_mutex);
    if (hub.session) return hub.session;
  }
  return std::unexpected(hub_status_text(hub));
}

void hub_settings_save(const HubSettings& settings) {
  auto saved = config_edit([&](toml::table& file) {
    toml::table* hub = file["hub"].as_table();
    // Null when `hub` is missing or not a table; a new table then takes its place and has to be
    // looked up again.
    if (!hub) {
      file.insert_or_assign("hub", toml::table{});
      hub = file["hub"].as_table();
    }
    // toml++ writes the values quoted, whatever the server sent in them.
    set_text_key(*hub, "url", settings.base_url);
    // An empty workspace removes the key, so a sign-out leaves no old choice in the file.
    set_or_remove_text_key(*hub, "morvale",
                           settings.workspace.empty() ? std::nullopt : std::optional(settings.workspace));
    set_or_remove_text_key(*hub, "grpc_url", settings.grpc_url);
  });
  if (!saved) logger.warn("hub :: could not save [hub]: {}", saved.error().message);
}

std::expected<void, std::string> spawn_named(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] {
      // The system keeps 15 bytes of a thread's name.
      std::string shown = name.substr(0, 15);
      pthread_setname_np(pthread_self(), shown.c_str());
      body();
    });
    // Nobody joins the thread: `body` must own what it uses, as the callers do by capturing shared
    // pointers by value.
    thread.detach();
    return {};
  } catch (const std::system_error&) {
    return std::unexpected("spawn " + name);
  }
}

}  // namespace tolvane::hub
