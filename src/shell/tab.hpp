// One tile of the deck: the fields every tab has and its kind. Each kind's
// payload is a type of its own folder (the shell's in shell_session.hpp),
// held through a pointer, so that code which needs a tab's id, title and
// folder compiles neither the terminal model nor the pty nor any other
// kind's subsystem.
#pragma once

#include "shell/tab_id.hpp"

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

// The payload of each kind, each declared in its own header.
struct ShellSession;  // shell/shell_session.hpp
struct ViewerState;   // viewer/viewer_state.hpp
struct AgentState;    // agents/agent_state.hpp
struct DaemonState;   // daemon/daemon_state.hpp
struct VeskState;     // vesk/vesk_state.hpp

// Deletes a payload with the function chosen where it was made, where its
// type is complete, so that code which only names the payload can still
// move and destroy tabs.
struct PayloadDeleter {
  void (*destroy)(void*) = nullptr;
  void operator()(void* payload) const { destroy(payload); }
};

template <class Payload>
using TabPayload = std::unique_ptr<Payload, PayloadDeleter>;

// A new payload; needs the payload's own header.
template <class Payload, class... Args>
TabPayload<Payload> make_tab_payload(Args&&... args) {
  return TabPayload<Payload>(new Payload(std::forward<Args>(args)...),
                             PayloadDeleter{[](void* payload) { delete static_cast<Payload*>(payload); }});
}

using TabKind = std::variant<TabPayload<ShellSession>, TabPayload<ViewerState>, TabPayload<AgentState>,
                             TabPayload<DaemonState>, TabPayload<VeskState>>;

struct GridSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const GridSize&, const GridSize&) = default;
};

struct Tab {
  // A shell tab with a fresh session.
  Tab();

  TabId id = 0;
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

  // Whether the tab is of the kind whose payload is `Payload`.
  template <class Payload>
  bool holds() const {
    return std::holds_alternative<TabPayload<Payload>>(kind);
  }
  ShellSession* shell() { return payload<ShellSession>(); }
  const ShellSession* shell() const { return payload<ShellSession>(); }
  // A shell tab whose link is a machine's console.
  bool is_console() const;

 private:
  template <class Payload>
  Payload* payload() const {
    const auto* held = std::get_if<TabPayload<Payload>>(&kind);
    return held ? held->get() : nullptr;
  }
};

// The title to show: the user's; else the tab's own with the short folder
// beside it when they differ; else the short folder; else "shell".
std::string tab_title(const Tab& tab);

}  // namespace tolvane
