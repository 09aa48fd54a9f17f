// The welcome's modal frame and the handling of its answer.
#include "app/settings/onboarding_frame.hpp"

#include "app/commands/companion_switches.hpp"
#include "app/commands/later_targets.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "config/app_settings.hpp"
#include "config/config.hpp"
#include "config/theme.hpp"
#include "daemon/companion.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace tolvane::app {
namespace {

// Draws the first-start welcome over the whole viewport and carries out the answer it yields.
// onboarding_step does nothing while the state is closed; otherwise it takes Escape out of the
// input, or draws a darkening veil and then the dialog on top. An outcome from
// onboarding_window_ui closes the state first and is then passed to onboarding_answer, which saves
// the onboarded flag before it touches the companion.
const log::Target logger{"tolvane::app"};

constexpr ImGuiWindowFlags modal_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse;

// Takes each Escape event out of the frame's input, releases too, so code reading the same events
// afterwards does not react to it as well. The result is true when at least one of them was a
// press.
bool escape_pressed(FrameInput& input) {
  bool pressed = false;
  std::erase_if(input.events, [&](const InputEvent& event) {
    const auto* key = std::get_if<KeyEvent>(&event);
    if (!key || key->key != Key::Escape) return false;
    pressed = pressed || key->pressed;
    return true;
  });
  return pressed;
}

}  // namespace

void onboarding_open(App& app) { onboarding_open(app.onboarding); }

void onboarding_answer(App& app, const OnboardingOutcome& outcome) {
  // The answer is kept before it is acted on: a companion that will not
  // start must not bring the question back.
  app.settings.onboarded = true;
  // A failed save is logged and the answer still acted on; the flag stays set in memory.
  if (auto saved = save_app_settings(app.settings); !saved)
    logger.warn("onboarding :: failed to persist onboarded flag: {}", saved.error().message);
  switch (outcome.choice) {
    case OnboardingChoice::JustTerminal: {
      daemon_turn_off(app);
      // The choice is written even where the switch was off by default, so
      // the file says what the user chose.
      auto saved = config_edit([](toml::table& file) {
        toml::table section;
        // Starts from a copy of the old section so its other keys survive. A missing or non-table
        // `daemon` gives a fresh section.
        if (const toml::table* old = file["daemon"].as_table()) section = *old;
        // An inline `daemon = { … }` is turned into a regular `[daemon]` section.
        section.is_inline(false);
        section.insert_or_assign("enabled", false);
        file.insert_or_assign("daemon", std::move(section));
      });
      if (!saved) logger.warn("onboarding :: could not save [daemon] enabled = false: {}", saved.error().message);
      logger.info("onboarding :: chose a plain terminal");
      break;
    }
    case OnboardingChoice::Reconnect:
      // The companion pointer is tested as well, because the greeting dereferences it.
      if (daemon_turn_on(app) && app.daemon)
        daemon::daemon_chat_post(*app.daemon, daemon::ChatSpeaker::System, "✦ back online.");
      break;
    case OnboardingChoice::PickFace:
      if (daemon_turn_on(app)) {
        set_ambient_enabled(false);
        open_face_chooser(app);
      }
      break;
    case OnboardingChoice::Drafted:
      set_ambient_enabled(outcome.active_copilot);
      open_persona_wizard(app);
      break;
  }
}

void onboarding_step(App& app, Frame& frame) {
  OnboardingState& state = app.onboarding;
  if (!state.open) return;
  if (escape_pressed(frame.input)) {
    if (state.interviewing)
      state.interviewing = false;
    else
      state.open = false;
    return;
  }
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::SetNextWindowBgAlpha(0.0f);
  ImGui::Begin("##veil-onboarding", nullptr, modal_flags | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav);
  // Raised each frame before the dialog is, which puts the veil above the tiles and below the
  // dialog.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::GetWindowDrawList()->AddRectFilled(
      viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y),
      IM_COL32(0, 0, 0, 140));
  ImGui::End();

  ThemeHandle theme = current_theme();
  // Leaves 12 points on each side up to 560 wide: a viewport of 500 gives 476, one of 1000 gives
  // 560. The floor of 240 wins over the margin, so 200 still gives 240.
  const float width = std::max(std::min(viewport->Size.x - 24.0f, 560.0f), 240.0f);
  const float height = std::max(std::min(viewport->Size.y - 24.0f, 480.0f), 160.0f);
  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, toolkit_color(theme->bg_modal));
  ImGui::PushStyleColor(ImGuiCol_Border, toolkit_color(theme->neon));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f);
  ImGui::Begin("tolvane_onboarding", nullptr, modal_flags);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  const ImVec2 content = ImGui::GetContentRegionAvail();
  std::optional<OnboardingOutcome> outcome = onboarding_window_ui(state, content.x, content.y);
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  // Acted on after End and the pops, so ImGui's stacks are balanced before an answer opens
  // anything else.
  if (!outcome) return;
  state.open = false;
  onboarding_answer(app, *outcome);
}

}  // namespace tolvane::app
