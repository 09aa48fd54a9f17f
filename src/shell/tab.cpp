// The tab record's small services: the title to show, cell colours from
// the tab's palette, and writing to and sizing the tab's terminal.
#include "shell/tab.hpp"

#include "base/log.hpp"
#include "shell/shell_session.hpp"
#include "base/ui_text.hpp"

namespace tolvane {
namespace {

// Turns a cell's colours into drawable ones and carries bytes and grid sizes to whatever stands
// behind a shell tab. Colours go through resolve, which picks direct, indexed or named lookup,
// before cell_colors applies inverse and dim. The two pty functions test for a console first;
// PtyLink has just one other alternative, so the std::get after that finds a LocalPty. A link with
// a null backend or session drops the request silently.
const log::Target pty_logger{"tolvane::pty"};

constexpr Color kWhite = Color::rgb(255, 255, 255);

// Channel levels of the 6×6×6 colour cube.
constexpr std::uint8_t kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

// Index 208 gives i = 192, so the levels are at 5, 2 and 0: rgb(255, 135, 0).
Color indexed_color(const TerminalPalette& palette, std::uint8_t index) {
  if (index < 16) return palette[index];
  if (index < 232) {
    int i = index - 16;
    return Color::rgb(kCubeLevels[i / 36], kCubeLevels[(i / 6) % 6], kCubeLevels[i % 6]);
  }
  // The grey ramp runs from 8 at index 232 to 238 at 255, so it fits a byte.
  auto level = static_cast<std::uint8_t>(8 + 10 * (index - 232));
  return Color::rgb(level, level, level);
}

Color resolve(const TerminalPalette& palette, const vt::Color& color) {
  switch (color.kind) {
    case vt::Color::Kind::Rgb: return Color::rgb(color.r, color.g, color.b);
    case vt::Color::Kind::Indexed: return indexed_color(palette, color.index());
    case vt::Color::Kind::Named: break;
  }
  return terminal_named_color(palette, color.name());
}

}  // namespace

// Defined here because make_tab_payload needs ShellSession complete, which tab.hpp avoids.
Tab::Tab() : kind(make_tab_payload<ShellSession>()) {}

bool Tab::is_console() const {
  const ShellSession* s = shell();
  return s && std::holds_alternative<ConsoleLink>(s->link);
}

std::string tab_title(const Tab& tab) {
  return tab_title(TabTitleParts{tab.user_title, tab.title, tab.cwd});
}

std::pair<Color, Color> cell_colors(const Tab& tab, const vt::Cell& cell) {
  const ShellSession* s = tab.shell();
  if (!s) return {kWhite, kWhite};
  Color fg = resolve(s->palette, cell.fg);
  Color bg = resolve(s->palette, cell.bg);
  // Swapped before dimming, so on an inverse cell the dimming falls on the original background
  // colour, now drawn as text.
  if (cell.inverse()) std::swap(fg, bg);
  if (cell.dim()) fg = Color::unmultiplied(fg.red, fg.green, fg.blue, 180);
  return {fg, bg};
}

void pty_write(PtyLink& link, std::string_view bytes) {
  if (auto* console = std::get_if<ConsoleLink>(&link)) {
    if (console->backend) console->backend->write(bytes);
    return;
  }
  auto& local = std::get<LocalPty>(link);
  if (!local.session) return;
  if (auto written = local.session->write(bytes); !written)
    pty_logger.debug("pty write failed: {}", written.error().message);
}

void pty_resize(PtyLink& link, GridSize grid) {
  if (auto* console = std::get_if<ConsoleLink>(&link)) {
    if (console->backend) console->backend->resize(grid.rows, grid.cols);
    return;
  }
  auto& local = std::get<LocalPty>(link);
  if (!local.session) return;
  if (auto resized = local.session->resize(pty::WindowSize{grid.rows, grid.cols, 0, 0}); !resized)
    pty_logger.warn("pty resize failed: {}", resized.error().message);
}

void resize_tab_grid(Tab& tab, GridSize grid) {
  ShellSession* s = tab.shell();
  if (!s || grid == tab.grid) return;
  // Recorded so that a repeat of the same size returns above without touching the link or the
  // model.
  tab.grid = grid;
  pty_resize(s->link, grid);
  s->terminal.resize(grid.rows, grid.cols);
}

}  // namespace tolvane
