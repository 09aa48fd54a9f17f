// The sign-in flows of the hub client.
#include "hub/sign_in.hpp"

#include "base/env.hpp"
#include "base/host.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "hub/browser.hpp"
#include "hub/hub_settings.hpp"
#include "hub/keychain.hpp"
#include "hub/urls.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

namespace tolvane::hub {
namespace {

// Carries a user from no token to a ready workspace, and back. A device-code sign-in or a saved
// token leads to hub_profile_fetch, which loads the profile and the workspace list and may pick a
// workspace; hub_mint_token then finds or creates that workspace's token, publishes the session
// and starts the catalog read on another thread. The steps meet in HubShared: the account slot
// must be filled before a list refresh or a mint can work, and the signed-in state before a
// session can name its user. The start_ functions run these blocking steps off the caller's
// thread.
const log::Target logger{"tolvane::hub"};
const log::Target auth_logger{"tolvane::hub::auth"};

std::string trim_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

bool blank(std::string_view text) { return ::base::trim_white_space(text).empty(); }

void open_browser(HubShared& hub, std::string_view url) {
  if (hub.hooks.open_browser) hub.hooks.open_browser(url);
  else open_in_browser(url);
}

std::string hostname(HubShared& hub) { return hub.hooks.hostname ? hub.hooks.hostname() : short_hostname(); }

std::optional<std::string> env(HubShared& hub, std::string_view name) {
  return hub.hooks.env ? hub.hooks.env(name) : prefixed_env_var(name);
}

void save_settings(HubShared& hub, const HubSettings& settings) {
  if (hub.hooks.save_settings) hub.hooks.save_settings(settings);
  else hub_settings_save(settings);
}

// Empties the cancel slot when it still holds `flag`.
void release_cancel(HubShared& hub, const std::shared_ptr<std::atomic<bool>>& flag) {
  std::lock_guard lock(hub.cancel_mutex);
  // A newer start_sign_in may have put its own flag in the slot; clearing that one would leave the
  // newer run with nothing to cancel it by.
  if (hub.cancel == flag) hub.cancel.reset();
}

// Sets and removes a running sign-in's flag.
void cancel_running(HubShared& hub) {
  std::lock_guard lock(hub.cancel_mutex);
  if (hub.cancel) {
    hub.cancel->store(true);
    hub.cancel.reset();
  }
}

// How the polling loop ended. Failed is the starting value, so a branch that only fills `failure`
// and breaks ends as Failed.
enum class PollEnd { Token, Declined, Expired, Cancelled, Failed };

// Waits `wait`, looking at the flag every 100 ms; false when cancelled.
bool wait_unless_cancelled(std::chrono::steady_clock::duration wait, const std::atomic<bool>& cancel) {
  auto target = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < target) {
    if (cancel.load()) return false;
    // The sleep is cut to what is left: a 250 ms wait sleeps about 100, 100 and 50 ms. The clock
    // is read again here, so the rest may already be negative, and sleep_for then returns at once.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), target - std::chrono::steady_clock::now()));
  }
  return !cancel.load();
}

}  // namespace

const records::Table<DeviceInit>& DeviceInit::table() {
  using T = DeviceInit;
  static const records::Table<T> t = records::Table<T>("struct DeviceInit")
                                         .required("device_code", &T::device_code)
                                         .required("user_code", &T::user_code)
                                         .required("verification_uri", &T::verification_uri)
                                         .defaulted("expires_in", &T::expires_in)
                                         .defaulted("interval", &T::interval);
  return t;
}

const records::Table<DeviceToken>& DeviceToken::table() {
  static const records::Table<DeviceToken> t =
      records::Table<DeviceToken>("struct DeviceToken").defaulted("access_token", &DeviceToken::access_token);
  return t;
}

const records::Table<DeviceError>& DeviceError::table() {
  static const records::Table<DeviceError> t =
      records::Table<DeviceError>("struct DeviceError").defaulted("error", &DeviceError::error);
  return t;
}

const records::Table<MintedPat>& MintedPat::table() {
  static const records::Table<MintedPat> t = records::Table<MintedPat>("struct MintedPat")
                                                 .defaulted("id", &MintedPat::id)
                                                 .required("plainTextToken", &MintedPat::plain_text_token);
  return t;
}

// The code's lifetime, at most 15 minutes: 600 stays 600, while 0 and 5000 both become 900.
std::chrono::seconds device_deadline(std::uint64_t expires_in) {
  return std::chrono::seconds(expires_in >= 1 && expires_in <= 899 ? expires_in : 900);
}

// Zero would poll without pause, so it becomes one second: 0 gives 1, 5 stays 5, 4000 gives 900.
std::chrono::seconds device_interval(std::uint64_t interval) {
  // A server-chosen wait is bounded so that adding it to a clock reading
  // cannot overflow.
  return std::chrono::seconds(interval == 0 ? 1 : std::min<std::uint64_t>(interval, 900));
}

std::expected<std::vector<MorvaleInfo>, HubError> workspaces_fetch(std::string_view hub_url, const Secret& token) {
  return hub_fetch<std::vector<MorvaleInfo>>(hub_get(trim_slashes(hub_url) + "/api/morvales/mine", token));
}

// Runs the whole device sign-in on the calling thread: ask for a code, show it, poll until an
// answer, then hand the token to hub_profile_fetch. It can block for many minutes. `cancel` must
// be the flag that start_sign_in put in the slot, since release_cancel compares the pointers.
void hub_sign_in(const std::shared_ptr<HubShared>& hub, std::string hub_url, std::shared_ptr<std::atomic<bool>> cancel) {
  std::string base = trim_slashes(hub_url);
  std::string host = url_host(hub_url);
  // The device code and the token it buys must not cross the network in
  // clear.
  if (hub_url_scheme(base) == "http" && !is_loopback_host(host)) {
    hub_warn_status(*hub, fmt::format("sign-in: network: refusing to sign in over plain http to {}", host));
    hub_set_state(*hub, state::SignedOut{});
    return;
  }
  nlohmann::json start_body = {{"clientId", "tolvane"}, {"tokenName", "tolvane on " + hostname(*hub)}};
  HubRequest start = hub_request(false, base + "/api/auth/device", std::nullopt);
  json_body(start, start_body.dump());
  auto init = hub_fetch<DeviceInit>(start);
  if (!init) {
    hub_warn_status(*hub, "sign-in: " + init.error().display());
    hub_set_state(*hub, state::SignedOut{});
    return;
  }
  // Cancelled while the hub handed out the code: a newer sign-in (or the
  // signed-out page) owns the state now, and no browser should open.
  if (cancel->load()) {
    logger.info("hub :: sign-in canceled");
    release_cancel(*hub, cancel);
    return;
  }
  hub_set_state(*hub, state::AwaitingBrowser{hub_url, init->user_code, init->verification_uri});
  // The address may carry the code in its query: the note (which is also
  // logged) names the page only.
  hub_info_status(*hub, fmt::format("open {} and enter {}", redact_url(init->verification_uri), init->user_code));
  open_browser(*hub, init->verification_uri);

  auto deadline = std::chrono::steady_clock::now() + device_deadline(init->expires_in);
  auto interval = device_interval(init->interval);
  nlohmann::json poll_body = {{"deviceCode", init->device_code}};
  PollEnd end = PollEnd::Failed;
  std::string failure;
  Secret token;
  while (true) {
    if (!wait_unless_cancelled(interval, *cancel)) {
      end = PollEnd::Cancelled;
      break;
    }
    // Checked after the wait and before the request, so a code known to be over is not polled
    // again: with 12 s to live and 5 s between polls, requests go out near 5 and 10 s and the
    // third wait ends in Expired.
    if (std::chrono::steady_clock::now() > deadline) {
      end = PollEnd::Expired;
      break;
    }
    HubRequest poll = hub_request(false, base + "/api/auth/device/token", std::nullopt);
    json_body(poll, poll_body.dump());
    auto reply = hub_read_response(hub_send(poll));
    if (reply) {
      auto got = hub_decode<DeviceToken>(*reply);
      if (!got) {
        failure = got.error().display();
      } else if (got->access_token.empty()) {
        failure = "hub returned an empty token";
      } else {
        token = Secret(std::move(got->access_token));
        end = PollEnd::Token;
      }
      break;
    }
    if (reply.error().kind != HubError::Kind::Status) {
      failure = reply.error().display();
      break;
    }
    auto code = records::wire_read<DeviceError>(reply.error().text);
    // The hub says "not yet" with an error reply. A status reply whose body has no readable error,
    // such as a proxy's page, counts as not yet too, and the deadline bounds the retries.
    if (!code || code->error.empty() || code->error == "authorization_pending") continue;
    if (code->error == "slow_down") {
      // Each slow_down adds 5 s for the rest of the run: 5 becomes 10, then 15, up to 900, the
      // longest lifetime of a code.
      interval = std::min(interval + std::chrono::seconds(5), std::chrono::seconds(900));
      continue;
    }
    if (code->error == "expired_token") {
      end = PollEnd::Expired;
      break;
    }
    if (code->error == "access_denied") {
      end = PollEnd::Declined;
      break;
    }
    failure = fmt::format("hub said `{}`", code->error);
    break;
  }

  // A flag raised during the last poll means someone else owns the state:
  // a late answer must not bring back or end a newer sign-in.
  if (end != PollEnd::Token && cancel->load()) end = PollEnd::Cancelled;
  switch (end) {
    case PollEnd::Declined:
      hub_warn_status(*hub, "sign-in was declined in the browser");
      hub_set_state(*hub, state::SignedOut{});
      break;
    case PollEnd::Expired:
      hub_warn_status(*hub, "the sign-in code expired — try again");
      hub_set_state(*hub, state::SignedOut{});
      break;
    // Tells the user nothing and leaves the state alone: whoever raised the flag goes on to set
    // it.
    case PollEnd::Cancelled: logger.info("hub :: sign-in canceled"); break;
    case PollEnd::Failed:
      hub_warn_status(*hub, "sign-in failed: " + failure);
      hub_set_state(*hub, state::SignedOut{});
      break;
    case PollEnd::Token: {
      // Not fatal: the token still serves this run, but a later start may have to sign in again.
      if (auto stored = keychain_write(primary_account(host), token); !stored)
        hub_warn_status(*hub, "signed in, but the keychain refused the token: " + stored.error());
      std::string slug;
      {
        std::lock_guard lock(hub->settings_mutex);
        slug = hub->settings.workspace;
      }
      hub_profile_fetch(hub, hub_url, token, slug);
      break;
    }
  }
  release_cancel(*hub, cancel);
}

// The boot path: a non-blank HUB_PAT wins, and the keychain is then not read for the account
// token. The variable's token is used for this run and not stored here. No token, or a keychain
// error, ends as signed out.
void hub_sign_io_thread(const std::shared_ptr<HubShared>& hub) {
  HubSettings settings = hub_settings_snapshot(*hub);
  std::string host = url_host(settings.base_url);
  std::optional<Secret> token;
  if (auto from_env = env(*hub, "HUB_PAT"); from_env && !blank(*from_env)) {
    token = Secret(std::string(::base::trim_white_space(*from_env)));
  } else {
    auto stored = keychain_read(primary_account(host));
    if (!stored) hub_warn_status(*hub, "keychain: " + stored.error());
    else token = *stored;
  }
  if (!token) {
    logger.info("hub :: signed out — no token in the keychain for {} (⌘, → dravik to sign in)", host);
    hub_set_state(*hub, state::SignedOut{});
    return;
  }
  hub_profile_fetch(hub, settings.base_url, *token, settings.workspace);
}

// Turns an account token into a signed-in state and, where the choice is clear, a ready workspace.
// It runs on the caller's thread and calls hub_mint_token directly, so it returns only after that
// work.
void hub_profile_fetch(const std::shared_ptr<HubShared>& hub, const std::string& hub_url, const Secret& token,
                       const std::string& wanted_slug) {
  std::string host = url_host(hub_url);
  auto me = hub_fetch<Me>(hub_get(trim_slashes(hub_url) + "/api/user/me", token));
  if (!me) {
    const HubError& e = me.error();
    if (e.kind == HubError::Kind::Status && (e.status == 401 || e.status == 403))
      hub_warn_status(*hub, fmt::format("{}: the saved token was rejected — sign in again", host));
    else
      hub_warn_status(*hub, fmt::format("{}: {}", host, e.display()));
    hub_set_state(*hub, state::SignedOut{});
    return;
  }
  {
    std::lock_guard lock(hub->account_mutex);
    // Must be set before hub_mint_token below, which takes the hub address and token from this
    // slot and gives up when it is empty.
    hub->account = std::pair{hub_url, token};
  }
  // Before the mint as well: the session copies its user from this state.
  hub_set_state(*hub, state::SignedIn{hub_url, token, *me});
  std::string name = me->display_name && !blank(*me->display_name) ? *me->display_name : me->username;
  hub_info_status(*hub, "signed in as " + name);
  auto list = workspaces_fetch(hub_url, token);
  std::vector<MorvaleInfo> morvales;
  if (!list) hub_warn_status(*hub, "listing morvales: " + list.error().display());
  else morvales = *list;
  hub_store_morvales(*hub, morvales);
  // The saved choice counts only while it is still listed; otherwise a single workspace is taken
  // without asking. With "alpha" saved and only "beta" listed, beta is chosen, and hub_mint_token
  // saves it once ready. A failed listing counts as an empty list and picks nothing.
  if (!morvales.empty() && !wanted_slug.empty() &&
      std::any_of(morvales.begin(), morvales.end(), [&](const MorvaleInfo& m) { return m.slug == wanted_slug; })) {
    hub_mint_token(hub, wanted_slug, false);
  } else if (morvales.size() == 1) {
    hub_mint_token(hub, morvales.front().slug, false);
  } else {
    hub_info_status(*hub, "signed in — choose a Morvale");
  }
}

void hub_list_refresh(const std::shared_ptr<HubShared>& hub) {
  std::optional<std::pair<std::string, Secret>> account;
  {
    std::lock_guard lock(hub->account_mutex);
    account = hub->account;
  }
  if (!account) return;
  auto list = workspaces_fetch(account->first, account->second);
  if (list) hub_store_morvales(*hub, std::move(*list));
  else hub_warn_status(*hub, "listing morvales: " + list.error().display());
}

// Makes `slug` the ready workspace: look it up, check its origin, reuse or mint its token, then
// publish. Each early return warns and leaves the present session in place. `forced` passes over
// the stored token and mints a new one.
void hub_mint_token(const std::shared_ptr<HubShared>& hub, const std::string& slug, bool forced) {
  std::optional<std::pair<std::string, Secret>> account;
  {
    std::lock_guard lock(hub->account_mutex);
    account = hub->account;
  }
  if (!account) {
    hub_warn_status(*hub, "choose a Morvale after signing in");
    return;
  }
  const auto& [hub_url, account_token] = *account;
  std::string host = url_host(hub_url);
  // Returns a copy, since the list may be replaced by another thread once the lock is gone.
  auto find = [&]() -> std::optional<MorvaleInfo> {
    std::lock_guard lock(hub->morvales_mutex);
    for (const auto& m : hub->morvales)
      if (m.slug == slug) return m;
    return std::nullopt;
  };
  std::optional<MorvaleInfo> morvale = find();
  if (!morvale) {
    auto list = workspaces_fetch(hub_url, account_token);
    if (!list) {
      hub_warn_status(*hub, "listing morvales: " + list.error().display());
      return;
    }
    hub_store_morvales(*hub, std::move(*list));
    morvale = find();
    if (!morvale) {
      hub_warn_status(*hub, fmt::format("no Morvale called `{}` among yours", slug));
      return;
    }
  }
  if (!morvale->origin || blank(*morvale->origin)) {
    hub_warn_status(*hub, fmt::format("`{}` has no Morvale origin on this hub (a local stack?) — machines need one", slug));
    return;
  }
  std::string origin = trim_slashes(*morvale->origin);
  if (hub_url_scheme(origin) == "http" && !is_loopback_host(url_host(origin))) {
    // Every service call would carry the workspace token in clear.
    hub_warn_status(*hub, fmt::format("`{}` has a plain http origin ({}) — refusing to send tokens there", slug,
                                      url_host(origin)));
    return;
  }
  if (forced) (void)keychain_accounts(host, slug);
  (void)keychain_delete(fmt::format("morvale:{}/{}", host, slug));
  (void)keychain_delete(fmt::format("morvale2:{}/{}", host, slug));
  auto stored = keychain_read(morvale_account(host, slug));
  // Stops instead of minting: with an unreadable keychain, each try would otherwise add one more
  // token to the hub's list.
  if (!stored) {
    hub_warn_status(*hub, "keychain: " + stored.error());
    return;
  }
  Secret morvale_token;
  // `forced` is tested again because the deletion above may have failed and left the old token to
  // be read.
  if (*stored && !forced) {
    morvale_token = **stored;
  } else {
    std::string name = fmt::format("tolvane:{}/{}", host, slug);
    nlohmann::json body = {
        {"name", name},
        {"description", fmt::format("tolvane's Morvale-scoped token for {}", slug)},
        {"morvaleId", morvale->id},
        {"scopes", "gravlon.read,gravlon.deploy,platform.net.host.read,platform.net.host.manage,platform.ai.use"}};
    HubRequest mint = hub_request(false, trim_slashes(hub_url) + "/api/user/tokens", account_token);
    json_body(mint, body.dump());
    auto minted = hub_fetch<MintedPat>(mint);
    if (minted && minted->plain_text_token.empty())
      minted = std::unexpected(HubError::decode("hub minted a token with no plain text"));
    if (!minted) {
      hub_warn_status(*hub, fmt::format("minting a token for {}: {}", slug, minted.error().display()));
      return;
    }
    auth_logger.info("hub :: minted PAT {} ({}) — revoke it from the hub's token list if this machine goes away",
                     minted->id, name);
    morvale_token = Secret(std::move(minted->plain_text_token));
    // A refused store is only a warning: the session below still gets the token, but a later run
    // that finds nothing stored mints another.
    if (auto kept = keychain_store_morvale(host, slug, morvale_token); kept)
      hub_info_status(*hub, fmt::format("minted a Morvale-scoped token for {}", slug));
    else
      hub_warn_status(*hub, "minted a Morvale token but the keychain refused it: " + kept.error());
  }

  // Filled completely before it is published as const, so readers holding the pointer need no lock
  // for its fields. A new choice makes a new session instead of editing this one.
  auto session = std::make_shared<MorvaleSession>();
  session->hub_url = hub_url;
  session->hub_host = host;
  {
    std::lock_guard lock(hub->state_mutex);
    if (auto* signed_in = std::get_if<state::SignedIn>(&hub->state)) session->user = signed_in->me;
  }
  session->morvale = *morvale;
  session->origin = origin;
  session->account_token = account_token;
  session->morvale_token = morvale_token;
  std::shared_ptr<const MorvaleSession> ready = session;
  {
    std::unique_lock lock(hub->session_mutex);
    hub->session = ready;
  }
  {
    std::lock_guard lock(hub->settings_mutex);
    // The file is written only for a real change. The lock is held during the save, so a
    // save_settings hook must not take settings_mutex.
    if (hub->settings.workspace != slug) {
      hub->settings.workspace = slug;
      save_settings(*hub, hub->settings);
    }
  }
  hub_send_event(*hub, event::Ready{ready});
  hub_info_status(*hub, fmt::format("on {} ({}) via {}", morvale->name, origin, host));
  auto started = spawn_named("hub-catalog", [hub, ready] { hub_services_load(hub, ready); });
  if (!started) logger.warn("hub :: could not start the app-catalog read: {}", started.error());
}

namespace {

// Asks without a token. An HTML reply counts as not serving, since a front end may answer unknown
// paths with its own page; otherwise the status must be "up" in any letter case.
bool readiness_probe(const std::string& origin, std::string_view key) {
  HubRequest probe = hub_get(fmt::format("{}/{}/actuator/health/readiness", trim_slashes(origin), key), std::nullopt,
                             std::chrono::seconds(5));
  auto reply = hub_read_response(hub_send(probe));
  if (!reply || reply->html) return false;
  auto read = hub_decode<Readiness>(*reply);
  return read && text::ascii_lower(read->status) == "up";
}

// The catalog's apps, or none for a null reply.
std::expected<std::optional<std::vector<CatalogApp>>, HubError> catalog_fetch(const std::string& url,
                                                                              const Secret& token) {
  return hub_fetch<std::optional<std::vector<CatalogApp>>>(hub_get(url, token));
}

// The account token goes only to the hub itself or a host under it; any
// other origin gets the workspace token alone.
bool origin_under_hub(const std::string& origin, const std::string& hub_url) {
  // Schemes must match, then the hosts must be equal or parted by a dot. For hub "hub.example" (11
  // characters), "eu.hub.example" has "." at 14 - 11 - 1 = 2 and passes; "myhub.example" has "y"
  // at 1 and does not.
  if (hub_url_scheme(origin) != hub_url_scheme(hub_url)) return false;
  std::string o = url_host(origin);
  std::string h = url_host(hub_url);
  return o == h || (o.size() > h.size() && o.ends_with(h) && o[o.size() - h.size() - 1] == '.');
}

}  // namespace

// Builds the service list apart from the shared record and stores it in one go at the end; each
// early return leaves the services slot as it was.
void hub_services_load(const std::shared_ptr<HubShared>& hub, std::shared_ptr<const MorvaleSession> session) {
  const std::string& slug = session->morvale.slug;
  std::string base = trim_slashes(session->origin);
  std::string url = base + "/api/platform/apps/catalog";
  bool account_allowed = origin_under_hub(session->origin, session->hub_url);
  const Secret& first_token = account_allowed ? session->account_token : session->morvale_token;
  auto catalog = catalog_fetch(url, first_token);
  // A refused account token gets a second try with the workspace's own, but only if that one
  // exists and was not the one just refused.
  if (!catalog && catalog.error().kind == HubError::Kind::Status &&
      (catalog.error().status == 401 || catalog.error().status == 403) && !session->morvale_token.empty() &&
      session->morvale_token != first_token)
    catalog = catalog_fetch(url, session->morvale_token);
  if (!catalog) {
    logger.info("hub :: no app catalog for {} ({}) — surface tools stay on and answer per call", slug,
                catalog.error().display());
    return;
  }
  if (!*catalog || (*catalog)->empty()) {
    logger.info("hub :: the app catalog for {} is empty — treating it as unknown", slug);
    return;
  }
  std::vector<std::pair<std::string, CatalogApp>> keyed;
  for (const CatalogApp& app : **catalog) {
    std::string key = text::ascii_lower(::base::trim_white_space(app.slug));
    if (!key.empty()) keyed.emplace_back(std::move(key), app);
  }
  // Entries with the same key keep the catalog's order, and insert_or_assign lets the later one
  // win: " Pellor" and then "pellor" both give the key "pellor", and the second stays.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  HubServices services;
  services.workspace_slug = slug;
  services.origin = session->origin;
  for (auto& [key, app] : keyed) services.apps.insert_or_assign(key, app);

  std::vector<std::string_view> missing;
  for (std::string_view key : service_keys)
    if (!services.apps.contains(std::string(key))) missing.push_back(key);
  std::vector<std::future<bool>> probes;
  for (std::string_view key : missing) {
    try {
      // launch::async gives each probe its own thread, so the wait below is for the slowest rather
      // than the sum. `key` may stay a view because service_keys points at string literals.
      probes.push_back(std::async(std::launch::async, [origin = session->origin, key] { return readiness_probe(origin, key); }));
    } catch (const std::system_error&) {
      // A thread that cannot start counts as not serving. The ready-made false keeps probes[i] in
      // line with missing[i].
      std::promise<bool> none;
      none.set_value(false);
      probes.push_back(none.get_future());
    }
  }
  for (std::size_t i = 0; i < missing.size(); ++i)
    if (probes[i].get()) services.serving.insert(std::string(missing[i]));

  std::shared_ptr<const MorvaleSession> current;
  {
    std::shared_lock lock(hub->session_mutex);
    current = hub->session;
  }
  // The reads took time; a catalog for a workspace that has been left or signed out of is dropped.
  // Slug and origin are compared, not pointers, so a reminted session for the same workspace keeps
  // its result.
  if (!current || current->morvale.slug != services.workspace_slug || current->origin != services.origin) {
    logger.debug("hub :: dropped a catalog for {} — the Morvale changed while it was read", services.workspace_slug);
    return;
  }
  std::string summary;
  for (const auto& [key, app] : services.apps) {
    if (!summary.empty()) summary += ", ";
    summary += app.online ? app.slug : fmt::format("{} (offline)", app.slug);
  }
  if (services.serving.empty()) {
    logger.info("hub :: {} has {}", slug, summary);
  } else {
    std::string serving;
    for (const auto& key : services.serving) serving += (serving.empty() ? "" : ", ") + key;
    logger.info("hub :: {} has {} — and, unlisted but serving, {}", slug, summary, serving);
  }
  std::unique_lock lock(hub->services_mutex);
  hub->services = std::move(services);
}

// Deletes the stored tokens first and empties the shared slots after, then announces the state, so
// the session is already gone from its slot when the event goes out. Keychain failures do not stop
// it.
void hub_sign_out(const std::shared_ptr<HubShared>& hub) {
  HubSettings settings = hub_settings_snapshot(*hub);
  std::string host = url_host(settings.base_url);
  if (auto deleted = keychain_delete(primary_account(host)); !deleted) hub_warn_status(*hub, "keychain: " + deleted.error());
  std::vector<std::string> slugs;
  {
    std::lock_guard lock(hub->morvales_mutex);
    for (const auto& m : hub->morvales) slugs.push_back(m.slug);
    hub->morvales.clear();
  }
  // The chosen workspace may be absent from the list, for instance after a failed listing. Having
  // it twice does no harm, as a missing entry counts as deleted.
  if (!settings.workspace.empty()) slugs.push_back(settings.workspace);
  for (const auto& slug : slugs) (void)keychain_accounts(host, slug);
  {
    std::unique_lock lock(hub->session_mutex);
    hub->session.reset();
  }
  {
    std::unique_lock lock(hub->services_mutex);
    hub->services.reset();
  }
  {
    std::lock_guard lock(hub->account_mutex);
    hub->account.reset();
  }
  {
    std::lock_guard lock(hub->settings_mutex);
    hub->settings.workspace.clear();
    save_settings(*hub, hub->settings);
  }
  hub_set_state(*hub, state::SignedOut{});
  hub_info_status(*hub, "signed out");
}

std::expected<void, std::string> start_sign_in(const std::shared_ptr<HubShared>& hub, std::string hub_url) {
  std::string normalized = normalize_hub_url(hub_url);
  {
    std::lock_guard lock(hub->settings_mutex);
    // The address is kept even if the sign-in then fails, so the next start asks this hub.
    if (hub->settings.base_url != normalized) {
      hub->settings.base_url = normalized;
      save_settings(*hub, hub->settings);
    }
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    // Raising the old flag and placing the new one under one lock means that a flag replaced here
    // has been raised first.
    std::lock_guard lock(hub->cancel_mutex);
    if (hub->cancel) hub->cancel->store(true);
    hub->cancel = flag;
  }
  return spawn_named("hub-sign-in", [hub, normalized, flag] { hub_sign_in(hub, normalized, flag); });
}

std::expected<void, std::string> start_sign_out(const std::shared_ptr<HubShared>& hub) {
  cancel_running(*hub);
  return spawn_named("hub-sign-out", [hub] { hub_sign_out(hub); });
}

// The cancelled thread does not announce the end itself, so the state is set here.
void cancel_sign_in(HubShared& hub) {
  cancel_running(hub);
  hub_set_state(hub, state::SignedOut{});
}

std::expected<void, std::string> start_choose(const std::shared_ptr<HubShared>& hub, std::string slug) {
  return spawn_named("hub-choose", [hub, slug = std::move(slug)] { hub_mint_token(hub, slug, false); });
}

// Without a chosen workspace there is nothing to mint, and the empty result means success, not
// that a thread was started.
std::expected<void, std::string> start_remint(const std::shared_ptr<HubShared>& hub) {
  std::string slug = hub_settings_snapshot(*hub).workspace;
  if (slug.empty()) return {};
  return spawn_named("hub-remint", [hub, slug = std::move(slug)] { hub_mint_token(hub, slug, true); });
}

std::expected<void, std::string> start_refresh(const std::shared_ptr<HubShared>& hub) {
  try {
    std::thread([hub] { hub_list_refresh(hub); }).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("spawn the morvale list refresh: ") + e.what());
  }
}

std::expected<void, std::string> start_boot(const std::shared_ptr<HubShared>& hub) {
  return spawn_named("hub-boot", [hub] { hub_sign_io_thread(hub); });
}

}  // namespace tolvane::hub
