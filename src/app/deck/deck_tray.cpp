// The tray's chips, their look and their requests.
#include "app/deck/deck_tray.hpp"

#include "app/deck/close_tabs.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/kit/ui_kit.hpp"
#include "config/theme.hpp"
#include "input/keys.hpp"

#include <imgui.h>

#include <algorithm>
#include <fmt/format.h>

namespace tolvane::app {
namespace {

// Draws the strip of chips for minimized tiles and turns clicks on them into requests. draw_tray
// reads a const App and only reports what was asked, so the layout stays put while the chips are
// being placed; apply_tray_request later finds the tab again by its id and acts on it. The label
// cutting gets its widths from a function passed in and so depends on no font.
constexpr auto bell_flash = std::chrono::milliseconds(450);

// A bell stamped ahead of `now` counts as recent; one exactly 450 ms old no longer does.
bool bell_recent(const Tab& tab, Instant now) {
  return tab.bell_at && (*tab.bell_at > now || now - *tab.bell_at < bell_flash);
}

}  // namespace

// Searches by halves for the longest cut, which relies on `measure` not shrinking as the text
// grows.
std::string tray_chip_text(std::string_view label, float room, const std::function<float(std::string_view)>& measure) {
  std::string text = fmt::format("▴ {}", label);
  if (room <= 0.0f) return {};
  if (measure(text) <= room) return text;
  // Character boundaries of the text.
  std::vector<std::size_t> ends;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut does not split one. ends[k -
  // 1] is the byte length of the first k characters: "▴ ab" gives 3, 4, 5, 6.
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && i > 0) ends.push_back(i);
  ends.push_back(text.size());
  if (measure("…") > room) return {};
  // `hi` starts at the full length, known not to fit, and the loop stops when the two bounds are
  // neighbours.
  std::size_t lo = 0, hi = ends.size();  // lo characters always fit with "…"
  while (lo + 1 < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (measure(text.substr(0, ends[mid - 1]) + "…") <= room) lo = mid;
    else hi = mid;
  }
  // At 0 there is no ends[lo - 1] to read, and just the "…" is known to fit.
  return lo == 0 ? std::string("…") : text.substr(0, ends[lo - 1]) + "…";
}

std::optional<TrayRequest> draw_tray(const App& app, Instant now) {
  std::vector<deck::TabId> ids = deck::deck_tray_ids(app.deck.layout);
  if (ids.empty()) return std::nullopt;
  ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImFont* font = mono_font();
  const deck::Rect& area = app.deck.rect;
  const float cy = area.bottom - 12.0f;
  auto measure = [font](float size) {
    return [font, size](std::string_view text) {
      return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
    };
  };
  const std::string label = "// TRAY";
  const float label_w = measure(10.0f)(label);
  painter->AddText(font, 10.0f, ImVec2(area.left + 2.0f, cy - 5.0f), paint(theme->fg_muted), label.c_str());

  std::optional<TrayRequest> request;
  float x = area.left + label_w + 12.0f;
  const float n = static_cast<float>(ids.size());
  // An even share of the row less the 6 point gap, as an upper limit: 1000 points for 4 chips give
  // 244, held to 220; for 20 chips they give 44, raised to 90.
  const float chip_w = std::clamp((area.right - x) / n - 6.0f, 90.0f, 220.0f);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto index = tab_index_of(app, ids[k]);
    if (!index) continue;
    if (x + 60.0f > area.right) {
      // Counts this id and those after it: stopping at k = 7 of 10 shows "+3".
      std::string more = fmt::format("+{}", ids.size() - k);
      painter->AddText(font, 11.0f, ImVec2(x, cy - 5.5f), paint(theme->fg_muted), more.c_str());
      break;
    }
    const Tab& tab = app.tabs[*index];
    std::optional<Color> dot;
    if (bell_recent(tab, now)) dot = theme->amber;
    // 16 points of padding and 6 spare come off, and 12 more when the bell's dot is shown.
    const float room = chip_w - 22.0f - (dot ? 12.0f : 0.0f);
    // A shell running a coding agent is named after the agent's session.
    std::string label = tab_title(tab);
    if (auto agent = app.agent_sessions.entries.find(tab.id);
        agent != app.agent_sessions.entries.end() && agent->second.running && agent->second.name)
      label = *agent->second.name;
    std::string text = tray_chip_text(label, room, measure(11.0f));
    const float text_w = measure(11.0f)(text);
    const ImVec2 min(x, area.bottom - 22.0f);
    const ImVec2 max(x + (dot ? 12.0f : 0.0f) + text_w + 16.0f, area.bottom - 2.0f);
    ImGui::PushID("tray-chip");
    // The button and menu names are the same for each chip; the tab's id on the stack keeps them
    // apart.
    ImGui::PushID(static_cast<int>(tab.id));
    ImGui::SetCursorScreenPos(min);
    ImGui::InvisibleButton("##chip", ImVec2(max.x - min.x, max.y - min.y),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    const bool hovered = ImGui::IsItemHovered();
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) request = TrayRequest{TrayRequest::Kind::Restore, tab.id};
    painter->AddRectFilled(min, max, paint(hovered ? theme->bg_modal : theme->bg_panel), 2.0f);
    painter->AddRect(min, max, paint(hovered ? theme->neon : theme->border_idle), 2.0f, 0, 1.0f);
    if (dot) painter->AddRectFilled(ImVec2(x + 6.5f, cy - 4.5f), ImVec2(x + 15.5f, cy + 4.5f), paint(*dot), 2.0f);
    painter->AddText(font, 11.0f, ImVec2(x + (dot ? 20.0f : 8.0f), cy - 5.5f),
                     paint(hovered ? theme->fg_bright : theme->fg_muted), text.c_str());
    if (hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      ImGui::SetTooltip("%s", chord_label("click to bring it back · ⌘⌥M brings back the last one").c_str());
    }
    if (ImGui::BeginPopupContextItem("##chip-menu")) {
      if (ImGui::MenuItem("bring it back")) request = TrayRequest{TrayRequest::Kind::Restore, tab.id};
      if (ImGui::MenuItem("close it")) request = TrayRequest{TrayRequest::Kind::Close, tab.id};
      ImGui::EndPopup();
    }
    ImGui::PopID();
    ImGui::PopID();
    x = max.x + 6.0f;
  }
  return request;
}

// Looks the tab up by id, since requests applied earlier in the frame can change the tab list. A
// tab that is gone is ignored.
void apply_tray_request(App& app, const TrayRequest& request) {
  if (request.kind == TrayRequest::Kind::Close) {
    if (auto index = tab_index_of(app, request.tab)) close_tab(app, *index);
    return;
  }
  if (!tab_index_of(app, request.tab)) return;
  if (deck::deck_restore(app.deck.layout, request.tab)) save_session_soon(app);
  deck_find_tab(app, request.tab);
}

}  // namespace tolvane::app
