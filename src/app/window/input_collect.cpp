// SDL events to the frame's event list, and the consumed-event filter.
#include "app/window/input_collect.hpp"

#include <algorithm>

namespace tolvane::app {

// Queues raw SDL events in batches, one per frame, and turns those the program understands into
// entries that remember their raw event. `add` writes to the last batch, opening a new one when
// order would be lost, while the frame works on the first. A frame calls `take_input`, lets
// consumers remove events from that copy, then passes the rest to `unconsumed_raw`, which picks
// the raw events to hand on and drops the batch. The key and button lookups give no value for
// codes they do not name.
std::optional<Key> key_from_keycode(SDL_Keycode code) {
  // The offsets need Key's letters, digits and F-keys declared in unbroken order: SDLK_c is two
  // past SDLK_a, so it becomes Key::A + 2.
  if (code >= SDLK_a && code <= SDLK_z) return static_cast<Key>(static_cast<int>(Key::A) + (code - SDLK_a));
  if (code >= SDLK_0 && code <= SDLK_9)
    return static_cast<Key>(static_cast<int>(Key::Num0) + (code - SDLK_0));
  if (code >= SDLK_F1 && code <= SDLK_F12)
    return static_cast<Key>(static_cast<int>(Key::F1) + (code - SDLK_F1));
  switch (code) {
    case SDLK_DOWN: return Key::ArrowDown;
    case SDLK_LEFT: return Key::ArrowLeft;
    case SDLK_RIGHT: return Key::ArrowRight;
    case SDLK_UP: return Key::ArrowUp;
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_TAB: return Key::Tab;
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return Key::Enter;
    case SDLK_SPACE: return Key::Space;
    case SDLK_INSERT: return Key::Insert;
    case SDLK_DELETE: return Key::Delete;
    case SDLK_HOME: return Key::Home;
    case SDLK_END: return Key::End;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_MINUS:
    case SDLK_KP_MINUS: return Key::Minus;
    case SDLK_PLUS:
    case SDLK_KP_PLUS: return Key::Plus;
    case SDLK_EQUALS: return Key::Equals;
    case SDLK_COMMA: return Key::Comma;
    case SDLK_PERIOD: return Key::Period;
    case SDLK_SLASH: return Key::Slash;
    case SDLK_BACKSLASH: return Key::Backslash;
    case SDLK_SEMICOLON: return Key::Semicolon;
    case SDLK_QUOTE: return Key::Quote;
    case SDLK_BACKQUOTE: return Key::Backtick;
    case SDLK_LEFTBRACKET: return Key::OpenBracket;
    case SDLK_RIGHTBRACKET: return Key::CloseBracket;
    default: return std::nullopt;
  }
}

std::optional<Key> key_from_scancode(SDL_Scancode code) {
  if (code >= SDL_SCANCODE_A && code <= SDL_SCANCODE_Z)
    return static_cast<Key>(static_cast<int>(Key::A) + (code - SDL_SCANCODE_A));
  // SDL's scan codes run 1 to 9 and then 0, unlike its key codes, so this range starts at Num1 and
  // 0 has its own case below.
  if (code >= SDL_SCANCODE_1 && code <= SDL_SCANCODE_9)
    return static_cast<Key>(static_cast<int>(Key::Num1) + (code - SDL_SCANCODE_1));
  if (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F12)
    return static_cast<Key>(static_cast<int>(Key::F1) + (code - SDL_SCANCODE_F1));
  switch (code) {
    case SDL_SCANCODE_0: return Key::Num0;
    case SDL_SCANCODE_DOWN: return Key::ArrowDown;
    case SDL_SCANCODE_LEFT: return Key::ArrowLeft;
    case SDL_SCANCODE_RIGHT: return Key::ArrowRight;
    case SDL_SCANCODE_UP: return Key::ArrowUp;
    case SDL_SCANCODE_ESCAPE: return Key::Escape;
    case SDL_SCANCODE_TAB: return Key::Tab;
    case SDL_SCANCODE_BACKSPACE: return Key::Backspace;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER: return Key::Enter;
    case SDL_SCANCODE_SPACE: return Key::Space;
    case SDL_SCANCODE_INSERT: return Key::Insert;
    case SDL_SCANCODE_DELETE: return Key::Delete;
    case SDL_SCANCODE_HOME: return Key::Home;
    case SDL_SCANCODE_END: return Key::End;
    case SDL_SCANCODE_PAGEUP: return Key::PageUp;
    case SDL_SCANCODE_PAGEDOWN: return Key::PageDown;
    case SDL_SCANCODE_MINUS:
    case SDL_SCANCODE_KP_MINUS: return Key::Minus;
    case SDL_SCANCODE_KP_PLUS: return Key::Plus;
    case SDL_SCANCODE_EQUALS: return Key::Equals;
    case SDL_SCANCODE_COMMA: return Key::Comma;
    case SDL_SCANCODE_PERIOD: return Key::Period;
    case SDL_SCANCODE_SLASH: return Key::Slash;
    case SDL_SCANCODE_BACKSLASH: return Key::Backslash;
    case SDL_SCANCODE_SEMICOLON: return Key::Semicolon;
    case SDL_SCANCODE_APOSTROPHE: return Key::Quote;
    case SDL_SCANCODE_GRAVE: return Key::Backtick;
    case SDL_SCANCODE_LEFTBRACKET: return Key::OpenBracket;
    case SDL_SCANCODE_RIGHTBRACKET: return Key::CloseBracket;
    default: return std::nullopt;
  }
}

Modifiers modifiers_from(Uint16 mod) {
  Modifiers modifiers;
  modifiers.alt = (mod & KMOD_ALT) != 0;
  modifiers.ctrl = (mod & KMOD_CTRL) != 0;
  modifiers.shift = (mod & KMOD_SHIFT) != 0;
  // Command follows Ctrl here; the GUI key (KMOD_GUI) sets nothing.
  modifiers.command = modifiers.ctrl;
  return modifiers;
}

namespace {

std::optional<PointerButton> pointer_button(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return PointerButton::Primary;
    case SDL_BUTTON_RIGHT: return PointerButton::Secondary;
    case SDL_BUTTON_MIDDLE: return PointerButton::Middle;
    case SDL_BUTTON_X1: return PointerButton::Extra1;
    case SDL_BUTTON_X2: return PointerButton::Extra2;
    default: return std::nullopt;
  }
}

bool is_keyboard(const SDL_Event& raw) {
  return raw.type == SDL_KEYDOWN || raw.type == SDL_KEYUP || raw.type == SDL_TEXTINPUT;
}

}  // namespace

// Picks the batch, stores the raw event, then makes zero, one or two entries from it. The raw
// event is kept even when the result is false or no entry is made, so `unconsumed_raw` still
// returns it.
bool InputCollector::add(const SDL_Event& raw) {
  // Where the frame's events must stop (see the header): the event starts
  // the next batch, and so do the ones after it.
  const bool keyboard = is_keyboard(raw);
  const bool button_press = raw.type == SDL_MOUSEBUTTONDOWN;
  {
    // Only the last batch is compared: putting the event in an earlier one would move it ahead of
    // events that came before it.
    const Batch& last = batches_.back();
    const bool releases_own_press =
        raw.type == SDL_KEYUP && std::ranges::find(last.keys_down, raw.key.keysym.scancode) != last.keys_down.end();
    // Press A, its text, release A: the press and the text share a batch and the release opens a
    // second. The new batch starts with clear flags and no keys, so later events are judged only
    // against what follows the split.
    if ((keyboard && last.button_pressed) || (button_press && last.keyboard) || releases_own_press)
      batches_.emplace_back();
  }
  Batch& batch = batches_.back();
  batch.keyboard = batch.keyboard || keyboard;
  batch.button_pressed = batch.button_pressed || button_press;
  if (raw.type == SDL_KEYDOWN) batch.keys_down.push_back(raw.key.keysym.scancode);

  size_t index = batch.raws.size();
  batch.raws.push_back(raw);
  auto push = [&](InputEvent event) { batch.entries.push_back(Entry{std::move(event), index}); };

  switch (raw.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      bool pressed = raw.type == SDL_KEYDOWN;
      Modifiers modifiers = modifiers_from(raw.key.keysym.mod);
      SDL_Keycode sym = raw.key.keysym.sym;
      if (pressed) {
        bool ctrl = modifiers.ctrl;
        // A shortcut makes its clipboard entry here and a key entry further down: Ctrl+C gives
        // CopyEvent, then KeyEvent for C, both with the same raw index.
        if (sym == SDLK_COPY || (ctrl && sym == SDLK_c)) push(CopyEvent{});
        else if (sym == SDLK_CUT || (ctrl && sym == SDLK_x)) push(CutEvent{});
        else if (sym == SDLK_PASTE || (ctrl && sym == SDLK_v)) {
          // The clipboard is read now, not when the frame takes its input. Empty text makes no
          // paste entry, though the key entry still follows. The buffer belongs to the caller and
          // must go back through SDL_free.
          if (char* text = SDL_GetClipboardText()) {
            if (*text) push(PasteEvent{text});
            SDL_free(text);
          }
        }
      }
      if (auto key = key_from_keycode(sym)) {
        push(KeyEvent{*key, key_from_scancode(raw.key.keysym.scancode), pressed,
                      raw.key.repeat != 0, modifiers});
      }
      return true;
    }
    case SDL_TEXTINPUT:
      push(TextEvent{raw.text.text});
      return true;
    case SDL_MOUSEMOTION:
      push(PointerMovedEvent{static_cast<float>(raw.motion.x), static_cast<float>(raw.motion.y)});
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (auto button = pointer_button(raw.button.button)) {
        // SDL's button and wheel events carry no modifiers, so the current keyboard state is asked
        // for.
        push(PointerButtonEvent{static_cast<float>(raw.button.x), static_cast<float>(raw.button.y),
                                *button, raw.type == SDL_MOUSEBUTTONDOWN,
                                modifiers_from(static_cast<Uint16>(SDL_GetModState()))});
      }
      return true;
    case SDL_MOUSEWHEEL: {
      float x = raw.wheel.preciseX, y = raw.wheel.preciseY;
      if (raw.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
        x = -x;
        y = -y;
      }
      push(WheelEvent{x, y, modifiers_from(static_cast<Uint16>(SDL_GetModState()))});
      return true;
    }
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
      if (raw.drop.file) {
        push(DropEvent{raw.type == SDL_DROPFILE ? DropEvent::Kind::File : DropEvent::Kind::Text,
                       raw.drop.file});
        SDL_free(raw.drop.file);
        // The stored copy holds the same pointer; left alone, the raw event returned later would
        // point at freed memory.
        batch.raws[index].drop.file = nullptr;
      }
      return true;
    case SDL_QUIT:
      // With the quit on the last window's close turned off, this comes
      // only from a termination signal.
      terminate_ = true;
      return true;
    case SDL_WINDOWEVENT:
      switch (raw.window.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED: push(FocusEvent{true}); return true;
        case SDL_WINDOWEVENT_FOCUS_LOST: push(FocusEvent{false}); return true;
        case SDL_WINDOWEVENT_CLOSE: push(CloseRequestEvent{}); return true;
        case SDL_WINDOWEVENT_LEAVE: push(PointerGoneEvent{}); return true;
        case SDL_WINDOWEVENT_MOVED:
        case SDL_WINDOWEVENT_TAKE_FOCUS:
        case SDL_WINDOWEVENT_HIT_TEST:
        case SDL_WINDOWEVENT_ENTER: return false;
        default: return true;  // shown, exposed, resized, minimized, restored, …
      }
    default:
      return false;
  }
}

// Goes to the first batch even when others wait behind it. With no raw index, consuming it
// withholds nothing.
void InputCollector::add_synthetic(InputEvent event) {
  batches_.front().entries.push_back(Entry{std::move(event), std::nullopt});
}

// Copies the events and leaves the batch in place, since `unconsumed_raw` compares against its
// entries. A second call before that step gives the same events again.
FrameInput InputCollector::take_input() {
  const Batch& batch = batches_.front();
  FrameInput input;
  input.events.reserve(batch.entries.size());
  for (const Entry& entry : batch.entries) input.events.push_back(entry.event);
  return input;
}

// With entries A, B, C and A, C remaining, A matches, B differs from C and is marked, then C
// matches. `remaining` must keep its order, and an event added to this batch after `take_input`
// would be missing from it and count as consumed.
std::vector<SDL_Event> InputCollector::unconsumed_raw(const FrameInput& remaining) {
  // Consumers only remove entries, so what remains is a subsequence of the
  // entries: walk both in order to find the removed ones. Equal entries are
  // interchangeable, so matching the earliest equal one is enough.
  Batch& batch = batches_.front();
  std::vector<bool> consumed(batch.raws.size(), false);
  size_t r = 0;
  for (const Entry& entry : batch.entries) {
    if (r < remaining.events.size() && remaining.events[r] == entry.event) {
      ++r;
      continue;
    }
    // One missing entry is enough to withhold the raw event: if CopyEvent was taken, the Ctrl+C
    // press is withheld even though its KeyEvent remains.
    if (entry.raw) consumed[*entry.raw] = true;
  }
  std::vector<SDL_Event> out;
  out.reserve(batch.raws.size());
  for (size_t i = 0; i < batch.raws.size(); ++i) {
    const SDL_Event& raw = batch.raws[i];
    // Button state is recorded here rather than in `add`, so it advances frame by frame. The size
    // test keeps button numbers of 8 and above out of the array.
    if ((raw.type == SDL_MOUSEBUTTONDOWN || raw.type == SDL_MOUSEBUTTONUP) && raw.button.button < buttons_down_.size())
      buttons_down_[raw.button.button] = raw.type == SDL_MOUSEBUTTONDOWN;
    if (!consumed[i]) out.push_back(raw);
  }
  // `batch` must not be used after this. Refilling an emptied queue keeps front() and back() valid
  // for the other methods.
  batches_.pop_front();
  if (batches_.empty()) batches_.emplace_back();
  return out;
}

}  // namespace tolvane::app
