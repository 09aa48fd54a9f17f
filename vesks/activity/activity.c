/* Activity: what the person's agents did lately, newest first, asked of
 * the host every four seconds and drawn as a timeline. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Polls the host for recent agent activity, turns a reply into an array of rows sorted by time and
   draws them as a timeline under a 56-high header. frame ticks the poll, reply hands an accepted
   answer to take_reply, and take_reply swaps in the new rows when what they show has changed. All
   state sits in V, which init must clear before the other hooks run, and K.dirty is set wherever
   the picture goes stale. Ages are stored as text, so they are rewritten on a timer of their own. */
#define ROW 44.0f
#define MAX_ENTRIES 60

typedef struct {
  Str label, age, what, agent, where;
  double at; /* -1: unknown */
  int colour;
} Row;

static struct {
  Poll poll;
  bool loaded, off;
  Row* rows;
  int n, cap;
  /* Last rewrite of the ages on host_now_ms's clock, not the host_epoch_ms clock the ages are
     worked out from. */
  double built_at;
  Scroll list;
} V;

/* Takes no length, so the caller must have checked that width characters are there. On a non-digit
   *v keeps what was read so far: "20x6" fails with 20 in it. */
static bool dd(const char* s, int* v, int width) {
  *v = 0;
  for (int i = 0; i < width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    *v = *v * 10 + (s[i] - '0');
  }
  return true;
}

/* An RFC 3339 time in milliseconds since 1970, or -1. */
double rfc3339(const char* s, int n);
double rfc3339(const char* s, int n) {
  int y, mo, d, hh, mm, ss;
  /* Ten characters of date, a separator, eight of time and a Z make 20, the shortest form, so the
     fixed indexes up to 18 are in range once n has passed. */
  if (n < 20 || s[4] != '-' || s[7] != '-' || !(s[10] == 'T' || s[10] == 't' || s[10] == ' ') || s[13] != ':' ||
      s[16] != ':')
    return -1;
  if (!dd(s, &y, 4) || !dd(s + 5, &mo, 2) || !dd(s + 8, &d, 2) || !dd(s + 11, &hh, 2) || !dd(s + 14, &mm, 2) ||
      !dd(s + 17, &ss, 2))
    return -1;
  /* The month is tested before month_length gets it. Second 60 is allowed for leap seconds and
     counts as the first second of the next minute. */
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > (int)month_length(y, (unsigned)mo) || hh > 23 || mm > 59 || ss > 60)
    return -1;
  int i = 19;
  /* The fraction must have a digit but its value is dropped, so two times within one second
     compare equal. */
  if (i < n && s[i] == '.') {
    ++i;
    int start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return -1;
  }
  int offset = 0;
  if (i < n && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 <= n && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!dd(s + i + 1, &oh, 2) || !dd(s + i + 4, &om, 2)) return -1;
    /* Minutes ahead of UTC, taken off below: 14:00 at +02:00 gives 120 and so 12:00 UTC. */
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return -1;
  }
  if (i != n) return -1;
  double secs = (double)days_from_civil(y, (unsigned)mo, (unsigned)d) * 86400 + hh * 3600 + mm * 60 + ss - offset * 60;
  return secs * 1000;
}

/* An FNV-1a hash of the name, mixed and cut to 0 to 5, so an agent keeps its colour from reply to
   reply with nothing stored. */
static int colour_of(const Str* agent) {
  uint32_t h = 0x811C9DC5u;
  for (int i = 0; i < agent->n; ++i) {
    h ^= (uint8_t)agent->p[i];
    h *= 0x01000193u;
  }
  return (int)(mix32(h) % 6);
}

/* Units are rounded down: 150000 ms gives "2 min" and 5400000 gives "1 h". A time ahead of the
   clock makes d negative and reads "now"; an unknown one leaves the text empty. */
static void age_text(double at, Str* out) {
  str_clear(out);
  if (at < 0) return;
  double d = host_epoch_ms() - at;
  if (d < 60000) str_adds(out, "now");
  else if (d < 3600000) str_add_int(out, (int64_t)(d / 60000)), str_adds(out, " min");
  else if (d < 86400000) str_add_int(out, (int64_t)(d / 3600000)), str_adds(out, " h");
  else str_add_int(out, (int64_t)(d / 86400000)), str_adds(out, " d");
  if (!out->p) str_add(out, "", 0);
}

/* Frees the strings but not the array, which the callers free themselves. */
static void free_rows(Row* rows, int n) {
  for (int i = 0; i < n; ++i) {
    str_free(&rows[i].label);
    str_free(&rows[i].age);
    str_free(&rows[i].what);
    str_free(&rows[i].agent);
    str_free(&rows[i].where);
  }
}

static void layout(void) {
  V.list.area = (Rect){0, 56, K.w, fmaxf(0, K.h - 56)};
  /* The 8 is 4 above the first row, which starts at 60 in an area starting at 56, and 4 below the
     last. */
  V.list.content = ROW * (float)V.n + 8;
  scroll_clamp(&V.list);
}

static void refresh_ages(void) {
  for (int i = 0; i < V.n; ++i) age_text(V.rows[i].at, &V.rows[i].age);
  V.built_at = host_now_ms();
  K.dirty = true;
}

static void take_reply(const char* text, int len) {
  JObj top = {0};
  if (json_read_object(text, len, &top)) {
    const JField* on = jobj_get(&top, "on");
    /* The host may say off as false or as 0; a missing "on" counts as on. The old rows stay in
       memory meanwhile, hidden by V.off. */
    bool off = on && ((on->kind == J_BOOL && !on->num) || (on->kind == J_NUM && on->num == 0));
    jobj_free(&top);
    if (off) {
      if (!V.off) K.dirty = true;
      V.off = true;
      V.loaded = true;
      return;
    }
  } else if (!len) {
    return;
  }
  JObj* entries = NULL;
  int n = reply_objects(text, len, "entries", &entries);
  Row* rows = (Row*)calloc((size_t)(n ? n : 1), sizeof(Row));
  int count = 0;
  for (int i = 0; i < n; ++i) {
    /* Entries past the limit are still walked, because each parsed object has to be freed below. */
    if (count < MAX_ENTRIES) {
      Row r;
      memset(&r, 0, sizeof r);
      int l;
      const char* s = jstr(&entries[i], "what", &l);
      if (s) clean_line(s, l, 160, &r.what);
      if (r.what.n) {
        s = jstr(&entries[i], "where", &l);
        if (s) clean_line(s, l, 40, &r.where);
        if (str_eq(&r.where, "here", 4)) str_clear(&r.where);
        s = jstr(&entries[i], "agent", &l);
        if (s) clean_line(s, l, 60, &r.agent);
        if (!r.agent.n) str_set(&r.agent, "an agent", 8);
        s = jstr(&entries[i], "at", &l);
        r.at = s ? rfc3339(s, l) : -1;
        str_set(&r.label, r.agent.p, r.agent.n);
        if (r.where.n) {
          str_adds(&r.label, "  \xC2\xB7  ");
          str_add(&r.label, r.where.p, r.where.n);
        }
        r.colour = colour_of(&r.agent);
        age_text(r.at, &r.age);
        /* The copy hands r's strings to the array, so r itself must not be freed. */
        rows[count++] = r;
      } else {
        str_free(&r.what);
      }
    }
    jobj_free(&entries[i]);
  }
  free(entries);
  /* newest first, stable */
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && fmax(rows[j].at, 0) > fmax(rows[j - 1].at, 0); --j) {
      /* Unknown times count as 0 and sink to the end, and the strict comparison leaves equal ones
         in the host's order: 5, -1, 9 becomes 9, 5, -1. */
      Row t = rows[j];
      rows[j] = rows[j - 1];
      rows[j - 1] = t;
    }
  /* Age and colour are not compared, as they follow from the time and the agent in the label.
     After an off reply the rows are swapped even if equal, which also brings the redraw. */
  bool same = V.loaded && !V.off && count == V.n;
  for (int i = 0; same && i < count; ++i)
    same = rows[i].at == V.rows[i].at && str_eq(&rows[i].label, V.rows[i].label.p, V.rows[i].label.n) &&
           str_eq(&rows[i].what, V.rows[i].what.p, V.rows[i].what.n);
  if (same) {
    free_rows(rows, count);
    free(rows);
  } else {
    free_rows(V.rows, V.n);
    free(V.rows);
    V.rows = rows;
    V.n = count;
    V.cap = count;
    layout();
    K.dirty = true;
  }
  V.off = false;
  V.loaded = true;
}

static void reply(int32_t id, bool ok, const char* text, int len) {
  int before = V.poll.status;
  if (!poll_reply(&V.poll, id, ok)) return;
  if (ok) take_reply(text, len);
  if (V.poll.status != before) K.dirty = true;
}

static void frame(void) {
  int before = V.poll.status;
  bool stopped = V.poll.stopped;
  poll_tick(&V.poll);
  if (V.poll.status != before || V.poll.stopped != stopped) K.dirty = true;
  if (host_now_ms() - V.built_at >= 30000) refresh_ages();
}

static void empty(const char* first, const char* second) {
  float mid = (K.h - 56) / 2 + 56;
  font(16);
  fill_color(rgb(C_TEXT));
  text_centered(first, (int)strlen(first), K.w / 2, mid - 2);
  if (second) {
    font(13);
    fill_color(rgb(C_MUTED));
    text_centered(second, (int)strlen(second), K.w / 2, mid + 20);
  }
}

static void draw(void) {
  regions_clear();
  layout();
  float w = K.w, h = K.h, off = V.list.offset;
  bool rows = V.loaded && !V.off && V.n > 0;
  if (rows) {
    /* The line runs between the centres of the first and last rows, cut to the view: three rows
       unscrolled give 82 to 170. A single row gives no length and no line. */
    float first = fmaxf(56, 60 - off + 22), last = fminf(h, 60 - off + ROW * (float)(V.n - 1) + 22);
    fill_color(rgba(0xffffff, 0.16f));
    if (last > first) host_fill_rect(80, first, 1, last - first);
    Str fitted = {0};
    for (int i = 0; i < V.n; ++i) {
      float top = 60 - off + ROW * (float)i, centre = top + 22;
      if (top + ROW <= 56 || top >= h) continue;
      Row* r = &V.rows[i];
      Color c = rgb(tag_colors[r->colour]);
      font(13);
      fill_color(rgb(C_MUTED));
      draw_text(r->age.p, r->age.n, 64 - text_width(r->age.p, r->age.n), centre + 4.68f);
      fill_color(rgb(C_BG));
      /* A disc in the background colour, wider than the dot, leaves a gap in the line around it. */
      host_fill_circle(80, centre, 7);
      fill_color(c);
      host_fill_circle(80, centre, 4.5f);
      fit_text(r->label.p, r->label.n, 180, &fitted);
      fill_color(c);
      draw_text(fitted.p, fitted.n, 96, centre + 4.68f);
      /* The label's width must be measured before the font changes to 15. */
      float x = 96 + text_width(fitted.p, fitted.n) + 12;
      font(15);
      fit_text(r->what.p, r->what.n, (w - 16) - x, &fitted);
      fill_color(rgb(C_TEXT));
      draw_text(fitted.p, fitted.n, x, centre + 5.4f);
    }
    str_free(&fitted);
    draw_scrollbar(&V.list, true);
  } else if (V.poll.status == 2) {
    empty("What your agents do shows up here in tolvane.", "The commands they run and the files they change, newest first.");
  } else if (!V.loaded) {
    empty("Looking\xE2\x80\xA6", NULL);
  } else if (V.off) {
    empty("The activity stream is off.", "Turn it on in tolvane to see what your agents do here.");
  } else {
    empty("Nothing yet.", "What your agents do shows up here as they work.");
  }
  /* Painted after the rows so that it covers those scrolled up under it. */
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, 56);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, w, 1);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("Activity", 16, 35);
  if (rows) {
    float x = 16 + text_width("Activity", 8) + 12;
    Str fitted = {0};
    font(13);
    fit_text("newest first", 12, (w - 160) - x, &fitted);
    fill_color(rgb(C_MUTED));
    draw_text(fitted.p, fitted.n, x, 35);
    str_free(&fitted);
  }
}

static void resize(void) { layout(); }

static void init(int32_t seed) {
  (void)seed;
  free_rows(V.rows, V.n);
  free(V.rows);
  memset(&V, 0, sizeof V);
  V.poll.verb = "tolvane:activity.recent";
  V.poll.interval = 4000;
  /* Earlier than any clock reading, so the first request need not wait out an interval. */
  V.poll.next = -INFINITY;
  V.built_at = host_now_ms();
  K.scroll = &V.list;
  K.row_step = ROW;
}

const VeskHooks vesk_hooks = {
    .init = init,
    .frame = frame,
    .draw = draw,
    .resize = resize,
    .reply = reply,
};
