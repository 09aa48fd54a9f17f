// One tile of the deck: the fields every tab has, the kinds of tab with
// their payloads, and in full the shell kind: a terminal model fed from a
// pseudo-terminal (or a machine's console), with what the output pump and
// the view keep between frames.
#pragma once

#include "color.hpp"
#include "observation.hpp"
#include "picture_filter.hpp"

#include <pty/session.hpp>
#include <vt/cell.hpp>
#include <vt/terminal.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tolvane {

using Instant = std::chrono::steady_clock::time_point;

// Asks the window for a new frame. Holds one handle on the window and may
// be called from any thread, any number of times.
using Waker = std::function<void()>;

// Puts a text on the system clipboard (the view gives the toolkit's).
using ClipboardWriter = std::function<void(std::string_view)>;

// What the terminal model reports while it consumes output.
struct TermEvent {
  enum class Kind : std::uint8_t { Reply, Title, Bell };
  Kind kind = Kind::Bell;
  std::string text;  // Reply: bytes to write back; Title: the new title
  friend bool operator==(const TermEvent&, const TermEvent&) = default;
};

// The console's state as its backend reports it.
struct ConsoleStatus {
  // 0 ok, 1 rebooted, 2 device offline, 3 paused, 4 busy, 5 refused,
  // 6 ended, 7 unknown.
  std::uint8_t state = 7;
  std::optional<std::string> detail;
};

// A machine's console behind a shell tab. None of the operations blocks.
class ConsoleBackend {
 public:
  virtual ~ConsoleBackend() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void resize(std::uint16_t rows, std::uint16_t cols) = 0;
  virtual void set_focused(bool focused) = 0;
  virtual ConsoleStatus status() const = 0;
  // The next output chunk without waiting.
  virtual std::optional<std::string> try_receive_output() = 0;
  // True once the console has ended.
  virtual bool ended() = 0;
  virtual std::string name() const = 0;  // may be empty
  virtual bool is_local_machine() const = 0;
  // Whether a typed line belongs to the shell; a console always says yes.
  virtual bool shell_owns_terminal() const { return true; }
  virtual void open_page() = 0;
};

// A shell on a pseudo-terminal of this computer.
struct LocalPty {
  // The master, its writer, the reader's output queue and the threads.
  // Shared only so that a Tab stays movable; the UI thread is its one user.
  std::shared_ptr<pty::Session> session;
  std::optional<std::uint32_t> pid;
};

struct ConsoleLink {
  std::shared_ptr<ConsoleBackend> backend;
};

// Where input goes and output comes from.
using PtyLink = std::variant<LocalPty, ConsoleLink>;

// The command line the user is typing, rebuilt from the input bytes.
struct LineCapture {
  std::string current;
  std::optional<std::string> submitted;
  // 0 normal, 1 after ESC, 2 inside a control sequence, 3 after ESC O.
  std::uint8_t escape = 0;
};

// Palette indices past the 16 ANSI colours.
inline constexpr std::size_t kPaletteForeground = 16;
inline constexpr std::size_t kPaletteBackground = 17;
inline constexpr std::size_t kPaletteCursor = 18;
inline constexpr std::size_t kPaletteSelection = 19;
using TerminalPalette = std::array<Color, 20>;

// The payload of a shell tab.
struct ShellSession {
  // The model: parser, grid, history (10,000 lines), selection and scroll
  // position. Written by the pump and read by the view, both on the UI
  // thread.
  vt::Terminal terminal{30, 100};
  PtyLink link;
  std::optional<PictureChannel> pictures;  // machine consoles only
  std::string osc7_tail;                   // carried between chunks for the OSC 7 scan
  LineCapture line;
  std::optional<std::pair<std::string, Instant>> pending_replay;
  std::optional<std::string> restored_output;
  std::optional<Instant> spilled_at;
  ObserverHandle observer;  // the companion's channel, when it watches
  // 16 ANSI colours, then foreground, background, cursor, selection.
  TerminalPalette palette{};
  std::optional<std::pair<float, float>> cell_metrics;  // cell width, height in points
  Waker waker;                                          // asks for a frame
};

// Payloads of the other kinds; their own subsystems fill them in.
struct ViewerState {};
struct AgentState {};
struct DaemonState {};
struct VeskState {};

using TabKind = std::variant<ShellSession, ViewerState, AgentState, DaemonState, VeskState>;

struct GridSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const GridSize&, const GridSize&) = default;
};

struct Tab {
  std::uint64_t id = 0;
  TabKind kind;
  std::string title;
  std::string key;  // random UUID, 32 lower-case hex digits; names the spill file
  std::optional<std::string> user_title;
  std::optional<std::string> cwd;
  std::optional<std::string> last_command;
  Instant last_output{};
  std::optional<Instant> bell_at;
  float font_size = 16.0f;
  GridSize grid;  // last applied to the terminal and its pseudo-terminal
  bool exited = false;
  bool focused = false;

  ShellSession* shell() { return std::get_if<ShellSession>(&kind); }
  const ShellSession* shell() const { return std::get_if<ShellSession>(&kind); }
  // A shell tab whose link is a machine's console.
  bool is_console() const;
};

// The title to show: the user's; else the tab's own with the short folder
// beside it when they differ; else the short folder; else "shell".
std::string tab_title(const Tab& tab);

// One request the view makes from an input event, applied in order.
struct TerminalInput {
  enum class Kind : std::uint8_t { Bytes, Paste, Copy, CopyOrInterrupt };
  Kind kind = Kind::Bytes;
  std::string data;  // Bytes: the bytes; Paste: the text

  static TerminalInput bytes(std::string b) { return {Kind::Bytes, std::move(b)}; }
  static TerminalInput paste(std::string text) { return {Kind::Paste, std::move(text)}; }
  static TerminalInput copy() { return {Kind::Copy, {}}; }
  static TerminalInput copy_or_interrupt() { return {Kind::CopyOrInterrupt, {}}; }
  friend bool operator==(const TerminalInput&, const TerminalInput&) = default;
};

// Each frame for every shell tab: puts a due replay on the prompt line,
// drains the output (pictures filtered out of consoles, OSC 7 folders
// read, the companion told), feeds the model, notices the end of the
// shell and acts on the model's replies, titles and bells. Nothing for
// other kinds.
void pump_terminal_output(Tab& tab);

// Follows the typed line, then writes, pastes or copies.
void apply_terminal_input(Tab& tab, const ClipboardWriter& clipboard, const TerminalInput& input);

// A cell's (foreground, background) from the tab's palette, with inverse
// and dim applied. Opaque white on white for other kinds.
std::pair<Color, Color> cell_colors(const Tab& tab, const vt::Cell& cell);

// Writes bytes to the shell or console; failures are logged at debug level.
void pty_write(PtyLink& link, std::string_view bytes);

// Pushes a grid size to the pseudo-terminal or console.
void pty_resize(PtyLink& link, GridSize grid);

// Sizes the tab's grid: the link and the model, when it changed.
void resize_tab_grid(Tab& tab, GridSize grid);

// Feeds output of an earlier run into the model before any live output;
// its replies, titles and bells are dropped.
void put_back_restored_output(Tab& tab);

}  // namespace tolvane
