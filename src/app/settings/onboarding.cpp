// The first-start welcome's pages, what it reads from disk, and the
// description its interview composes.
#include "app/settings/onboarding.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "base/file_read.hpp"
#include "base/log.hpp"
#include "base/ui_text.hpp"
#include "config/theme.hpp"
#include "daemon/daemon_config_load.hpp"

#include <base/white_space.hpp>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tolvane::app {
namespace {

// Draws the welcome as one of two pages over an OnboardingState and hands back an outcome in the
// frame a deciding button is clicked. onboarding_open resets that state and looks for an earlier
// Daemon on disk, so it has to run before the window is drawn. After that the state's interviewing
// flag picks the page, and the widgets edit the answers in place. compose_description turns the
// answers into text when the draft button is clicked. Carrying out the outcome is left to the
// caller.
const log::Target logger{"tolvane::app::onboarding"};

// A file that can't be opened gives nullopt, but an empty one gives an empty string, so callers
// still have to test for blank text.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

bool blank(std::string_view text) { return ::base::trim_white_space(text).empty(); }

// Passing both ends of the text means the view needs no terminating zero and a percent sign is not
// read as a format. Each push has its pop under the same condition, which ImGui's stacks require.
void colored(std::string_view text, Color color, bool wrap = true) {
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(color));
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

// One answer of a list: a mark, the name, and its summary.
bool choice_row(std::string_view name, std::string_view summary, bool selected) {
  ThemeHandle theme = current_theme();
  // The label is also the ImGui id, so rows under the same id scope need different texts.
  const std::string label = std::string(selected ? "◉ " : "○ ") + std::string(name) + " — " + std::string(summary);
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(selected ? theme->neon : theme->fg_muted));
  const bool clicked = ImGui::Selectable(label.c_str(), selected);
  ImGui::PopStyleColor();
  return clicked;
}

// Returns an outcome for the three buttons that end the welcome. The interview button returns none
// and just changes the page.
std::optional<OnboardingOutcome> welcome_page(OnboardingState& state) {
  ThemeHandle theme = current_theme();
  std::optional<OnboardingOutcome> outcome;
  colored("tolvane comes with your DRAVIK Daemon: a character with a face that sits beside your terminals, keeps an "
          "eye on what your agents are doing, answers questions, and suggests commands you look over before they run.",
          theme->fg_bright);
  space(ImGui::GetTextLineHeight());
  colored("It's entirely up to you. A couple of questions shape one that fits how you work, or skip it and keep a "
          "plain, very fast terminal.",
          theme->fg_bright);
  space(18.0f);
  const std::pair<float, float> button{240.0f, 34.0f};
  // onboarding_window_ui has already chosen its page for this frame, so the interview appears on
  // the next one.
  if (hint_button("▸ set up my Daemon", "a short interview, then a character and a drawn face you can change", 15.0f,
                  button)
          .clicked)
    state.interviewing = true;
  if (state.existing) {
    space(4.0f);
    if (hint_button(reconnect_label(*state.existing),
                    "the Daemon you had before is still on this computer — bring it back", 15.0f, button)
            .clicked)
      outcome = OnboardingOutcome{OnboardingChoice::Reconnect, {}, false};
  }
  space(4.0f);
  if (hint_button("▸ pick a face, skip the questions",
                  "start it now and choose from six drawn faces — you can give it a personality whenever you like",
                  15.0f, button)
          .clicked)
    outcome = OnboardingOutcome{OnboardingChoice::PickFace, {}, false};
  space(4.0f);
  if (hint_button("▸ just a terminal", "no Daemon — you can change your mind later from the command palette (⌘K)",
                  15.0f, button)
          .clicked)
    outcome = OnboardingOutcome{OnboardingChoice::JustTerminal, {}, false};
  space(14.0f);
  colored("esc — decide next launch", theme->fg_ghost, false);
  return outcome;
}

// Has no result: the answers go straight into the state, where draft_ready and compose_description
// read them.
void interview_page(OnboardingState& state) {
  ThemeHandle theme = current_theme();
  colored("what should it call you? (optional)", theme->fg_bright, false);
  ImGui::SetNextItemWidth(280.0f);
  ImGui::InputTextWithHint("##callsign", "callsign / handle", &state.callsign);
  space(12.0f);
  colored("how present should it be?", theme->fg_bright, false);
  // Both rows test the same flag, so exactly one carries the filled mark. A click here is already
  // seen by the row below in the same frame.
  if (choice_row("quiet observer", "answers what you ask, and nothing else — costs nothing idle", !state.active_copilot))
    state.active_copilot = false;
  if (choice_row("active copilot", "watches the terminal and checks in unprompted — uses tokens while idle",
                 state.active_copilot))
    state.active_copilot = true;
  colored(state.active_copilot ? "// background check-ins ~every 20 min, capped at 20 brain calls/hr and $5/day. "
                                 "adjust in settings → daemon."
                               : "// no background model calls — it wakes when you type.",
          theme->fg_ghost);
  space(12.0f);
  colored("what kind of character?", theme->fg_bright, false);
  // The bound is the number of presets used and matches the range check in compose_description;
  // change them together.
  for (int i = 0; i < 4; ++i) {
    ImGui::PushID(i);
    // An empty character equals no index, so no row is marked until there is a choice.
    if (choice_row(character_presets[i].name, character_presets[i].summary, state.character == i)) state.character = i;
    ImGui::PopID();
  }
  if (choice_row("something else", "describe it yourself", state.character == own_character))
    state.character = own_character;
  const float width = ImGui::GetContentRegionAvail().x;
  // Two lines of text plus the frame's padding above and below.
  const float two_rows = ImGui::GetTextLineHeight() * 2.0f + ImGui::GetStyle().FramePadding.y * 2.0f;
  if (state.character == own_character)
    ImGui::InputTextMultiline("##custom", &state.custom_character, ImVec2(width, two_rows));
  // IsItemActive asks about the last item drawn, which is the text box just above when this choice
  // is selected. An item put between them, even a spacer, would break the test. The example goes
  // away as soon as the box has focus.
  if (state.character == own_character && state.custom_character.empty() && !ImGui::IsItemActive())
    colored("e.g. a weary noir detective who has seen every segfault twice", theme->fg_ghost);
  space(12.0f);
  colored("anything else about how you work? (optional)", theme->fg_bright, false);
  ImGui::InputTextMultiline("##notes", &state.notes, ImVec2(width, two_rows));
  // Refers to the notes box in the same way, so it must directly follow it.
  if (state.notes.empty() && !ImGui::IsItemActive())
    colored("stack, hours, pet peeves, what \"help\" means to you…", theme->fg_ghost);
}

std::optional<OnboardingOutcome> draft_row(OnboardingState& state) {
  std::optional<OnboardingOutcome> outcome;
  // draft_ready decides whether the button is enabled, and the description is composed only on the
  // click, not in every frame.
  if (hint_button("draft my Daemon →", "write it up from your answers, then draw its face; you approve both", 14.0f,
                  std::pair{200.0f, 30.0f}, draft_ready(state))
          .clicked)
    outcome = OnboardingOutcome{OnboardingChoice::Drafted, compose_description(state), state.active_copilot};
  ImGui::SameLine();
  // Clears nothing but the page flag, so the answers are still there when the interview is opened
  // again.
  if (hint_button("← back", "", 13.0f, std::pair{80.0f, 30.0f}).clicked) state.interviewing = false;
  return outcome;
}

}  // namespace

std::optional<std::string> existing_companion_name(const std::filesystem::path& daemon_md,
                                                   const std::filesystem::path& persona_json) {
  // This file alone decides whether there is a Daemon to bring back: if it is missing or blank,
  // the result is nullopt. Trouble with the persona file costs just the name, and the fallback
  // text is used.
  auto md = read_text(daemon_md);
  if (!md || blank(*md)) return std::nullopt;
  constexpr std::string_view fallback = "your previous Daemon";
  auto text = read_text(persona_json);
  if (!text) return std::string(fallback);
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // catches.
  nlohmann::json persona = nlohmann::json::parse(*text, nullptr, false);
  if (persona.is_discarded() || !persona.is_object()) return std::string(fallback);
  // Points into persona, so the name is copied out before persona goes out of scope.
  const nlohmann::json* name = nullptr;
  // The snapshot is tried when the top-level name is absent or not a string: {"name": 5,
  // "snapshot": {"name": "Ada"}} gives "Ada". A blank string at the top is still taken as the
  // name, so it leads to the fallback and not to the snapshot.
  if (auto it = persona.find("name"); it != persona.end() && it->is_string()) {
    name = &*it;
  } else if (auto snap = persona.find("snapshot"); snap != persona.end() && snap->is_object()) {
    if (auto inner = snap->find("name"); inner != snap->end() && inner->is_string()) name = &*inner;
  }
  if (!name || blank(name->get_ref<const std::string&>())) return std::string(fallback);
  return name->get<std::string>();
}

void onboarding_open(OnboardingState& state) {
  const daemon::DaemonConfig config = daemon::daemon_config_load();
  // Drops the answers of an earlier welcome, and has to come before the fields set below. The disk
  // is read here once, not while the pages are drawn.
  state = OnboardingState{};
  state.existing = existing_companion_name(config.daemon_md_path, config.dir / "persona.json");
  state.open = true;
  logger.info("onboarding :: opened (existing assistant on disk: {})", state.existing.value_or("none"));
}

// Shortens the name for the button only; state.existing keeps it whole.
std::string reconnect_label(std::string_view name) { return "▸ reconnect " + trim_ellipsis(name, 32); }

// A preset is enough by itself, while the own character also needs text that is more than white
// space.
bool draft_ready(const OnboardingState& state) {
  if (!state.character) return false;
  return *state.character != own_character || !blank(state.custom_character);
}

std::string compose_description(const OnboardingState& state) {
  std::string character;
  // The check guards the array index. Everything outside 0 to 3, an empty choice included, takes
  // the custom text, so own_character must stay outside that range.
  if (state.character && *state.character >= 0 && *state.character < 4)
    character = std::string(character_presets[*state.character].description);
  else
    character = std::string(::base::trim_white_space(state.custom_character));
  std::string text = "A terminal companion: " + character + ".";
  text += state.active_copilot
              ? " It is an active copilot — engaged and proactive, offering commentary and next steps without being "
                "asked."
              : " It is a quiet observer — mostly silent, speaking up only when something genuinely matters (a risk, "
                "a failure, a much better way).";
  // Optional answers add a sentence only when they hold more than white space: a callsign of "
  // ace " becomes: It addresses its operator as "ace".
  if (!blank(state.callsign))
    text += " It addresses its operator as \"" + std::string(::base::trim_white_space(state.callsign)) + "\".";
  if (!blank(state.notes)) text += " About the operator: " + std::string(::base::trim_white_space(state.notes));
  return text;
}

std::optional<OnboardingOutcome> onboarding_window_ui(OnboardingState& state, float width, float height) {
  ThemeHandle theme = current_theme();
  std::optional<OnboardingOutcome> outcome;
  ImGui::PushItemWidth(width);
  space(6.0f);
  if (!state.interviewing) {
    colored("// tolvane :: welcome, operator", theme->magenta, false);
    space(10.0f);
    // Keeps 60 points back for the heading but never goes below 80: a height of 500 gives 440, and
    // 100 gives 80 instead of 40.
    ImGui::BeginChild("##welcome", ImVec2(0.0f, std::max(height - 60.0f, 80.0f)), false);
    outcome = welcome_page(state);
    ImGui::EndChild();
  } else {
    colored("// setting up your DRAVIK Daemon", theme->magenta, false);
    space(8.0f);
    // Keeps back 120 points, as the button row is drawn below this child and stays in place while
    // the questions scroll.
    ImGui::BeginChild("##interview", ImVec2(0.0f, std::max(height - 120.0f, 80.0f)), false);
    interview_page(state);
    // EndChild is needed whatever BeginChild returned, so its result is not tested.
    ImGui::EndChild();
    space(10.0f);
    outcome = draft_row(state);
  }
  ImGui::PopItemWidth();
  return outcome;
}

}  // namespace tolvane::app
