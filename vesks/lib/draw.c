/* The drawing kit: palette, text fitting and wrapping, rounded shapes,
 * buttons. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Turns hex colours, text and rounded shapes into calls on the host's drawing functions. Fill,
   stroke, line width and font are state kept between calls, so a helper that sets one leaves it
   changed for whoever draws next. Text is measured in the font set last, which means font has to
   come before text_width or fit_text, while text_in_rect, wrap_text and button_width set their own
   size. Buttons are built from the rounded shapes with a fitted label on top. */
const uint32_t tag_colors[6] = {0x34d399, 0x60a5fa, 0xfbbf24, 0xf87171, 0xa78bfa, 0xf472b6};
/* Paired with tag_colors by index: 2 is Amber, 0xfbbf24. */
const char* const tag_names[6] = {"Green", "Blue", "Amber", "Red", "Violet", "Pink"};

/* The added half keeps the byte recoverable when the value is scaled by 255 and cut to a whole
   number: 52 becomes 52.5 / 255. Byte 255 comes out slightly above 1. */
static float channel(uint32_t byte) { return ((float)byte + 0.5f) / 255.0f; }

Color rgb(uint32_t hex) { return rgba(hex, 1.0f); }

Color rgba(uint32_t hex, float a) {
  Color c = {channel((hex >> 16) & 255), channel((hex >> 8) & 255), channel(hex & 255), a};
  return c;
}

/* t = 0 gives a and t = 1 gives b, alpha included; t is not clamped, so values outside that range
   overshoot. */
Color mix_color(Color a, Color b, float t) {
  Color c = {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
  return c;
}

/* The left and top edges count as inside, the right and bottom ones do not, so a point on the
   border of two touching rects is in one only. */
bool rect_has(Rect r, float x, float y) { return r.x <= x && x < r.x + r.w && r.y <= y && y < r.y + r.h; }

void fill_color(Color c) { host_set_fill(c.r, c.g, c.b, c.a); }
void stroke_color(Color c) { host_set_stroke(c.r, c.g, c.b, c.a); }

void clear_bg(void) {
  Color c = rgb(C_BG);
  host_clear(c.r, c.g, c.b);
}

static float current_font = 14;
void font(float size) {
  current_font = size;
  host_set_font(size);
}

float text_width(const char* s, int n) { return n > 0 ? (float)host_measure_text(s, n) : 0.0f; }
void draw_text(const char* s, int n, float x, float y) {
  if (n > 0) host_fill_text(s, n, x, y);
}
void draw_texts(const char* s, float x, float y) { draw_text(s, (int)strlen(s), x, y); }

/* Copies s when it fits, otherwise the longest beginning that fits with an ellipsis. out must not
   be the buffer behind s, since it is cleared first. */
void fit_text(const char* s, int n, float max_w, Str* out) {
  str_clear(out);
  if (max_w <= 0) {
    str_add(out, "", 0);
    return;
  }
  if (text_width(s, n) <= max_w) {
    str_set(out, s, n);
    return;
  }
  /* Binary search over code points rather than bytes, so a character is never split. lo is the
     longest prefix known to fit, or 0, in which case the ellipsis stands alone even if it is too
     wide. */
  int lo = 0, hi = utf8_count(s, n);
  Str trial = {0};
  while (lo < hi) {
    /* Rounds up so the search ends: with lo 3 and hi 4, rounding down would try 3 again forever. */
    int mid = (lo + hi + 1) / 2;
    str_set(&trial, s, utf8_prefix(s, n, mid));
    str_trim(&trial);
    str_adds(&trial, "\xE2\x80\xA6");
    if (text_width(trial.p, trial.n) <= max_w) lo = mid;
    else hi = mid - 1;
  }
  str_set(out, s, utf8_prefix(s, n, lo));
  /* only trailing white space goes */
  int keep = out->n;
  while (keep > 0) {
    /* Bytes of the form 10xxxxxx continue a UTF-8 character, so this walks back to the byte that
       starts the last one before decoding it. */
    int start = keep - 1;
    while (start > 0 && (out->p[start] & 0xC0) == 0x80) --start;
    uint32_t cp;
    utf8_next(out->p, out->n, start, &cp);
    if (!is_space_cp(cp)) break;
    keep = start;
  }
  out->n = keep;
  out->p[keep] = 0;
  str_adds(out, "\xE2\x80\xA6");
  str_free(&trial);
}

void text_centered(const char* s, int n, float cx, float y) { draw_text(s, n, cx - text_width(s, n) / 2, y); }

void text_in_rect(Rect r, const char* s, int n, float size, Color c) {
  font(size);
  Str fitted = {0};
  fit_text(s, n, r.w, &fitted);
  fill_color(c);
  float w = text_width(fitted.p, fitted.n);
  /* y is a baseline, set 0.36 of the size below the middle: in a 26-high rect at y 14, size 13
     gives 14 + 13 + 4.68 = 31.68. */
  draw_text(fitted.p, fitted.n, r.x + (r.w - w) / 2, r.y + r.h / 2 + size * 0.36f);
  str_free(&fitted);
}

void round_rect_path(Rect r, float radius) {
  /* A radius over half the shorter side would make the corners overlap. At exactly half, such as
     13 on a 26-high pill, the ends become half circles. */
  float lim = (r.w < r.h ? r.w : r.h) / 2;
  if (radius > lim) radius = lim;
  if (radius < 0) radius = 0;
  host_begin_path();
  if (radius < 0.5f) {
    host_move_to(r.x, r.y);
    host_line_to(r.x + r.w, r.y);
    host_line_to(r.x + r.w, r.y + r.h);
    host_line_to(r.x, r.y + r.h);
    host_close_path();
    return;
  }
  /* Sines of 0, 22.5, 45, 67.5 and 90 degrees. Read backwards they are the cosines, so each corner
     is four short straight pieces and needs no trigonometry calls. */
  static const float s[5] = {0, 0.38268f, 0.70711f, 0.92388f, 1};
  /* corner centres and the quarter each arc sweeps, clockwise */
  const float cx[4] = {r.x + r.w - radius, r.x + r.w - radius, r.x + radius, r.x + radius};
  const float cy[4] = {r.y + radius, r.y + r.h - radius, r.y + r.h - radius, r.y + radius};
  host_move_to(r.x + r.w - radius, r.y);
  for (int corner = 0; corner < 4; ++corner) {
    for (int k = 0; k < 5; ++k) {
      float a = s[k], b = s[4 - k]; /* sin and cos of the step */
      float dx, dy;
      switch (corner) {
        case 0: dx = a, dy = -b; break;  /* top right: from top to right */
        case 1: dx = b, dy = a; break;   /* bottom right: from right to bottom */
        case 2: dx = -a, dy = b; break;  /* bottom left: from bottom to left */
        default: dx = -b, dy = -a; break; /* top left: from left to top */
      }
      /* The first point of each corner also draws the straight side from the corner before it. */
      host_line_to(cx[corner] + dx * radius, cy[corner] + dy * radius);
    }
  }
  host_close_path();
}

void fill_round_rect(Rect r, float radius, Color c) {
  fill_color(c);
  round_rect_path(r, radius);
  host_fill();
}

void stroke_round_rect(Rect r, float radius, Color c, float width) {
  /* A stroke lies half on each side of its path, so the path moves in by half the width to keep
     the line inside r: width 1 and radius 6 give an inset of 0.5 and a radius of 5.5. */
  Rect in = {r.x + width / 2, r.y + width / 2, r.w - width, r.h - width};
  stroke_color(c);
  host_set_line_width(width);
  round_rect_path(in, radius - width / 2);
  host_stroke();
}

void draw_line(float x1, float y1, float x2, float y2, float width, Color c) {
  stroke_color(c);
  host_set_line_width(width);
  host_begin_path();
  host_move_to(x1, y1);
  host_line_to(x2, y2);
  host_stroke();
}

void draw_check_circle(float cx, float cy, bool on, bool hovered) {
  if (on) {
    fill_color(rgb(hovered ? C_ACCENT_HOVER : C_ACCENT));
    host_fill_circle(cx, cy, 9);
    stroke_color(rgb(C_BG));
    host_set_line_width(2);
    host_begin_path();
    host_move_to(cx - 4, cy + 0.5f);
    host_line_to(cx - 1.5f, cy + 3);
    host_line_to(cx + 4, cy - 3);
    host_stroke();
  } else {
    stroke_color(rgb(hovered ? C_ACCENT : C_MUTED));
    host_set_line_width(1.5f);
    host_stroke_circle(cx, cy, 9);
  }
}

/* Frees each line, then the array, and zeroes the struct so it can be filled again. The struct
   must be zeroed before its first use, as wrap_text calls this on its output. */
void lines_free(Lines* l) {
  for (int i = 0; i < l->n; ++i) str_free(&l->v[i]);
  free(l->v);
  memset(l, 0, sizeof *l);
}

/* Capacity goes 8, 16, 32. The returned pointer holds only until the next call, since realloc may
   move the array. */
static Str* new_line(Lines* l) {
  if (l->n == l->cap) {
    l->cap = l->cap ? l->cap * 2 : 8;
    l->v = (Str*)realloc(l->v, sizeof(Str) * (size_t)l->cap);
  }
  Str* s = &l->v[l->n++];
  memset(s, 0, sizeof *s);
  str_add(s, "", 0);
  return s;
}

typedef struct {
  Lines* out;
  /* Zero or less means no limit. */
  int max_lines;
  /* Set when a line is refused, not when the limit is reached, so text that fills max_lines
     exactly gets no ellipsis. */
  bool more;
} Wrap;

static void emit_line(Wrap* w, const char* s, int n) {
  if (w->more) return;
  if (w->max_lines > 0 && w->out->n >= w->max_lines) {
    w->more = true;
    return;
  }
  Str* line = new_line(w->out);
  str_set(line, s, n);
}

/* Each newline ends a paragraph, and runs of white space inside one shrink to a single space.
   Empty input gives one empty line, and "a\n" gives "a" and an empty line. */
void wrap_text(const char* s, int n, float size, float max_w, int max_lines, Lines* out) {
  font(size);
  lines_free(out);
  Wrap w = {out, max_lines, false};
  Str cur = {0}, trial = {0};
  int i = 0;
  for (;;) {
    int end = i;
    while (end < n && s[end] != '\n') ++end;
    bool have = false, any = false;
    int j = i;
    while (j < end && !w.more) {
      uint32_t cp;
      int next = utf8_next(s, end, j, &cp);
      if (is_space_cp(cp)) {
        j = next;
        continue;
      }
      int w0 = j;
      while (j < end) {
        next = utf8_next(s, end, j, &cp);
        if (is_space_cp(cp)) break;
        j = next;
      }
      const char* word = s + w0;
      int wl = j - w0;
      any = true;
      while (wl > 0 && !w.more) {
        if (have) {
          str_set(&trial, cur.p, cur.n);
          str_addc(&trial, ' ');
          str_add(&trial, word, wl);
          if (text_width(trial.p, trial.n) <= max_w) {
            str_set(&cur, trial.p, trial.n);
            wl = 0;
          } else {
            /* The word is kept, and the next turn of the loop tries it on a fresh line. */
            emit_line(&w, cur.p, cur.n);
            have = false;
          }
          continue;
        }
        if (text_width(word, wl) <= max_w) {
          str_set(&cur, word, wl);
          have = true;
          wl = 0;
          continue;
        }
        /* A word wider than a whole line is cut. The search starts at 1, so at least one character
           goes out each time and the loop ends even when max_w is too small for it. */
        int lo = 1, hi = utf8_count(word, wl);
        while (lo < hi) {
          int mid = (lo + hi + 1) / 2;
          if (text_width(word, utf8_prefix(word, wl, mid)) <= max_w) lo = mid;
          else hi = mid - 1;
        }
        int cut = utf8_prefix(word, wl, lo);
        emit_line(&w, word, cut);
        word += cut;
        wl -= cut;
      }
    }
    /* A paragraph without words still gives an empty line; any prevents that extra line when a
       word was put out entirely in cut pieces. */
    if (have) emit_line(&w, cur.p, cur.n);
    else if (!any) emit_line(&w, "", 0);
    if (end >= n || w.more) break;
    i = end + 1;
  }
  if (w.more && out->n > 0) {
    Str* last = &out->v[out->n - 1];
    str_set(&trial, last->p, last->n);
    str_adds(&trial, "\xE2\x80\xA6");
    /* Drops characters from the end, and spaces before them, until the ellipsis fits, but stops at
       one character even if that is still too wide. */
    while (text_width(trial.p, trial.n) > max_w && utf8_count(last->p, last->n) > 1) {
      int start = last->n - 1;
      while (start > 0 && (last->p[start] & 0xC0) == 0x80) --start;
      last->n = start;
      while (last->n > 0 && last->p[last->n - 1] == ' ') --last->n;
      last->p[last->n] = 0;
      str_set(&trial, last->p, last->n);
      str_adds(&trial, "\xE2\x80\xA6");
    }
    str_set(last, trial.p, trial.n);
  }
  str_free(&cur);
  str_free(&trial);
}

float button_width(const char* label) {
  font(14);
  /* 14 on each side of the label, at least 64 in all: a label 50.3 wide gives 78.3, rounded up to
     79. */
  return ceilf(fmaxf(64.0f, text_width(label, (int)strlen(label)) + 28.0f));
}

void draw_button(Rect r, const char* label, int style, bool hovered) {
  Color text = rgb(C_TEXT);
  switch (style) {
    case BTN_PRIMARY:
      fill_round_rect(r, 6, rgb(hovered ? C_ACCENT_HOVER : C_ACCENT));
      text = rgb(C_BG);
      break;
    case BTN_SECONDARY:
      if (hovered) fill_round_rect(r, 6, rgba(0xffffff, 0.04f));
      stroke_round_rect(r, 6, hovered ? rgb(C_MUTED) : rgba(0xffffff, 0.16f), 1);
      break;
    case BTN_QUIET:
      if (hovered) fill_round_rect(r, 6, rgba(0xffffff, 0.04f));
      text = rgb(hovered ? C_TEXT : C_MUTED);
      break;
    case BTN_DANGER:
      fill_round_rect(r, 6, rgb(hovered ? C_DANGER_HOVER : C_DANGER));
      text = rgb(C_BG);
      break;
    /* Any other style shows no box until hovered, then turns red over a faint red fill. */
    default:
      if (hovered) fill_round_rect(r, 6, rgba(C_DANGER, 0.12f));
      text = rgb(hovered ? C_DANGER : C_MUTED);
      break;
  }
  text_in_rect(r, label, (int)strlen(label), 14, text);
}
