// The key rules of the message field: Enter sends, Shift+Enter and
// Alt+Enter start a new line, Ctrl+Enter sends like Enter; a blank message
// is never sent and the field itself never empties the text.
#pragma once

#include "input/input.hpp"

#include <string_view>

namespace tolvane {

// Whether the event is a press that asks to send: Enter pressed (held-key
// repeats too) while neither Shift nor Alt is held.
bool is_send_press(const KeyEvent& event);

// Whether the field reports a send this frame.
bool message_submitted(bool send_pressed, bool enabled, std::string_view text);

}  // namespace tolvane
