// The first-start welcome: a modal that offers the companion (set it up
// through a short interview, bring back one already on disk, start it with
// a drawn face) or a plain terminal, and records the answer as `[app]
// onboarded` so it does not come back by itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::app {

struct CharacterPreset {
  std::string_view name;
  std::string_view summary;
  std::string_view description;
};

inline constexpr CharacterPreset character_presets[] = {
    {"ops sergeant", "terse, no-nonsense, flags risk before it bites",
     "a terse, no-nonsense ops sergeant: short declarative answers, zero filler, spots the risky command before it "
     "runs and says so"},
    {"console cowboy", "playful cyberpunk sidekick, quick with a quip and a fix",
     "a playful cyberpunk console cowboy: irreverent but sharp, quick with a quip and quicker with a working fix"},
    {"archivist", "calm and thorough, explains rather than assumes",
     "a calm, meticulous archivist: measured tone, explains its reasoning, cites what it actually observed, never "
     "rushes"},
    {"gremlin", "chaotic-good pair programmer, lives for the edge case",
     "a chaotic-good gremlin of a pair programmer: gleeful about edge cases and failure modes, mischievous but always "
     "on your side"},
};

// The character index that stands for "something else".
inline constexpr int own_character = 4;

struct OnboardingState {
  std::optional<int> character;  // 0 … 3 a preset, own_character the user's own
  std::string callsign;
  std::string custom_character;
  std::string notes;
  std::optional<std::string> existing;  // the name of a companion already on disk
  bool open = false;
  bool interviewing = false;
  bool active_copilot = true;
};

enum class OnboardingChoice { JustTerminal, Reconnect, PickFace, Drafted };

struct OnboardingOutcome {
  OnboardingChoice choice = OnboardingChoice::JustTerminal;
  std::string description;  // Drafted only
  bool active_copilot = false;
};

// The companion on disk: none when daemon.md is missing, unreadable or
// blank; else the name persona.json gives (`name`, else `snapshot.name`,
// when not blank), else "your previous Daemon".
std::optional<std::string> existing_companion_name(const std::filesystem::path& daemon_md,
                                                   const std::filesystem::path& persona_json);

// Fills the state afresh from what is on disk and shows the welcome page.
void onboarding_open(OnboardingState& state);

// "▸ reconnect {}" with the name trimmed and cut to 32 characters.
std::string reconnect_label(std::string_view name);

// A character is chosen, and the user's own is not blank.
bool draft_ready(const OnboardingState& state);

// The persona description the answers make.
std::string compose_description(const OnboardingState& state);

// Draws the welcome or the interview into the current window; the outcome
// when one of the answers was given.
std::optional<OnboardingOutcome> onboarding_window_ui(OnboardingState& state, float width, float height);

}  // namespace tolvane::app
