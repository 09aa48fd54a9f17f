// Random drawing verbs with arbitrary numbers (NaN, infinities, 1e300)
// on a small canvas: nothing crashes or reads outside the pixels, every
// stored coordinate stays within +-10^15 (a circle's rim start within
// twice that), the path never takes more than
// 65,536 points, and the dirty box and patches stay inside the canvas.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "canvas/canvas.hpp"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  double number() {
    // Mostly small numbers around the canvas, sometimes raw bits.
    const uint8_t kind = byte();
    if (kind % 4 != 0) return static_cast<double>(static_cast<int8_t>(byte())) * (kind % 4 == 3 ? 1000.0 : 1.0) + byte() / 256.0;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

void check_canvas(const vesk::Canvas& c) {
  check(c.path_points <= 65536);
  for (const vesk::Subpath& s : c.path) {
    // A circle's subpath starts on its rim: centre plus radius, each
    // within 10^15.
    check(std::fabs(s.start_x) <= 2e15 && std::fabs(s.start_y) <= 1e15);
    for (const vesk::PathElement& e : s.elements) {
      check(std::fabs(e.x) <= 1e15 && std::fabs(e.y) <= 1e15);
      check(e.radius >= 0 && e.radius <= 1e15);
    }
  }
  if (c.dirty) check(c.dirty->x0 < c.dirty->x1 && c.dirty->x1 <= c.width && c.dirty->y0 < c.dirty->y1 && c.dirty->y1 <= c.height);
  check(c.line_width > 0 && c.line_width <= 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  vesk::Canvas canvas = vesk::canvas_new(1 + in.byte() % 48, 1 + in.byte() % 48);
  for (int step = 0; step < 400 && in.at < in.size; ++step) {
    switch (in.byte() % 14) {
      case 0: vesk::canvas_begin_path(canvas); break;
      case 1: vesk::canvas_move_to(canvas, in.number(), in.number()); break;
      case 2: vesk::canvas_line_to(canvas, in.number(), in.number()); break;
      case 3: vesk::canvas_close_path(canvas); break;
      case 4: vesk::canvas_circle_path(canvas, in.number(), in.number(), in.number()); break;
      case 5: vesk::canvas_fill_path(canvas); break;
      case 6: vesk::canvas_stroke_path(canvas); break;
      case 7: vesk::canvas_fill_rect(canvas, in.number(), in.number(), in.number(), in.number()); break;
      case 8: vesk::canvas_stroke_rect(canvas, in.number(), in.number(), in.number(), in.number()); break;
      case 9: vesk::canvas_set_line_width(canvas, in.number()); break;
      case 10: vesk::canvas_set_fill(canvas, in.number(), in.number(), in.number(), in.number()); break;
      case 11: vesk::canvas_set_stroke(canvas, in.number(), in.number(), in.number(), in.number()); break;
      case 12: {
        // A run of points at once, so the point cap is reached.
        const double x = in.number(), y = in.number();
        for (int i = 0; i < 4000; ++i) vesk::canvas_line_to(canvas, x + i % 13, y + i % 7);
        break;
      }
      default:
        if (auto patch = vesk::canvas_take_patch(canvas)) {
          check(patch->x + patch->width <= canvas.width && patch->y + patch->height <= canvas.height);
          check(patch->pixels.size() == size_t{patch->width} * patch->height * 4);
        }
    }
    check_canvas(canvas);
  }
  return 0;
}
