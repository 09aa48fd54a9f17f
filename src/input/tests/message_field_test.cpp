// The message field's Enter, Shift+Enter, Alt+Enter and Ctrl+Enter rules.
#include "input/message_field.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Shift or Alt blocks the send whatever else is held, which the Ctrl+Shift+Enter row pins down.
TEST(MessageField, WhichEnterPressesSend) {
  const struct {
    const char* what;
    // The rows fill this by position: key, physical key, pressed, repeat, modifiers. A new field
    // in the middle of `KeyEvent` would shift them.
    KeyEvent event;
    bool sends;
  } cases[] = {
      {"Enter", {Key::Enter, {}, true, false, {}}, true},
      {"held Enter repeating", {Key::Enter, {}, true, true, {}}, true},
      {"Ctrl+Enter", {Key::Enter, {}, true, false, {.ctrl = true, .command = true}}, true},
      {"Shift+Enter", {Key::Enter, {}, true, false, {.shift = true}}, false},
      {"Alt+Enter", {Key::Enter, {}, true, false, {.alt = true}}, false},
      {"Ctrl+Shift+Enter", {Key::Enter, {}, true, false, {.ctrl = true, .shift = true}}, false},
      {"Enter released", {Key::Enter, {}, false, false, {}}, false},
      {"Space", {Key::Space, {}, true, false, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_send_press(c.event), c.sends) << c.what;
}

// Each refused row breaks a single condition: empty text, blank text, field disabled or no send
// press. "  hi \n" is sent because something is left after trimming.
TEST(MessageField, BlankOrDisabledNeverSends) {
  const struct {
    bool pressed, enabled;
    std::string_view text;
    bool sent;
  } cases[] = {
      {true, true, "hello", true},  {true, true, "  hi \n", true}, {true, true, "", false},
      {true, true, " \n\t ", false}, {true, false, "hello", false}, {false, true, "hello", false},
  };
  for (const auto& c : cases) EXPECT_EQ(message_submitted(c.pressed, c.enabled, c.text), c.sent) << c.text;
}

}  // namespace
}  // namespace tolvane
