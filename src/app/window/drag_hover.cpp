// XDND enter, leave and drop messages read from the toolkit's window-system
// events. Kept apart because the X11 headers define common words as macros.
#include "app/window/drag_hover.hpp"

#include <SDL_syswm.h>

namespace tolvane::app {

void enable_drag_hover_events() { SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE); }

std::optional<bool> drag_hover_change(const SDL_Event& event) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (event.type != SDL_SYSWMEVENT || !event.syswm.msg || event.syswm.msg->subsystem != SDL_SYSWM_X11)
    return std::nullopt;
  const XEvent& x = event.syswm.msg->msg.x11.event;
  if (x.type != ClientMessage) return std::nullopt;
  Display* display = x.xclient.display;
  // Interned once per display connection; the window has one.
  static Display* seen = nullptr;
  static Atom enter = 0, leave = 0, drop = 0;
  if (seen != display) {
    enter = XInternAtom(display, "XdndEnter", False);
    leave = XInternAtom(display, "XdndLeave", False);
    drop = XInternAtom(display, "XdndDrop", False);
    seen = display;
  }
  if (x.xclient.message_type == enter) return true;
  if (x.xclient.message_type == leave || x.xclient.message_type == drop) return false;
#else
  (void)event;
#endif
  return std::nullopt;
}

}  // namespace tolvane::app
