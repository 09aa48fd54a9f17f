// The current theme store, theme lookup by name (the user's themes folder,
// then the built-in texts) and the two ways the current theme changes:
// installation at start-up and switching while the program runs.
#include "config/theme.hpp"

#include "base/file_read.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "config/theme_file.hpp"

#include <base/utf8.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

const log::Target logger{"tolvane::theme"};

// The one current theme. Shared because every panel reads it while it
// draws, from any thread that draws; written only by init_theme,
// switch_theme and the first current_theme. Readers take their own handle,
// so a switch never changes a record someone is still reading.
struct Store {
  std::shared_mutex lock;
  ThemeHandle slot;  // empty only until first filled
};

Store& store() {
  static Store instance;
  return instance;
}

// The built-in default always builds; a failure is a defect of the program.
Theme builtin_default() {
  auto built = theme_from_toml(builtin_themes().front().text);
  if (!built) {
    std::fputs("bundled dravik is valid\n", stderr);
    std::abort();
  }
  return std::move(*built);
}

std::string read_error_text(const fs::path& path, int error) {
  return fmt::format("read {}: {}", path.string(), std::generic_category().message(error));
}

// The whole file as UTF-8 text, or the "read {}: {}" error text. Opened
// non-blocking, so a FIFO under a theme's name reads as empty instead of
// hanging the caller; regular files ignore the flag.
std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  auto content = read_file_nonblocking(path);
  if (!content) return std::unexpected(read_error_text(path, content.error()));
  if (!::base::is_valid_utf8(*content))
    return std::unexpected(
        fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  return std::move(*content);
}

}  // namespace

std::expected<Theme, std::string> theme_from_toml(std::string_view text) {
  auto file = read_theme_file(text);
  if (!file) return std::unexpected(std::move(file.error()));

  Theme theme;
  theme.name = std::move(file->name);
  theme.description = std::move(file->description);

  const TerminalPaletteFile& p = file->terminal.palette;
  const std::pair<Color*, const std::string*> colours[] = {
      {&theme.bg_deep, &file->surfaces.bg_deep},
      {&theme.bg_panel, &file->surfaces.bg_panel},
      {&theme.bg_bar, &file->surfaces.bg_bar},
      {&theme.bg_modal, &file->surfaces.bg_modal},
      {&theme.fg_bright, &file->text.fg_bright},
      {&theme.fg_muted, &file->text.fg_muted},
      {&theme.fg_ghost, &file->text.fg_ghost},
      {&theme.neon, &file->accents.neon},
      {&theme.magenta, &file->accents.magenta},
      {&theme.cyan, &file->accents.cyan},
      {&theme.purple, &file->accents.purple},
      {&theme.amber, &file->accents.amber},
      {&theme.danger, &file->accents.danger},
      {&theme.border_idle, &file->borders.idle},
      {&theme.border_active, &file->borders.active},
      {&theme.term_fg, &file->terminal.fg},
      {&theme.term_bg, &file->terminal.bg},
      {&theme.cursor, &file->terminal.cursor},
      {&theme.selection_bg, &file->terminal.selection_bg},
      {&theme.palette[0], &p.black},
      {&theme.palette[1], &p.red},
      {&theme.palette[2], &p.green},
      {&theme.palette[3], &p.yellow},
      {&theme.palette[4], &p.blue},
      {&theme.palette[5], &p.magenta},
      {&theme.palette[6], &p.cyan},
      {&theme.palette[7], &p.white},
      {&theme.palette[8], &p.bright_black},
      {&theme.palette[9], &p.bright_red},
      {&theme.palette[10], &p.bright_green},
      {&theme.palette[11], &p.bright_yellow},
      {&theme.palette[12], &p.bright_blue},
      {&theme.palette[13], &p.bright_magenta},
      {&theme.palette[14], &p.bright_cyan},
      {&theme.palette[15], &p.bright_white},
  };
  // In this fixed order: the first colour that fails decides the error.
  for (const auto& [target, source] : colours) {
    auto colour = parse_hex_color(*source);
    if (!colour) return std::unexpected(std::move(colour.error()));
    *target = *colour;
  }
  return theme;
}

std::expected<Theme, std::string> load_theme(std::string_view name) {
  if (auto config = config_dir()) {
    fs::path path = *config / "themes" / fmt::format("{}.toml", name);
    std::error_code ec;
    // A user's file of a built-in name replaces the built-in theme, and one
    // that cannot be read is an error rather than a silent fallback.
    fs::file_status status = fs::status(path, ec);
    if (!ec && fs::exists(status)) {
      auto text = read_text_file(path);
      if (!text) return std::unexpected(std::move(text.error()));
      return theme_from_toml(*text);
    }
  }
  if (std::string_view text = builtin_theme_text(name); !text.empty()) return theme_from_toml(text);

  std::string available;
  for (const std::string& n : available_theme_names()) {
    if (!available.empty()) available += ", ";
    available += n;
  }
  return std::unexpected(fmt::format("theme '{}' not found — available: {}", name, available));
}

std::vector<std::string> available_theme_names() {
  std::vector<std::string> names;
  for (const BuiltinTheme& entry : builtin_themes()) names.emplace_back(entry.name);

  auto config = config_dir();
  if (!config) return names;
  std::error_code ec;
  fs::directory_iterator it(*config / "themes", ec);
  if (ec) return names;

  std::vector<std::string> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string file_name = it->path().filename().string();
    std::size_t dot = file_name.rfind('.');
    // A name whose only dot leads it (".toml") has no extension.
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(file_name).substr(dot + 1) != "toml") continue;
    std::string stem = file_name.substr(0, dot);
    if (stem.empty() || !::base::is_valid_utf8(stem)) continue;
    if (std::find(names.begin(), names.end(), stem) != names.end()) continue;
    if (std::find(found.begin(), found.end(), stem) != found.end()) continue;
    found.push_back(std::move(stem));
  }
  std::sort(found.begin(), found.end());
  names.insert(names.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  return names;
}

ThemeHandle current_theme() {
  Store& s = store();
  {
    std::shared_lock read(s.lock);
    if (s.slot) return s.slot;
  }
  std::unique_lock write(s.lock);
  // Built under the exclusive lock so two first readers never build two.
  if (!s.slot) s.slot = std::make_shared<const Theme>(builtin_default());
  return s.slot;
}

std::expected<void, std::string> switch_theme(std::string_view name,
                                              const ThemeVisualsHook& apply_visuals) {
  auto loaded = load_theme(name);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::string switched_to = loaded->name;
  auto handle = std::make_shared<const Theme>(std::move(*loaded));
  {
    std::unique_lock write(store().lock);
    store().slot = std::move(handle);
  }
  // Outside the lock: rebuilding the look reads the current theme itself.
  if (apply_visuals) apply_visuals();
  logger.info("theme :: switched to {}", switched_to);
  return {};
}

void init_theme(std::string_view name) {
  Store& s = store();
  {
    std::shared_lock read(s.lock);
    if (s.slot) return;
  }
  auto loaded = load_theme(name);
  Theme theme;
  if (loaded) {
    theme = std::move(*loaded);
  } else {
    logger.warn("theme load failed ({}); falling back to {}", loaded.error(), default_theme_name);
    theme = builtin_default();
  }
  logger.info("theme :: {} — {}", theme.name,
              theme.description.empty() ? std::string("(no description)") : theme.description);
  auto handle = std::make_shared<const Theme>(std::move(theme));
  std::unique_lock write(s.lock);
  if (!s.slot) s.slot = std::move(handle);
}

void reset_current_theme_for_tests() {
  std::unique_lock write(store().lock);
  store().slot.reset();
}

}  // namespace tolvane
