// The message field the agent chat and the assistant's question box share:
// a frameless multi-line editor that grows with its text up to 170 points
// and scrolls beyond; Enter sends, Shift+Enter or Alt+Enter starts a new
// line. The caller owns the text, sends it and clears it.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::app {

struct MessageInputResult {
  bool changed = false;    // the editor changed the text this frame
  bool hovered = false;
  bool focused = false;    // the field has the keyboard focus after drawing
  bool submitted = false;  // the user asked to send the text this frame
};

// The widget id is the caller's stable identity for the field. A disabled
// field cannot be edited and never reports a send. With `take_focus` the
// field takes the keyboard this frame.
MessageInputResult message_input(std::string_view widget_id, std::string& text, std::string_view hint, bool enabled,
                                 bool take_focus = false);

}  // namespace tolvane::app
