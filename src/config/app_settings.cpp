// Reading and writing the `[app]` settings. Reading is forgiving key by key
// (a hand-edited file with one bad value still gives every other value);
// writing always puts every key, in the type the reader expects.
#include "config/app_settings.hpp"

#include "base/color.hpp"
#include "base/env.hpp"
#include "base/text.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tolvane {
namespace {

// Moves the `[app]` settings between the TOML file, the environment and an AppSettings value.
// Reading starts from the defaults and replaces a field only when its key has a usable value; the
// environment overrides are a separate step applied on top. Saving gathers all the keys, then
// edits the file in a callback that reads it again, so that values which came from the environment
// are not written into it. The tables of keys drive both reading and saving, which keeps the two
// in step.
struct BoolKey {
  std::string_view key;
  bool AppSettings::*field;
};

// A new on/off setting needs one line here to be both read and saved. The key is the name in the
// file, so changing it drops the value users have stored.
constexpr BoolKey bool_keys[] = {
    {"command_bar", &AppSettings::command_bar},
    {"pixie_unlocked", &AppSettings::pixie_unlocked},
    {"pixie_active", &AppSettings::pixie_active},
    {"onboarded", &AppSettings::onboarded},
    {"face_floats", &AppSettings::face_floats},
    {"agents_panel", &AppSettings::agents_panel},
    {"tabs_collapsed", &AppSettings::tabs_collapsed},
    {"agents_collapsed", &AppSettings::agents_collapsed},
    {"activity_panel", &AppSettings::activity_panel},
    {"metrics_panel", &AppSettings::metrics_panel},
    {"dock_collapsed", &AppSettings::dock_collapsed},
    {"restore_scrollback", &AppSettings::restore_scrollback},
};

// Sizes of panels: any finite number, clamped into the range.
struct SizeKey {
  std::string_view key;
  float AppSettings::*field;
  float min;
  float max;
};

// Reading clamps to these limits: a tabs_width of 5000 becomes 900 and one of 10 becomes 120.
constexpr SizeKey size_keys[] = {
    {"face_size", &AppSettings::face_size, 48.0f, 288.0f},
    {"tabs_width", &AppSettings::tabs_width, 120.0f, 900.0f},
    {"agents_width", &AppSettings::agents_width, 120.0f, 900.0f},
    {"dock_width", &AppSettings::dock_width, 120.0f, 900.0f},
};

constexpr std::uint64_t reopen_window_max = 1440;  // a day
constexpr std::uint64_t scrollback_min = 100;
constexpr std::uint64_t scrollback_max = 10000;

// A TOML float or integer as single precision. A double beyond the float
// range becomes an infinity explicitly: the plain conversion is undefined.
std::optional<float> number_as_float(const toml::node* node) {
  if (!node) return std::nullopt;
  // Lets a hand-written "font_size = 14" work as well as 14.0.
  if (const auto* integer = node->as_integer()) return static_cast<float>(integer->get());
  if (const auto* real = node->as_floating_point()) {
    double value = real->get();
    // NaN and infinities skip this branch, as single precision can hold them. The infinity made
    // here is then turned down by the callers' range or finiteness checks.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
      return value > 0 ? std::numeric_limits<float>::infinity()
                       : -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
  }
  return std::nullopt;
}

// Only TOML integers count: "idle_after_min = 5.0" is a float and leaves the default in place.
std::optional<std::int64_t> integer_of(const toml::node* node) {
  if (!node) return std::nullopt;
  if (const auto* integer = node->as_integer()) return integer->get();
  return std::nullopt;
}

// The pointer leads into the parsed table, so it is valid only while that node lives. Null stands
// for both a missing key and a value of another type.
const std::string* text_of(const toml::node* node) {
  if (!node) return nullptr;
  if (const auto* value = node->as_string()) return &value->get();
  return nullptr;
}

// TOML integers are signed 64-bit; a larger unsigned value would turn negative in the cast, so it
// is held at the maximum.
std::int64_t clamp_for_toml(std::uint64_t value) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// Environment numbers: the whole value must be the number; one leading "+"
// is allowed before digits, as the command-line tools that set them write.
std::string_view without_plus(std::string_view value) {
  // std::from_chars takes no leading "+", so "+5" is passed on as "5". "+-5" keeps its plus and is
  // refused, where dropping it would have read as -5.
  if (value.size() > 1 && value.front() == '+' && value[1] != '-' && value[1] != '+')
    value.remove_prefix(1);
  return value;
}

template <typename Number>
std::optional<Number> parse_env_number(std::string_view value) {
  value = without_plus(value);
  Number number{};
  const char* end = value.data() + value.size();
  auto [stop, error] = std::from_chars(value.data(), end, number);
  // Stopping before the end means trailing characters, so "12px" gives no number instead of 12.
  if (error != std::errc() || stop != end || value.empty()) return std::nullopt;
  return number;
}

}  // namespace

// Reduces the accepted spellings to "type", "off" or "run", ignoring ASCII case; anything unknown,
// the empty text included, means "run". The result points to a literal and not into the argument,
// so it outlives the input. Text that is not valid UTF-8 is compared untrimmed.
std::string_view resume_agents_mode(std::string_view value) {
  std::string word = text::ascii_lower(::base::is_valid_utf8(value) ? ::base::trim_white_space(value) : value);
  if (word == "ask" || word == "type") return "type";
  if (word == "no" || word == "off" || word == "false" || word == "never") return "off";
  return "run";
}

AppSettings read_app_settings(const toml::table& file) {
  AppSettings settings;
  const toml::table* app = file["app"].as_table();
  if (!app) return settings;

  // A size out of range is ignored, not clamped: 4 or 100 leaves the default. NaN fails both
  // comparisons and is ignored too.
  if (auto size = number_as_float(app->get("font_size")); size && *size >= 6.0f && *size <= 64.0f)
    settings.font_size = *size;
  // Zero and negative numbers become 1 before the cast, which would otherwise turn -1 into an
  // enormous unsigned value.
  if (auto minutes = integer_of(app->get("idle_after_min")))
    settings.idle_after_min = *minutes < 2 ? 1 : static_cast<std::uint64_t>(*minutes);
  if (auto threshold = integer_of(app->get("sidebar_threshold")))
    settings.sidebar_threshold = static_cast<std::uint64_t>(std::clamp<std::int64_t>(*threshold, 2, 24));
  // Negative values become 0 for the same reason; there is no upper limit here.
  if (auto flash = integer_of(app->get("bell_flash_ms")))
    settings.bell_flash_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(*flash, 0));
  if (auto minutes = integer_of(app->get("reopen_window_min")))
    settings.reopen_window_min = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(*minutes, 0, static_cast<std::int64_t>(reopen_window_max)));
  if (auto lines = integer_of(app->get("scrollback_lines")))
    settings.scrollback_lines = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(*lines, scrollback_min, scrollback_max));

  // get_as gives null for a value of another type, so "onboarded = 1" leaves the default.
  for (const BoolKey& entry : bool_keys)
    if (auto value = app->get_as<bool>(entry.key)) settings.*entry.field = value->get();
  // Infinity is skipped and not clamped, so it leaves the default where a large finite number
  // would give the maximum.
  for (const SizeKey& entry : size_keys)
    if (auto size = number_as_float(app->get(entry.key)); size && std::isfinite(*size))
      settings.*entry.field = std::clamp(*size, entry.min, entry.max);

  // The text is kept as the user wrote it; parsing only decides whether it is accepted.
  if (const std::string* accent = text_of(app->get("accent_color")); accent && parse_hex_color(*accent))
    settings.accent_color = *accent;
  if (const std::string* mode = text_of(app->get("avatar_mode"))) {
    if (*mode == "kroml" || *mode == "pixel") settings.avatar_mode = *mode;
    if (*mode == "portrait") settings.avatar_mode = "kroml";  // the older name of kroml
  }
  if (const std::string* preset = text_of(app->get("deck_preset"));
      preset && (*preset == "focus" || *preset == "even" || *preset == "ops"))
    settings.deck_preset = *preset;
  for (auto [key, field] : {std::pair{"editor", &AppSettings::editor},
                            std::pair{"shell", &AppSettings::shell},
                            std::pair{"machine_image", &AppSettings::machine_image},
                            std::pair{"machine_sites", &AppSettings::machine_sites}})
    if (const std::string* value = text_of(app->get(key)))
      settings.*field = std::string(::base::trim_white_space(*value));
  if (const std::string* resume = text_of(app->get("resume_agents")))
    settings.resume_agents = std::string(resume_agents_mode(*resume));
  return settings;
}

// Gives the file's values alone, or the defaults when there is no path or no table. The
// environment is not applied here; a caller that wants it calls apply_app_env_overrides
// afterwards.
AppSettings load_app_settings() {
  auto path = config_file_path();
  if (!path) return AppSettings{};
  auto table = config_table_peek(*path);
  if (!table) return AppSettings{};
  return read_app_settings(*table);
}

// Puts usable environment values over the given settings and leaves a field alone when its
// variable is absent or does not parse. Saving runs this again to work out what the environment
// changed, so the result must depend on nothing but the settings passed in and the environment.
void apply_app_env_overrides(AppSettings& settings) {
  if (auto value = prefixed_env_var("FONT_SIZE"))
    if (auto size = parse_env_number<float>(*value);
        size && std::isfinite(*size) && *size >= 6.0f && *size <= 64.0f)
      settings.font_size = *size;
  // Parsed as unsigned, so "-5" is no number and changes nothing, while "0" becomes 1.
  if (auto value = prefixed_env_var("IDLE_MIN"))
    if (auto minutes = parse_env_number<std::uint64_t>(*value))
      settings.idle_after_min = *minutes == 0 ? 1 : *minutes;
  // Parsed as signed, so a negative number is read and clamped: "-3" gives 2.
  if (auto value = prefixed_env_var("SIDEBAR_THRESHOLD"))
    if (auto threshold = parse_env_number<std::int64_t>(*value))
      settings.sidebar_threshold = static_cast<std::uint64_t>(std::clamp<std::int64_t>(*threshold, 2, 24));
  if (auto value = prefixed_env_var("ACCENT"))
    if (parse_hex_color(*value)) settings.accent_color = *value;
}

std::expected<std::filesystem::path, ConfigError> save_app_settings(const AppSettings& settings) {
  toml::table keys;
  keys.insert_or_assign("font_size", static_cast<double>(settings.font_size));
  keys.insert_or_assign("idle_after_min", clamp_for_toml(settings.idle_after_min));
  keys.insert_or_assign("sidebar_threshold", clamp_for_toml(settings.sidebar_threshold));
  keys.insert_or_assign("bell_flash_ms", clamp_for_toml(settings.bell_flash_ms));
  // The limits of the reader are applied on writing too, so the file holds the value that the next
  // load will give.
  keys.insert_or_assign("reopen_window_min",
                        clamp_for_toml(std::min(settings.reopen_window_min, reopen_window_max)));
  keys.insert_or_assign("scrollback_lines",
                        clamp_for_toml(std::clamp(settings.scrollback_lines, scrollback_min,
                                                  scrollback_max)));
  for (const BoolKey& entry : bool_keys) keys.insert_or_assign(entry.key, settings.*entry.field);
  for (const SizeKey& entry : size_keys)
    keys.insert_or_assign(entry.key, static_cast<double>(settings.*entry.field));
  set_text_key(keys, "accent_color", settings.accent_color);
  set_text_key(keys, "avatar_mode", settings.avatar_mode);
  set_text_key(keys, "deck_preset", settings.deck_preset);
  set_text_key(keys, "editor", settings.editor);
  set_text_key(keys, "shell", settings.shell);
  set_text_key(keys, "machine_image", settings.machine_image);
  set_text_key(keys, "machine_sites", settings.machine_sites);
  // Stores the reduced word, so a field holding "never" is written as "off".
  set_text_key(keys, "resume_agents", resume_agents_mode(settings.resume_agents));

  // Keys this program does not know are the user's (or a later version's):
  // they stay in the section.
  return config_edit([&](toml::table& file) {
    // The values the environment put over the file's stay out of it.
    const AppSettings in_file = read_app_settings(file);
    // Replaying the environment over the file's values shows which fields it changes. With 14 in
    // the file and 20 in the environment, settings still at 20 were not touched by the user and 14
    // is written back; settings at 18 are a real change and 18 is written.
    AppSettings overridden = in_file;
    apply_app_env_overrides(overridden);
    // Both conditions matter: the environment must differ from the file, and the value being saved
    // must still be the environment's. When the file has no such key, in_file holds the default
    // and that is what gets written.
    if (overridden.font_size != in_file.font_size && settings.font_size == overridden.font_size)
      keys.insert_or_assign("font_size", static_cast<double>(in_file.font_size));
    if (overridden.idle_after_min != in_file.idle_after_min && settings.idle_after_min == overridden.idle_after_min)
      keys.insert_or_assign("idle_after_min", clamp_for_toml(in_file.idle_after_min));
    if (overridden.sidebar_threshold != in_file.sidebar_threshold &&
        settings.sidebar_threshold == overridden.sidebar_threshold)
      keys.insert_or_assign("sidebar_threshold", clamp_for_toml(in_file.sidebar_threshold));
    if (overridden.accent_color != in_file.accent_color && settings.accent_color == overridden.accent_color)
      set_text_key(keys, "accent_color", in_file.accent_color);
    // Starts from a copy of the old section, so the loop below replaces the known keys and leaves
    // the rest. If "app" is missing or not a table, the section starts empty and takes its place.
    toml::table section;
    if (const toml::table* old = file["app"].as_table()) section = *old;
    section.is_inline(false);  // a hand-written inline table becomes a section
    for (auto& [key, value] : keys) section.insert_or_assign(key, value);
    file.insert_or_assign("app", std::move(section));
  });
}

}  // namespace tolvane
