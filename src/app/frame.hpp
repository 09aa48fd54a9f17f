// One frame as the application sees it: the ordered input, what the window
// system says about the window, and the requests the application hands
// back to the runner (repaints, a screenshot, cancelling a close). Free of
// toolkit types, so the frame's steps can be driven by tests.
#pragma once

#include "input/input.hpp"

#include <chrono>
#include <optional>

namespace tolvane::app {

using Clock = std::chrono::steady_clock;

// A rectangle in points: top-left corner and size.
struct Rect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// The window as the window system reports it this frame; an empty optional
// means the system has not said.
struct ViewportInfo {
  std::optional<bool> focused;
  bool close_requested = false;
  std::optional<bool> minimized;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<Rect> inner_rect;  // the content area, in points
  std::optional<Rect> outer_rect;  // with the window manager's frame
  float pixels_per_point = 1.0f;
  bool files_hovering = false;  // files are being dragged over the window
};

class Frame {
public:
  virtual ~Frame() = default;

  Clock::time_point now = Clock::now();
  FrameInput input;
  ViewportInfo viewport;

  // Called once the input consumers (shortcuts, tiles) have taken their
  // events: the rest goes to the toolkit's widgets and the widget frame
  // opens. The runner calls it itself if the update did not.
  virtual void begin_widgets() {}

  // Another frame as soon as this one is done.
  void request_repaint() { repaint_now_ = true; }

  // A frame no later than `delay` from now; the earliest request wins.
  void request_repaint_after(Clock::duration delay) {
    if (delay <= Clock::duration::zero()) {
      repaint_now_ = true;
      return;
    }
    if (!repaint_after_ || delay < *repaint_after_) repaint_after_ = delay;
  }

  // Keeps the window open after a close request of this frame.
  void cancel_close() { close_cancelled_ = true; }

  // Closes the window after this frame, as a granted close request would.
  void request_close() { close_wanted_ = true; }

  // Asks for a picture of this frame; it arrives as a ScreenshotEvent in
  // a later frame's input.
  void request_screenshot() { screenshot_requested_ = true; }

  bool repaint_now() const { return repaint_now_; }
  std::optional<Clock::duration> repaint_after() const { return repaint_after_; }
  bool close_cancelled() const { return close_cancelled_; }
  bool close_wanted() const { return close_wanted_; }
  bool screenshot_requested() const { return screenshot_requested_; }

private:
  bool repaint_now_ = false;
  std::optional<Clock::duration> repaint_after_;
  bool close_cancelled_ = false;
  bool close_wanted_ = false;
  bool screenshot_requested_ = false;
};

}  // namespace tolvane::app
