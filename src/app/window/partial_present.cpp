// Partial presents through the X11 GL interface's sub-buffer copy, which
// the software rasterizers of the usual Linux GL offer; whether the
// renderer is accelerated comes from its renderer query.
#include "app/window/partial_present.hpp"

#include "base/log.hpp"

#include <SDL.h>
#include <SDL_syswm.h>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <GL/glx.h>
#include <GL/glxext.h>
#endif

#include <string_view>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app"};

[[maybe_unused]] bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t space = list.find(' ');
    if (list.substr(0, space) == token) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

#if defined(SDL_VIDEO_DRIVER_X11)
// Errors of the copy are caught instead of ending the program (the
// library's default answer to any error): the copy names the window's
// size as this side last knew it, and the window may have shrunk since.
int copy_errors = 0;
int count_error(Display*, XErrorEvent*) {
  ++copy_errors;
  return 0;
}

class GlxPresenter final : public PartialPresenter {
public:
  GlxPresenter(Display* display, ::Window window, PFNGLXCOPYSUBBUFFERMESAPROC copy)
      : display_(display), window_(window), copy_(copy) {}
  bool present(const PixelRect& area, int framebuffer_height) override {
    if (area.empty()) return true;
    XSync(display_, False);
    copy_errors = 0;
    auto previous = XSetErrorHandler(count_error);
    // GL counts rows from the bottom.
    copy_(display_, window_, area.x0, framebuffer_height - area.y1, area.x1 - area.x0, area.y1 - area.y0);
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (copy_errors == 0) return true;
    logger.debug("window :: a partial present was refused; the next frame goes whole");
    return false;
  }

private:
  Display* display_;
  ::Window window_;
  PFNGLXCOPYSUBBUFFERMESAPROC copy_;
};
#endif

}  // namespace

std::unique_ptr<PartialPresenter> partial_presenter_for(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
  Display* display = info.info.x11.display;
  const char* extensions = glXQueryExtensionsString(display, XDefaultScreen(display));
  if (!extensions || !has_token(extensions, "GLX_MESA_copy_sub_buffer") ||
      !has_token(extensions, "GLX_MESA_query_renderer"))
    return nullptr;
  auto query = reinterpret_cast<PFNGLXQUERYCURRENTRENDERERINTEGERMESAPROC>(
      SDL_GL_GetProcAddress("glXQueryCurrentRendererIntegerMESA"));
  auto copy = reinterpret_cast<PFNGLXCOPYSUBBUFFERMESAPROC>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
  unsigned int accelerated = 1;
  if (!query || !copy || !query(GLX_RENDERER_ACCELERATED_MESA, &accelerated) || accelerated) return nullptr;
  logger.debug("window :: software renderer: frames draw and send only what changed");
  return std::make_unique<GlxPresenter>(display, info.info.x11.window, copy);
#else
  (void)window;
  return nullptr;
#endif
}

}  // namespace tolvane::app
