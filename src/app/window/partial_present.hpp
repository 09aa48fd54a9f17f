// Sending part of a drawn frame to the window. Where the renderer is the
// CPU, drawing and sending only what changed keeps a typed key's echo
// quick; it is used only there, since on a GPU whole frames cost little and
// a swap keeps tearing away.
#pragma once

#include "app/window/damage.hpp"

#include <memory>

struct SDL_Window;

namespace tolvane::app {

class PartialPresenter {
public:
  virtual ~PartialPresenter() = default;
  // Copies `area` of the back buffer (framebuffer pixels, top-left origin)
  // to the window; the back buffer keeps its pixels, so the next frame need
  // only draw what changes. False when the platform refused the copy (the
  // window changed size under it): the next frame is then swapped whole.
  virtual bool present(const PixelRect& area, int framebuffer_height) = 0;
};

// A presenter for `window` with its GL context current, or null where the
// platform cannot copy part of a frame or the renderer is a GPU.
std::unique_ptr<PartialPresenter> partial_presenter_for(SDL_Window* window);

}  // namespace tolvane::app
