// The drawing and text import bodies (see canvas_imports.hpp).
#include "canvas/canvas_imports.hpp"

#include <cmath>

#include "canvas/canvas.hpp"
#include "imports.hpp"
#include "text/text_run.hpp"
#include "vm.hpp"

namespace vesk::canvas_imports {

// Turns each import into one or two calls on the instance's canvas, reading the guest's numbers by
// position, so the span must hold as many as the body indexes. Colours, line width and font size
// stay in the canvas between calls, as does the path that begin_path, move_to, line_to and
// close_path build for stroke and fill. Drawing bodies answer 0.0 whether or not anything was
// painted; measure_text alone answers a computed number, and no body returns the error side of
// Answer.
Answer clear(HostState& host, std::span<const double> a) {
  canvas_clear(host.canvas, a[0], a[1], a[2]);
  return 0.0;
}
Answer set_fill(HostState& host, std::span<const double> a) {
  canvas_set_fill(host.canvas, a[0], a[1], a[2], a[3]);
  return 0.0;
}
Answer set_stroke(HostState& host, std::span<const double> a) {
  canvas_set_stroke(host.canvas, a[0], a[1], a[2], a[3]);
  return 0.0;
}
Answer set_line_width(HostState& host, std::span<const double> a) {
  canvas_set_line_width(host.canvas, a[0]);
  return 0.0;
}
Answer set_font(HostState& host, std::span<const double> a) {
  canvas_set_font(host.canvas, a[0]);
  return 0.0;
}
Answer fill_rect(HostState& host, std::span<const double> a) {
  canvas_fill_rect(host.canvas, a[0], a[1], a[2], a[3]);
  return 0.0;
}
Answer stroke_rect(HostState& host, std::span<const double> a) {
  canvas_stroke_rect(host.canvas, a[0], a[1], a[2], a[3]);
  return 0.0;
}
Answer fill_circle(HostState& host, std::span<const double> a) {
  // The circle replaces the path the guest had built, which is lost even when a bad radius means
  // nothing is painted.
  if (canvas_circle_path(host.canvas, a[0], a[1], a[2])) canvas_fill_path(host.canvas);
  return 0.0;
}
Answer stroke_circle(HostState& host, std::span<const double> a) {
  if (canvas_circle_path(host.canvas, a[0], a[1], a[2])) canvas_stroke_path(host.canvas);
  return 0.0;
}
Answer begin_path(HostState& host, std::span<const double>) {
  canvas_begin_path(host.canvas);
  return 0.0;
}
Answer move_to(HostState& host, std::span<const double> a) {
  canvas_move_to(host.canvas, a[0], a[1]);
  return 0.0;
}
Answer line_to(HostState& host, std::span<const double> a) {
  canvas_line_to(host.canvas, a[0], a[1]);
  return 0.0;
}
Answer close_path(HostState& host, std::span<const double>) {
  // While the path still takes points, this also starts a new subpath at the same start, so a
  // later line_to continues from there.
  canvas_close_path(host.canvas);
  return 0.0;
}
Answer stroke(HostState& host, std::span<const double>) {
  canvas_stroke_path(host.canvas);
  return 0.0;
}
Answer fill(HostState& host, std::span<const double>) {
  canvas_fill_path(host.canvas);
  return 0.0;
}

Answer fill_text(HostState& host, std::span<const double> a) {
  auto text = read_guest_text(host.memory, a[0], a[1], text_byte_limit);
  // Unreadable text is noted under the import's name and skipped; the guest gets 0.0, not an
  // error.
  if (!text) {
    note_bad_bytes(host, "fill_text");
    return 0.0;
  }
  canvas_fill_text(host.canvas, *text, a[2], a[3]);
  return 0.0;
}

Answer measure_text(HostState& host, std::span<const double> a) {
  auto text = read_guest_text(host.memory, a[0], a[1], text_byte_limit);
  if (!text) {
    note_bad_bytes(host, "measure_text");
    return 0.0;
  }
  const double width = measure_text_width(*text, host.canvas.font_size);
  // A width that is not finite reaches the guest as 0, the same answer as for unreadable text.
  return std::isfinite(width) ? width : 0.0;
}

}  // namespace vesk::canvas_imports
