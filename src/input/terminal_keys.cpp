// The terminal key table: plain, control and Alt forms of the keys the
// terminal view sends itself.
#include "input/terminal_keys.hpp"

#include <optional>

namespace tolvane {
namespace {

constexpr char esc = '\x1b';

// The sequence of a key that is not text, or none for keys that arrive as
// text (and for keys a terminal does not send at all).
std::optional<std::string> table_sequence(Key key, KeyModes modes) {
  // Cursor keys: CSI normally, SS3 in application cursor mode.
  const char* cursor_intro = modes.app_cursor ? "\x1bO" : "\x1b[";
  switch (key) {
    case Key::ArrowUp: return std::string(cursor_intro) + "A";
    case Key::ArrowDown: return std::string(cursor_intro) + "B";
    case Key::ArrowRight: return std::string(cursor_intro) + "C";
    case Key::ArrowLeft: return std::string(cursor_intro) + "D";
    case Key::Home: return std::string(cursor_intro) + "H";
    case Key::End: return std::string(cursor_intro) + "F";
    case Key::Insert: return "\x1b[2~";
    case Key::Delete: return "\x1b[3~";
    case Key::PageUp: return "\x1b[5~";
    case Key::PageDown: return "\x1b[6~";
    case Key::Tab: return "\t";
    case Key::Backspace: return "\x7f";
    case Key::Enter: return "\r";
    case Key::Escape: return "\x1b";
    case Key::F1: return "\x1bOP";
    case Key::F2: return "\x1bOQ";
    case Key::F3: return "\x1bOR";
    case Key::F4: return "\x1bOS";
    case Key::F5: return "\x1b[15~";
    case Key::F6: return "\x1b[17~";
    case Key::F7: return "\x1b[18~";
    case Key::F8: return "\x1b[19~";
    case Key::F9: return "\x1b[20~";
    case Key::F10: return "\x1b[21~";
    case Key::F11: return "\x1b[23~";
    case Key::F12: return "\x1b[24~";
    default: return std::nullopt;
  }
}

// Ctrl with a letter or [ \ ]: the C0 control byte of that key.
std::optional<char> control_byte(Key key) {
  if (key >= Key::A && key <= Key::Z)
    return static_cast<char>(1 + static_cast<int>(key) - static_cast<int>(Key::A));
  switch (key) {
    case Key::OpenBracket: return '\x1b';
    case Key::Backslash: return '\x1c';
    case Key::CloseBracket: return '\x1d';
    default: return std::nullopt;
  }
}

}  // namespace

std::string terminal_key_bytes(const KeyEvent& event, KeyModes modes) {
  if (!event.pressed) return {};
  const Modifiers& m = event.modifiers;
  if (m.ctrl && !m.alt) {
    if (auto byte = control_byte(event.key)) return std::string(1, *byte);
    return table_sequence(event.key, modes).value_or(std::string());
  }
  auto sequence = table_sequence(event.key, modes);
  if (!sequence) return {};
  if (m.alt && !m.ctrl) return esc + *sequence;
  return *sequence;
}

std::string terminal_text_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

std::vector<TerminalInput> terminal_inputs_from(FrameInput& input, bool app_cursor) {
  std::vector<TerminalInput> out;
  std::vector<InputEvent> kept;
  kept.reserve(input.events.size());
  auto& events = input.events;
  // The key press behind a copy, cut or paste event arrives right after it
  // and must not also send its control byte.
  bool skip_next_press = false;
  for (size_t i = 0; i < events.size(); ++i) {
    InputEvent& event = events[i];
    if (std::holds_alternative<CopyEvent>(event)) {
      bool shift = false;
      for (size_t j = i + 1; j < events.size(); ++j) {
        if (const auto* key = std::get_if<KeyEvent>(&events[j])) {
          shift = key->modifiers.shift;
          break;
        }
      }
      out.push_back(shift ? TerminalInput::copy() : TerminalInput::copy_or_interrupt());
      skip_next_press = true;
    } else if (std::holds_alternative<CutEvent>(event)) {
      out.push_back(TerminalInput::bytes("\x18"));
      skip_next_press = true;
    } else if (auto* paste = std::get_if<PasteEvent>(&event)) {
      if (!paste->text.empty()) out.push_back(TerminalInput::paste(paste->text));
      skip_next_press = true;
    } else if (auto* text = std::get_if<TextEvent>(&event)) {
      std::string bytes = terminal_text_bytes(text->text);
      if (!bytes.empty()) out.push_back(TerminalInput::bytes(std::move(bytes)));
    } else if (auto* key = std::get_if<KeyEvent>(&event)) {
      if (key->pressed && skip_next_press) {
        skip_next_press = false;
        continue;
      }
      std::string bytes = terminal_key_bytes(*key, KeyModes{.app_cursor = app_cursor});
      if (!bytes.empty()) out.push_back(TerminalInput::bytes(std::move(bytes)));
    } else {
      kept.push_back(std::move(event));
    }
  }
  events = std::move(kept);
  return out;
}

}  // namespace tolvane
