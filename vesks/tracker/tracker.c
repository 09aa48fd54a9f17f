/* Tracker: up to four numbers followed over time, one value per day each,
 * shown as the latest value, its change and a line chart. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

#define MAX_SERIES 4
/* Compared with R.values before the prompt for a new value opens. That count includes values
   hidden behind another one for the same day. */
#define MAX_VALUES 200
/* Values of this size or more are refused both when typed and when read. Below it a value has at
   most 11 whole digits, which leaves room for decimals within the 15 digits value_decimals allows. */
#define LIMIT 1e11
#define ROW 32.0f

/* Each clickable region carries one of these and an argument, such as a tab index or an index into
   pts. Regions added with -1 lie outside this list and have no case in action(). */
enum { A_TRACK, A_ADD_VALUE, A_TAB, A_VALUE_ROW, A_CHART_POINT, A_ENTRY, A_CONFIRM, A_CLOSE };
enum { D_NONE, D_SERIES_MENU, D_VALUE_MENU, D_DELETE_SERIES, D_DELETE_VALUE };
enum { P_SERIES_NEW, P_SERIES_RENAME, P_VALUE, P_EDIT };

static const char* const month_names[12] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
static const char* const weekday_names[7] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

/* One day's value in a series. day is a day number, id names the record that supplied the value,
   and when decides between several records for the same day. */
typedef struct {
  int64_t day;
  double v;
  char id[33];
  double when;
} Point;

/* Built from the stores by rebuild(), which frees the old ones, so a pointer to a Series or its
   points must not be kept across a rebuild. It owns its three strings and pts; pts is sorted by
   day with one entry per day. */
typedef struct {
  char id[33];
  Str name, unit, label;
  int colour;
  int64_t c;
  Point* pts;
  int n, cap;
  int decimals;
  float list_w;
  bool small_values;
} Series;

/* The two stores hold the data and s is a view derived from them. The selection, the pin and the
   dialog target are kept as ids and day numbers, not as indexes, so they still fit after a
   rebuild. */
static struct {
  Store series_store, point_store;
  Series s[MAX_SERIES];
  int ns;
  int values; /* all readable values */
  char shown[33];
  Scroll list;
  bool has_pin, scroll_to_pin;
  int64_t pin_day;
  int dialog;
  char dialog_id[33];
  int64_t dialog_day;
} R;

/* ---- days and numbers ---- */

static bool real_date(int64_t y, int64_t m, int64_t d) {
  /* The month is checked before month_length is asked about it. 2023-02-29 fails on the last test. */
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= (int64_t)month_length(y, (unsigned)m);
}
static int64_t today(void) { return local_day(host_epoch_ms()); }

/* Accepts just the form 2024-03-05, with its leading zeros, and checks that the date exists. day
   is left untouched on failure. */
static bool parse_day(const char* s, int n, int64_t* day) {
  if (n != 10 || s[4] != '-' || s[7] != '-') return false;
  int64_t v[3] = {0, 0, 0};
  int at[3] = {0, 5, 8}, len[3] = {4, 2, 2};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < len[k]; ++i) {
      char c = s[at[k] + i];
      if (c < '0' || c > '9') return false;
      v[k] = v[k] * 10 + (c - '0');
    }
  if (!real_date(v[0], v[1], v[2])) return false;
  *day = days_from_civil(v[0], (unsigned)v[1], (unsigned)v[2]);
  return true;
}

/* Writes four year digits, so it suits the years 1 to 9999 that real_date lets through. */
static void day_iso(int64_t day, Str* out) {
  int64_t y;
  unsigned m, d;
  civil_from_days(day, &y, &m, &d);
  char b[11] = {(char)('0' + y / 1000 % 10), (char)('0' + y / 100 % 10), (char)('0' + y / 10 % 10), (char)('0' + y % 10),
                '-', (char)('0' + m / 10), (char)('0' + m % 10), '-', (char)('0' + d / 10), (char)('0' + d % 10), 0};
  str_adds(out, b);
}

/* lower affects just the three relative words, for use inside a sentence. Other days read like "3
   Mar", with the year added when it isn't the current one. */
static void day_label(int64_t day, bool lower, Str* out) {
  int64_t t = today();
  if (day == t) str_adds(out, lower ? "today" : "Today");
  else if (day == t - 1) str_adds(out, lower ? "yesterday" : "Yesterday");
  else if (day == t + 1) str_adds(out, lower ? "tomorrow" : "Tomorrow");
  else {
    int64_t y, ty;
    unsigned m, d, tm, td;
    civil_from_days(day, &y, &m, &d);
    civil_from_days(t, &ty, &tm, &td);
    str_add_int(out, d);
    str_addc(out, ' ');
    str_add(out, month_names[m - 1], 3);
    if (y != ty) {
      str_addc(out, ' ');
      str_add_int(out, y);
    }
  }
}

/* Decimals of a value in its shortest form (at most 9). */
static int shortest_decimals(double v) {
  for (int d = 0; d < 9; ++d) {
    /* Tries more and more decimals until the scaled value is whole: 72.5 fails at d = 0, and at d
       = 1 gives 725, so the answer is 1. The tolerance grows with the number because binary
       fractions are rarely exact. */
    double scaled = v * pow(10, d);
    if (fabs(scaled - round(scaled)) < 1e-9 * fmax(1, fabs(scaled))) return d;
  }
  return 9;
}

/* Counts the digits before the point: 0.5 gives 1, 9.99 gives 1 and 10 gives 2. */
static int whole_digits(double v) {
  double a = fabs(trunc(v));
  int n = 1;
  while (a >= 10) a /= 10, ++n;
  return n;
}

/* Rounds half away from zero on the scaled number, then splits it into whole and fraction. For
   72.456 with d = 2, r is 7246, whole is 72 and frac is 46, which gives "72.46". */
static void fixed(double v, int d, Str* out) {
  double scale = pow(10, d);
  double r = v < 0 ? -floor(-v * scale + 0.5) : floor(v * scale + 0.5);
  /* Handled apart so that a small negative doesn't print a minus sign: -0.04 with one decimal
     gives "0.0". */
  if (r == 0) {
    str_addc(out, '0');
    if (d > 0) {
      str_addc(out, '.');
      for (int i = 0; i < d; ++i) str_addc(out, '0');
    }
    return;
  }
  if (r < 0) str_addc(out, '-');
  double a = fabs(r);
  double whole = floor(a / scale), frac = a - whole * scale;
  str_add_int(out, (int64_t)whole);
  if (d > 0) {
    str_addc(out, '.');
    char b[16];
    int64_t f = (int64_t)floor(frac + 0.5);
    /* Filled from the right, so leading zeros survive: 5.07 has a fraction of 7 and prints "07".
       The buffer limits d to 16; callers here stay at 9 or below. */
    for (int i = d - 1; i >= 0; --i) b[i] = (char)('0' + f % 10), f /= 10;
    str_add(out, b, d);
  }
}

/* A value gets as many decimals as the most precise one in its series, so 72 shows as "72.0"
   beside 72.5. At most 6 are shown, and fewer when whole digits and decimals would pass 15
   together. */
static int value_decimals(const Series* s, double v) {
  int d = 15 - whole_digits(v);
  if (d > 6) d = 6;
  if (d > s->decimals) d = s->decimals;
  return d < 0 ? 0 : d;
}

static void value_text(const Series* s, double v, Str* out) { fixed(v, value_decimals(s, v), out); }

/* The form used when a value is stored and for the ticks of a flat chart, independent of the other
   values in the series. */
static void shortest(double v, Str* out) {
  int d = shortest_decimals(v);
  fixed(v, d > 9 ? 9 : d, out);
}

/* ---- the model ---- */

static Series* shown(void) {
  /* Null when there are no series or when the id is no longer among them; callers have to check. */
  for (int i = 0; i < R.ns; ++i)
    if (strcmp(R.s[i].id, R.shown) == 0) return &R.s[i];
  return NULL;
}

/* Older series come first and the id settles ties. rebuild() also uses this order to choose which
   series to keep when there are too many. */
static int series_order(const void* a, const void* b) {
  const Series *x = (const Series*)a, *y = (const Series*)b;
  if (x->c != y->c) return x->c < y->c ? -1 : 1;
  return strcmp(x->id, y->id);
}

static int point_order(const void* a, const void* b) {
  const Point *x = (const Point*)a, *y = (const Point*)b;
  return x->day < y->day ? -1 : x->day > y->day;
}

static bool point_value(const JObj* f, double* v) {
  const JField* fv = jobj_get(f, "v");
  if (!fv) return false;
  /* write_value stores v as text, but a plain number is accepted too. */
  if (fv->kind == J_NUM) *v = fv->num;
  else if (fv->kind == J_STR) {
    Str t = {0};
    str_set(&t, fv->str, fv->str_len);
    str_trim(&t);
    bool ok = read_number(str_c(&t), t.n, v);
    str_free(&t);
    if (!ok) return false;
  } else {
    return false;
  }
  /* The gate that keeps infinite, NaN and oversized values out of the chart and the formatting. */
  return isfinite(*v) && fabs(*v) < LIMIT;
}

/* Finds the widest day and the widest value apart from each other and adds 40 for spacing. At a
   width of 600 the limit is 216: a sum of 170 gives a list of 170, while 230 gives 216 and sets
   small, which makes draw() use a smaller font. It needs s->decimals to be set, and since it
   depends on K.w, a resize rebuilds the model. */
static float list_width(const Series* s, bool* small) {
  float D = 0, V = 0;
  Str t = {0};
  font(13);
  for (int i = 0; i < s->n; ++i) {
    str_clear(&t);
    day_label(s->pts[i].day, false, &t);
    D = fmaxf(D, text_width(t.p, t.n));
  }
  font(15);
  for (int i = 0; i < s->n; ++i) {
    str_clear(&t);
    value_text(s, s->pts[i].v, &t);
    if (s->unit.n) {
      str_addc(&t, ' ');
      str_add(&t, s->unit.p, s->unit.n);
    }
    V = fmaxf(V, text_width(t.p, t.n));
  }
  str_free(&t);
  float limit = fmaxf(168, 0.36f * K.w);
  *small = D + V + 40 > limit;
  return fminf(fmaxf(168, ceilf(D + V + 40)), limit);
}

static void free_model(void) {
  for (int i = 0; i < R.ns; ++i) {
    str_free(&R.s[i].name);
    str_free(&R.s[i].unit);
    str_free(&R.s[i].label);
    free(R.s[i].pts);
  }
  /* With the count back at 0, a second call finds nothing to free. */
  R.ns = 0;
}

static void layout(void);

/* Turns the stores into R.s: read and sort the series, attach the points, work out decimals and
   widths, then repair the selection, the pin and the dialog. The order matters, since points need
   the final series list and widths need the decimals. */
static void rebuild(void) {
  free_model();
  Series all[64];
  int na = 0;
  for (int i = 0; i < R.series_store.n && na < 64; ++i) {
    const Record* r = R.series_store.recs[i];
    if (!r->has_entry) continue;
    int nl = 0, ul = 0;
    const char* n = jstr(&r->fields, "n", &nl);
    if (!n) continue;
    Series s;
    memset(&s, 0, sizeof s);
    clean_line(n, nl, 20, &s.name);
    if (!s.name.n) {
      str_free(&s.name);
      continue;
    }
    const char* u = jstr(&r->fields, "unit", &ul);
    clean_line(u ? u : "", u ? ul : 0, 10, &s.unit);
    double k;
    if (jnum(&r->fields, "k", &k)) {
      /* Folds whatever number is stored into 0 to 5, so it can index the colours: 7 becomes 1 and
         -1 becomes 5. Without a number the colour stays 0. */
      double m = fmod(trunc(k), 6);
      s.colour = (int)(m < 0 ? m + 6 : m);
    }
    double c;
    s.c = jnum(&r->fields, "c", &c) ? (int64_t)c : 0;
    /* Copies at most 32 bytes; the zeroed struct supplies the terminator. */
    strncpy(s.id, record_id(&R.series_store, r), 32);
    all[na++] = s;
  }
  sort_rows(all, na, sizeof(Series), series_order);
  for (int i = 0; i < na; ++i) {
    /* The cut comes after the sort, so the oldest series stay whatever order the store lists them
       in. The others have no label or points yet, which is why freeing two strings is enough. */
    if (i < MAX_SERIES) R.s[R.ns++] = all[i];
    else {
      str_free(&all[i].name);
      str_free(&all[i].unit);
    }
  }
  R.values = 0;
  for (int i = 0; i < R.point_store.n; ++i) {
    const Record* r = R.point_store.recs[i];
    if (!r->has_entry) continue;
    int sl = 0, dl = 0;
    const char* sid = jstr(&r->fields, "s", &sl);
    const char* d = jstr(&r->fields, "d", &dl);
    int64_t day;
    double v;
    if (!sid || !d || !parse_day(d, dl, &day) || !point_value(&r->fields, &v)) continue;
    Series* s = NULL;
    for (int k = 0; k < R.ns; ++k)
      if ((int)strlen(R.s[k].id) == sl && memcmp(R.s[k].id, sid, (size_t)sl) == 0) s = &R.s[k];
    if (!s) continue;
    /* Counted before values for the same day are merged, so hidden ones use up the allowance as
       well. */
    ++R.values;
    double c = 0;
    jnum(&r->fields, "c", &c);
    /* The later of the two times the record carries, its own c and its stamp u. */
    Point p = {day, v, "", fmax(c, (double)r->u)};
    strncpy(p.id, record_id(&R.point_store, r), 32);
    bool placed = false;
    for (int k = 0; k < s->n; ++k) {
      if (s->pts[k].day != day) continue;
      placed = true;
      /* Of two records for one day the later wins, and on equal times the greater id, so the
         result doesn't depend on the order of the records. */
      if (p.when > s->pts[k].when || (p.when == s->pts[k].when && strcmp(p.id, s->pts[k].id) > 0)) s->pts[k] = p;
    }
    if (placed) continue;
    if (s->n == s->cap) {
      s->cap = s->cap ? s->cap * 2 : 16;
      s->pts = (Point*)realloc(s->pts, sizeof(Point) * (size_t)s->cap);
    }
    s->pts[s->n++] = p;
  }
  for (int i = 0; i < R.ns; ++i) {
    Series* s = &R.s[i];
    sort_rows(s->pts, s->n, sizeof(Point), point_order);
    s->decimals = 0;
    for (int k = 0; k < s->n; ++k) {
      int d = shortest_decimals(s->pts[k].v);
      /* The most precise value sets the decimals for the whole series. */
      if (d > s->decimals) s->decimals = d;
    }
    str_set(&s->label, s->name.p, s->name.n);
    if (s->unit.n) {
      str_adds(&s->label, " (");
      str_add(&s->label, s->unit.p, s->unit.n);
      str_addc(&s->label, ')');
    }
    s->list_w = list_width(s, &s->small_values);
  }
  /* The selected series is gone or nothing was selected yet, so the first one takes over. The
     offset and the pin belonged to the old one. */
  if (!shown()) {
    if (R.ns) strcpy(R.shown, R.s[0].id);
    else R.shown[0] = 0;
    R.list.offset = 0;
    R.has_pin = false;
  }
  Series* s = shown();
  if (R.has_pin) {
    bool found = false;
    for (int k = 0; s && k < s->n; ++k) found |= s->pts[k].day == R.pin_day;
    if (!found) R.has_pin = false;
  }
  /* Closes a dialog whose series or day no longer exists, for example because the value was
     deleted elsewhere while the dialog was open. */
  if (R.dialog == D_SERIES_MENU || R.dialog == D_DELETE_SERIES) {
    bool found = false;
    for (int i = 0; i < R.ns; ++i) found |= strcmp(R.s[i].id, R.dialog_id) == 0;
    if (!found) R.dialog = D_NONE;
  } else if (R.dialog == D_VALUE_MENU || R.dialog == D_DELETE_VALUE) {
    bool found = false;
    for (int i = 0; i < R.ns; ++i)
      if (strcmp(R.s[i].id, R.dialog_id) == 0)
        for (int k = 0; k < R.s[i].n; ++k) found |= R.s[i].pts[k].day == R.dialog_day;
    if (!found) R.dialog = D_NONE;
  }
  K.dialog_open = R.dialog != D_NONE;
  /* Comes late because the list area depends on the selected series and its list_w. */
  layout();
  K.dirty = true;
}

/* ---- layout ---- */

static Rect main_area(void) {
  float w = K.w, A = fmaxf(0, K.h - 104);
  /* From 520 wide the list stands to the right of the chart, otherwise below it. With K.h at 504,
     A is 400: a list 170 wide in a view of 600 leaves the chart 382 by 384, while in a narrow view
     the list takes 136 and the chart is 256 high. */
  if (w >= 520) {
    Series* s = shown();
    float L = s ? s->list_w : 168;
    return (Rect){16, 104, fmaxf(0, w - 48 - L), fmaxf(0, A - 16)};
  }
  float lh = floorf(0.34f * A);
  return (Rect){16, 104, fmaxf(0, w - 32), fmaxf(0, A - lh - 8)};
}

/* Places the list with the same limit of 520 and the same shares as main_area, so the two have to
   change together. The offset is clamped again because the area or the content may have shrunk. */
static void layout(void) {
  float w = K.w, A = fmaxf(0, K.h - 104);
  Series* s = shown();
  if (w >= 520) {
    float L = s ? s->list_w : 168;
    R.list.area = (Rect){w - 16 - L, 104, L, A};
  } else {
    float lh = floorf(0.34f * A);
    R.list.area = (Rect){16, K.h - lh, fmaxf(0, w - 32), lh};
  }
  R.list.content = s && s->n ? (float)s->n * ROW + 8 : 0;
  scroll_clamp(&R.list);
}

/* ---- ticks ---- */

static double step_of(int i, int* decimals) {
  /* Numbers the steps 1, 2, 5, 10 and so on from 0.000001 upwards. Index 18 is 1 with no decimals,
     17 is 0.5 with one, and 19 is 2. */
  static const double m[3] = {1, 2, 5};
  if (decimals) *decimals = 6 - i / 3 > 0 ? 6 - i / 3 : 0;
  return m[i % 3] * pow(10, i / 3 - 6);
}

/* v rises in equal steps, and its first and last entries become the bottom and top of the chart. */
typedef struct {
  double v[8];
  int n;
  int decimals; /* -1: shortest form */
} Ticks;

Ticks y_ticks(double lo, double hi);
/* Picks the smallest step that needs at most four ticks to cover the range. For 70 to 75 the
   search starts at 0.1 and passes 0.2, 0.5 and 1, which need 51, 26, 11 and 6 ticks; step 2 needs
   4, giving 70, 72, 74 and 76. The result has at least two different ticks, so the chart can
   divide by their distance. */
Ticks y_ticks(double lo, double hi) {
  Ticks t;
  memset(&t, 0, sizeof t);
  if (hi - lo >= 0.0000005) {
    int start = 0;
    for (int i = 0; i <= 54; i += 3)
      if (step_of(i, NULL) <= (hi - lo) / 10) start = i;
    int i = start, count = 0;
    double s = 0;
    for (; i <= 60; ++i) {
      s = step_of(i, NULL);
      /* The small corrections keep a value that sits on a tick from claiming one more because of
         rounding. */
      count = (int)(ceil(hi / s - 1e-9) - floor(lo / s + 1e-9) + 1);
      if (count <= 4) break;
    }
    if (i > 60) i = 60, s = step_of(60, NULL);
    step_of(i, &t.decimals);
    int n = count < 2 ? 2 : count > 6 ? 6 : count;
    double first = s * floor(lo / s + 1e-9);
    for (int k = 0; k < n; ++k) t.v[k] = first + s * k;
    t.n = n;
  } else {
    /* The range is practically flat, so the value gets a tick on either side. 72.5 uses a step of
       5 and gives 67.5, 72.5 and 77.5; 0 gives -1, 0 and 1. Decimals are -1 because the value
       itself may need more than the step does. */
    double v = lo, step = 1;
    if (v != 0) {
      int best = 0;
      for (int i = 0; i <= 56; ++i)
        if (step_of(i, NULL) <= fabs(v) / 10) best = i;
      step = step_of(best, NULL);
    }
    t.v[0] = v - step, t.v[1] = v, t.v[2] = v + step;
    t.n = 3;
    t.decimals = -1;
  }
  return t;
}

/* Ticks run from the newest day to the oldest, and draw_chart relies on that. Labels are copied
   with at most 23 bytes into a zeroed struct, so they end properly. */
typedef struct {
  int64_t day[16];
  char label[16][24];
  int n;
} XTicks;

/* Puts months on one running scale so that steps can cross years: March 2024 is 12 * 2024 + 2 =
   24290. x_ticks goes back with floor_div and the remainder. */
static int64_t month_number(int64_t day) {
  int64_t y;
  unsigned m, d;
  civil_from_days(day, &y, &m, &d);
  return 12 * y + m - 1;
}

XTicks x_ticks(int64_t F, int64_t G, float plot_w);
/* Tries steps in days, then months, then years, and takes the first that leaves no more than M
   ticks between F and G. */
XTicks x_ticks(int64_t F, int64_t G, float plot_w) {
  XTicks t;
  memset(&t, 0, sizeof t);
  /* Allows about one label per 72 units of width, within 2 to 8; a plot 400 wide gets 5. */
  int M = (int)fmaxf(2, fminf(8, truncf(plot_w / 72)));
  int64_t ty, y;
  unsigned tm, td, m, d;
  civil_from_days(today(), &ty, &tm, &td);
  if (F == G) {
    Str s = {0};
    civil_from_days(F, &y, &m, &d);
    str_add_int(&s, d);
    str_addc(&s, ' ');
    str_add(&s, month_names[m - 1], 3);
    if (y != ty) {
      str_addc(&s, ' ');
      str_add_int(&s, y);
    }
    t.day[0] = F;
    strncpy(t.label[0], s.p, 23);
    t.n = 1;
    str_free(&s);
    return t;
  }
  static const int day_steps[4] = {1, 2, 7, 14};
  for (int i = 0; i < 4; ++i) {
    /* For a span of 20 days and M = 5, steps of 1 and 2 give 20 and 10, which is too many, while 7
       gives 2 and is taken. Counting back from G means the latest day has a tick: G, G - 7 and G -
       14. */
    if ((G - F) / day_steps[i] >= M) continue;
    for (int64_t day = G; day >= F && t.n < 16; day -= day_steps[i]) {
      civil_from_days(day, &y, &m, &d);
      t.day[t.n] = day;
      char* l = t.label[t.n++];
      Str s = {0};
      str_add_int(&s, d);
      str_addc(&s, ' ');
      str_add(&s, month_names[m - 1], 3);
      strncpy(l, s.p, 23);
      str_free(&s);
    }
    return t;
  }
  int64_t fm = month_number(F), gm = month_number(G);
  civil_from_days(F, &y, &m, &d);
  /* Month ticks stand on the first of a month, so a month that F enters halfway has none. */
  if (d != 1) ++fm;
  static const int month_steps[4] = {1, 2, 3, 6};
  for (int i = 0; i < 4; ++i) {
    int st = month_steps[i];
    /* Rounds up to a multiple of the step, which puts steps of three on January, April, July and
       October. From 24290 the next multiple of 3 is 24291, April 2024. */
    int64_t first = (fm % st == 0) ? fm : fm + (st - fm % st);
    if (first > gm || (gm - first) / st >= M) continue;
    int64_t last = gm - ((gm - first) % st);
    for (int64_t mn = last; mn >= first && t.n < 16; mn -= st) {
      int64_t yy = floor_div(mn, 12);
      unsigned mm = (unsigned)(mn - yy * 12) + 1;
      t.day[t.n] = days_from_civil(yy, mm, 1);
      Str s = {0};
      /* January shows the year instead of its name, which marks where a new year starts. */
      if (mm == 1) str_add_int(&s, yy);
      else str_add(&s, month_names[mm - 1], 3);
      strncpy(t.label[t.n++], s.p, 23);
      str_free(&s);
    }
    return t;
  }
  int64_t fy, gy;
  civil_from_days(F, &fy, &m, &d);
  /* As with months, a year that has already begun at F gets no tick. */
  if (!(m == 1 && d == 1)) ++fy;
  civil_from_days(G, &gy, &m, &d);
  static const int year_steps[12] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};
  for (int i = 0; i < 12; ++i) {
    int st = year_steps[i];
    int64_t first = (fy % st == 0) ? fy : fy + (st - fy % st);
    if (first > gy || (gy - first) / st >= M) continue;
    int64_t last = gy - ((gy - first) % st);
    for (int64_t yy = last; yy >= first && t.n < 16; yy -= st) {
      t.day[t.n] = days_from_civil(yy, 1, 1);
      Str s = {0};
      str_add_int(&s, yy);
      strncpy(t.label[t.n++], s.p, 23);
      str_free(&s);
    }
    return t;
  }
  return t;
}

/* ---- day words ---- */

static bool all_digits(const char* s, int n, int lo, int hi) {
  /* lo and hi limit the length, not the value. Callers pass at most 6, so digits_value can't
     overflow. */
  if (n < lo || n > hi) return false;
  for (int i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

static int64_t digits_value(const char* s, int n) {
  int64_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

static bool letters_only(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (!(s[i] >= 'a' && s[i] <= 'z')) return false;
  return n > 0;
}

/* Finds the name that starts with w, which must be in lower case. At least three letters are
   required because fewer can be ambiguous, as "ju" is for June and July; "sep" and "sept" both
   give index 8. */
static int name_start(const char* w, int n, const char* const* names, int count) {
  if (n < 3 || !letters_only(w, n)) return -1;
  for (int i = 0; i < count; ++i) {
    int len = (int)strlen(names[i]);
    if (n > len) continue;
    bool same = true;
    for (int k = 0; k < n; ++k) {
      char c = names[i][k];
      if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
      same = same && w[k] == c;
    }
    if (same) return i;
  }
  return -1;
}

/* The day that lower-case words name, relative to today. */
bool day_words(const char* text, int n, int64_t now, int64_t* day);
/* Tries single words first, then "in 3 days", then a month name with a day and perhaps a year. It
   may return a day after now; answer_value turns those down. day is written on success alone. */
bool day_words(const char* text, int n, int64_t now, int64_t* day) {
  char words[8][48];
  int lens[8], nw = 0;
  for (int i = 0; i < n;) {
    while (i < n && text[i] == ' ') ++i;
    int s = i;
    while (i < n && text[i] != ' ') ++i;
    if (i > s) {
      if (nw == 8 || i - s >= 48) return false;
      memcpy(words[nw], text + s, (size_t)(i - s));
      lens[nw++] = i - s;
    }
  }
  if (!nw) return false;
  if (nw == 1) {
    const char* w = words[0];
    int l = lens[0];
    if ((l == 5 && memcmp(w, "today", 5) == 0) || (l == 3 && memcmp(w, "now", 3) == 0)) return *day = now, true;
    if (l == 8 && memcmp(w, "tomorrow", 8) == 0) return *day = now + 1, true;
    if (l == 9 && memcmp(w, "yesterday", 9) == 0) return *day = now - 1, true;
    /* "+3" is three days ahead and "-2" two days back. */
    if ((w[0] == '+' || w[0] == '-') && all_digits(w + 1, l - 1, 1, 6)) {
      int64_t k = digits_value(w + 1, l - 1);
      *day = w[0] == '+' ? now + k : now - k;
      return true;
    }
    /* Splits at '-', '/' or '.'. np goes on counting past the three stored parts, so a word with
       four parts fails the test below. */
    int parts[3][2], np = 0, start = 0;
    for (int i = 0; i <= l; ++i)
      if (i == l || w[i] == '-' || w[i] == '/' || w[i] == '.') {
        if (np < 3) parts[np][0] = start, parts[np][1] = i - start;
        ++np;
        start = i + 1;
      }
    /* The year must come first and have four digits: "2024/3/5" is read, "5/3/2024" is not, as its
       order would be unclear. */
    if (np == 3 && parts[0][1] == 4 && all_digits(w + parts[0][0], parts[0][1], 1, 6) &&
        all_digits(w + parts[1][0], parts[1][1], 1, 6) && all_digits(w + parts[2][0], parts[2][1], 1, 6)) {
      int64_t y = digits_value(w + parts[0][0], parts[0][1]), m = digits_value(w + parts[1][0], parts[1][1]),
              d = digits_value(w + parts[2][0], parts[2][1]);
      if (!real_date(y, m, d)) return false;
      *day = days_from_civil(y, (unsigned)m, (unsigned)d);
      return true;
    }
    int wd = name_start(w, l, weekday_names, 7);
    if (wd >= 0) {
      /* Counts monday as 0, which makes day 0 a thursday. A weekday means its latest occurrence,
         today included: on a wednesday (2), "friday" (4) gives (2 - 4) mod 7 = 5 days back. */
      int64_t today_wd = ((now + 3) % 7 + 7) % 7;
      *day = now - ((today_wd - wd) % 7 + 7) % 7;
      return true;
    }
  }
  if (nw == 3 && lens[0] == 2 && memcmp(words[0], "in", 2) == 0 && all_digits(words[1], lens[1], 1, 6) &&
      ((lens[2] == 3 && memcmp(words[2], "day", 3) == 0) || (lens[2] == 4 && memcmp(words[2], "days", 4) == 0))) {
    *day = now + digits_value(words[1], lens[1]);
    return true;
  }
  /* Month, day and year may come in any order, with -1 marking what hasn't been seen. A second
     month, day or year makes the text unreadable. */
  int64_t month = -1, year = -1, dom = -1;
  for (int k = 0; k < nw; ++k) {
    char* w = words[k];
    int l = lens[k];
    while (l > 0 && (w[l - 1] == '.' || w[l - 1] == ',')) --l;
    if (l > 2) {
      const char* suffix = w + l - 2;
      /* The ending is dropped only after digits, so "3rd" becomes "3" while "august", which also
         ends in "st", stays whole. */
      bool digits_before = all_digits(w, l - 2, 1, 6);
      if (digits_before && (memcmp(suffix, "st", 2) == 0 || memcmp(suffix, "nd", 2) == 0 || memcmp(suffix, "rd", 2) == 0 ||
                            memcmp(suffix, "th", 2) == 0))
        l -= 2;
    }
    int mi = name_start(w, l, (const char* const*)month_names, 12);
    if (mi >= 0) {
      if (month >= 0) return false;
      month = mi + 1;
    } else if (all_digits(w, l, 1, 6)) {
      /* Four digits are taken as a year and any other length as a day of the month, so "mar 5
         2024" needs no fixed order. */
      if (l == 4) {
        if (year >= 0) return false;
        year = digits_value(w, l);
      } else {
        if (dom >= 0) return false;
        dom = digits_value(w, l);
      }
    } else {
      return false;
    }
  }
  if (month < 0 || dom < 0) return false;
  if (year >= 0) {
    if (!real_date(year, month, dom)) return false;
    *day = days_from_civil(year, (unsigned)month, (unsigned)dom);
    return true;
  }
  int64_t ty;
  unsigned tm, td;
  civil_from_days(now, &ty, &tm, &td);
  /* Without a year the latest date that isn't in the future is meant: early in January "31 dec" is
     last year's. Going back up to 8 years finds 29 February too, even across a century year that
     has none. */
  for (int64_t y = ty; y >= ty - 8 && y >= 1; --y) {
    if (!real_date(y, month, dom)) continue;
    int64_t candidate = days_from_civil(y, (unsigned)month, (unsigned)dom);
    if (candidate <= now) {
      *day = candidate;
      return true;
    }
  }
  return false;
}

/* ---- writing ---- */

static bool put(Store* st, const char* id, JObj* f) {
  /* Passes the store's result on with the texts for a full entry and a full store, and returns
     whether the write counts as done. */
  return show_status(store_put(st, id, f), "That's too much to keep in one entry.",
                     "This mini-app can't keep any more here.");
}

static bool point_taken(const char* id) { return store_find(&R.point_store, id) != NULL; }
static bool series_taken(const char* id) { return store_find(&R.series_store, id) != NULL; }

/* Keeps one record per day by writing over the one that supplied the day's value, if there is one.
   Used for new values and for edits. */
static void write_value(Series* s, int64_t day, double v) {
  Str text = {0}, iso = {0};
  shortest(v, &text);
  day_iso(day, &iso);
  const char* existing = NULL;
  for (int k = 0; k < s->n; ++k)
    if (s->pts[k].day == day) existing = s->pts[k].id;
  JObj f = {0};
  char id[33];
  if (existing) {
    strcpy(id, existing);
    const Record* r = store_find(&R.point_store, id);
    /* Starts from the stored fields, so that whatever else the record holds survives; v and c are
       then replaced. */
    if (r) record_fields(r, &f);
  } else {
    new_record_id(id, point_taken);
    jobj_set_str(&f, "s", s->id, (int)strlen(s->id));
    jobj_set_str(&f, "d", iso.p, iso.n);
  }
  jobj_set_str(&f, "v", text.p, text.n);
  jobj_set_num(&f, "c", (double)(int64_t)host_epoch_ms());
  put(&R.point_store, id, &f);
  R.has_pin = false;
  jobj_free(&f);
  str_free(&text);
  str_free(&iso);
}

/* The longer text shows a date typed before the number, using yesterday so that the example is a
   day that would be accepted. */
static void unreadable(bool add) {
  Str t = {0};
  str_adds(&t, "Couldn't read that. Type a number");
  if (add) {
    str_adds(&t, " like 72.5, or a date first: ");
    day_iso(today() - 1, &t);
    str_adds(&t, " 72.5");
  } else {
    str_adds(&t, ", like 72.5.");
  }
  show_toast(t.p);
  str_free(&t);
}

/* Shows its own message on failure, so callers just stop. The limit applies to negative numbers
   too. */
static bool number_of(const char* s, int n, double* v, bool add) {
  Str t = {0};
  str_set(&t, s, n);
  str_trim(&t);
  bool ok = read_number(str_c(&t), t.n, v);
  str_free(&t);
  if (!ok) {
    unreadable(add);
    return false;
  }
  if (fabs(*v) >= LIMIT) {
    show_toast("That number is too big to keep.");
    return false;
  }
  return true;
}

static void answer_value(const char* text, int len) {
  Series* s = shown();
  if (!s) return;
  Str t = {0};
  str_set(&t, text, len);
  str_trim(&t);
  int split = -1;
  /* The last space or tab separates the day from the number: "5 mar 72.5" splits into "5 mar" and
     "72.5". */
  for (int i = 0; i < t.n; ++i)
    if (t.p[i] == ' ' || t.p[i] == '\t') split = i;
  int64_t now = today(), day = now;
  const char* number = str_c(&t);
  int number_len = t.n;
  if (split >= 0) {
    Str words = {0};
    str_set(&words, t.p, split);
    str_trim(&words);
    /* day_words compares with lower-case names, so capitals have to go first. */
    for (int i = 0; i < words.n; ++i)
      if (words.p[i] >= 'A' && words.p[i] <= 'Z') words.p[i] = (char)(words.p[i] + 32);
    /* If the words don't name a day, the whole text is tried as a number for today, so a space
       inside the text isn't an error by itself. */
    bool named = words.n <= 40 && day_words(str_c(&words), words.n, now, &day);
    if (named) {
      number = t.p + split + 1;
      number_len = t.n - split - 1;
    } else {
      day = now;
    }
    str_free(&words);
  }
  double v;
  if (number_of(number, number_len, &v, true)) {
    if (day > now) show_toast("That day hasn't come yet.");
    else write_value(s, day, v);
  }
  str_free(&t);
}

/* The first comma ends the name: "Weight, kg" gives "Weight" and "kg". Without a comma the unit is
   empty, and on a rename that removes the old unit. */
static void answer_series(int purpose, const char* key, const char* text, int len) {
  const char* comma = memchr(text, ',', (size_t)len);
  int nl = comma ? (int)(comma - text) : len;
  Str name = {0}, unit = {0};
  clean_line(text, nl, 20, &name);
  if (comma) clean_line(comma + 1, len - nl - 1, 10, &unit);
  if (!name.n) {
    show_toast("It needs a name first. Like: Weight, kg");
  } else if (purpose == P_SERIES_NEW) {
    int colour = 0;
    /* Takes the lowest colour not in use: with 0 and 1 taken it is 2. Six colours for at most four
       series leave one free. */
    for (; colour < 6; ++colour) {
      bool used = false;
      for (int i = 0; i < R.ns; ++i) used |= R.s[i].colour == colour;
      if (!used) break;
    }
    if (colour == 6) colour = 0;
    char id[9];
    new_record_id(id, series_taken);
    JObj f = {0};
    jobj_set_str(&f, "n", name.p, name.n);
    jobj_set_str(&f, "unit", str_c(&unit), unit.n);
    jobj_set_num(&f, "k", colour);
    jobj_set_num(&f, "c", (double)(int64_t)host_epoch_ms());
    /* The new series is selected only when it was kept; otherwise the selection stays as it was. */
    if (put(&R.series_store, id, &f)) {
      strcpy(R.shown, id);
      R.list.offset = 0;
    }
    jobj_free(&f);
  } else {
    /* The series may have been deleted while the prompt was open, and then nothing is written.
       Starting from the stored fields keeps its colour and creation time, and so its place among
       the tabs. */
    const Record* r = store_find(&R.series_store, key);
    if (r) {
      JObj f = {0};
      record_fields(r, &f);
      jobj_set_str(&f, "n", name.p, name.n);
      jobj_set_str(&f, "unit", str_c(&unit), unit.n);
      put(&R.series_store, key, &f);
      jobj_free(&f);
    }
  }
  str_free(&name);
  str_free(&unit);
}

static void answer(int purpose, const char* key, const char* text, int len) {
  if (purpose == P_VALUE) {
    answer_value(text, len);
  } else if (purpose == P_EDIT) {
    double v;
    Series* s = NULL;
    for (int i = 0; i < R.ns; ++i)
      if (strcmp(R.s[i].id, key) == 0) s = &R.s[i];
    /* The menu that opened this prompt is closed by now, but dialog_day still holds the day being
       edited. */
    if (s && number_of(text, len, &v, false)) write_value(s, R.dialog_day, v);
  } else {
    answer_series(purpose, key, text, len);
  }
}

/* ---- actions ---- */

static void track(void) {
  if (R.ns >= MAX_SERIES) show_toast("Four is the most to track here. Delete one first.");
  else ask_text("What to track, and its unit if it has one. Like: Weight, kg", "", P_SERIES_NEW, NULL);
}

/* The prompt ends with an example line made of yesterday's date and the latest value, such as
   "2024-03-04 72.5", which is the form answer_value reads. */
static void add_value(void) {
  Series* s = shown();
  if (!s) return;
  if (R.values >= MAX_VALUES) {
    show_toast("Tracker keeps 200 values at most. Delete some to add more.");
    return;
  }
  Str label = {0};
  str_add(&label, s->label.p, s->label.n);
  str_adds(&label, " today. For another day, put the date first: ");
  day_iso(today() - 1, &label);
  str_addc(&label, ' ');
  if (s->n) value_text(s, s->pts[s->n - 1].v, &label);
  else str_adds(&label, "72.5");
  ask_text(label.p, "", P_VALUE, s->id);
  str_free(&label);
}

/* Shared by the header button, the key shortcut and the add hook. With nothing tracked yet it
   starts a series, since a value would have nowhere to go. */
static void header_button(void) {
  if (K.read_only) return;
  if (R.ns) add_value();
  else track();
}

/* The one place actions go through to open or close a dialog, so that K.dialog_open stays in step.
   dialog_id and dialog_day are left alone, as the edit prompt still needs the day after its menu
   closes. */
static void open_dialog(int d) {
  R.dialog = d;
  K.dialog_open = d != D_NONE;
}

static void action(int a, int arg) {
  Series* s = shown();
  switch (a) {
    case A_TRACK: if (!K.read_only) track(); break;
    case A_ADD_VALUE: header_button(); break;
    case A_TAB:
      if (arg < 0 || arg >= R.ns) break;
      /* Pressing the tab already shown opens its menu; pressing another one switches to it and
         drops the old offset and pin. */
      if (strcmp(R.s[arg].id, R.shown) == 0) {
        if (!K.read_only) {
          strcpy(R.dialog_id, R.shown);
          open_dialog(D_SERIES_MENU);
        }
      } else {
        strcpy(R.shown, R.s[arg].id);
        R.list.offset = 0;
        R.has_pin = false;
        layout();
      }
      break;
    case A_VALUE_ROW:
      if (!K.read_only && s && arg >= 0 && arg < s->n) {
        strcpy(R.dialog_id, s->id);
        /* The day is kept instead of the index, since a rebuild can shift the indexes while the
           menu is open. */
        R.dialog_day = s->pts[arg].day;
        open_dialog(D_VALUE_MENU);
      }
      break;
    case A_CHART_POINT:
      if (s && arg >= 0 && arg < s->n) {
        R.has_pin = true;
        R.pin_day = s->pts[arg].day;
        /* Left for the next draw(), which scrolls the list to the pinned day. */
        R.scroll_to_pin = true;
      }
      break;
    case A_ENTRY: {
      /* arg is the position in the menu, 0 for the first entry and 1 for the second, so this has
         to match the order overlay() passes to menu(). The menu closes first, and the delete entry
         then opens a confirmation in its place. */
      if (R.dialog == D_SERIES_MENU) {
        open_dialog(D_NONE);
        if (!s) break;
        if (arg == 0) {
          Str initial = {0};
          str_add(&initial, s->name.p, s->name.n);
          if (s->unit.n) {
            str_adds(&initial, ", ");
            str_add(&initial, s->unit.p, s->unit.n);
          }
          ask_text("Its name, and its unit if it has one. Like: Weight, kg", initial.p, P_SERIES_RENAME, s->id);
          str_free(&initial);
        } else {
          open_dialog(D_DELETE_SERIES);
        }
      } else if (R.dialog == D_VALUE_MENU) {
        open_dialog(D_NONE);
        if (!s) break;
        if (arg == 0) {
          Str label = {0}, initial = {0};
          str_add(&label, s->label.p, s->label.n);
          str_adds(&label, ", ");
          day_label(R.dialog_day, true, &label);
          for (int k = 0; k < s->n; ++k)
            if (s->pts[k].day == R.dialog_day) value_text(s, s->pts[k].v, &initial);
          ask_text(label.p, str_c(&initial), P_EDIT, s->id);
          str_free(&label);
          str_free(&initial);
        } else {
          open_dialog(D_DELETE_VALUE);
        }
      }
      break;
    }
    case A_CONFIRM:
      if (K.read_only) {
        show_status(STORE_READ_ONLY, "", "");
      } else if (R.dialog == D_DELETE_SERIES && s) {
        /* The ids are copied first, so the walk over the records is finished before one is
           deleted. It matches on the series id alone, which also catches values hidden behind
           another one for the same day and unreadable ones. The series itself goes last. */
        char ids[MAX_VALUES * 2][33];
        int n = 0;
        for (int i = 0; i < R.point_store.n && n < MAX_VALUES * 2; ++i) {
          const Record* r = R.point_store.recs[i];
          int sl = 0;
          const char* sid = r->has_entry ? jstr(&r->fields, "s", &sl) : NULL;
          if (sid && sl == (int)strlen(s->id) && memcmp(sid, s->id, (size_t)sl) == 0)
            strcpy(ids[n++], record_id(&R.point_store, r));
        }
        for (int i = 0; i < n; ++i) store_delete(&R.point_store, ids[i]);
        store_delete(&R.series_store, s->id);
      } else if (R.dialog == D_DELETE_VALUE && s) {
        for (int k = 0; k < s->n; ++k)
          if (s->pts[k].day == R.dialog_day) store_delete(&R.point_store, s->pts[k].id);
      }
      open_dialog(D_NONE);
      break;
    case A_CLOSE: open_dialog(D_NONE); break;
    default: break;
  }
  K.dirty = true;
}

static void dismiss(void) {
  open_dialog(D_NONE);
  R.has_pin = false;
}

static bool key(int code) {
  /* With a dialog open the key is reported as not handled. */
  if (R.dialog != D_NONE) return false;
  if (code == 13 || code == 78) {
    header_button();
    return true;
  }
  if ((code == 37 || code == 39) && R.ns >= 2) {
    int at = 0;
    for (int i = 0; i < R.ns; ++i)
      if (strcmp(R.s[i].id, R.shown) == 0) at = i;
    /* Wraps at both ends: with three series, going left from 0 gives (-1 % 3 + 3) % 3 = 2. */
    at = ((at + (code == 39 ? 1 : -1)) % R.ns + R.ns) % R.ns;
    strcpy(R.shown, R.s[at].id);
    R.list.offset = 0;
    R.has_pin = false;
    layout();
    K.dirty = true;
    return true;
  }
  return false;
}

/* ---- drawing ---- */

static int highlighted(const Series* s) {
  /* List rows and chart points carry the same index into pts, so pointing at one lights up the
     other as well. The pin shows when the pointer is on neither. */
  const Region* hr = hovered_region();
  if (hr && (hr->action == A_VALUE_ROW || hr->action == A_CHART_POINT)) return hr->arg;
  if (R.has_pin)
    for (int k = 0; k < s->n; ++k)
      if (s->pts[k].day == R.pin_day) return k;
  return -1;
}

/* Needs at least one point, and hi_index must be -1 or a valid index. Ticks are worked out first,
   because the widest label decides where the plot begins. */
static void draw_chart(Series* s, Rect m, int hi_index) {
  Color colour = rgb(tag_colors[s->colour]);
  double lo = s->pts[0].v, hi = lo;
  for (int k = 0; k < s->n; ++k) lo = fmin(lo, s->pts[k].v), hi = fmax(hi, s->pts[k].v);
  Ticks yt = y_ticks(lo, hi);
  Str label = {0};
  float aw = 0;
  font(13);
  Str labels[8];
  memset(labels, 0, sizeof labels);
  for (int i = 0; i < yt.n; ++i) {
    if (yt.decimals < 0) shortest(yt.v[i], &labels[i]);
    else fixed(yt.v[i], yt.decimals, &labels[i]);
    aw = fmaxf(aw, text_width(labels[i].p, labels[i].n));
  }
  /* Long labels can take at most 40 percent of the width, so the plot keeps some room. */
  aw = fminf(aw, 0.4f * m.w);
  Rect plot = {16 + aw + 8, 170, fmaxf(1, m.w - aw - 18), fmaxf(1, m.h - 92)};
  double y0 = yt.v[0], y1 = yt.v[yt.n - 1];
  int64_t F = s->pts[0].day, G = s->pts[s->n - 1].day;
/* Larger values lie higher up, so the share is subtracted from the bottom edge. y1 differs from y0
   because y_ticks returns at least two rising ticks. */
#define PY(v) (plot.y + plot.h - plot.h * (float)(((v) - y0) / (y1 - y0)))
/* A single day sits in the middle, which also avoids dividing by zero. Otherwise 6 units stay free
   at both ends: with x = 50, a width of 212 and days 100 to 110, day 105 lands at 50 + 6 + 100 =
   156. */
#define PX(d) (F == G ? plot.x + plot.w / 2 : plot.x + 6 + (float)((d) - F) / (float)(G - F) * fmaxf(0, plot.w - 12))
  for (int i = 0; i < yt.n; ++i) {
    float y = PY(yt.v[i]);
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(plot.x, floorf(y + 0.5f), plot.w, 1);
    fill_color(rgb(C_MUTED));
    draw_text(labels[i].p, labels[i].n, 16 + aw - text_width(labels[i].p, labels[i].n), y + 4.68f);
    str_free(&labels[i]);
  }
  XTicks xt = x_ticks(F, G, plot.w);
  /* Labels are placed from the newest to the oldest, that is from right to left. One that comes
     within 12 units of the label to its right is left out together with its mark, so the newest is
     kept. */
  float left_of_last = INFINITY;
  for (int i = 0; i < xt.n; ++i) {
    float x = PX(xt.day[i]);
    if (xt.n == 1) x = plot.x + plot.w / 2;
    float lw = text_width(xt.label[i], (int)strlen(xt.label[i]));
    float lx = fminf(fmaxf(x - lw / 2, 16), 16 + m.w - lw);
    if (i > 0 && lx + lw > left_of_last - 12) continue;
    left_of_last = lx;
    fill_color(rgba(0xffffff, 0.16f));
    host_fill_rect(floorf(x), plot.y + plot.h, 1, 4);
    fill_color(rgb(C_MUTED));
    draw_text(xt.label[i], (int)strlen(xt.label[i]), lx, plot.y + plot.h + 21);
  }
  if (hi_index >= 0) {
    fill_color(rgba(0xffffff, 0.16f));
    host_fill_rect(floorf(PX(s->pts[hi_index].day)), plot.y, 1, plot.h);
  }
  /* A line and the area under it need two points. The area runs down to the bottom edge at both
     ends so that it closes. */
  if (s->n >= 2) {
    fill_color((Color){colour.r, colour.g, colour.b, 0.1f});
    host_begin_path();
    host_move_to(PX(F), plot.y + plot.h);
    for (int k = 0; k < s->n; ++k) host_line_to(PX(s->pts[k].day), PY(s->pts[k].v));
    host_line_to(PX(G), plot.y + plot.h);
    host_close_path();
    host_fill();
    stroke_color(colour);
    host_set_line_width(2);
    host_begin_path();
    for (int k = 0; k < s->n; ++k) {
      if (k == 0) host_move_to(PX(s->pts[k].day), PY(s->pts[k].v));
      else host_line_to(PX(s->pts[k].day), PY(s->pts[k].v));
    }
    host_stroke();
  }
  float prev_end = plot.x - 8;
  for (int k = 0; k < s->n; ++k) {
    float x = PX(s->pts[k].day), y = PY(s->pts[k].v);
    if (k == s->n - 1) {
      fill_color((Color){colour.r, colour.g, colour.b, 0.22f});
      host_fill_circle(x, y, 9);
      fill_color(rgb(C_BG));
      host_fill_circle(x, y, 6);
      fill_color(colour);
      host_fill_circle(x, y, 4);
    } else if (s->n < 31) {
      fill_color(rgb(C_BG));
      host_fill_circle(x, y, 4.5f);
      fill_color(colour);
      host_fill_circle(x, y, 3);
    } else {
      fill_color(colour);
      host_fill_circle(x, y, s->n <= 80 ? 2.5f : 2);
    }
    /* The borders lie halfway between neighbours, so the regions join without gaps: points at 100
       and 140 meet at 120. The pointer picks the nearest day at whatever height it is in the plot. */
    float end = k + 1 < s->n ? (x + PX(s->pts[k + 1].day)) / 2 : plot.x + plot.w + 10;
    region_add((Rect){prev_end, plot.y - 10, end - prev_end, plot.h + 20}, A_CHART_POINT, k);
    prev_end = end;
  }
  if (s->n == 1) {
    value_text(s, s->pts[0].v, &label);
    font(15);
    fill_color(rgb(C_TEXT));
    text_centered(label.p, label.n, plot.x + plot.w / 2, PY(s->pts[0].v) - 18);
  } else if (hi_index >= 0) {
    float x = PX(s->pts[hi_index].day), y = PY(s->pts[hi_index].v);
    stroke_color(rgb(C_TEXT));
    host_set_line_width(1.5f);
    host_stroke_circle(x, y, 7.5f);
    str_clear(&label);
    day_label(s->pts[hi_index].day, false, &label);
    str_adds(&label, " \xC2\xB7 ");
    value_text(s, s->pts[hi_index].v, &label);
    if (s->unit.n) {
      str_addc(&label, ' ');
      str_add(&label, s->unit.p, s->unit.n);
    }
    font(13);
    float tw = text_width(label.p, label.n);
    /* The box sits above the point unless that would bring its top above 160; for y = 190 it would
       be at 150, so it goes below, at 204. It is also kept inside the chart's sides. */
    float top = y - 40 < 160 ? y + 14 : y - 40;
    float left = fminf(fmaxf(x - tw / 2 - 10, 16), 16 + m.w - tw - 20);
    Rect box = {left, top, tw + 20, 26};
    fill_round_rect(box, 6, rgb(C_CHIP));
    stroke_round_rect(box, 6, rgba(0xffffff, 0.16f), 1);
    fill_color(rgb(C_TEXT));
    draw_text(label.p, label.n, left + 10, top + 17.68f);
  }
#undef PY
#undef PX
  str_free(&label);
}

static void empty(const char* first, const char* second) {
  float mid = 104 + fmaxf(0, K.h - 104) / 2;
  font(16);
  fill_color(rgb(C_TEXT));
  text_centered(first, (int)strlen(first), K.w / 2, mid - 2);
  /* The second line invites adding something, so it is left out when nothing can be changed. */
  if (!K.read_only) {
    font(13);
    fill_color(rgb(C_MUTED));
    text_centered(second, (int)strlen(second), K.w / 2, mid + 20);
  }
}

/* Paints from back to front: list rows, the cover above them, the figures and chart, the tabs and
   the header. Regions are collected afresh in the same pass, so what can be pressed matches what
   was drawn. */
static void draw(void) {
  regions_clear();
  layout();
  float w = K.w;
  Series* s = shown();
  Str t = {0}, fitted = {0};
  int hi_index = s ? highlighted(s) : -1;
  if (s && R.scroll_to_pin && R.has_pin) {
    R.scroll_to_pin = false;
    for (int k = 0; k < s->n; ++k)
      if (s->pts[k].day == R.pin_day) {
        /* The list shows the newest value first, so point k is in row n - 1 - k: of ten points,
           index 2 is in row 7 with its top at 224. The list moves just as far as needed to show
           that row whole. */
        float top = (float)(s->n - 1 - k) * ROW;
        if (top < R.list.offset) R.list.offset = top;
        else if (top + ROW > R.list.offset + R.list.area.h) R.list.offset = top + ROW - R.list.area.h;
        scroll_clamp(&R.list);
      }
  }
  if (s && s->n) {
    Rect L = R.list.area;
    for (int r = 0; r < s->n; ++r) {
      int k = s->n - 1 - r;
      float y = L.y + ROW * (float)r - R.list.offset;
      if (y + ROW <= L.y || y >= L.y + L.h) continue;
      if (k == hi_index) fill_round_rect((Rect){L.x, y + 1, L.w, 30}, 6, rgba(0xffffff, 0.04f));
      str_clear(&t);
      value_text(s, s->pts[k].v, &t);
      if (s->unit.n) {
        str_addc(&t, ' ');
        str_add(&t, s->unit.p, s->unit.n);
      }
      font(s->small_values ? 13 : 15);
      float vw = text_width(t.p, t.n);
      fill_color(rgb(C_TEXT));
      draw_text(t.p, t.n, L.x + L.w - 10 - vw, y + 21.4f);
      str_clear(&t);
      day_label(s->pts[k].day, false, &t);
      font(13);
      fit_text(t.p, t.n, L.w - 10 - vw - 8 - 10, &fitted);
      fill_color(rgb(C_MUTED));
      draw_text(fitted.p, fitted.n, L.x + 10, y + 21.4f);
      region_add_clipped((Rect){L.x, y, L.w, ROW}, L, A_VALUE_ROW, k);
    }
    draw_scrollbar(&R.list, true);
    fill_color(rgb(C_BG));
    /* Covers the part of the first row that sticks out above the list. In a narrow view this
       reaches over the chart's place, so it has to come before the chart is drawn. */
    host_fill_rect(L.x, 56, w - L.x, L.y - 56);
    if (w >= 520) {
      fill_color(rgba(0xffffff, 0.08f));
      host_fill_rect(L.x - 8, 112, 1, fmaxf(0, K.h - 112));
    }
  }
  Rect m = main_area();
  if (!R.ns) {
    empty("Nothing tracked yet.", "Track a number to see it over time: weight, savings, a price.");
  } else if (!s || !s->n) {
    empty("No values yet.", "Add today's value to start the chart.");
  } else {
    Point* last = &s->pts[s->n - 1];
    str_clear(&t);
    value_text(s, last->v, &t);
    font(16);
    float uw = s->unit.n ? text_width(s->unit.p, s->unit.n) + 6 : 0;
    static const float sizes[4] = {36, 32, 28, 24};
    float size = 20;
    /* Takes the largest size at which value and unit fit in 60 percent of the width, or 20 if none
       does; the text is then cut to the width if it is still too long. */
    for (int i = 0; i < 4; ++i) {
      font(sizes[i]);
      if (text_width(t.p, t.n) + uw <= 0.6f * m.w) {
        size = sizes[i];
        break;
      }
    }
    font(size);
    fit_text(t.p, t.n, m.w, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, 16, 138);
    float x1 = 16 + text_width(fitted.p, fitted.n);
    if (s->unit.n) {
      font(16);
      fill_color(rgb(C_MUTED));
      draw_text(s->unit.p, s->unit.n, x1 + 6, 138);
      x1 += uw;
    }
    x1 += 16;
    float room = 16 + m.w - x1;
    str_clear(&t);
    day_label(last->day, false, &t);
    font(13);
    fit_text(t.p, t.n, room, &fitted);
    fill_color(rgb(C_MUTED));
    if (s->n >= 2) {
      draw_text(fitted.p, fitted.n, x1, 120);
      Point* before = &s->pts[s->n - 2];
      /* The change is shown with the fewer decimals of the two values, and no more than the series
         has. */
      int d = value_decimals(s, last->v);
      int d2 = value_decimals(s, before->v);
      if (d2 < d) d = d2;
      if (s->decimals < d) d = s->decimals;
      Str diff = {0};
      fixed(fabs(last->v - before->v), d, &diff);
      /* Strips trailing zeros, but only if there is a point, so "10" stays as it is. "2.50"
         becomes "2.5" and "3.0" becomes "3", where the loop stops after removing the point. */
      while (memchr(diff.p, '.', (size_t)diff.n) && (diff.p[diff.n - 1] == '0' || diff.p[diff.n - 1] == '.')) {
        bool dot = diff.p[diff.n - 1] == '.';
        diff.p[--diff.n] = 0;
        if (dot) break;
      }
      str_clear(&t);
      /* Judged by the rounded text, so a difference too small to show counts as no change. */
      if (strcmp(diff.p, "0") == 0) {
        str_adds(&t, "No change");
      } else {
        str_adds(&t, last->v > before->v ? "\xE2\x96\xB2 " : "\xE2\x96\xBC ");
        str_add(&t, diff.p, diff.n);
      }
      str_adds(&t, " since ");
      day_label(before->day, true, &t);
      str_free(&diff);
      fit_text(t.p, t.n, room, &fitted);
      fill_color(rgb(C_TEXT));
      draw_text(fitted.p, fitted.n, x1, 138);
    } else {
      draw_text(fitted.p, fitted.n, x1, 138);
    }
    /* Without this much room the chart is left out and the figures stand alone. */
    if (m.h - 56 >= 80 && m.w >= 120) draw_chart(s, m, hi_index);
  }
  /* the header and the tab band swallow presses under their controls */
  region_add((Rect){0, 0, w, 104}, -1, 0);
  /* tabs */
  float x = 16;
  font(13);
  for (int i = 0; i < R.ns; ++i) {
    /* Tabs share the width and long names are cut: at 400 wide with three series a name gets (400
       - 76) / 3 - 28 = 80, and at least 24 in a tight view. */
    fit_text(R.s[i].name.p, R.s[i].name.n, fmaxf(24, (w - 76) / (float)R.ns - 28), &fitted);
    float tw = ceilf(text_width(fitted.p, fitted.n) + 24);
    Rect tab = {x, 66, tw, 28};
    bool current = strcmp(R.s[i].id, R.shown) == 0, hov = hovering(A_TAB, i);
    if (current) fill_round_rect(tab, 14, rgb(C_CHIP));
    else if (hov) fill_round_rect(tab, 14, rgba(0xffffff, 0.04f));
    text_in_rect(tab, fitted.p, fitted.n, 13, rgb(current || hov ? C_TEXT : C_MUTED));
    region_add((Rect){x, 64, tw, 32}, A_TAB, i);
    x += tw + 4;
  }
  /* With no series the header button does this job, and with four there is no room for another. */
  if (R.ns >= 1 && R.ns <= 3 && !K.read_only) {
    float tw = ceilf(text_width("+", 1) + 24);
    Rect tab = {x, 66, tw, 28};
    bool hov = hovering(A_TRACK, 0);
    if (hov) fill_round_rect(tab, 14, rgba(0xffffff, 0.04f));
    text_in_rect(tab, "+", 1, 13, rgb(hov ? C_TEXT : C_MUTED));
    region_add((Rect){x, 64, tw, 32}, A_TRACK, 0);
  }
  /* header */
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, 56);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, w, 1);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("Tracker", 16, 35);
  float title_w = text_width("Tracker", 7), right;
  if (K.read_only) {
    font(13);
    /* The left edge of whatever stands at the right of the header. The value count below is cut so
       that it ends 12 units before it. */
    right = w - 148 - (text_width("read-only", 9) + 20);
    draw_read_only_pill(w - 148);
  } else {
    const char* label = R.ns ? "+ Add value" : "+ Track something";
    float bw = button_width(label);
    Rect b = {w - 148 - bw, 12, bw, 32};
    draw_button(b, label, BTN_PRIMARY, hovering(R.ns ? A_ADD_VALUE : A_TRACK, 0));
    region_add(b, R.ns ? A_ADD_VALUE : A_TRACK, 0);
    right = b.x;
  }
  if (s && s->n) {
    str_clear(&t);
    str_add_int(&t, s->n);
    str_adds(&t, s->n == 1 ? " value" : " values");
    font(13);
    fit_text(t.p, t.n, right - 12 - (16 + title_w + 12), &fitted);
    fill_color(rgb(C_MUTED));
    draw_text(fitted.p, fitted.n, 16 + title_w + 12, 35);
  }
  str_free(&t);
  str_free(&fitted);
}

static void menu(const char* title, const char* first, const char* second) {
  /* Drops the regions of the view beneath, so it can't be pressed through the menu. The panel then
     gets a region of its own with no action, under its entries. */
  regions_clear();
  Rect p = dialog_frame(172);
  region_add(p, -1, 0);
  Str fitted = {0};
  font(16);
  fit_text(title, (int)strlen(title), p.w - 40, &fitted);
  fill_color(rgb(C_TEXT));
  draw_text(fitted.p, fitted.n, p.x + 20, p.y + 35);
  const char* entries[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    Rect r = {p.x + 8, p.y + 48 + 36 * (float)i, p.w - 16, 36};
    if (hovering(A_ENTRY, i)) fill_round_rect(r, 6, rgba(0xffffff, 0.04f));
    font(15);
    fit_text(entries[i], (int)strlen(entries[i]), p.w - 68, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, p.x + 20, r.y + 23.4f);
    region_add(r, A_ENTRY, i);
  }
  float kw = fmaxf(88, button_width("Cancel"));
  Rect cancel = {p.x + p.w - 20 - kw, p.y + p.h - 14 - 34, kw, 34};
  draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
  region_add(cancel, A_CLOSE, 0);
  str_free(&fitted);
}

/* Draws the open dialog for the series named by dialog_id, which needn't be looked up through the
   selection. */
static void overlay(void) {
  Series* s = NULL;
  for (int i = 0; i < R.ns; ++i)
    if (strcmp(R.s[i].id, R.dialog_id) == 0) s = &R.s[i];
  if (!s || R.dialog == D_NONE) return;
  Str title = {0}, body = {0};
  double v = 0;
  /* v stays 0 when the day isn't found. The value dialogs are the ones that use it, and rebuild()
     closes those when their day is gone. */
  for (int k = 0; k < s->n; ++k)
    if (s->pts[k].day == R.dialog_day) v = s->pts[k].v;
  switch (R.dialog) {
    case D_SERIES_MENU: menu(s->name.p, "Rename", "Delete"); break;
    case D_VALUE_MENU:
      day_label(R.dialog_day, false, &title);
      str_adds(&title, " \xC2\xB7 ");
      value_text(s, v, &title);
      if (s->unit.n) {
        str_addc(&title, ' ');
        str_add(&title, s->unit.p, s->unit.n);
      }
      menu(title.p, "Edit", "Delete");
      break;
    case D_DELETE_SERIES:
      str_adds(&title, "Delete \xE2\x80\x9C");
      str_add(&title, s->name.p, s->name.n);
      str_adds(&title, "\xE2\x80\x9D?");
      str_adds(&body, "It goes for everyone here.");
      if (s->n == 1) str_adds(&body, " Its 1 value is deleted too, for everyone here.");
      else if (s->n > 1) {
        str_adds(&body, " Its ");
        str_add_int(&body, s->n);
        str_adds(&body, " values are deleted too, for everyone here.");
      }
      confirm_dialog(title.p, body.p, 3, "Delete", true, A_CONFIRM, A_CLOSE);
      break;
    default:
      value_text(s, v, &body);
      if (s->unit.n) {
        str_addc(&body, ' ');
        str_add(&body, s->unit.p, s->unit.n);
      }
      str_addc(&body, ' ');
      {
        int64_t t = today();
        /* Within a day of today the sentence uses a word, as in "72.5 kg today goes for everyone
           here."; other days read "on 3 Mar". */
        if (R.dialog_day >= t - 1 && R.dialog_day <= t + 1) {
          day_label(R.dialog_day, true, &body);
        } else {
          str_adds(&body, "on ");
          day_label(R.dialog_day, false, &body);
        }
      }
      str_adds(&body, " goes for everyone here.");
      confirm_dialog("Delete this value?", body.p, 3, "Delete", true, A_CONFIRM, A_CLOSE);
      break;
  }
  str_free(&title);
  str_free(&body);
}

/* ---- hooks ---- */

static void resize(void) { rebuild(); }

static void init(int32_t seed) {
  (void)seed;
  /* Can run on a live state: the model and the stores are released before the memset wipes the
     pointers to them. */
  free_model();
  store_close(&R.series_store);
  store_close(&R.point_store);
  memset(&R, 0, sizeof R);
  new_writer_id(0, false);
  store_open(&R.series_store, "series:", "tracker.series", K.writer);
  store_open(&R.point_store, "point:", "tracker.point", K.writer);
  /* R is static, so these addresses stay valid while the stores are opened and filled. The writer
     id is set before the stores are opened with it, and rebuild() runs last because it reads them. */
  K.store = &R.series_store;
  K.store2 = &R.point_store;
  K.scroll = &R.list;
  K.row_step = ROW;
  rebuild();
}

/* header_button serves as the add hook, so adding from outside follows the same path as the button
   and the keys. Hooks not named here are null. */
const VeskHooks vesk_hooks = {
    .init = init,
    .rebuild = rebuild,
    .draw = draw,
    .overlay = overlay,
    .action = action,
    .dismiss = dismiss,
    .add = header_button,
    .key = key,
    .resize = resize,
    .prompt = answer,
    .cannot_collect = "This page can't collect text, so values can't be added here.",
};
