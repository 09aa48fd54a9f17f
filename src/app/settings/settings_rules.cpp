// The settings window's pure decisions.
#include "app/settings/settings_rules.hpp"

#include "ai/ai_roles.hpp"
#include "base/text.hpp"
#include "config/app_settings.hpp"

#include <base/white_space.hpp>

#include <algorithm>

namespace tolvane::app {

// Turns settings values into what the window shows or keeps, without reading files or the
// environment: callers pass in what is to be judged. Only reset_settings_page changes its
// argument, and that is the working copy, so nothing lasts until a save. Here the upper limit is
// applied before the lower one, so the minimum wins on a tiny screen: 600 × 400 gives 576 × 376,
// but 200 × 100 gives 240 × 160.
SettingsWindowSize settings_window_size(float screen_width, float screen_height) {
  return {std::max(std::min(screen_width - 24.0f, 660.0f), 240.0f),
          std::max(std::min(screen_height - 24.0f, 560.0f), 160.0f)};
}

std::string_view settings_page_name(SettingsPage page) {
  switch (page) {
    case SettingsPage::General: return "general";
    case SettingsPage::Daemon: return "daemon";
    case SettingsPage::Machines: return "machines";
    case SettingsPage::Account: return "account";
  }
  // Reached only by a value outside the enum, since each named page returns above.
  return "general";
}

std::string reset_settings_page(SettingsForm& form, SettingsPage page) {
  const AppSettings defaults;
  AppSettings& app = form.app_edit;
  switch (page) {
    case SettingsPage::General: {
      AppSettings fresh;
      // These four belong to the Machines and Daemon pages, so they are carried over. Any other
      // AppSettings field goes back to its default here, including one added later.
      fresh.machine_image = app.machine_image;
      fresh.machine_sites = app.machine_sites;
      fresh.face_floats = app.face_floats;
      fresh.face_size = app.face_size;
      app = std::move(fresh);
      break;
    }
    case SettingsPage::Daemon: {
      // The switch acts at once, not through the form; the folders are
      // derived, not settings.
      daemon::DaemonConfig fresh;
      fresh.enabled = form.daemon_edit.enabled;
      fresh.dir = std::move(form.daemon_edit.dir);
      fresh.daemon_md_path = std::move(form.daemon_edit.daemon_md_path);
      form.daemon_edit = std::move(fresh);
      const ai::ProviderSettings ai_defaults = ai::ai_config_default();
      // Only these two fields of `ai_edit` are reset; its endpoints and the per-role choices in
      // `roles_edit` stay as edited.
      form.ai_edit.provider = ai_defaults.provider;
      form.ai_edit.model = ai_defaults.model;
      app.face_floats = defaults.face_floats;
      app.face_size = defaults.face_size;
      break;
    }
    case SettingsPage::Machines:
      app.machine_image = defaults.machine_image;
      app.machine_sites = defaults.machine_sites;
      form.auto_update = true;
      break;
    case SettingsPage::Account: return "// nothing to reset here — your sign-in is kept in the keychain";
  }
  return "// this page is back to its defaults — save to keep them";
}

ModelPlace model_place(std::string_view provider) {
  std::string_view trimmed = ::base::trim_white_space(provider);
  if (trimmed.empty() || text::ascii_lower(trimmed) == "auto") return ModelPlace::Automatic;
  // A name that doesn't parse equals neither kind and falls through to SettingsFile.
  auto kind = ai::parse_provider_kind(trimmed);
  if (kind == ai::ProviderKind::Hosted) return ModelPlace::Morvale;
  if (kind == ai::ProviderKind::Local) return ModelPlace::ThisComputer;
  return ModelPlace::SettingsFile;
}

std::string editor_fallback(const std::optional<std::string>& editor, const std::optional<std::string>& visual) {
  // A blank value counts as unset: EDITOR of two spaces with VISUAL "vi" gives "vi".
  for (const auto* value : {&editor, &visual})
    if (*value && !::base::trim_white_space(**value).empty()) return **value;
  return "joe";
}

int resume_choice(std::string_view text) {
  std::string_view mode = resume_agents_mode(text);
  if (mode == "type") return 1;
  if (mode == "off") return 2;
  return 0;
}

std::string_view resume_choice_word(int choice) {
  static constexpr std::string_view words[] = {"run", "type", "off"};
  // The order of `words` must match the numbers resume_choice returns. Out-of-range choices go to
  // the nearest end: -1 gives "run", 7 gives "off".
  return words[std::clamp(choice, 0, 2)];
}

std::string companion_title(const std::optional<std::string>& persona_name) {
  constexpr std::string_view own = "DRAVIK Daemon";
  if (!persona_name) return "your " + std::string(own);
  std::string_view name = ::base::trim_white_space(*persona_name);
  // Lowercased only for the comparison; a persona name is shown with its own capitals.
  const std::string lower = text::ascii_lower(name);
  if (name.empty() || lower == "dravik daemon" || lower == "daemon") return "your " + std::string(own);
  return std::string(name) + " · your " + std::string(own);
}

bool spend_near_end(const BudgetReading& reading) {
  // Without the check for a positive budget, an unset one would warn at once, as 0 >= 0 holds. The
  // hourly cap gets the same guard below.
  const bool day_near = reading.daily_budget > 0.0 && reading.spent_today >= 0.8 * reading.daily_budget;
  if (reading.hourly_budget == 0) return day_near;
  // In 64 bits: caps in the hundreds of millions would wrap in 32.
  const std::uint64_t calls = reading.calls_last_hour, cap = reading.hourly_budget;
  // Whole-number form of 80 %: with a cap of 10, 8 calls give 80 >= 80 and warn, 7 give 70 and
  // don't.
  return calls * 10 >= cap * 8 || day_near;
}

}  // namespace tolvane::app
