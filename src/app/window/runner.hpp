// The native window runner: opens the window with its GL context and the
// toolkit, calls the application creator once, then runs a frame only when
// something asked for one (input, a change of the window, a repaint
// request or a deadline) and sleeps in the window system's event wait
// otherwise. Returns when the window has closed and the application has run
// its exit handling.
#pragma once

#include "app/frame.hpp"
#include "app/window/waker.hpp"
#include "app/window/window_options.hpp"

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tolvane::app {

// What the runner calls on the application, in this order of interface.
class Application {
public:
  virtual ~Application() = default;
  virtual void update(Frame& frame) = 0;           // every frame, UI thread
  virtual void save() {}                           // into the toolkit's store
  virtual void on_exit() {}                        // once, when the window closes
  virtual std::chrono::seconds auto_save_interval() const { return std::chrono::seconds(30); }
  // Straight-alpha clear colour, 0..1 per channel.
  virtual std::array<float, 4> clear_color() const {
    return {12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 180.0f / 255.0f};
  }
  virtual bool persist_toolkit_memory() const { return true; }
  virtual void raw_input_hook(FrameInput&) {}
};

// Handed to the application creator once the window exists.
struct CreationContext {
  RepaintHandle repaint;
};

using AppCreator = std::function<std::unique_ptr<Application>(CreationContext&)>;

// Runs the window until it closes. Fails with a readable reason when the
// window system, the GL context or the toolkit cannot be set up.
[[nodiscard]] std::expected<void, std::string> run_native(const std::string& app_name,
                                                          const WindowOptions& options,
                                                          const AppCreator& creator);

}  // namespace tolvane::app
