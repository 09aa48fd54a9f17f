// The two drawing imports of pictures, onto the vesk's canvas. They need
// CANVAS besides IMAGE (the bridge tested IMAGE); a handle that is not a
// loaded picture draws nothing.
#include "canvas/canvas.hpp"
#include "images/client.hpp"
#include "images/deliver.hpp"
#include "images/draw.hpp"
#include "imports.hpp"

namespace vesk {

void draw_image(Canvas& canvas, const DecodedImage& image, double sx, double sy, double sw, double sh, double dx, double dy,
                double dw, double dh) {
  auto box = draw_image_pixels(canvas.pixels.data(), canvas.width, canvas.height, image, sx, sy, sw, sh, dx, dy, dw, dh);
  if (box) canvas_mark_dirty(canvas, PixelBox{box->x0, box->y0, box->x1, box->y1});
}

namespace {

const DecodedImage* drawable(HostState& host, double handle) {
  if (!host.granted.contains(VeskCapability::Canvas) || !host.images) return nullptr;
  return host.images->loaded(to_uint32(handle));
}

}  // namespace

std::expected<double, std::string> image_draw_body(HostState& host, std::span<const double> args) {
  const DecodedImage* image = drawable(host, args[0]);
  if (!image) return 0.0;
  const double W = image->width, H = image->height;
  double w = args[3], h = args[4];
  if (!(w > 0 && h > 0)) {  // NaN included: the picture at its own size
    w = W;
    h = H;
  }
  draw_image(host.canvas, *image, 0, 0, W, H, args[1], args[2], w, h);
  return 0.0;
}

std::expected<double, std::string> image_draw_sub_body(HostState& host, std::span<const double> args) {
  const DecodedImage* image = drawable(host, args[0]);
  const double sw = args[3], sh = args[4];
  if (!image || !(sw > 0 && sh > 0)) return 0.0;
  const double dw = args[7] > 0 ? args[7] : sw;
  const double dh = args[8] > 0 ? args[8] : sh;
  draw_image(host.canvas, *image, args[1], args[2], sw, sh, args[5], args[6], dw, dh);
  return 0.0;
}

}  // namespace vesk
