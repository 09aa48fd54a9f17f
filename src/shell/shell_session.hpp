// The payload of a shell tab: a terminal model fed from a pseudo-terminal
// (or a machine's console), with what the output pump and the view keep
// between frames, and the services that reach into it. Only the code that
// works on the terminal includes this; the tab record names it alone.
#pragma once

#include "base/color.hpp"
#include "shell/observation.hpp"
#include "shell/picture_filter.hpp"
#include "shell/tab.hpp"
#include "shell/terminal_palette.hpp"

#include <pty/session.hpp>
#include <vt/cell.hpp>
#include <vt/terminal.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tolvane {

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
  // What the current line (and the submitted one) holds: typed bytes,
  // pasted bytes.
  bool typed = false, pasted = false;
  bool submitted_typed = false, submitted_pasted = false;
};

// The payload of a shell tab.
struct ShellSession {
  // The model: parser, grid, history (10,000 lines), selection and scroll
  // position. Written by the pump and read by the view, both on the UI
  // thread.
  vt::Terminal terminal{30, 100};
  PtyLink link;
  std::optional<PictureChannel> pictures;  // machine consoles only
  std::string osc7_tail;                   // carried between chunks for the OSC 7 scan
  bool cwd_reported = false;               // the shell has told its folder at least once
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

// A cell's (foreground, background) from the tab's palette, with inverse
// and dim applied. Opaque white on white for other kinds.
std::pair<Color, Color> cell_colors(const Tab& tab, const vt::Cell& cell);

// Writes bytes to the shell or console; failures are logged at debug level.
void pty_write(PtyLink& link, std::string_view bytes);

// Pushes a grid size to the pseudo-terminal or console.
void pty_resize(PtyLink& link, GridSize grid);

// Sizes the tab's grid: the link and the model, when it changed.
void resize_tab_grid(Tab& tab, GridSize grid);

}  // namespace tolvane
