// The quit dialog's window, its texts and its answers.
#include "app/panels/quit_dialog.hpp"

#include "app/deck/close_tabs.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "config/theme.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <fmt/format.h>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app"};

constexpr float dialog_height = 160.0f;

std::chrono::steady_clock::duration idle_limit(const App& app) {
  // Saturates instead of overflowing for absurd settings.
  constexpr std::uint64_t max_minutes = 1'000'000'000ull;
  return std::chrono::minutes(std::min(app.settings.idle_after_min, max_minutes));
}

// A tab counts as idle only when it has been quiet for strictly longer than the limit, so one at
// exactly the limit is still active. A last_output later than now is treated as zero quiet time
// instead of a negative span.
bool idle(const App& app, const Tab& tab, Instant now) {
  auto since = now > tab.last_output ? now - tab.last_output : std::chrono::steady_clock::duration::zero();
  return since > idle_limit(app);
}

// Returns None on a frame without a click, and the caller passes that on like any other answer.
// Colours and font are popped before the buttons, which keep their own look.
QuitChoice draw_body(const App& app, Instant now) {
  ThemeHandle theme = current_theme();
  QuitChoice choice = QuitChoice::None;
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(theme->neon));
  ImGui::PushFont(font_for(TextStyle::Monospace));
  ImGui::TextUnformatted("// quit tolvane?");
  ImGui::PopFont();
  ImGui::PopStyleColor();
  ImGui::Spacing();
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(theme->fg_muted));
  ImGui::TextUnformatted(quit_dialog_activity_line(app, now).c_str());
  ImGui::PopStyleColor();
  ImGui::Spacing();
  if (hint_button("quit", "close every tab and exit (⌘Q)", 12.0f, std::pair{64.0f, 22.0f}).clicked)
    choice = QuitChoice::Quit;
  ImGui::SameLine();
  if (hint_button("close idle only", "reap the idle tabs and stay open", 12.0f, std::pair{64.0f, 22.0f}).clicked)
    choice = QuitChoice::CloseIdle;
  ImGui::SameLine();
  if (hint_button("cancel", "never mind (esc)", 12.0f, std::pair{64.0f, 22.0f}).clicked)
    choice = QuitChoice::Cancel;
  return choice;
}

}  // namespace

// Leaves 12 points on either side, within 240 to 420: a 1000-point screen gives 420, a 400-point
// one 376, and a 250-point one 240.
float quit_dialog_width(float screen_width) { return std::max(240.0f, std::min(420.0f, screen_width - 24.0f)); }

std::string quit_dialog_activity_line(const App& app, Instant now) {
  std::size_t active = 0;
  // The bool adds 0 or 1. The test is the same one that "close idle only" uses, so with the same
  // instant the tabs counted here are the ones that choice keeps.
  for (const Tab& tab : app.tabs) active += !idle(app, tab, now);
  return fmt::format("{} tab{} active in the last {} min.", active, active == 1 ? "" : "s",
                     app.settings.idle_after_min);
}

void apply_quit_choice(App& app, QuitChoice choice, Frame& frame, Instant now) {
  switch (choice) {
    // Returns before the shared lines after the switch, so a dialog without an answer stays open.
    case QuitChoice::None: return;
    case QuitChoice::Quit:
      logger.info("quit modal: quit pressed");
      app.quit_modal_open = false;
      app.quit_intent = true;
      frame.request_close();
      // Leaves early because the lines after the switch would clear the quit intent just set.
      return;
    case QuitChoice::CloseIdle:
      // Walks from the last tab to the first, so taking one out does not shift the indexes still
      // to visit. The test comes before the decrement, which stops the unsigned index at zero and
      // skips an empty list.
      for (std::size_t i = app.tabs.size(); i-- > 0;)
        if (idle(app, app.tabs[i], now)) close_tab(app, i);
      break;
    case QuitChoice::Cancel: break;
  }
  app.quit_modal_open = false;
  app.quit_intent = false;
}

// Removes presses only; an Escape release stays in the queue. The size before and after tells
// whether anything was taken.
bool take_escape(FrameInput& input) {
  auto before = input.events.size();
  std::erase_if(input.events, [](const InputEvent& event) {
    const auto* key = std::get_if<KeyEvent>(&event);
    return key && key->pressed && key->key == Key::Escape;
  });
  return input.events.size() != before;
}

void quit_dialog_step(App& app, Frame& frame) {
  if (!app.quit_modal_open) return;
  // Reached only while the dialog is open, so at other times Escape stays in the input for its
  // usual readers.
  if (take_escape(frame.input)) {
    app.quit_modal_open = false;
    app.quit_intent = false;
    return;
  }
  ThemeHandle theme = current_theme();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  constexpr ImGuiWindowFlags still = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav;
  // The dimmed screen: a layer of its own, above the deck and below the dialog.
  // Raised without taking the focus: a focus change would drop a press
  // that is under way on one of the dialog's buttons.
  ImGui::SetNextWindowPos(viewport->Pos);
  // Covers the whole viewport with a transparent window that takes no input; the dimming is the
  // translucent rectangle drawn into it.
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::SetNextWindowBgAlpha(0.0f);
  ImGui::Begin("##tolvane_quit_backdrop", nullptr, still | ImGuiWindowFlags_NoInputs);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::GetWindowDrawList()->AddRectFilled(
      viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y),
      IM_COL32(0, 0, 0, 140));
  ImGui::End();

  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(quit_dialog_width(viewport->Size.x), dialog_height));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, toolkit_color(theme->bg_modal));
  ImGui::PushStyleColor(ImGuiCol_Border, toolkit_color(theme->magenta));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f);
  ImGui::Begin("tolvane_quit_modal", nullptr, still);
  // Raised after the backdrop in the same frame, which is what keeps the dialog on top of it.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  QuitChoice choice = draw_body(app, frame.now);
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  // Runs once the window is ended and the style stacks are balanced, so closing tabs cannot
  // disturb a dialog still being drawn.
  apply_quit_choice(app, choice, frame, frame.now);
}

}  // namespace tolvane::app
