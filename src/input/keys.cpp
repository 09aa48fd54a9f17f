// Shortcut matching and chord labels from one translation table.
#include "input/keys.hpp"

#include <algorithm>

namespace tolvane {
namespace {

struct Pattern {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
};

bool is_arrow(Key key) {
  return key == Key::ArrowDown || key == Key::ArrowLeft || key == Key::ArrowRight ||
         key == Key::ArrowUp;
}

bool is_digit_1_to_9(Key key) {
  return static_cast<int>(key) >= static_cast<int>(Key::Num1) &&
         static_cast<int>(key) <= static_cast<int>(Key::Num9);
}

// These keys already mean something with Ctrl in every terminal program the
// user runs less often than zoom, so they keep plain Ctrl.
bool keeps_plain_ctrl(Key key) {
  return key == Key::Comma || key == Key::Minus || key == Key::Plus || key == Key::Equals ||
         key == Key::Num0;
}

// The character a key of the plain-Ctrl group types on its own.
std::string_view own_character(Key key) {
  switch (key) {
    case Key::Comma: return ",";
    case Key::Minus: return "-";
    case Key::Plus: return "+";
    case Key::Equals: return "=";
    case Key::Num0: return "0";
    default: return {};
  }
}

// Plain Ctrl+letter belongs to the shell (Ctrl+C, Ctrl+D, ...), so the
// application's own chords move to Ctrl+Shift and Alt combinations.
Pattern translate(Modifiers chord, Key key) {
  bool arrow = is_arrow(key);
  if (chord.alt && chord.shift) return {true, true, true};
  if (chord.alt) return arrow ? Pattern{false, true, true} : Pattern{true, true, true};
  if (chord.shift) return arrow ? Pattern{true, false, true} : Pattern{false, true, true};
  if (arrow || is_digit_1_to_9(key)) return {false, true, false};
  if (keeps_plain_ctrl(key)) return {true, false, false};
  return {true, false, true};
}

bool matches(const KeyEvent& event, Key key, Pattern pattern) {
  if (!event.pressed) return false;
  if (event.key != key && event.physical_key != key) return false;
  const Modifiers& held = event.modifiers;
  if (pattern.alt && !held.alt) return false;
  if (pattern.shift && !held.shift) return false;
  if (pattern.ctrl) return held.ctrl;
  return !held.ctrl && !held.command;
}

// One UTF-8 scalar value at `pos`, as its bytes.
std::string_view scalar_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return {};
  unsigned char lead = static_cast<unsigned char>(text[pos]);
  size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return text.substr(pos, std::min(len, text.size() - pos));
}

constexpr std::string_view cmd_sym = "\u2318";
constexpr std::string_view alt_sym = "\u2325";
constexpr std::string_view shift_sym = "\u21E7";
constexpr std::string_view ctrl_sym = "\u2303";
constexpr std::string_view enter_sym = "\u21B5";

bool is_chord_symbol(std::string_view c) {
  return c == cmd_sym || c == alt_sym || c == shift_sym || c == ctrl_sym;
}

bool is_arrow_symbol(std::string_view c) {
  return c == "\u2190" || c == "\u2191" || c == "\u2192" || c == "\u2193";
}

bool is_ascii_letter(std::string_view c) {
  return c.size() == 1 && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
}

}  // namespace

bool consume_shortcut(FrameInput& input, Modifiers chord, Key key) {
  Pattern pattern = translate(chord, key);
  bool removed_any = false;
  auto& events = input.events;
  for (size_t i = 0; i < events.size();) {
    auto* press = std::get_if<KeyEvent>(&events[i]);
    if (!press || !matches(*press, key, pattern)) {
      ++i;
      continue;
    }
    events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
    removed_any = true;
    // An Alt chord also typed its character. A Ctrl chord types none,
    // except on the punctuation keys that keep plain Ctrl: the window
    // system still sends their own character, which must not reach a shell.
    const auto* text = i < events.size() ? std::get_if<TextEvent>(&events[i]) : nullptr;
    if (text && (!pattern.ctrl || text->text == own_character(key)))
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return removed_any;
}

std::string chord_label(std::string_view text) {
  if (text.find(cmd_sym) == std::string_view::npos && text.find(alt_sym) == std::string_view::npos &&
      text.find(shift_sym) == std::string_view::npos && text.find(ctrl_sym) == std::string_view::npos)
    return std::string(text);

  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view c = scalar_at(text, pos);
    if (!is_chord_symbol(c)) {
      out += c;
      pos += c.size();
      continue;
    }
    bool cmd = false, alt = false, shift = false, ctrl = false;
    while (pos < text.size() && is_chord_symbol(c = scalar_at(text, pos))) {
      cmd |= c == cmd_sym;
      alt |= c == alt_sym;
      shift |= c == shift_sym;
      ctrl |= c == ctrl_sym;
      pos += c.size();
    }
    std::string_view next = scalar_at(text, pos);

    if (!cmd) {
      std::string names;
      for (auto [set, name] : {std::pair{ctrl, "Ctrl"}, {alt, "Alt"}, {shift, "Shift"}}) {
        if (!set) continue;
        if (!names.empty()) names += '+';
        names += name;
      }
      out += names;
      if (!next.empty() && next != " " && next != "-") out += '+';
      continue;
    }

    if (next.empty()) {
      out += alt ? "Ctrl+Alt+Shift+" : shift ? "Alt+Shift+" : "Ctrl+Shift+";
      continue;
    }
    if (next == "-" && is_ascii_letter(scalar_at(text, pos + 1))) {
      out += "Ctrl";  // mouse gestures: ⌘-click
      continue;
    }
    bool arrow_word = text.substr(pos, 6) == " arrow";
    if (is_arrow_symbol(next) || arrow_word) {
      out += alt && shift ? "Ctrl+Alt+Shift+" : alt ? "Alt+Shift+" : shift ? "Ctrl+Shift+" : "Alt+";
      if (arrow_word) pos += 1;  // "⌘ arrow" reads "Alt+arrow"
      continue;
    }
    if (alt || shift) {
      out += alt ? "Ctrl+Alt+Shift+" : "Alt+Shift+";
    } else if (next.size() == 1 && next[0] >= '1' && next[0] <= '9') {
      out += "Alt+";
    } else if (next == "+" || next == "," || next == "-" || next == "0" || next == "=") {
      out += "Ctrl+";
    } else if (next == "Q") {
      out += "Alt+F4";  // closing the window is the desktop's own chord here
      pos += 1;
      continue;
    } else {
      out += "Ctrl+Shift+";
    }
    if (next == enter_sym) {
      out += "Enter";
      pos += next.size();
    }
  }
  return out;
}

}  // namespace tolvane
