// The "paint" vesk: one fixed picture that uses every kind of drawing —
// rectangles filled and stroked, a circle, a closed path, strokes of
// several widths, the text "AV", and a picture from its assets — drawn
// the same way each frame, so the canvas settles on one exact image.
#define HOST_IMPORT(name) __attribute__((import_module("host"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

HOST_IMPORT(clear) void clear(double r, double g, double b);
HOST_IMPORT(set_fill) void set_fill(double r, double g, double b, double a);
HOST_IMPORT(set_stroke) void set_stroke(double r, double g, double b, double a);
HOST_IMPORT(set_line_width) void set_line_width(double width);
HOST_IMPORT(set_font) void set_font(double size);
HOST_IMPORT(fill_rect) void fill_rect(double x, double y, double w, double h);
HOST_IMPORT(stroke_rect) void stroke_rect(double x, double y, double w, double h);
HOST_IMPORT(fill_circle) void fill_circle(double x, double y, double radius);
HOST_IMPORT(begin_path) void begin_path(void);
HOST_IMPORT(move_to) void move_to(double x, double y);
HOST_IMPORT(line_to) void line_to(double x, double y);
HOST_IMPORT(close_path) void close_path(void);
HOST_IMPORT(fill) void fill(void);
HOST_IMPORT(stroke) void stroke(void);
HOST_IMPORT(fill_text) void fill_text(const char* text, int length, double x, double y);
HOST_IMPORT(image_load) int image_load(const char* url, int length);
HOST_IMPORT(image_ready) int image_ready(int handle);
HOST_IMPORT(image_draw) void image_draw(int handle, double x, double y, double w, double h);

static int picture = -1;

EXPORT(oa_init) void oa_init(int width, int height, float scale, int tag) {
  (void)width, (void)height, (void)scale, (void)tag;
  picture = image_load("asset:dot.png", 13);
}

EXPORT(oa_frame) void oa_frame(float dt) {
  (void)dt;
  clear(0.1, 0.12, 0.16);

  // Rectangles: an opaque one, a half-transparent one over it, an outline.
  set_fill(0.9, 0.3, 0.2, 1);
  fill_rect(12, 12, 60, 40);
  set_fill(0.2, 0.5, 1, 0.5);
  fill_rect(40.5, 30.25, 50, 30);
  set_stroke(1, 1, 1, 1);
  set_line_width(2);
  stroke_rect(100, 12, 50, 40);

  // A circle.
  set_fill(0.3, 0.85, 0.4, 1);
  fill_circle(200, 40, 26.5);

  // A closed path: a triangle, filled and outlined.
  set_fill(1, 0.8, 0.1, 1);
  set_stroke(0.6, 0.2, 0.8, 1);
  set_line_width(3);
  begin_path();
  move_to(250, 70);
  line_to(290, 12);
  line_to(330, 70);
  close_path();
  fill();
  stroke();

  // Strokes: a zigzag of thin and thick lines.
  set_stroke(0.9, 0.9, 0.9, 0.8);
  for (int i = 0; i < 3; ++i) {
    set_line_width(0.5 + 2.0 * i);
    begin_path();
    move_to(12, 90 + 18 * i);
    line_to(60, 80 + 18 * i);
    line_to(110, 96 + 18 * i);
    line_to(160, 84 + 18 * i);
    stroke();
  }

  // Text, where a pair's kerning shows.
  set_fill(1, 1, 1, 1);
  set_font(36);
  fill_text("AV", 2, 190, 130);

  // The asset picture, at its own size and scaled.
  if (image_ready(picture) == 1) {
    image_draw(picture, 260, 90, 0, 0);
    image_draw(picture, 290, 90, 32, 32);
  }
}
