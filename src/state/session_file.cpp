// session.json on disk: where it lives, the saved window geometry read
// before the window exists, the start-up load with its log lines, and the
// exit-time save that replaces the file whole through a private temporary
// file, so a reader never sees half a session.
#include "state/session_file.hpp"

#include <base/atomic_file.hpp>

#include "base/file_read.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include <base/utf8.hpp>

#include <fmt/format.h>

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

const log::Target logger{"tolvane::session"};

std::string system_message(int error) { return std::generic_category().message(error); }

// Missing is kept apart so that load_session_state can stay silent when there is no file yet but
// warn about every other failure.
enum class ReadFailure { Missing, Other };

// The whole file; the error names the system's reason.
std::expected<std::string, std::pair<ReadFailure, std::string>> read_file(const fs::path& path) {
  // The error side carries an errno value: it is compared with ENOENT here and turned into text by
  // system_message.
  auto content = read_file_nonblocking(path);
  if (!content) {
    int error = content.error();
    return std::unexpected(
        std::pair{error == ENOENT ? ReadFailure::Missing : ReadFailure::Other, system_message(error)});
  }
  // Bad bytes refuse the whole text before the JSON reader sees it. This counts as Other, so the
  // start-up load logs it as a warning.
  if (!::base::is_valid_utf8(*content))
    return std::unexpected(std::pair{ReadFailure::Other, std::string("stream did not contain valid UTF-8")});
  return std::move(*content);
}

// Bytes that are not UTF-8 become U+FFFD, one for each byte that starts no
// valid sequence.
void make_utf8(std::string& text) {
  // Text that is already valid is left untouched; only bad text is rebuilt.
  if (!::base::is_valid_utf8(text)) text = ::base::utf8_lossy(text);
}

// An absent value stays absent, so optional fields can be passed without a check first.
void make_utf8(std::optional<std::string>& text) {
  if (text) make_utf8(*text);
}

float finite_or_one(float value) { return std::isfinite(value) ? value : 1.0f; }

}  // namespace

// Used on both sides, when the geometry is read at start-up and when it is saved. Its result
// passes through it again unchanged, because clamped sizes and kept values already meet every
// test.
std::optional<WindowGeometry> sanitize_window(const WindowSnapshot& window) {
  auto [width, height] = window.size;
  // This must come before the clamp, which would turn an infinite size into 16384 and let NaN
  // through. A size of 0.5 by 300 gives none, while 300 by 200 is usable and becomes 400 by 240.
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1.0f || height < 1.0f)
    return std::nullopt;
  WindowGeometry geometry;
  geometry.size = {std::clamp(width, 400.0f, 16384.0f), std::clamp(height, 240.0f, 16384.0f)};
  if (window.pos) {
    auto [x, y] = *window.pos;
    // A bad position drops only the position; the size and flags still count. Negative coordinates
    // pass, since only the magnitude is limited.
    if (std::isfinite(x) && std::isfinite(y) && std::fabs(x) < 1000000.0f && std::fabs(y) < 1000000.0f)
      geometry.pos = window.pos;
  }
  if (window.pixels_per_point) {
    float ppp = *window.pixels_per_point;
    // Out-of-range scales are dropped, not clamped: 0.25 and 16 are kept, 20 leaves the field
    // empty.
    if (std::isfinite(ppp) && ppp >= 0.25f && ppp <= 16.0f) geometry.pixels_per_point = ppp;
  }
  geometry.maximized = window.maximized;
  geometry.fullscreen = window.fullscreen;
  return geometry;
}

WindowSnapshot window_snapshot(const WindowGeometry& geometry) {
  WindowSnapshot window;
  window.size = geometry.size;
  window.pos = geometry.pos;
  window.maximized = geometry.maximized;
  window.fullscreen = geometry.fullscreen;
  window.pixels_per_point = geometry.pixels_per_point;
  return window;
}

// Takes its own copy, so the caller's state is not changed. No tab, row or cell is removed or
// reordered, which keeps the deck's tab indexes and `active` pointing at the same tabs.
SessionState sanitized_for_saving(SessionState state) {
  // The writer puts 1 in the file whatever is here, so any other value would not read back equal.
  state.version = 1;
  for (TabSnapshot& tab : state.tabs) {
    // Each optional string of TabSnapshot has to be in this list. One left out could hold bad
    // bytes that the writer replaces, and the state read back would then differ.
    for (auto* text : {&tab.cwd, &tab.user_title, &tab.last_command, &tab.machine_name,
                       &tab.vesk_folder, &tab.vesk_module, &tab.vesk_slug, &tab.vesk_room,
                       &tab.key, &tab.viewer_path, &tab.agent_id, &tab.agent_name, &tab.agent_tag,
                       &tab.agent_session})
      make_utf8(*text);
    if (tab.resume) {
      make_utf8(tab.resume->agent);
      make_utf8(tab.resume->session_id);
      make_utf8(tab.resume->name);
    }
  }
  if (state.deck) {
    DeckSnapshot& deck = *state.deck;
    for (DeckRowSnapshot& row : deck.rows) {
      row.weight = finite_or_one(row.weight);
      for (DeckCellSnapshot& cell : row.cells) cell.weight = finite_or_one(cell.weight);
    }
    for (DeckColumnSnapshot& column : deck.columns) column.weight = finite_or_one(column.weight);
    for (MinimizedSnapshot& m : deck.minimized) {
      // Origin has two alternatives, so not a cell means a column. With a third one, the std::get
      // below would throw for it.
      if (auto* cell = std::get_if<Origin::Cell>(&m.origin.place)) {
        cell->weight = finite_or_one(cell->weight);
        cell->row_weight = finite_or_one(cell->row_weight);
      } else {
        auto& column = std::get<Origin::Column>(m.origin.place);
        column.weight = finite_or_one(column.weight);
      }
    }
    // Unlike the required weights, this one may be absent, so a non-finite value is dropped
    // instead of becoming 1.0.
    if (deck.body_weight && !std::isfinite(*deck.body_weight)) deck.body_weight.reset();
  }
  if (state.window) {
    auto geometry = sanitize_window(*state.window);
    // Going through WindowGeometry and back applies the same limits as loading does; a window
    // without a usable size is left out of the file.
    state.window = geometry ? std::optional(window_snapshot(*geometry)) : std::nullopt;
  }
  make_utf8(state.saved_at);
  return state;
}

std::optional<fs::path> session_path() {
  auto config = config_dir();
  if (!config) return std::nullopt;
  std::error_code ec;
  // An existing folder is not an error here, so this can run on every load and save. The
  // error_code form reports failure through `ec` instead of throwing.
  fs::create_directories(*config, ec);
  if (ec) {
    logger.warn("session: failed to create {}: {}", config->string(), ec.message());
    return std::nullopt;
  }
  return *config / "session.json";
}

std::optional<WindowGeometry> load_saved_window() {
  auto config = config_dir();
  if (!config) return std::nullopt;
  // Joins the path itself because session_path would create the folder and might log.
  auto text = read_file(*config / "session.json");
  if (!text) return std::nullopt;
  // The whole document is parsed to reach the window, so an error anywhere in it, even in a tab,
  // also loses the geometry.
  auto state = read_session_state(*text);
  if (!state || !state->window) return std::nullopt;
  return sanitize_window(*state->window);
}

std::string session_timestamp_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local{};
  ::localtime_r(&now.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  // No fraction, or 3, 6 or 9 digits: the shortest that loses nothing.
  long nanos = now.tv_nsec;
  if (nanos != 0) {
    // Zero padding keeps the place value: 5000000 ns gives ".005". 120500000 ns is not whole
    // milliseconds but is whole microseconds, so it gives ".120500".
    if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
    else out += fmt::format(".{:09}", nanos);
  }
  // Seconds east of UTC. The sign is taken off first so that division and remainder work on a
  // positive number: -12600 becomes 12600, then 3 hours and 1800 seconds, written "-03:30".
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  return out;
}

std::optional<SessionState> load_session_state() {
  auto path = session_path();
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) {
    if (text.error().first != ReadFailure::Missing)
      logger.warn("session: read {} failed: {}", path->string(), text.error().second);
    return std::nullopt;
  }
  // One parse error discards the whole session; no part of it is restored.
  auto state = read_session_state(*text);
  if (!state) {
    logger.warn("session: parse {} failed: {} — starting fresh", path->string(), state.error());
    return std::nullopt;
  }
  logger.info("session: restored {} tab(s) from {}", state->tabs.size(), path->string());
  return std::move(*state);
}

bool save_session_state(const SessionState& state) {
  auto path = session_path();
  if (!path) return false;

  // The caller's state may hold non-finite weights or bad bytes; only this cleaned copy reaches
  // the writer.
  SessionState clean = sanitized_for_saving(state);
  // The full text is built in memory before the file is touched.
  std::string buffer;
  write_session_state(clean, buffer);

  // The failure reason picks what the warning names: both paths for a rename, the folder for its
  // flush, and the temporary file for anything else.
  if (auto written = base::write_file_atomically(*path, buffer); !written) {
    const auto& error = written.error();
    if (error.reason == base::AtomicWriteFailure::Rename)
      logger.warn("session: rename {} → {} failed: {}", error.temporary.string(), path->string(),
                  system_message(error.system_error));
    else if (error.reason == base::AtomicWriteFailure::FlushFolder)
      logger.warn("session: flush of {} failed: {}", path->parent_path().string(), system_message(error.system_error));
    else
      logger.warn("session: write {} failed: {}", error.temporary.string(), system_message(error.system_error));
    // Replaced but perhaps not on the disk yet: the next save tries again.
    return error.reason == base::AtomicWriteFailure::FlushFolder;
  }
  logger.debug("session: saved {} tab(s) to {}", clean.tabs.size(), path->string());
  return true;
}

}  // namespace tolvane
