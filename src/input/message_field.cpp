// The message field's key rules.
#include "input/message_field.hpp"

#include <base/white_space.hpp>

namespace tolvane {

// Ctrl is not looked at, so Ctrl+Enter passes, while Ctrl+Shift+Enter fails on its Shift.
bool is_send_press(const KeyEvent& event) {
  return event.key == Key::Enter && event.pressed && !event.modifiers.shift && !event.modifiers.alt;
}

bool message_submitted(bool send_pressed, bool enabled, std::string_view message) {
  // The trimmed copy serves only the blank test.
  return send_pressed && enabled && !::base::trim_white_space(message).empty();
}

}  // namespace tolvane
