// What every modal window and list pop-up shares: the window's size rule,
// the dimmed screen under it, its frame, the query field that takes the
// keyboard when it opens, and the keys that drive a list.
#pragma once

#include "base/color.hpp"
#include "input/input.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::app {

struct ModalSize {
  float width = 0.0f;
  float height = 0.0f;

  friend bool operator==(const ModalSize&, const ModalSize&) = default;
};

// A fixed window's size on a screen: at most `width` wide and the smaller
// of (screen height − 100) and `height_cap` high, within the screen less 24
// points each way, and never below 240 × 160.
ModalSize modal_size(float screen_width, float screen_height, float width, float height_cap);

struct ModalLook {
  const char* id = "";     // the window's identity
  ModalSize size;
  Color stroke;            // its 1.5-point frame
  bool backdrop = true;    // the screen under it dimmed (black at alpha 140)
  float top_offset = 80.0f;  // anchored at the top centre this far down
};

// Opens the modal window (always drawn; close it with end_modal_window).
void begin_modal_window(const ModalLook& look);
void end_modal_window();

// This frame's keys for a list, read without taking them: Down or Ctrl+N,
// Up or Ctrl+P, Enter, Escape, each pressed at least once.
struct ListKeys {
  bool down = false;
  bool up = false;
  bool enter = false;
  bool escape = false;
};
ListKeys list_keys(const FrameInput& input);

// Takes every Enter and Escape press out of the input: the key that
// answered a pop-up never reaches the focused terminal.
void take_answer_keys(FrameInput& input);

// The single-line query field: its identity salted with the opening count
// (each opening a fresh field), the keyboard given to it whenever it lacks
// it, text in `ink` at 16 points over the full width.
void query_field(std::string_view salt, std::uint64_t generation, std::string& query, std::string_view hint, Color ink);

}  // namespace tolvane::app
