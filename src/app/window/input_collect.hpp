// Turns the window system's events into the frame's ordered event list, and
// remembers which raw event each entry came from, so that only the raw
// events whose entries nobody consumed are handed to the toolkit's widgets.
// Events that one frame cannot take in order wait for the next one.
#pragma once

#include "input/input.hpp"

#include <SDL.h>

#include <array>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace tolvane::app {

// The program's key for a key code or a scan code; none for keys it does
// not name.
std::optional<Key> key_from_keycode(SDL_Keycode code);
std::optional<Key> key_from_scancode(SDL_Scancode code);

Modifiers modifiers_from(Uint16 mod);

class InputCollector {
public:
  // Adds one raw event. Returns true when it is something a frame must
  // answer (input, a change of the window), false for events nobody draws
  // for (clipboard changes, key-map changes and the like). Pointer places
  // are in the window's points, as SDL reports them.
  //
  // The toolkit sees only a frame's final state (which keys are down, which
  // widget a click made active), not the order of the frame's events. So a
  // frame stops before an event that it could not take in order, which then
  // starts the next frame's events: a key or text after a button press
  // (the click may move the keyboard elsewhere: the keys go where it put
  // them), a button press after a key or text (the keys go where the
  // keyboard was before the click), and the release of a key pressed in the
  // same frame (the press would vanish).
  bool add(const SDL_Event& raw);

  // This frame's events in order; the raw events stay for `unconsumed_raw`.
  FrameInput take_input();

  // Adds an event that has no raw event behind it (a screenshot) to this
  // frame's events.
  void add_synthetic(InputEvent event);

  // The raw events of this frame to hand to the toolkit, in order: events
  // that made no entry, and events all of whose entries are still in
  // `remaining`. Ends this frame: the events that waited become the next
  // frame's.
  std::vector<SDL_Event> unconsumed_raw(const FrameInput& remaining);

  // Whether a pointer button (SDL's number) is down as the events of the
  // frames handed out so far leave it, consumed or not. The window system's
  // own state may already hold a press or a release that waits for a later
  // frame.
  bool button_down(Uint8 button) const { return button < buttons_down_.size() && buttons_down_[button]; }

  // Whether events are held for the next frame (between `unconsumed_raw`
  // and the next `add`: events that this frame could not take).
  bool events_wait() const { return !batches_.front().raws.empty() || !batches_.front().entries.empty(); }

  // Whether the process was asked to end (SIGTERM or SIGINT, which the
  // window system turns into its quit event) since the last call. Unlike a
  // close request this is not a question for the user: a logout or a
  // service manager waits for the program to go.
  bool take_terminate() { return std::exchange(terminate_, false); }

private:
  struct Entry {
    InputEvent event;
    std::optional<size_t> raw;  // index into the batch's raws
  };
  // The events of one frame.
  struct Batch {
    std::vector<SDL_Event> raws;
    std::vector<Entry> entries;
    bool keyboard = false;                // holds a key or text event
    bool button_pressed = false;          // holds a pointer button press
    std::vector<SDL_Scancode> keys_down;  // keys pressed in it
  };
  // This frame's batch first; never empty.
  std::deque<Batch> batches_ = std::deque<Batch>(1);
  bool terminate_ = false;
  std::array<bool, 8> buttons_down_{};
};

}  // namespace tolvane::app
