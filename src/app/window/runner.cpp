// The SDL2 + OpenGL 3 + Dear ImGui window runner. All toolkit and GL calls
// happen on the thread that calls run_native.
#include "app/window/runner.hpp"

#include "app/window/damage.hpp"
#include "app/window/drag_hover.hpp"
#include "app/window/glyph_atlas.hpp"
#include "app/window/input_collect.hpp"
#include "app/window/look.hpp"
#include "app/window/partial_present.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string_view>
#include <filesystem>
#include <limits>
#include <malloc.h>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app"};

// After a long sleep the toolkit would see one huge time step; its
// animations (caret blink, fades) advance by at most this much a frame.
constexpr float max_frame_step = 1.0f / 30.0f;

class Runner;

class RunnerFrame final : public Frame {
public:
  explicit RunnerFrame(Runner& runner) : runner_(runner) {}
  void begin_widgets() override;
  bool widgets_begun = false;

private:
  Runner& runner_;
};

class Runner {
public:
  Runner(const std::string& app_name, const WindowOptions& options)
      : app_name_(app_name), options_(options) {}
  ~Runner() { tear_down(); }

  std::expected<void, std::string> open();
  void run(const AppCreator& creator);
  void begin_widgets(RunnerFrame& frame);

private:
  bool gather(bool wait);
  void draw_frame();
  ViewportInfo viewport_info() const;
  std::optional<PixelRect> area_to_draw(const ImDrawData& draw, int w, int h, const std::array<float, 4>& clear);
  void capture_screenshot();
  void tear_down();

  std::string app_name_;
  WindowOptions options_;
  bool sdl_up_ = false;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  bool imgui_up_ = false;
  bool sdl_backend_up_ = false;
  bool gl_backend_up_ = false;
  bool device_ready_ = false;
  std::string ini_path_;
  RepaintHandle waker_;
  std::unique_ptr<Application> app_;
  InputCollector collector_;
  std::optional<bool> focused_;
  bool files_hovering_ = false;  // a drag of files is over the window
  std::shared_ptr<const ScreenshotImage> pending_shot_;
  Clock::time_point frame_deadline_ = Clock::time_point::max();
  Clock::time_point waker_deadline_ = Clock::time_point::max();
  bool frame_now_ = true;
  bool events_held_ = false;
  // The window's pixels may be gone (first show, exposed, resized): the next
  // frame is presented even when it draws what the last one did.
  bool must_present_ = true;
  std::optional<std::uint64_t> presented_;  // fingerprint of the frame on screen
  // Set where frames may be drawn and sent in part: the back buffer then
  // always holds the whole picture on screen.
  std::unique_ptr<PartialPresenter> partial_;
  FrameDamage damage_;
  std::array<float, 4> cleared_{};
  std::array<int, 2> presented_size_{-1, -1};
  bool copy_refused_ = false;  // the last partial copy was refused
  std::uint64_t frames_skipped_ = 0;
  bool quit_ = false;
  std::uint64_t frames_drawn_ = 0;
};

void RunnerFrame::begin_widgets() {
  if (widgets_begun) return;
  widgets_begun = true;
  runner_.begin_widgets(*this);
}

// What a frame puts on screen, as one number: the draw lists (vertices,
// indices, commands with their textures and clip rectangles), the drawable
// size and the clear colour. Equal numbers mean equal pixels, as long as
// the textures the commands name kept their contents; a texture that
// changes under the same coordinates changes the vertices too, since new
// glyphs take new slots (an emptied glyph atlas or a rebuilt font atlas,
// where that does not hold, count as a change).
std::uint64_t frame_fingerprint(const ImDrawData* data, int width, int height, const std::array<float, 4>& clear) {
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](std::string_view bytes) {
    hash ^= std::hash<std::string_view>{}(bytes) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  };
  auto mix_value = [&mix](const auto& value) {
    mix(std::string_view(reinterpret_cast<const char*>(&value), sizeof(value)));
  };
  mix_value(glyph_atlas_resets());
  mix_value(width);
  mix_value(height);
  mix_value(clear);
  if (!data) return hash;
  mix_value(data->DisplayPos);
  mix_value(data->DisplaySize);
  mix_value(data->FramebufferScale);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    mix(std::string_view(reinterpret_cast<const char*>(list->VtxBuffer.Data),
                         static_cast<size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert)));
    mix(std::string_view(reinterpret_cast<const char*>(list->IdxBuffer.Data),
                         static_cast<size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx)));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      mix_value(cmd.ClipRect);
      mix_value(cmd.TextureId);
      mix_value(cmd.VtxOffset);
      mix_value(cmd.IdxOffset);
      mix_value(cmd.ElemCount);
      mix_value(cmd.UserCallback);
      mix_value(cmd.UserCallbackData);
    }
  }
  return hash;
}

std::string sdl_error(std::string_view what) { return fmt::format("{}: {}", what, SDL_GetError()); }

std::expected<void, std::string> Runner::open() {
  // The terminal must not keep the screen awake.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
#ifdef SDL_HINT_APP_NAME
  SDL_SetHint(SDL_HINT_APP_NAME, app_name_.c_str());
#endif
  if (options_.active == false) SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
  // A desktop window or nothing: without a display server SDL would fall
  // back to drivers that draw nowhere. SDL_VIDEODRIVER still wins.
  SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11,wayland", SDL_HINT_DEFAULT);
  // Closing the window is a request the application answers (it may ask
  // first); the quit event is then left to termination signals alone.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::unexpected(sdl_error("could not start the window system"));
  sdl_up_ = true;

  Uint32 wake_type = SDL_RegisterEvents(1);
  if (wake_type == static_cast<Uint32>(-1)) return std::unexpected(sdl_error("no user event left"));
  waker_ = std::make_shared<RepaintWaker>(wake_type);

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  if (options_.maximized == true) flags |= SDL_WINDOW_MAXIMIZED;
  if (options_.fullscreen == true) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  int x = SDL_WINDOWPOS_UNDEFINED, y = SDL_WINDOWPOS_UNDEFINED;
  if (options_.position) {
    x = static_cast<int>(std::lround((*options_.position)[0]));
    y = static_cast<int>(std::lround((*options_.position)[1]));
  }
  int width = static_cast<int>(std::lround(options_.inner_size[0]));
  int height = static_cast<int>(std::lround(options_.inner_size[1]));
  window_ = SDL_CreateWindow(options_.title.c_str(), x, y, width, height, flags);
  if (!window_) return std::unexpected(sdl_error("could not open the window"));
  enable_drag_hover_events();
  SDL_SetWindowMinimumSize(window_, static_cast<int>(std::lround(options_.min_inner_size[0])),
                           static_cast<int>(std::lround(options_.min_inner_size[1])));
  if (options_.icon && !options_.icon->rgba.empty()) {
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(options_.icon->rgba.data()), static_cast<int>(options_.icon->width),
        static_cast<int>(options_.icon->height), 32, static_cast<int>(options_.icon->width * 4),
        SDL_PIXELFORMAT_RGBA32);
    if (surface) {
      SDL_SetWindowIcon(window_, surface);
      SDL_FreeSurface(surface);
    }
  }

  gl_ = SDL_GL_CreateContext(window_);
  const char* glsl = "#version 150";
  if (!gl_) {
    // An older driver: a 3.0 context without the core profile.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    gl_ = SDL_GL_CreateContext(window_);
    glsl = "#version 130";
  }
  if (!gl_) return std::unexpected(sdl_error("could not create an OpenGL 3 context"));
  SDL_GL_MakeCurrent(window_, gl_);
  SDL_GL_SetSwapInterval(1);  // unsupported on some servers; frames are paced by events anyway
  partial_ = partial_presenter_for(window_);

  IMGUI_CHECKVERSION();
  // With the fonts built ahead (while the window and GL came up), or with
  // an atlas of its own that the application fills.
  ImGui::CreateContext(prepared_font_atlas());
  imgui_up_ = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  if (!ImGui_ImplSDL2_InitForOpenGL(window_, gl_)) return std::unexpected(std::string("the toolkit's window backend failed to start"));
  sdl_backend_up_ = true;
  if (!ImGui_ImplOpenGL3_Init(glsl)) return std::unexpected(std::string("the toolkit's OpenGL backend failed to start"));
  gl_backend_up_ = true;
  logger.debug("window :: window, GL context and toolkit ready ({} KiB allocated)", mallinfo2().uordblks / 1024);
  return {};
}

void Runner::run(const AppCreator& creator) {
  CreationContext context{waker_};
  app_ = creator(context);
  logger.debug("window :: application created ({} KiB allocated)", mallinfo2().uordblks / 1024);
  ImGuiIO& io = ImGui::GetIO();
  if (app_->persist_toolkit_memory()) {
    if (auto folder = data_dir()) {
      std::error_code error;
      std::filesystem::create_directories(*folder, error);
      ini_path_ = (*folder / "imgui.ini").string();
      io.IniFilename = ini_path_.c_str();
      ImGui::LoadIniSettingsFromDisk(io.IniFilename);
    }
  }
  io.IniSavingRate = static_cast<float>(app_->auto_save_interval().count());
  SDL_ShowWindow(window_);
  logger.debug("window :: shown");

  while (!quit_) {
    bool want = gather(!frame_now_ && !events_held_) || events_held_;
    frame_now_ = events_held_ = false;
    if (Clock::now() >= std::min(frame_deadline_, waker_deadline_)) want = true;
    if (!want) continue;
    draw_frame();
  }
  app_->save();
  app_->on_exit();
  logger.info("window :: closed after {} frames", frames_drawn_);
}

bool Runner::gather(bool wait) {
  bool want = false;
  SDL_Event event;
  int got = 0;
  if (wait) {
    auto deadline = std::min(frame_deadline_, waker_deadline_);
    if (deadline == Clock::time_point::max()) {
      got = SDL_WaitEvent(&event);
    } else {
      auto left = deadline - Clock::now();
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (ms > 0) got = SDL_WaitEventTimeout(&event, static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max())));
      else got = SDL_PollEvent(&event);
    }
  } else {
    got = SDL_PollEvent(&event);
  }
  while (got) {
    if (event.type == waker_->event_type()) {
      std::int64_t at = waker_->take_deadline();
      if (at != std::numeric_limits<std::int64_t>::max()) {
        auto when = Clock::time_point(std::chrono::nanoseconds(at));
        if (when <= Clock::now()) want = true;
        else waker_deadline_ = std::min(waker_deadline_, when);
      }
    } else {
      if (event.type == SDL_WINDOWEVENT) {
        switch (event.window.event) {
          case SDL_WINDOWEVENT_SHOWN:
          case SDL_WINDOWEVENT_EXPOSED:
          case SDL_WINDOWEVENT_RESIZED:
          case SDL_WINDOWEVENT_SIZE_CHANGED:
          case SDL_WINDOWEVENT_RESTORED:
          case SDL_WINDOWEVENT_MAXIMIZED:
            must_present_ = true;
            want = true;
            break;
          default: break;
        }
      }
      if (auto hovering = drag_hover_change(event); hovering && *hovering != files_hovering_) {
        files_hovering_ = *hovering;
        want = true;
      }
      if (collector_.add(event)) want = true;
    }
    got = SDL_PollEvent(&event);
  }
  return want;
}

ViewportInfo Runner::viewport_info() const {
  ViewportInfo info;
  info.focused = focused_;
  info.files_hovering = files_hovering_;
  Uint32 flags = SDL_GetWindowFlags(window_);
  info.minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
  info.maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
  info.fullscreen = (flags & SDL_WINDOW_FULLSCREEN) != 0;
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(window_, &x, &y);
  SDL_GetWindowSize(window_, &w, &h);
  info.inner_rect = Rect{static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                         static_cast<float>(h)};
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) == 0) {
    info.outer_rect = Rect{static_cast<float>(x - left), static_cast<float>(y - top),
                           static_cast<float>(w + left + right), static_cast<float>(h + top + bottom)};
  } else {
    info.outer_rect = info.inner_rect;  // no frame from a window manager
  }
  int drawable_w = 0, drawable_h = 0;
  SDL_GL_GetDrawableSize(window_, &drawable_w, &drawable_h);
  if (w > 0 && drawable_w > 0) info.pixels_per_point = static_cast<float>(drawable_w) / static_cast<float>(w);
  return info;
}

void Runner::begin_widgets(RunnerFrame& frame) {
  // Only what the application left reaches the widgets, in order.
  constexpr std::array<Uint8, 3> buttons{SDL_BUTTON_LEFT, SDL_BUTTON_RIGHT, SDL_BUTTON_MIDDLE};
  std::array<bool, buttons.size()> pressed{};
  for (const SDL_Event& event : collector_.unconsumed_raw(frame.input)) {
    for (size_t i = 0; i < buttons.size(); ++i)
      if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == buttons[i]) pressed[i] = true;
    ImGui_ImplSDL2_ProcessEvent(&event);
  }

  bool uploaded = !device_ready_;  // the backend makes the font texture in its first frame
  if (refresh_fonts() && device_ready_) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    uploaded = true;
  }
  ImGui_ImplOpenGL3_NewFrame();
  device_ready_ = true;
  // Once in the texture, the atlas pixels (an alpha and an RGBA copy) are
  // not read again until the next rebuild makes new ones.
  if (uploaded) {
    ImGui::GetIO().Fonts->ClearTexData();
    // Building the fonts left megabytes of freed scratch (and the worker's
    // whole arena) that the allocator would otherwise keep.
    malloc_trim(0);
    must_present_ = true;
  }
  ImGui_ImplSDL2_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  // The backend reads the buttons as the window system has them now, which
  // may already hold a press that waits for a later frame (and would let go
  // of the field the keys of this frame are for): they are as this frame's
  // events leave them, with a press of this frame down however short.
  for (size_t i = 0; i < buttons.size(); ++i) io.MouseDown[i] = pressed[i] || collector_.button_down(buttons[i]);
  io.DeltaTime = std::clamp(io.DeltaTime, 1e-4f, max_frame_step);
  ImGui::NewFrame();
}

void Runner::draw_frame() {
  if (pending_shot_) {
    collector_.add_synthetic(ScreenshotEvent{std::move(pending_shot_)});
    pending_shot_.reset();
  }
  RunnerFrame frame(*this);
  frame.now = Clock::now();
  frame.input = collector_.take_input();
  bool had_input = !frame.input.events.empty();
  for (const InputEvent& event : frame.input.events) {
    if (const auto* focus = std::get_if<FocusEvent>(&event)) focused_ = focus->focused;
    if (std::holds_alternative<CloseRequestEvent>(event)) frame.viewport.close_requested = true;
  }
  bool close_requested = frame.viewport.close_requested;
  frame.viewport = viewport_info();
  frame.viewport.close_requested = close_requested;

  app_->raw_input_hook(frame.input);
  app_->update(frame);
  if (frames_drawn_ == 0) logger.debug("frame :: first update done");
  frame.begin_widgets();
  ImGui::Render();
  if (frames_drawn_ == 0) logger.debug("frame :: first widgets done ({} KiB allocated)", mallinfo2().uordblks / 1024);

  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  auto clear = app_->clear_color();
  // A frame that would put the same pixels on screen is not drawn: on a
  // software renderer every present wakes all of its worker threads, and
  // the periodic upkeep frames of an idle window draw nothing new.
  std::uint64_t fingerprint = frame_fingerprint(ImGui::GetDrawData(), w, h, clear);
  bool screenshot = frame.screenshot_requested();
  if (must_present_ || screenshot || presented_ != fingerprint) {
    ImDrawData* draw = ImGui::GetDrawData();
    std::optional<PixelRect> area = area_to_draw(*draw, w, h, clear);
    bool must_present_next = false;
    std::array<int, 2> size{w, h};
    // The GL takes up a new window size only at a swap; until then it keeps
    // drawing into a buffer of the old size. Sending the picture already on
    // screen once more lets it catch up before this frame is drawn.
    if (partial_ && presented_size_[0] >= 0 && (size != presented_size_ || copy_refused_))
      SDL_GL_SwapWindow(window_);
    copy_refused_ = false;
    glViewport(0, 0, w, h);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    if (area) {
      limit_drawing(*draw, *area);
      glEnable(GL_SCISSOR_TEST);
      glScissor(area->x0, h - area->y1, area->x1 - area->x0, area->y1 - area->y0);
    }
    if (!area || !area->empty()) {
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(draw);
    }
    glDisable(GL_SCISSOR_TEST);
    if (screenshot) {
      capture_screenshot();
      frame_now_ = true;
    }
    // A new size, an exposed window or a first frame goes out whole by a
    // swap; the buffer's pixels after a swap are the platform's business,
    // so the next frame is drawn whole.
    if (!partial_ || must_present_ || size != presented_size_) {
      SDL_GL_SwapWindow(window_);
      damage_.forget();
    } else if (!partial_->present(area.value_or(PixelRect{0, 0, w, h}), h)) {
      damage_.forget();
      copy_refused_ = true;
      must_present_next = true;
      frame_now_ = true;
    }
    presented_size_ = size;
    cleared_ = clear;
    must_present_ = must_present_next;
    presented_ = fingerprint;
    ++frames_drawn_;
    logger.debug("frame :: {} drawn", frames_drawn_);
    if (frames_drawn_ == 1) logger.debug("frame :: first presented ({} KiB allocated)", mallinfo2().uordblks / 1024);
  } else {
    ++frames_skipped_;
    logger.debug("frame :: unchanged, not drawn ({} so far)", frames_skipped_);
  }

  if ((close_requested && !frame.close_cancelled()) || frame.close_wanted()) quit_ = true;
  // A termination signal ends the program without asking; leaving the loop
  // still runs the exit handling, so the session is saved.
  if (collector_.take_terminate()) quit_ = true;
  auto now = Clock::now();
  frame_deadline_ = frame.repaint_after() ? now + *frame.repaint_after() : Clock::time_point::max();
  if (waker_deadline_ <= now) waker_deadline_ = Clock::time_point::max();
  // Input changes hover and press states that the toolkit shows one frame
  // later; one more frame settles them.
  if (frame.repaint_now() || had_input) frame_now_ = true;
  // Input this frame could not take in order is the next frame's, whether
  // or not anything new arrives.
  events_held_ = collector_.events_wait();
}

// The part of the back buffer to draw for this frame: what changed since
// the frame on screen, std::nullopt for all of it.
std::optional<PixelRect> Runner::area_to_draw(const ImDrawData& draw, int w, int h,
                                              const std::array<float, 4>& clear) {
  if (!partial_) return std::nullopt;
  std::optional<PixelRect> changed = damage_.update(draw, w, h);
  if (must_present_ || clear != cleared_ || std::array<int, 2>{w, h} != presented_size_) return std::nullopt;
  return changed;
}

void Runner::capture_screenshot() {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  if (w <= 0 || h <= 0) return;
  auto image = std::make_shared<ScreenshotImage>();
  image->width = static_cast<std::uint32_t>(w);
  image->height = static_cast<std::uint32_t>(h);
  size_t row = static_cast<size_t>(w) * 4;
  std::vector<std::uint8_t> bottom_up(row * static_cast<size_t>(h));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  image->rgba.resize(bottom_up.size());
  for (int y = 0; y < h; ++y) {
    std::copy_n(bottom_up.data() + static_cast<size_t>(h - 1 - y) * row, row,
                image->rgba.data() + static_cast<size_t>(y) * row);
  }
  // The window is opaque on screen, whatever the buffer's alpha says.
  for (size_t i = 3; i < image->rgba.size(); i += 4) image->rgba[i] = 255;
  pending_shot_ = std::move(image);
}

void Runner::tear_down() {
  app_.reset();
  if (gl_backend_up_) ImGui_ImplOpenGL3_Shutdown();
  if (sdl_backend_up_) ImGui_ImplSDL2_Shutdown();
  if (imgui_up_) ImGui::DestroyContext();
  gl_backend_up_ = sdl_backend_up_ = imgui_up_ = false;
  if (gl_) SDL_GL_DeleteContext(gl_);
  gl_ = nullptr;
  if (window_) SDL_DestroyWindow(window_);
  window_ = nullptr;
  if (waker_) waker_->shut_down();
  if (sdl_up_) SDL_Quit();
  sdl_up_ = false;
}

}  // namespace

std::expected<void, std::string> run_native(const std::string& app_name, const WindowOptions& options,
                                            const AppCreator& creator) {
  Runner runner(app_name, options);
  if (auto opened = runner.open(); !opened) return opened;
  runner.run(creator);
  return {};
}

}  // namespace tolvane::app
