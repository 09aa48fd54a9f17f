// The settings window's decisions that need no toolkit: its size, what a
// page's reset puts back, where the companion thinks, the editor shown as
// automatic, the agent-session choice and its canonical words, the
// companion's title and when its spend line turns amber.
#pragma once

#include "app/kit/widgets.hpp"
#include "app/settings/settings_form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::app {

struct SettingsWindowSize {
  float width = 0.0f;
  float height = 0.0f;
  friend bool operator==(const SettingsWindowSize&, const SettingsWindowSize&) = default;
};

// The screen less 24 each way, within 240 × 160 and 660 × 560.
SettingsWindowSize settings_window_size(float screen_width, float screen_height);

// The page's name as the page row and the log write it.
std::string_view settings_page_name(SettingsPage page);

// What "reset" puts back on a page of the working copy (the theme aside,
// which the window switches back itself); the status line it leaves.
std::string reset_settings_page(SettingsForm& form, SettingsPage page);

enum class ModelPlace { Automatic, Morvale, ThisComputer, SettingsFile };

// Blank or "auto" (any case): automatic; the hosted kind: your Morvale;
// the bridge kind: this computer; anything else: the settings file's own.
ModelPlace model_place(std::string_view provider);

// The editor "automatic" stands for: EDITOR when not blank, else VISUAL on
// the same terms, else "joe".
std::string editor_fallback(const std::optional<std::string>& editor, const std::optional<std::string>& visual);

// 0 "come back running", 1 "type the command and wait for Enter", 2 "stay
// closed", as `resume_agents` reads; and the word each is written as.
int resume_choice(std::string_view text);
std::string_view resume_choice_word(int choice);

// "your DRAVIK Daemon", or "{name} · your DRAVIK Daemon" for a persona name
// that is not blank, "Daemon" or "DRAVIK Daemon" (ASCII case ignored).
std::string companion_title(const std::optional<std::string>& persona_name);

// The spend line's warning: the hour's count at 80 % of a set hourly cap,
// or the day's spend at 80 % of a set daily cap.
bool spend_near_end(const BudgetReading& reading);

}  // namespace tolvane::app
