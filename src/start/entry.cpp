// The program entry: one-shot requests, logger, fatal-error hook, leaving
// the launching terminal's session, then the window.
#include "start/entry.hpp"

#include "app/frame/start.hpp"
#include "app/vesk/vesk_host.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "input/keys.hpp"
#include "start/jit_check.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace tolvane {
namespace {

// Runs the program from its arguments to the window. run_main first answers the one-shot requests,
// which return before any logger or session change, then reads the value options, installs the
// logger and the terminate hook, leaves the launching session and opens the window. The folder
// given with --vesk is also kept here under a lock until take_pending_vesk_folder collects it.
const log::Target logger{"tolvane"};

// The seven built-in themes, in their fixed order.
constexpr std::string_view builtin_theme_names[] = {
    "dravik", "dravik-magenta", "dravik-amber", "dravik-phosphor", "dravik-ice", "neonwire", "midnight",
};

std::mutex pending_vesk_lock;
// Guarded by pending_vesk_lock. A second put before a take replaces the earlier folder.
std::optional<std::string> pending_vesk_folder;

void put_pending_vesk_folder(std::string folder) {
  std::lock_guard hold(pending_vesk_lock);
  pending_vesk_folder = std::move(folder);
}

// Only whole arguments match, so "--check-jit=1" is not "--check-jit". The position does not
// matter, and the value of another option is matched too.
bool has_arg(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    return std::find(names.begin(), names.end(), arg) != names.end();
  });
}

void print_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The WebAssembly self-test: compile a 41-byte module exporting
// add(i32, i32) -> i32 and call it with 2 and 3.
int check_jit() {
  auto checked = run_jit_check();
  if (!checked) {
    print_line(stderr, "jit check failed: " + checked.error());
    return 1;
  }
  print_line(stdout, "jit ok");
  return 0;
}

// Set by run_main when it installs on_terminate, and null until then.
std::terminate_handler previous_terminate = nullptr;

// A fatal error on any thread: log it first, then let the previous handler
// report it as usual.
[[noreturn]] void on_terminate() {
  // This text stays when terminate was reached with no exception in flight, for example by
  // destroying a thread that is still joinable.
  std::string report = "terminate called without an active exception";
  if (auto failure = std::current_exception()) {
    try {
      // Rethrowing is how the type of the stored exception is found; both handlers catch it again,
      // so nothing leaves this function.
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      report = fmt::format("uncaught exception: {}", error.what());
    } catch (...) {
      report = "uncaught exception of an unknown type";
    }
  }
  logger.error("PANIC: {}", report);
  if (previous_terminate) previous_terminate();
  // Reached when there is no previous handler or it returns; a [[noreturn]] function must not come
  // back.
  std::abort();
}

void leave_launching_session() {
  // setsid fails when the process already leads a process group, as a job started directly from an
  // interactive shell usually does. The hangup signal is then ignored instead, since the process
  // stays in the terminal's session.
  if (setsid() >= 0) {
    logger.info("launcher :: {}", "left the launching terminal's session");
    return;
  }
  signal(SIGHUP, SIG_IGN);
  logger.info("launcher :: {}", "already a group leader; hangups from the launching terminal ignored");
}

// The window: the start-up theme, the window options and the runner. With
// no display to open a window on, a clear error instead of the window
// system's own.
int run_window(const std::optional<std::string>& theme) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset, and one non-empty variable of the two is enough to go on.
  if ((!display || !*display) && (!wayland || !*wayland)) {
    print_line(stderr, "Error: no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    return 1;
  }
  return app::start_window(theme);
}

}  // namespace

std::optional<std::string> flag_value(const std::vector<std::string>& args,
                                      std::string_view option) {
  // Index 0 is the program's own name and is skipped.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == option) {
      // The next argument is taken whatever it looks like: in "--theme --vesk" the theme is
      // "--vesk". An option that comes last has no value.
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    // The length test comes first so that the character after the option exists. "--theme=a" gives
    // "a", "--theme=" gives an empty text rather than none, and "--themes" fails because an s
    // stands where the '=' must be.
    if (arg.size() > option.size() && arg.starts_with(option) && arg[option.size()] == '=')
      return arg.substr(option.size() + 1);
  }
  return std::nullopt;
}

std::string usage_text() {
  // This is a format string with one placeholder, the editor in the last line; a literal brace
  // added to the text must be doubled.
  return fmt::format(R"(tolvane 0.15.1 — power-efficient terminal built for agents

USAGE:
  tolvane                  launch the GUI
  tolvane --theme <name>   start with the named theme (or set TOLVANE_THEME=<name>)
  tolvane --themes         list bundled themes
  tolvane --vesk <folder> open the vesk in that folder in a tile; saving a new build swaps it in
  tolvane --version        print version
  tolvane --help           this message

KEYS (inside the app):
  ⌘K command palette (full action list + help)

  every tab is a live tile in the deck — the arrows steer it:
    ⌘←→↑↓       move the keyboard to the neighboring tile
    ⌘ arrow ×2  double-tap: jump to that edge of the deck
    ⌘⌥ arrows   move the hot TILE (past an end makes a new row)
    ⌘⌥⇧ arrows  grow / shrink it
    ⌘↵          zoom it to the whole window, and back
    ⇧-drag      pick a tile up and move it
    ⌘-drag      resize it (or drag the gutter between two tiles)

  ⌘T new tab · ⌘W close · ⌘P switcher · ⌘1-9 jump to a tile
  ⌘J focus the command bar · ⌘⇧J show / hide it
  ⌘E your DRAVIK Daemon's tile · ⌘⇧E talk to it
  ⌘⇧L next layout · ⌘⇧D re-deal the current one
  ⌘+/-/0 font zoom · double-click a tab title to rename

DROP a file on the window to open it — images & markdown render in a
viewer tab, folders open a shell there, anything else opens in your
editor ([app].editor, $EDITOR, then {}).)",
                     fallback_editor);
}

std::string themes_listing(std::string_view folder) {
  std::string out = "bundled themes:\n";
  for (auto name : builtin_theme_names) out += fmt::format("  \u00b7 {}\n", name);
  out += fmt::format("\ndrop your own at: {}/themes/<name>.toml\n", folder);
  out += fmt::format("then `tolvane --theme <name>` or set `theme = \"<name>\"` in {}/config.toml\n",
                     folder);
  return out;
}

std::optional<std::string> take_pending_vesk_folder() {
  std::lock_guard hold(pending_vesk_lock);
  auto folder = std::move(pending_vesk_folder);
  // A moved-from optional still holds a value, so without the reset a second take would return a
  // leftover string instead of none.
  pending_vesk_folder.reset();
  return folder;
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  // The order of these tests decides between several requests, not the order of the arguments:
  // --check-jit, then version, help and themes.
  if (has_arg(args, {"--check-jit"})) return check_jit();
  if (has_arg(args, {"-V", "--version"})) {
    print_line(stdout, version_line);
    return 0;
  }
  if (has_arg(args, {"-h", "--help"})) {
    print_line(stdout, chord_label(usage_text()));
    return 0;
  }
  if (has_arg(args, {"--themes"})) {
    auto folder = config_dir();
    std::string listing = themes_listing(folder ? folder->string() : "~/.config/tolvane");
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    return 0;
  }

  auto theme = flag_value(args, "--theme");
  if (auto vesk = flag_value(args, "--vesk")) {
    // This call gets the folder first, because the next one moves the text away.
    app::put_startup_vesk_folder(*vesk);
    put_pending_vesk_folder(std::move(*vesk));
  }

  // The logger comes before the hook and the session change, as both write to it.
  log::install(log::options_from_env());
  previous_terminate = std::set_terminate(on_terminate);
  leave_launching_session();
  return run_window(theme);
}

}  // namespace tolvane
