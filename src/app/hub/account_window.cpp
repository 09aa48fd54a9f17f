// The hub record's life in the program and the window of its sign-in page.
#include "app/hub/account_window.hpp"

#include "app/hub/sign_in_panel.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "config/theme.hpp"
#include "hub/hub_settings.hpp"
#include "hub/sign_in.hpp"
#include "hub/urls.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <shared_mutex>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app::settings"};

}  // namespace

std::shared_ptr<hub::HubShared> hub_start(std::function<void()> wake) {
  auto shared = std::make_shared<hub::HubShared>(hub::hub_settings_load(), std::move(wake));
  install_hub_link(shared);
  if (auto booted = hub::start_boot(shared); !booted) hub::hub_warn_status(*shared, booted.error());
  return shared;
}

std::optional<ai::HubSession> ai_hub_session(hub::HubShared& hub) {
  std::shared_ptr<const hub::MorvaleSession> session;
  {
    std::shared_lock lock(hub.session_mutex);
    session = hub.session;
  }
  if (!session) return std::nullopt;
  return ai::HubSession{session->hub_host, session->morvale.id,
                        nuvix_ai::Secret(session->morvale_token.reveal())};
}

void install_hub_link(const std::shared_ptr<hub::HubShared>& hub) {
  // The readers hold the record weakly: the link outlives no program part.
  std::weak_ptr<hub::HubShared> weak = hub;
  ai::HubLink link;
  link.session = [weak]() -> std::optional<ai::HubSession> {
    auto shared = weak.lock();
    return shared ? ai_hub_session(*shared) : std::nullopt;
  };
  link.door_url = [weak](std::string_view host) -> std::optional<std::string> {
    std::optional<std::string_view> override_url;
    if (const char* env = std::getenv("TOLVANE_HUB_DOOR_URL")) override_url = env;
    std::string hub_url = "https://" + std::string(host);
    if (auto shared = weak.lock()) {
      std::shared_lock lock(shared->session_mutex);
      if (shared->session && shared->session->hub_host == host) hub_url = shared->session->hub_url;
    }
    return hub::hub_door_url(hub_url, override_url);
  };
  ai::set_hub_link(std::move(link));
}

void account_window_open(AccountWindow& window, hub::HubShared& hub) {
  if (!window.open) {
    window.address_text = hub::hub_settings_snapshot(hub).base_url;
    logger.info("settings :: account page opened");
  }
  window.open = true;
}

void account_window_step(AccountWindow& window, const std::shared_ptr<hub::HubShared>& hub, float right_reserved) {
  if (!hub) return;
  // The page reads the record's slots itself; the events only wake frames.
  while (hub->events.try_receive()) {
  }
  if (!window.open) return;
  // Centred over the deck, clear of the dock on the right.
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float free_width = std::max(viewport->WorkSize.x - right_reserved, 240.0f);
  ImVec2 size(std::min(560.0f, free_width - 24.0f), std::min(420.0f, viewport->WorkSize.y - 24.0f));
  ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + (free_width - size.x) * 0.5f,
                                 viewport->WorkPos.y + (viewport->WorkSize.y - size.y) * 0.5f),
                          ImGuiCond_Appearing);
  ImGui::SetNextWindowSize(size, ImGuiCond_Appearing);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, toolkit_color(current_theme()->bg_panel));
  bool open = true;
  if (ImGui::Begin("settings — account", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    // Over the deck's own windows, which are drawn each frame as well.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    sign_in_panel(hub, window.address_text);
  }
  ImGui::End();
  ImGui::PopStyleColor();
  window.open = open;
}

}  // namespace tolvane::app
