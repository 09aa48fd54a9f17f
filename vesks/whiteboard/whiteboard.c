/* Whiteboard: a canvas the room draws on together. Marks live under
 * "shape:<id>" with tombstones for erased ones, and each finished mark
 * goes out on "wb" at once. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Keeps all marks in one array, sorted so that live marks come first in drawing order and erased
   ones follow, with W.live as the boundary. Pointer input builds W.stroke, and finish_stroke turns
   it into a mark that is merged, sorted, stored and published. Loaded records and incoming
   messages pass through read_mark into the same merge, so one newer-wins rule settles every
   conflict. Drawing, erasing and clearing loop only up to W.live, so sort_marks must run after
   marks are added or removed. */
#define TOOLBAR 48.0f
#define MAX_POINTS 600
/* 30 days in milliseconds (30 * 86400 * 1000). */
#define TOMBSTONE_MS 2592000000.0

/* These values index kind_names and double as the first four tool numbers, since pointer copies
   W.tool straight into the stroke's kind. Keep the order in step with both name tables. */
enum { K_PEN, K_LINE, K_RECT, K_ELL };
enum { TOOL_ERASE = 4 };
enum { I_NONE, I_TOOL, I_COLOUR, I_WIDTH, I_CLEAR };

static const char* const kind_names[4] = {"pen", "line", "rect", "ell"};
/* Marks store an index into this table, so reordering it recolours existing drawings. read_mark's
   upper limit of 5 must follow its size. */
static const uint32_t colours[6] = {0xe6e8ee, 0x34d399, 0x60a5fa, 0xfbbf24, 0xf87171, 0x8b93a7};
static const float widths[3] = {2, 4, 7};
static const char* const tool_names[5] = {"Pen", "Line", "Rect", "Oval", "Erase"};

typedef struct {
  /* u is the stamp of the last change and decides merges; t is the creation time and decides
     stacking order. */
  int64_t u, t;
  int colour, width, kind;
  char id[33], o[33];
  /* Owned by the mark. Copying the struct shares the pointer, so just one of the copies may free
     it. */
  float* pts; /* x, y pairs */
  /* Both count points, not floats: the buffer holds 2 * cap floats. */
  int npts, cap;
  bool removed;
} Mark;

typedef struct {
  int kind, arg;
} Item;

static struct {
  int32_t sub;
  bool subscribed;
  Mark* marks;
  int n, cap, live;
  int tool, colour, width;
  bool stroking;
  Mark stroke;
  /* Start and latest position of the stroke, both clamped to the board. Line, rect and oval are
     built from these alone. */
  float sx, sy, cx, cy;
  bool erasing;
  Item hover, pressed;
} W;

static float board_h(void) { return K.read_only ? K.h : K.h - TOOLBAR; }

/* ---- marks ---- */

static void add_point(Mark* m, float x, float y) {
  /* Capacity goes 16, 32, 64 and so on. A zeroed Mark is a valid start, because realloc of NULL
     allocates. */
  if (m->npts == m->cap) {
    m->cap = m->cap ? m->cap * 2 : 16;
    m->pts = (float*)realloc(m->pts, sizeof(float) * 2 * (size_t)m->cap);
  }
  m->pts[m->npts * 2] = x;
  m->pts[m->npts * 2 + 1] = y;
  ++m->npts;
}

/* Resets pointer and counts together, so a second call does nothing and the mark can take new
   points. */
static void free_mark(Mark* m) {
  free(m->pts);
  m->pts = NULL;
  m->npts = m->cap = 0;
}

/* Integers x y x y ..., each 0 to 8192; false when any is unusable or
 * the count is odd. */
static bool parse_points(const char* s, int n, Mark* m) {
  bool have_x = false;
  float x = 0;
  for (int i = 0; i < n;) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i >= n) break;
    bool neg = false;
    /* One sign is accepted here and judged after the digits: "-0" passes as 0, "-5" is refused. */
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    long v = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i++] - '0');
      /* Testing after each digit keeps v at 81929 or below, so a long run of digits cannot
         overflow it. */
      if (v > 8192) return false;
    }
    /* A number has to end at whitespace or the end of the text, so "12.5" and "12a" are refused. */
    if (i < n && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) return false;
    if (neg && v != 0) return false;
    if (!have_x) {
      x = (float)v;
      have_x = true;
    } else {
      /* The 601st point fails the whole text. Points already added stay in m, and read_mark frees
         them. */
      if (m->npts >= MAX_POINTS) return false;
      add_point(m, x, (float)v);
      have_x = false;
    }
  }
  return !have_x;
}

static bool count_fits(int kind, int n) {
  switch (kind) {
    case K_PEN: return n >= 2 && n <= MAX_POINTS;
    case K_LINE: return n == 2;
    case K_RECT: return n == 4;
    default: return n >= 8 && n <= MAX_POINTS;
  }
}

/* On false, out holds no points, so callers have nothing to free. A tombstone succeeds early with
   just id and stamp. The id is copied without a length check, so id_len must be at most 32; the
   memset supplies the terminator. */
static bool read_mark(const JObj* o, const char* id, int id_len, bool del, Mark* out) {
  memset(out, 0, sizeof *out);
  memcpy(out->id, id, (size_t)id_len);
  if (!read_entry_stamp(o, del, &out->u, out->o, &out->removed)) return false;
  if (out->removed) return true;
  int kl = 0;
  const char* k = jstr(o, "k", &kl);
  out->kind = -1;
  for (int i = 0; k && i < 4; ++i)
    if ((int)strlen(kind_names[i]) == kl && memcmp(k, kind_names[i], (size_t)kl) == 0) out->kind = i;
  if (out->kind < 0) return false;
  double c, w, t;
  /* The range test uses the rounded value that is then kept, so colour is always a valid index
     into colours. */
  if (!jnum(o, "c", &c) || round_half_away(c) < 0 || round_half_away(c) > 5) return false;
  out->colour = (int)round_half_away(c);
  const JField* fw = jobj_get(o, "w");
  /* A missing width leaves 0, the thinnest line; one that is present but out of range rejects the
     mark. */
  if (fw) {
    if (!jnum(o, "w", &w) || round_half_away(w) < 0 || round_half_away(w) > 2) return false;
    out->width = (int)round_half_away(w);
  }
  if (!jnum(o, "t", &t)) return false;
  out->t = round_half_away(t);
  int pl = 0;
  const char* p = jstr(o, "p", &pl);
  if (!p || !parse_points(p, pl, out) || !count_fits(out->kind, out->npts)) {
    free_mark(out);
    return false;
  }
  return true;
}

static void write_value(const Mark* m, Str* out) {
  JObj o = {0};
  if (m->removed) {
    jobj_set_num(&o, "x", 1);
  } else {
    jobj_set_str(&o, "k", kind_names[m->kind], (int)strlen(kind_names[m->kind]));
    jobj_set_num(&o, "c", m->colour);
    jobj_set_num(&o, "w", m->width);
    jobj_set_num(&o, "t", (double)m->t);
    Str p = {0};
    for (int i = 0; i < m->npts * 2; ++i) {
      if (i) str_addc(&p, ' ');
      /* Rounding happens only on output, because parse_points takes whole numbers. The copy in
         memory keeps its fractions until it is loaded again. */
      str_add_int(&p, round_half_away(m->pts[i]));
    }
    jobj_set_str(&o, "p", str_c(&p), p.n);
    str_free(&p);
  }
  jobj_set_num(&o, "u", (double)m->u);
  jobj_set_str(&o, "o", m->o, (int)strlen(m->o));
  json_write_object(&o, out);
  jobj_free(&o);
}

static void store_mark(const Mark* m) {
  Str key = {0}, value = {0};
  str_adds(&key, "shape:");
  str_adds(&key, m->id);
  write_value(m, &value);
  host_kv_set(key.p, key.n, value.p, value.n);
  str_free(&key);
  str_free(&value);
}

/* Reuses write_value's output by skipping its opening brace and appending the rest after the id.
   For a tombstone it starts at "u", which relies on write_value setting x before u and o. */
static void publish(const Mark* m) {
  if (!W.subscribed) return;
  Str value = {0}, msg = {0};
  write_value(m, &value);
  str_adds(&msg, m->removed ? "{\"op\":\"del\",\"id\":" : "{\"op\":\"put\",\"id\":");
  json_write_string(&msg, m->id, (int)strlen(m->id));
  str_addc(&msg, ',');
  /* the stored value's fields, tombstone mark left out */
  const char* fields = value.p + 1;
  if (m->removed) fields = strstr(value.p, "\"u\"");
  str_adds(&msg, fields);
  host_realtime_publish("wb", 2, msg.p, msg.n);
  str_free(&value);
  str_free(&msg);
}

/* Tombstones are searched too, so a late, older "put" meets the erased mark in merge and loses. */
static int find_mark(const char* id) {
  for (int i = 0; i < W.n; ++i)
    if (strcmp(W.marks[i].id, id) == 0) return i;
  return -1;
}

/* Live before removed, then oldest first, so newer marks are drawn on top. The id breaks ties in
   t, giving every client the same stacking. */
static int order(const void* a, const void* b) {
  const Mark *x = (const Mark*)a, *y = (const Mark*)b;
  if (x->removed != y->removed) return x->removed ? 1 : -1;
  if (x->t != y->t) return x->t < y->t ? -1 : 1;
  return strcmp(x->id, y->id);
}

/* Moves marks around, so indexes and pointers into W.marks taken earlier no longer hold. */
static void sort_marks(void) {
  sort_rows(W.marks, W.n, sizeof(Mark), order);
  W.live = 0;
  while (W.live < W.n && !W.marks[W.live].removed) ++W.live;
  K.dirty = true;
}

/* Takes over in's points, either moving them into the array or freeing them. The higher u wins,
   and on equal u the greater o: 100/"b" beats 100/"a". An identical repeat is dropped. The caller
   sorts afterwards. */
static void merge(Mark* in, bool from_message) {
  int at = find_mark(in->id);
  if (at < 0) {
    if (W.n == W.cap) {
      W.cap = W.cap ? W.cap * 2 : 32;
      W.marks = (Mark*)realloc(W.marks, sizeof(Mark) * (size_t)W.cap);
    }
    W.marks[W.n++] = *in;
    return;
  }
  Mark* cur = &W.marks[at];
  if (!(in->u > cur->u || (in->u == cur->u && strcmp(in->o, cur->o) > 0))) {
    free_mark(in);
    return;
  }
  /* Has to be read before the overwrite below replaces cur->o. */
  bool mine = strcmp(cur->o, K.writer) == 0;
  free_mark(cur);
  *cur = *in;
  /* Marks stamped with this writer were stored from here, so the winning version is written over
     that record. */
  if (from_message && mine) store_mark(cur);
}

/* Returns true just for tombstones past their age limit, which are not merged. Unreadable records
   are skipped with false. */
static bool load_one(void* ctx, const char* id, int id_len, const JObj* o) {
  Mark m;
  if (!read_mark(o, id, id_len, false, &m)) return false;
  if (m.removed && (double)m.u < *(const double*)ctx - TOMBSTONE_MS) return true;
  merge(&m, false);
  return false;
}

static void load(void) {
  double now = host_epoch_ms();
  kv_each_record("shape:", load_one, &now);
}

static void stamp(Mark* m) {
  int64_t now = (int64_t)host_epoch_ms();
  /* Keeps u rising even when the clock lags: with u at 1000, a clock of 990 gives 1001 and a clock
     of 1500 gives 1500. A change made here therefore beats the version it replaces. */
  m->u = m->u + 1 > now ? m->u + 1 : now;
  strcpy(m->o, K.writer);
}

/* The stamp must come before storing and publishing, which both write it out. Order and W.live
   stay untouched, so callers can remove marks in a loop and sort once at the end. */
static void remove_mark(Mark* m) {
  m->removed = true;
  free_mark(m);
  stamp(m);
  store_mark(m);
  publish(m);
}

/* ---- geometry ---- */

static float seg_dist2(float px, float py, float ax, float ay, float bx, float by) {
  float dx = bx - ax, dy = by - ay, len = dx * dx + dy * dy;
  /* t is how far along the segment the nearest point lies; a zero-length segment uses its start.
     For (0,0)-(10,0) and the point (13,4), t is 1.3, clamped to 1, and the result is 9 + 16 = 25. */
  float t = len > 0 ? ((px - ax) * dx + (py - ay) * dy) / len : 0;
  t = fmaxf(0, fminf(1, t));
  float qx = ax + t * dx - px, qy = ay + t * dy - py;
  return qx * qx + qy * qy;
}

static void erase_at(float x, float y) {
  bool any = false;
  for (int i = 0; i < W.live; ++i) {
    Mark* m = &W.marks[i];
    if (m->removed || m->npts < 2) continue;
    /* Reach is half the line width plus 8 pixels: a width of 4 gives 10, compared squared as 100. */
    float r = widths[m->width] / 2 + 8, best = INFINITY;
    for (int k = 0; k + 1 < m->npts; ++k)
      best = fminf(best, seg_dist2(x, y, m->pts[2 * k], m->pts[2 * k + 1], m->pts[2 * k + 2], m->pts[2 * k + 3]));
    /* The edge from last point back to first is not stored, so it is tested separately, matching
       host_close_path in path. */
    if (m->kind == K_RECT || m->kind == K_ELL)
      best = fminf(best, seg_dist2(x, y, m->pts[2 * (m->npts - 1)], m->pts[2 * (m->npts - 1) + 1], m->pts[0], m->pts[1]));
    if (best <= r * r) {
      remove_mark(m);
      any = true;
    }
  }
  if (any) sort_marks();
}

/* The numbers here repeat the layout in draw, and both must change together. For example, x = 60
   falls in tool 1, which spans 58 to 104. Colours respond within 12 pixels, a little beyond their
   drawn radius of 9. */
static Item toolbar_item(float x, float y) {
  Item it = {I_NONE, 0};
  float h = K.h, w = K.w;
  if (K.read_only || y < h - TOOLBAR) return it;
  bool band = y >= h - 40 && y < h - 8;
  for (int i = 0; i < 5; ++i)
    if (band && x >= 12 + 46 * i && x < 58 + 46 * i) return (Item){I_TOOL, i};
  for (int i = 0; i < 6; ++i) {
    float dx = x - (265 + 24 * (float)i), dy = y - (h - 24);
    if (dx * dx + dy * dy <= 144) return (Item){I_COLOUR, i};
  }
  for (int i = 0; i < 3; ++i)
    if (band && x >= 412 + 30 * i && x < 442 + 30 * i) return (Item){I_WIDTH, i};
  if (band && x >= w - 68 && x < w - 12) return (Item){I_CLEAR, 0};
  return it;
}

static void clamp_point(float* x, float* y) {
  *x = fmaxf(0, fminf(K.w - 1, *x));
  *y = fmaxf(0, fminf(board_h() - 1, *y));
}

static void finish_stroke(void) {
  Mark* s = &W.stroke;
  W.stroking = false;
  /* The copy brings the style but also shares the stroke's buffer, so m is given an empty one
     before points are added. */
  Mark m = *s;
  m.pts = NULL;
  m.npts = m.cap = 0;
  float x0 = fminf(W.sx, W.cx), x1 = fmaxf(W.sx, W.cx), y0 = fminf(W.sy, W.cy), y1 = fmaxf(W.sy, W.cy);
  switch (s->kind) {
    case K_PEN:
      /* A tap has one point but a pen mark needs two, so it becomes a short horizontal dash. At
         the thinnest width, a tap at x = 100 runs from 98.5 to 101.5. */
      if (s->npts == 1) {
        float r = fmaxf(1.5f, widths[s->width] / 2);
        add_point(&m, fmaxf(0, s->pts[0] - r), s->pts[1]);
        add_point(&m, fminf(K.w - 1, s->pts[0] + r), s->pts[1]);
      } else {
        for (int k = 0; k < s->npts; ++k) add_point(&m, s->pts[2 * k], s->pts[2 * k + 1]);
      }
      break;
    case K_LINE:
      if (W.cx == W.sx && W.cy == W.sy) goto discard;
      add_point(&m, W.sx, W.sy);
      add_point(&m, W.cx, W.cy);
      break;
    case K_RECT:
      if (x1 - x0 < 2 || y1 - y0 < 2) goto discard;
      add_point(&m, x0, y0);
      add_point(&m, x1, y0);
      add_point(&m, x1, y1);
      add_point(&m, x0, y1);
      break;
    default: {
      if (x1 - x0 < 2 || y1 - y0 < 2) goto discard;
      float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, rx = (x1 - x0) / 2, ry = (y1 - y0) / 2;
      for (int k = 0; k < 40; ++k) {
        /* 40 steps of 9 degrees stop at 351; closing the path draws the last edge. */
        double a = 9.0 * k * 3.14159265358979323846 / 180.0;
        add_point(&m, cx + rx * (float)cos(a), cy + ry * (float)sin(a));
      }
    }
  }
  /* Tries again while the id belongs to a known mark, erased ones included; the counter changes on
     each try. */
  do {
    K.counter += 1;
    uint32_t k = K.counter * 0x9E3779B9u;
    uint32_t e = (uint32_t)(uint64_t)host_epoch_ms();
    uint32_t q = (uint32_t)(host_random() * 4294967296.0);
    hex8(mix32(mix32(k ^ e) ^ q), m.id);
  } while (find_mark(m.id) >= 0);
  m.t = (int64_t)host_epoch_ms();
  m.u = 0;
  stamp(&m);
  m.removed = false;
  merge(&m, false);
  sort_marks();
  {
    /* Sorting may have moved the mark, so it is looked up again by id. */
    int at = find_mark(m.id);
    store_mark(&W.marks[at]);
    publish(&W.marks[at]);
  }
discard:
  /* The id is still empty only when a goto skipped the merge. Otherwise the array owns these
     points and freeing them would break the stored mark. */
  if (m.id[0] == 0) free_mark(&m);
  free_mark(s);
  K.dirty = true;
}

/* ---- hooks ---- */

static bool same(Item a, Item b) { return a.kind == b.kind && a.arg == b.arg; }

/* Kind 0 is a press, 2 a move and 1 a release. Moves return before the button check, so that check
   applies only to presses and releases. */
static void pointer(int kind, float x, float y, int button) {
  K.px = x, K.py = y;
  Item at = toolbar_item(x, y);
  if (!same(at, W.hover)) K.dirty = true;
  W.hover = at;
  if (kind == 2) {
    if (W.erasing) erase_at(x, y);
    if (W.stroking) {
      clamp_point(&x, &y);
      Mark* s = &W.stroke;
      if (s->kind == K_PEN) {
        float lx = s->pts[2 * (s->npts - 1)], ly = s->pts[2 * (s->npts - 1) + 1];
        /* 2.25 is 1.5 pixels squared: closer samples are dropped to save points. Once MAX_POINTS
           is reached the pen path stops growing. */
        if ((x - lx) * (x - lx) + (y - ly) * (y - ly) >= 2.25f && s->npts < MAX_POINTS) add_point(s, x, y);
      }
      W.cx = x, W.cy = y;
      K.dirty = true;
    }
    return;
  }
  if (button != 0 || K.read_only) return;
  if (kind == 0) {
    if (y >= board_h()) {
      W.pressed = at;
      return;
    }
    W.pressed = (Item){I_NONE, 0};
    if (W.tool == TOOL_ERASE) {
      W.erasing = true;
      erase_at(x, y);
      return;
    }
    clamp_point(&x, &y);
    /* Frees points left by a stroke that never saw its release, before the memset loses the
       pointer. */
    free_mark(&W.stroke);
    memset(&W.stroke, 0, sizeof W.stroke);
    W.stroke.kind = W.tool;
    W.stroke.colour = W.colour;
    W.stroke.width = W.width;
    /* Added for shapes as well; the pen branch for moves depends on at least one point being
       there. */
    add_point(&W.stroke, x, y);
    W.sx = W.cx = x, W.sy = W.cy = y;
    W.stroking = true;
    K.dirty = true;
  } else if (kind == 1) {
    W.erasing = false;
    if (W.stroking) {
      finish_stroke();
      return;
    }
    Item pressed = W.pressed;
    W.pressed = (Item){I_NONE, 0};
    /* A toolbar action needs press and release on the same item, so sliding off cancels it. */
    if (pressed.kind == I_NONE || !same(pressed, at)) return;
    switch (pressed.kind) {
      case I_TOOL: W.tool = pressed.arg; break;
      case I_COLOUR: W.colour = pressed.arg; break;
      case I_WIDTH: W.width = pressed.arg; break;
      case I_CLEAR:
        /* Every live mark is erased, whoever drew it, and each tombstone is stored and published
           separately. */
        for (int i = 0; i < W.live; ++i) remove_mark(&W.marks[i]);
        sort_marks();
        break;
      default: break;
    }
    K.dirty = true;
  }
}

static void message(int32_t handle, const char* text, int len) {
  if (!W.subscribed || handle != W.sub) return;
  JObj o = {0};
  if (!json_read_object(text, len, &o)) return;
  int il = 0, ol = 0;
  const char* id = jstr(&o, "id", &il);
  const char* op = jstr(&o, "op", &ol);
  bool put = op && ol == 3 && memcmp(op, "put", 3) == 0, del = op && ol == 3 && memcmp(op, "del", 3) == 0;
  Mark m;
  /* valid_id has to come before read_mark, which copies the id into a fixed buffer. */
  if (id && valid_id(id, il) && (put || del) && read_mark(&o, id, il, del, &m)) {
    merge(&m, true);
    sort_marks();
  }
  jobj_free(&o);
}

/* Drops an unfinished stroke without storing it. */
static void context(void) {
  if (W.stroking) free_mark(&W.stroke);
  W.stroking = W.erasing = false;
  W.pressed = (Item){I_NONE, 0};
}

/* Frees what an earlier run left before zeroing W, so it can be called again. Loading only appends
   or replaces marks, hence the sort after it. */
static void init(int32_t seed) {
  for (int i = 0; i < W.n; ++i) free_mark(&W.marks[i]);
  free(W.marks);
  free_mark(&W.stroke);
  memset(&W, 0, sizeof W);
  new_writer_id(seed, true);
  load();
  sort_marks();
  W.sub = host_realtime_subscribe("wb", 2);
  W.subscribed = W.sub > 0;
}

static void path(const Mark* m) {
  stroke_color(rgb(colours[m->colour]));
  host_set_line_width(widths[m->width]);
  host_begin_path();
  host_move_to(m->pts[0], m->pts[1]);
  for (int k = 1; k < m->npts; ++k) host_line_to(m->pts[2 * k], m->pts[2 * k + 1]);
  if (m->kind == K_RECT || m->kind == K_ELL) host_close_path();
  host_stroke();
}

static void draw(void) {
  float w = K.w, h = K.h, b = board_h();
  for (int i = 0; i < W.live; ++i) path(&W.marks[i]);
  if (W.stroking) {
    /* Borrows the stroke's points, so it must not be freed; only shape owns a buffer here. */
    Mark preview = W.stroke;
    Mark shape = {0};
    shape.colour = W.stroke.colour;
    shape.width = W.stroke.width;
    shape.kind = W.stroke.kind;
    float x0 = fminf(W.sx, W.cx), x1 = fmaxf(W.sx, W.cx), y0 = fminf(W.sy, W.cy), y1 = fmaxf(W.sy, W.cy);
    if (W.stroke.kind == K_PEN) {
      if (preview.npts >= 2) path(&preview);
    } else if (W.stroke.kind == K_LINE) {
      add_point(&shape, W.sx, W.sy);
      add_point(&shape, W.cx, W.cy);
      path(&shape);
    } else if (W.stroke.kind == K_RECT) {
      add_point(&shape, x0, y0);
      add_point(&shape, x1, y0);
      add_point(&shape, x1, y1);
      add_point(&shape, x0, y1);
      path(&shape);
    } else {
      /* Same points as finish_stroke makes, so the oval does not shift on release. */
      for (int k = 0; k < 40; ++k) {
        double a = 9.0 * k * 3.14159265358979323846 / 180.0;
        add_point(&shape, (x0 + x1) / 2 + (x1 - x0) / 2 * (float)cos(a), (y0 + y1) / 2 + (y1 - y0) / 2 * (float)sin(a));
      }
      path(&shape);
    }
    free_mark(&shape);
  }
  if (!W.live && !W.stroking) {
    font(16);
    fill_color(rgb(C_TEXT));
    text_centered("Nothing drawn yet.", 18, w / 2, b / 2 - 2);
    if (!K.read_only) {
      static const char hint[] = "Start sketching \xE2\x80\x94 it saves for the room.";
      font(13);
      fill_color(rgb(C_MUTED));
      text_centered(hint, (int)sizeof hint - 1, w / 2, b / 2 + 20);
    }
  }
  if (!K.read_only) {
    fill_color(rgb(C_BG));
    /* Painted after the marks, covering any that extend under the toolbar. */
    host_fill_rect(0, h - TOOLBAR, w, TOOLBAR);
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(0, h - TOOLBAR, w, 1);
    font(12);
    for (int i = 0; i < 5; ++i) {
      float x = 12 + 46 * (float)i;
      if (same(W.hover, (Item){I_TOOL, i})) {
        fill_color(rgba(0xffffff, 0.04f));
        host_fill_rect(x, h - 40, 46, 32);
      }
      if (W.tool == i) {
        fill_color(rgb(C_ACCENT));
        host_fill_rect(x, h - 10, 46, 2);
      }
      fill_color(rgb(W.tool == i ? C_TEXT : C_MUTED));
      text_centered(tool_names[i], (int)strlen(tool_names[i]), x + 23, h - 20);
    }
    for (int i = 0; i < 6; ++i) {
      float cx = 265 + 24 * (float)i;
      fill_color(rgb(colours[i]));
      host_fill_circle(cx, h - 24, 9);
      if (W.colour == i || same(W.hover, (Item){I_COLOUR, i})) {
        stroke_color(rgb(W.colour == i ? C_ACCENT : C_MUTED));
        host_set_line_width(1.5f);
        host_stroke_circle(cx, h - 24, 11.5f);
      }
    }
    for (int i = 0; i < 3; ++i) {
      float x = 412 + 30 * (float)i;
      if (same(W.hover, (Item){I_WIDTH, i})) {
        fill_color(rgba(0xffffff, 0.04f));
        host_fill_rect(x, h - 40, 30, 32);
      }
      draw_line(x + 7, h - 24, x + 23, h - 24, widths[i], rgb(W.width == i ? C_ACCENT : C_MUTED));
    }
    font(12);
    fill_color(rgb(same(W.hover, (Item){I_CLEAR, 0}) ? C_DANGER : C_MUTED));
    text_centered("Clear", 5, w - 40, h - 20);
  } else {
    font(12);
    /* The box adds 8 pixels on each side of the text and ends 12 from the right edge. */
    float tw = text_width("read-only", 9);
    stroke_color(rgba(C_MUTED, 0.5f));
    host_set_line_width(1);
    host_stroke_rect(w - 28 - tw, 17, tw + 16, 22);
    fill_color(rgb(C_MUTED));
    draw_text("read-only", 9, w - 20 - tw, 32);
  }
}

const VeskHooks vesk_hooks = {
    .init = init,
    .draw = draw,
    .pointer = pointer,
    .message = message,
    .context = context,
};
