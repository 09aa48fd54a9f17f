// Window-system events to the frame's list, and the rule that only raw
// events nobody consumed reach the toolkit's widgets.
#include "app/window/input_collect.hpp"

#include "app/window/window_record.hpp"
#include "input/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvane::app {
namespace {

SDL_Event key(Uint32 type, SDL_Keycode sym, SDL_Scancode scan, Uint16 mod) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = scan;
  e.key.keysym.mod = mod;
  return e;
}

SDL_Event text(const char* t) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof(e.text.text), "%s", t);
  return e;
}

SDL_Event button(Uint32 type) {
  SDL_Event e{};
  e.type = type;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = 10;
  e.button.y = 20;
  return e;
}

TEST(InputCollector, KeepsOrderAndBothKeysOfAPressAndRelease) {
  InputCollector collector;
  // A key pressed and released at once (as a typing tool does) stays in
  // the list twice, with its text in between; the release comes a frame
  // later, so that the widgets see the key down first.
  EXPECT_TRUE(collector.add(key(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A, KMOD_NONE)));
  EXPECT_TRUE(collector.add(text("a")));
  EXPECT_TRUE(collector.add(key(SDL_KEYUP, SDLK_a, SDL_SCANCODE_A, KMOD_NONE)));
  SDL_Event clip{};
  clip.type = SDL_CLIPBOARDUPDATE;
  EXPECT_FALSE(collector.add(clip));  // nothing to draw for

  FrameInput input = collector.take_input();
  ASSERT_EQ(input.events.size(), 2u);
  auto* press = std::get_if<KeyEvent>(&input.events[0]);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->key, Key::A);
  EXPECT_EQ(press->physical_key, Key::A);
  EXPECT_TRUE(press->pressed);
  EXPECT_EQ(std::get<TextEvent>(input.events[1]).text, "a");
  EXPECT_EQ(collector.unconsumed_raw(input).size(), 2u);
  EXPECT_TRUE(collector.events_wait());
  input = collector.take_input();
  ASSERT_EQ(input.events.size(), 1u);
  EXPECT_FALSE(std::get<KeyEvent>(input.events[0]).pressed);
  EXPECT_EQ(collector.unconsumed_raw(input).size(), 2u);  // the release and the clipboard change
  EXPECT_FALSE(collector.events_wait());
}

// The frames a run of events is spread over, one letter an event and a bar
// between frames: a press (d) and release (u) of A, of B (D, U), text (t),
// a button press (p) and release (r), a pointer move (m).
std::string frames_of(std::string_view events) {
  InputCollector collector;
  for (char c : events) {
    switch (c) {
      case 'd': collector.add(key(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A, KMOD_NONE)); break;
      case 'u': collector.add(key(SDL_KEYUP, SDLK_a, SDL_SCANCODE_A, KMOD_NONE)); break;
      case 'D': collector.add(key(SDL_KEYDOWN, SDLK_b, SDL_SCANCODE_B, KMOD_NONE)); break;
      case 'U': collector.add(key(SDL_KEYUP, SDLK_b, SDL_SCANCODE_B, KMOD_NONE)); break;
      case 't': collector.add(text("a")); break;
      case 'p': collector.add(button(SDL_MOUSEBUTTONDOWN)); break;
      case 'r': collector.add(button(SDL_MOUSEBUTTONUP)); break;
      case 'm': {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        collector.add(e);
        break;
      }
      default: ADD_FAILURE() << "no event for " << c;
    }
  }
  std::string frames;
  do {
    FrameInput input = collector.take_input();
    std::vector<SDL_Event> raw = collector.unconsumed_raw(input);
    // Each raw event made one entry here, and nobody consumed any.
    EXPECT_EQ(raw.size(), input.events.size()) << events;
    if (!frames.empty()) frames += '|';
    for (const SDL_Event& e : raw) {
      switch (e.type) {
        case SDL_KEYDOWN: frames += e.key.keysym.sym == SDLK_a ? 'd' : 'D'; break;
        case SDL_KEYUP: frames += e.key.keysym.sym == SDLK_a ? 'u' : 'U'; break;
        case SDL_TEXTINPUT: frames += 't'; break;
        case SDL_MOUSEBUTTONDOWN: frames += 'p'; break;
        case SDL_MOUSEBUTTONUP: frames += 'r'; break;
        case SDL_MOUSEMOTION: frames += 'm'; break;
        default: frames += '?';
      }
    }
  } while (collector.events_wait());
  return frames;
}

TEST(InputCollector, AFrameTakesOnlyWhatTheWidgetsCanSeeInOrder) {
  struct Case {
    std::string_view events, frames, why;
  };
  const Case cases[] = {
      {"dtDt", "dtDt", "keys pressed together"},
      {"dtu", "dt|u", "a key's release after its press"},
      {"dtDtuU", "dtDt|uU", "two keys released after both were pressed"},
      {"Ud", "Ud", "the release of a key pressed in an earlier frame"},
      {"prdtu", "pr|dt|u", "keys after a click go where the click put the keyboard"},
      {"dtpr", "dt|pr", "keys before a click go where the keyboard was"},
      {"dtprdt", "dt|pr|dt", "keys on both sides of a click"},
      {"mpmrm", "mpmrm", "the pointer alone"},
      {"rdt", "rdt", "a button's release moves no keyboard"},
      {"pdtrm", "p|dtrm", "keys typed while the button is held"},
  };
  for (const Case& c : cases) EXPECT_EQ(frames_of(c.events), c.frames) << c.why;
}

TEST(InputCollector, ButtonsAreAsTheFramesHandedOutLeaveThem) {
  InputCollector collector;
  // Keys, then a click that waits for the next frame: while the keys' frame
  // runs the button is not down yet, whatever the window system says.
  collector.add(key(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A, KMOD_NONE));
  collector.add(button(SDL_MOUSEBUTTONDOWN));
  collector.add(button(SDL_MOUSEBUTTONUP));
  EXPECT_FALSE(collector.button_down(SDL_BUTTON_LEFT));
  (void)collector.unconsumed_raw(collector.take_input());
  EXPECT_FALSE(collector.button_down(SDL_BUTTON_LEFT));
  (void)collector.unconsumed_raw(collector.take_input());  // the click: pressed and let go
  EXPECT_FALSE(collector.button_down(SDL_BUTTON_LEFT));
  // A press somebody consumed still holds the button down.
  collector.add(button(SDL_MOUSEBUTTONDOWN));
  FrameInput input = collector.take_input();
  input.events.clear();
  EXPECT_TRUE(collector.unconsumed_raw(input).empty());
  EXPECT_TRUE(collector.button_down(SDL_BUTTON_LEFT));
  EXPECT_FALSE(collector.button_down(SDL_BUTTON_RIGHT));
}

TEST(InputCollector, LogicalAndPhysicalKeysDifferOnAnotherLayout) {
  InputCollector collector;
  // A French layout: the key at the US "Q" place types "a".
  collector.add(key(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_Q, KMOD_LCTRL | KMOD_LSHIFT));
  FrameInput input = collector.take_input();
  ASSERT_EQ(input.events.size(), 1u);
  const auto& press = std::get<KeyEvent>(input.events[0]);
  EXPECT_EQ(press.key, Key::A);
  EXPECT_EQ(press.physical_key, Key::Q);
  EXPECT_TRUE(press.modifiers.ctrl);
  EXPECT_TRUE(press.modifiers.command);
  EXPECT_TRUE(press.modifiers.shift);
  EXPECT_FALSE(press.modifiers.alt);
  EXPECT_FALSE(press.modifiers.mac_cmd);
}

TEST(InputCollector, CopyAndCutComeBeforeTheirKey) {
  InputCollector collector;
  collector.add(key(SDL_KEYDOWN, SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL));
  collector.add(key(SDL_KEYDOWN, SDLK_x, SDL_SCANCODE_X, KMOD_RCTRL | KMOD_SHIFT));
  collector.add(key(SDL_KEYDOWN, SDLK_c, SDL_SCANCODE_C, KMOD_NONE));
  FrameInput input = collector.take_input();
  ASSERT_EQ(input.events.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<CopyEvent>(input.events[0]));
  EXPECT_TRUE(std::holds_alternative<KeyEvent>(input.events[1]));
  EXPECT_TRUE(std::holds_alternative<CutEvent>(input.events[2]));
  EXPECT_TRUE(std::holds_alternative<KeyEvent>(input.events[3]));
  EXPECT_TRUE(std::holds_alternative<KeyEvent>(input.events[4]));
}

TEST(InputCollector, WidgetsGetOnlyWhatNobodyConsumed) {
  InputCollector collector;
  SDL_Event alt_t = key(SDL_KEYDOWN, SDLK_t, SDL_SCANCODE_T, KMOD_LALT | KMOD_LSHIFT);
  SDL_Event plain = key(SDL_KEYDOWN, SDLK_b, SDL_SCANCODE_B, KMOD_NONE);
  SDL_Event copy = key(SDL_KEYDOWN, SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL);
  SDL_Event resize{};
  resize.type = SDL_WINDOWEVENT;
  resize.window.event = SDL_WINDOWEVENT_RESIZED;
  collector.add(alt_t);
  collector.add(text("T"));
  collector.add(plain);
  collector.add(text("b"));
  collector.add(copy);
  collector.add(resize);

  FrameInput input = collector.take_input();
  // An Alt+Shift chord takes its key and the text it typed.
  EXPECT_TRUE(consume_shortcut(input, Modifiers{.shift = true, .command = true}, Key::T));
  // Somebody handled the copy: the key press that made it goes too.
  std::erase_if(input.events, [](const InputEvent& e) { return std::holds_alternative<CopyEvent>(e); });

  auto raw = collector.unconsumed_raw(input);
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0].type, SDL_KEYDOWN);
  EXPECT_EQ(raw[0].key.keysym.sym, SDLK_b);
  EXPECT_EQ(raw[1].type, SDL_TEXTINPUT);
  EXPECT_STREQ(raw[1].text.text, "b");
  EXPECT_EQ(raw[2].type, SDL_WINDOWEVENT);
  EXPECT_TRUE(collector.unconsumed_raw(FrameInput{}).empty());  // cleared
}

TEST(InputCollector, WindowEventsBecomeFocusAndCloseRequests) {
  InputCollector collector;
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  collector.add(e);
  e.window.event = SDL_WINDOWEVENT_CLOSE;
  collector.add(e);
  e.window.event = SDL_WINDOWEVENT_MOVED;
  EXPECT_FALSE(collector.add(e));
  FrameInput input = collector.take_input();
  ASSERT_EQ(input.events.size(), 2u);
  EXPECT_EQ(std::get<FocusEvent>(input.events[0]).focused, false);
  EXPECT_TRUE(std::holds_alternative<CloseRequestEvent>(input.events[1]));
}

ViewportInfo normal_window(float x, float y, float w, float h) {
  ViewportInfo v;
  v.minimized = false;
  v.maximized = false;
  v.fullscreen = false;
  v.inner_rect = Rect{x, y, w, h};
  v.outer_rect = Rect{x, y, w, h};
  v.pixels_per_point = 1.0f;
  return v;
}

TEST(WindowRecord, KeepsTheNormalGeometryWhileMaximizedOrMinimized) {
  WindowRecord record;
  ViewportInfo zero = normal_window(0, 0, 0, 0);
  zero.maximized = true;
  record_window(record, zero);  // nothing known yet: only the flags
  EXPECT_EQ(record.known, WindowRecord::Known::Nothing);
  EXPECT_TRUE(record.maximized);
  EXPECT_FALSE(window_geometry_of(record));

  record_window(record, normal_window(10, 20, 1100, 720));
  auto normal = window_geometry_of(record);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->size, (std::array{1100.0f, 720.0f}));
  EXPECT_EQ(normal->pos, (std::array{10.0f, 20.0f}));
  EXPECT_FALSE(normal->maximized);

  ViewportInfo maximized = normal_window(0, 0, 1280, 800);
  maximized.maximized = true;
  record_window(record, maximized);
  auto kept = window_geometry_of(record);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size, (std::array{1100.0f, 720.0f}));
  EXPECT_EQ(kept->pos, (std::array{10.0f, 20.0f}));
  EXPECT_TRUE(kept->maximized);

  WindowRecord before = record;
  ViewportInfo minimized = normal_window(0, 0, 0, 0);
  minimized.minimized = true;
  minimized.maximized = std::nullopt;
  record_window(record, minimized);
  EXPECT_EQ(record, before);
}

TEST(WindowRecord, StartsFromTheRestoredGeometry) {
  WindowGeometry restored;
  restored.size = {1280.4f, 799.5f};
  restored.maximized = true;
  WindowRecord record = window_record_from(restored);
  EXPECT_EQ(record.known, WindowRecord::Known::SizeOnly);
  auto geometry = window_geometry_of(record);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->size, (std::array{1280.4f, 799.5f}));
  EXPECT_FALSE(geometry->pos);
  EXPECT_TRUE(geometry->maximized);
  EXPECT_FALSE(window_geometry_of(window_record_from(std::nullopt)));
}

}  // namespace
}  // namespace tolvane::app
