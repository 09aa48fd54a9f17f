// Turns the window system's events into the frame's ordered event list, and
// remembers which raw event each entry came from, so that only the raw
// events whose entries nobody consumed are handed to the toolkit's widgets.
#pragma once

#include "input/input.hpp"

#include <SDL.h>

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
  bool add(const SDL_Event& raw);

  // This frame's events in order, moved out; the raw events stay for
  // `unconsumed_raw`.
  FrameInput take_input();

  // Adds an event that has no raw event behind it (a screenshot).
  void add_synthetic(InputEvent event);

  // The raw events to hand to the toolkit, in order: events that made no
  // entry, and events all of whose entries are still in `remaining`.
  // Clears the collector.
  std::vector<SDL_Event> unconsumed_raw(const FrameInput& remaining);

  // Whether the process was asked to end (SIGTERM or SIGINT, which the
  // window system turns into its quit event) since the last call. Unlike a
  // close request this is not a question for the user: a logout or a
  // service manager waits for the program to go.
  bool take_terminate() { return std::exchange(terminate_, false); }

private:
  struct Entry {
    InputEvent event;
    std::optional<size_t> raw;  // index into raws_
  };
  std::vector<SDL_Event> raws_;
  std::vector<Entry> entries_;
  bool terminate_ = false;
};

}  // namespace tolvane::app
