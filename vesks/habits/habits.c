/* Habits: a few things to do every day, ticked off day by day in a week
 * of seven cells, with streaks. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Height of one habit row. draw() also hard-codes offsets that fit 40, such as the text near y0 +
   25 and the separator at y0 + 39, so those must move with it. */
#define ROW 40.0f
/* Enforced only when a habit is created: rebuild() still lists every entry it finds in the store.
   The toast texts spell out the 12, as they do the 400 of MAX_DAYS. */
#define MAX_HABITS 12
#define MAX_DAYS 400
#define POP_MS 260.0

/* The codes travel with an int argument: the row for A_MENU, row * 8 + weekday for A_TOGGLE, and 0
   (rename) or 1 (delete) for A_ENTRY. The rest ignore it. */
enum { A_ADD, A_PREV, A_NEXT, A_THIS_WEEK, A_MENU, A_TOGGLE, A_ENTRY, A_CONFIRM, A_CLOSE };
enum { D_NONE, D_MENU, D_DELETE };
enum { P_NEW, P_RENAME };

static const char* const month_names[12] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
static const char* const letters[7] = {"M", "T", "W", "T", "F", "S", "S"};

/* One drawable row, derived from a store record by rebuild(). It owns name.p and days, which
   free_rows() releases. */
typedef struct {
  char id[33];
  /* Creation time in milliseconds, used only for sorting; 0 when the record has none. */
  int64_t c;
  Str name;
  /* False when name holds the "Unnamed habit" placeholder, which is drawn muted and not offered as
     text to edit on a rename. */
  bool named;
  /* Day numbers in ascending order without duplicates, which has_day() and earliest_week() depend
     on; NULL when there are none. */
  int64_t* days;
  int ndays;
  int streak;
  bool today_done;
} Habit;

static struct {
  Store store;
  Habit* rows;
  int n, cap;
  int64_t today, monday; /* the shown week's Monday */
  int dialog;
  /* Which habit the open dialog is about. It is kept by id because row indexes can shift on a
     rebuild. */
  char dialog_id[33];
  /* Habit and day whose cell is playing the tick animation; an empty id means that none is. */
  char pop_id[33];
  int64_t pop_day;
  double pop_start;
  /* Set after adding a habit; frame() does the scrolling and clears it. */
  bool scroll_end;
  Scroll list;
} H;

/* ---- days ---- */

static int64_t weekday(int64_t day) { return ((day + 3) % 7 + 7) % 7; }
/* weekday() gives 0 for Monday, and its second modulo keeps days before 1970 in range. Day 0, a
   Thursday, gives 3 and so Monday -3; day -4 gives 6 and so Monday -10. */
static int64_t monday_of(int64_t day) { return day - weekday(day); }

/* Compares instead of subtracting, as a 64-bit difference need not fit the int that is returned. */
static int cmp_day(const void* a, const void* b) {
  int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return x < y ? -1 : x > y;
}

/* The done days of a "d" value, sorted, without duplicates. */
static int parse_days(const JField* f, int64_t** out) {
  *out = NULL;
  /* *out is NULL on the early returns and also when no token parses, so a caller can free it in
     each case. Otherwise the caller owns the array. */
  if (!f) return 0;
  Str text = {0};
  if (f->kind == J_STR) {
    str_set(&text, f->str, f->str_len);
  } else if (f->kind == J_NUM && isfinite(f->num) && f->num >= 0 && f->num == trunc(f->num) && f->num < 1e15) {
    /* A single date may be stored as a number: 20240305 becomes the same text as the string form.
       The bound of 1e15 keeps the value exact in a double and well inside int64_t. */
    str_add_int(&text, (int64_t)f->num);
  } else {
    return 0;
  }
  int n = 0, cap = 0;
  int64_t* days = NULL;
  /* Each pass takes one token up to a separator or the end, then steps over that separator.
     Doubled separators yield tokens of length 0, which the length test drops. */
  for (int i = 0; i <= text.n;) {
    int start = i;
    while (i < text.n && !(text.p[i] == ' ' || text.p[i] == '\t' || text.p[i] == '\n' || text.p[i] == '\r' ||
                           text.p[i] == ';' || text.p[i] == ','))
      ++i;
    int len = i - start;
    ++i;
    if (len != 8) continue;
    bool digits = true;
    int64_t v = 0;
    for (int k = 0; k < 8; ++k) {
      char c = text.p[start + k];
      if (c < '0' || c > '9') digits = false;
      else v = v * 10 + (c - '0');
    }
    if (!digits) continue;
    int64_t y = v / 10000;
    unsigned m = (unsigned)(v / 100 % 100), d = (unsigned)(v % 100);
    /* The month is checked before month_length() is called with it. Impossible dates are skipped
       rather than rolled over, so 20230229 adds nothing. */
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > month_length(y, m)) continue;
    if (n == cap) {
      cap = cap ? cap * 2 : 32;
      days = (int64_t*)realloc(days, sizeof(int64_t) * (size_t)cap);
    }
    days[n++] = days_from_civil(y, m, d);
  }
  str_free(&text);
  sort_rows(days, n, sizeof(int64_t), cmp_day);
  /* Squeezes out repeats in place, which works because equal days are adjacent after the sort: 5,
     5, 7 becomes 5, 7 and returns 2. */
  int w = 0;
  for (int i = 0; i < n; ++i)
    if (w == 0 || days[w - 1] != days[i]) days[w++] = days[i];
  *out = days;
  return w;
}

/* Binary search, so days must be sorted. With no days hi starts at -1 and the answer is false. */
static bool has_day(const Habit* h, int64_t day) {
  int lo = 0, hi = h->ndays - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (h->days[mid] == day) return true;
    if (h->days[mid] < day) lo = mid + 1;
    else hi = mid - 1;
  }
  return false;
}

/* Counts back from day until the first gap. With days 10, 11 and 12 done, a run ending at 12 is 3,
   and one ending at 13 is 0 because 13 itself is missing. */
static int run_ending(const Habit* h, int64_t day) {
  int n = 0;
  while (has_day(h, day - n)) ++n;
  return n;
}

/* ---- entries ---- */

static void clean_name(const char* s, int n, Str* out, bool* longer) {
  Str tmp = {0};
  uint32_t cp;
  for (int i = 0; i < n;) {
    int next = utf8_next(s, n, i, &cp);
    /* Control characters become spaces, so a pasted line break can't end up in a name. This
       happens before the trim, so that those at the ends are spaces by then. */
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) str_addc(&tmp, ' ');
    else str_add(&tmp, s + i, next - i);
    i = next;
  }
  str_trim(&tmp);
  /* Has to be measured on the full text, before the cut to 40 characters. */
  if (longer) *longer = utf8_count(str_c(&tmp), tmp.n) > 40;
  cut_chars(str_c(&tmp), tmp.n, 40, out);
  if (!out->p) str_add(out, "", 0);
  str_free(&tmp);
}

/* Oldest first. The id breaks ties, so habits with equal times, or with no time at all, keep the
   same order from one rebuild to the next. */
static int order(const void* a, const void* b) {
  const Habit *x = (const Habit*)a, *y = (const Habit*)b;
  if (x->c != y->c) return x->c < y->c ? -1 : 1;
  return strcmp(x->id, y->id);
}

/* Frees what the rows own but keeps the array and its cap, so that rebuild() can refill it without
   allocating again. */
static void free_rows(void) {
  for (int i = 0; i < H.n; ++i) {
    str_free(&H.rows[i].name);
    free(H.rows[i].days);
  }
  H.n = 0;
}

/* Returns -1 if the habit is gone. The index holds only until the next rebuild, which may reorder
   the rows. */
static int find_row(const char* id) {
  for (int i = 0; i < H.n; ++i)
    if (strcmp(H.rows[i].id, id) == 0) return i;
  return -1;
}

/* The furthest week that can be paged back to: the one with the first done day, but at least 52
   weeks back (364 days) and at most 520 (3640 days). A first tick three weeks ago still allows 52
   weeks. */
static int64_t earliest_week(void) {
  int64_t this_monday = monday_of(H.today), earliest = this_monday;
  for (int i = 0; i < H.n; ++i)
    if (H.rows[i].ndays && monday_of(H.rows[i].days[0]) < earliest) earliest = monday_of(H.rows[i].days[0]);
  if (earliest > this_monday - 364) earliest = this_monday - 364;
  if (earliest < this_monday - 3640) earliest = this_monday - 3640;
  return earliest;
}

static void layout(void) {
  /* The list starts below the 56 of the header and the 44 of the column titles, and stops above
     the footer's 40, which makes 140 in all. The clamp brings the offset back in range when rows
     vanish or the window grows. */
  H.list.area = (Rect){0, 100, K.w, fmaxf(0, K.h - 140)};
  H.list.content = (float)H.n * ROW;
  scroll_clamp(&H.list);
}

/* Keeps the shared K state in step with H.dialog: while a dialog is open the list is not the
   scroll target. A NULL id leaves dialog_id as it was, so it can still name the last habit after
   closing. */
static void open_dialog(int d, const char* id) {
  H.dialog = d;
  if (id) strcpy(H.dialog_id, id);
  K.dialog_open = d != D_NONE;
  K.scroll = d != D_NONE ? NULL : &H.list;
}

/* The one place where rows are filled. toggle() and answer() write to the store alone, and their
   changes show up in the rows once this has run. */
static void rebuild(void) {
  free_rows();
  H.today = local_day(host_epoch_ms());
  for (int i = 0; i < H.store.n; ++i) {
    const Record* r = H.store.recs[i];
    if (!r->has_entry) continue;
    Habit h;
    memset(&h, 0, sizeof h);
    /* Copies at most 32 bytes into the zeroed 33, so the id stays terminated. */
    strncpy(h.id, record_id(&H.store, r), 32);
    int nl = 0;
    const char* name = jstr(&r->fields, "n", &nl);
    if (name) clean_name(name, nl, &h.name, NULL);
    h.named = h.name.n > 0;
    if (!h.named) str_set(&h.name, "Unnamed habit", 13);
    double c;
    if (jnum(&r->fields, "c", &c)) h.c = round_half_away(c);
    h.ndays = parse_days(jobj_get(&r->fields, "d"), &h.days);
    h.today_done = has_day(&h, H.today);
    /* A day not yet ticked today doesn't break the streak. Monday to Wednesday done shows 3 on
       Thursday, 4 once Thursday is ticked, and 0 on Friday if both Thursday and Friday are
       unticked. */
    h.streak = h.today_done ? run_ending(&h, H.today) : run_ending(&h, H.today - 1);
    if (H.n == H.cap) {
      H.cap = H.cap ? H.cap * 2 : 16;
      H.rows = (Habit*)realloc(H.rows, sizeof(Habit) * (size_t)H.cap);
    }
    /* The struct copy hands name and days over to the row, so h is not freed here. */
    H.rows[H.n++] = h;
  }
  sort_rows(H.rows, H.n, sizeof(Habit), order);
  /* Closes the dialog if its habit is no longer in the store. */
  if (H.dialog != D_NONE && find_row(H.dialog_id) < 0) open_dialog(D_NONE, NULL);
  /* A shown week can't lie after the current one, which could otherwise happen if the clock is set
     back. An older week stays put while there are habits. */
  if (!H.n || H.monday > monday_of(H.today)) H.monday = monday_of(H.today);
  layout();
  K.dirty = true;
}

/* ---- writing ---- */

static bool taken(const char* id) { return store_find(&H.store, id) != NULL; }

static bool put(const char* id, JObj* f) {
  return show_status(store_put(&H.store, id, f), "That's too much to keep in one entry.",
                     "This mini-app can't keep any more here.");
}

/* Works from the stored record, not from the row, and rewrites the whole "d" text. Days after
   today are refused. */
static void toggle(const char* id, int64_t day) {
  const Record* r = store_find(&H.store, id);
  if (!r || day > H.today) return;
  int64_t* days = NULL;
  int n = parse_days(jobj_get(&r->fields, "d"), &days);
  bool had = false;
  int w = 0;
  /* Removes the day by compacting in place. If it wasn't there, w ends equal to n and the array is
     unchanged. */
  for (int i = 0; i < n; ++i) {
    if (days[i] == day) had = true;
    else days[w++] = days[i];
  }
  if (!had) {
    days = (int64_t*)realloc(days, sizeof(int64_t) * (size_t)(n + 1));
    days[n++] = day;
    sort_rows(days, n, sizeof(int64_t), cmp_day);
    int index = 0;
    while (days[index] != day) ++index;
    /* Past the limit the oldest days fall off. If the new day would itself be among them, the tick
       is refused: with 401 days, index 0 is dropped at once, while index 5 is kept and pushes out
       the oldest. */
    if (n > MAX_DAYS && index < n - MAX_DAYS) {
      show_toast("Only the latest 400 days are kept.");
      free(days);
      return;
    }
  } else {
    n = w;
  }
  int from = n > MAX_DAYS ? n - MAX_DAYS : 0;
  Str text = {0};
  for (int i = from; i < n; ++i) {
    int64_t y;
    unsigned m, d;
    civil_from_days(days[i], &y, &m, &d);
    if (y < 0) y = 0;
    if (y > 9999) y = 9999;
    /* Eight digits and a terminator, the form parse_days() reads: 5 March 2024 becomes "20240305".
       The clamps above keep the year to four digits. */
    char b[9] = {(char)('0' + y / 1000 % 10), (char)('0' + y / 100 % 10), (char)('0' + y / 10 % 10), (char)('0' + y % 10),
                 (char)('0' + m / 10),        (char)('0' + m % 10),       (char)('0' + d / 10),       (char)('0' + d % 10), 0};
    if (text.n) str_addc(&text, ' ');
    str_adds(&text, b);
  }
  free(days);
  JObj f = {0};
  /* Starts from the record's present fields, so that replacing "d" doesn't lose the name or the
     creation time. */
  record_fields(r, &f);
  jobj_set_str(&f, "d", str_c(&text), text.n);
  /* Only a new tick that was stored plays the animation, not an untick or a failed write. */
  if (put(id, &f) && !had) {
    strcpy(H.pop_id, id);
    H.pop_day = day;
    H.pop_start = host_now_ms();
  }
  jobj_free(&f);
  str_free(&text);
}

static void answer(int purpose, const char* key, const char* text, int len) {
  Str name = {0};
  bool longer = false;
  clean_name(text, len, &name, &longer);
  /* A name that is empty after cleaning counts as no answer, for a new habit and a rename alike. */
  if (!name.n) goto done;
  bool ok = false;
  if (purpose == P_NEW) {
    /* add() checks this too, but the number of rows can change while the prompt is open. */
    if (H.n >= MAX_HABITS) {
      show_toast("12 habits is the most. Delete one to add another.");
      goto done;
    }
    char id[9];
    new_record_id(id, taken);
    JObj f = {0};
    jobj_set_str(&f, "n", name.p, name.n);
    jobj_set_str(&f, "d", "", 0);
    jobj_set_num(&f, "c", (double)(int64_t)host_epoch_ms());
    ok = put(id, &f);
    if (ok) {
      H.monday = monday_of(H.today);
      H.scroll_end = true;
    }
    jobj_free(&f);
  } else {
    const Record* r = store_find(&H.store, key);
    if (!r) goto done;
    int nl = 0;
    const char* old = jstr(&r->fields, "n", &nl);
    /* An unchanged name needs no write but still counts as success, so the toast about 40
       characters appears even if the cut text equals the old name. */
    if (old && nl == name.n && memcmp(old, name.p, (size_t)nl) == 0) {
      ok = true;
    } else {
      JObj f = {0};
      record_fields(r, &f);
      jobj_set_str(&f, "n", name.p, name.n);
      ok = put(key, &f);
      jobj_free(&f);
    }
  }
  if (ok && longer) show_toast("Names are kept to 40 characters.");
done:
  str_free(&name);
}

/* ---- actions ---- */

static void add(void) {
  if (K.read_only) return;
  if (H.n >= MAX_HABITS) show_toast("12 habits is the most. Delete one to add another.");
  else ask_text("New habit", "", P_NEW, NULL);
}

static void step_week(int by) {
  if (!H.n) return;
  int64_t low = earliest_week();
  /* Deleting the habit with the oldest days can leave the shown week before the limit. Lowering
     the limit to that week still lets the user step forward from it. */
  if (H.monday < low) low = H.monday;
  int64_t target = H.monday + 7 * by;
  if (target < low || target > monday_of(H.today)) return;
  H.monday = target;
  K.dirty = true;
}

static void action(int a, int arg) {
  switch (a) {
    case A_ADD: add(); break;
    case A_PREV: step_week(-1); break;
    case A_NEXT: step_week(1); break;
    case A_THIS_WEEK: H.monday = monday_of(H.today); break;
    case A_MENU:
      if (!K.read_only && arg >= 0 && arg < H.n) open_dialog(D_MENU, H.rows[arg].id);
      break;
    case A_TOGGLE: {
      /* Undoes the packing done in draw(): 19 is row 2, cell 3, the Thursday of the shown week. */
      int row = arg / 8, d = arg % 8;
      if (!K.read_only && row >= 0 && row < H.n) toggle(H.rows[row].id, H.monday + d);
      break;
    }
    case A_ENTRY: {
      int at = find_row(H.dialog_id);
      char id[33];
      /* A copy is needed because open_dialog() copies its id into H.dialog_id, and strcpy must not
         be given overlapping buffers. */
      strcpy(id, H.dialog_id);
      open_dialog(D_NONE, NULL);
      if (at < 0) break;
      if (arg == 0) ask_text("Rename habit", H.rows[at].named ? H.rows[at].name.p : "", P_RENAME, id);
      else open_dialog(D_DELETE, id);
      break;
    }
    case A_CONFIRM:
      /* The habit may have disappeared while the question was open; then the dialog just closes. */
      if (find_row(H.dialog_id) >= 0) store_delete(&H.store, H.dialog_id);
      open_dialog(D_NONE, NULL);
      break;
    case A_CLOSE: open_dialog(D_NONE, NULL); break;
    default: break;
  }
  K.dirty = true;
}

static void dismiss(void) { open_dialog(D_NONE, NULL); }

/* Returns whether the key was used. With a dialog open none is taken here, while a week step
   refused at either limit still counts as used. */
static bool key(int code) {
  if (H.dialog != D_NONE) return false;
  if (code == 37) step_week(-1);
  else if (code == 39) step_week(1);
  else if (code == 84) H.monday = monday_of(H.today), K.dirty = true;
  else return false;
  return true;
}

/* ---- drawing ---- */

static void check(float cx, float cy, float size, Color c) {
  stroke_color(c);
  /* The line thins with the mark but not below 1.5: size 20 gives about 2.2, while size 8 would
     give 0.9 and gets 1.5. */
  host_set_line_width(fmaxf(1.5f, size / 9));
  host_begin_path();
  host_move_to(cx - 0.30f * size, cy + 0.02f * size);
  host_line_to(cx - 0.10f * size, cy + 0.24f * size);
  host_line_to(cx + 0.32f * size, cy - 0.24f * size);
  host_stroke();
}

/* Appends a range such as "3–9 Jun", or "29 Jul–4 Aug" when the month changes within the week. The
   year follows only if the week's Sunday falls in another year than the Sunday of the current
   week. */
static void week_label(Str* out) {
  int64_t y1, y2, ys;
  unsigned m1, d1, m2, d2, ms, ds;
  civil_from_days(H.monday, &y1, &m1, &d1);
  civil_from_days(H.monday + 6, &y2, &m2, &d2);
  civil_from_days(monday_of(H.today) + 6, &ys, &ms, &ds);
  str_add_int(out, d1);
  if (m1 != m2) {
    str_addc(out, ' ');
    str_add(out, month_names[m1 - 1], 3);
  }
  str_adds(out, "\xE2\x80\x93");
  str_add_int(out, d2);
  str_addc(out, ' ');
  str_add(out, month_names[m2 - 1], 3);
  if (y2 != ys) {
    str_addc(out, ' ');
    str_add_int(out, y2);
  }
}

/* Rows are painted first, then the column titles, footer and header over them, which hides the
   parts of rows scrolled past the list's edges. The order of these blocks therefore matters.
   Regions with action -1 match no case in action(), so those bands do nothing. */
static void draw(void) {
  regions_clear();
  layout();
  /* x0 is the left edge of the day cells: seven of 42 make 294, leaving 144 at the right for the
     Streak and Week columns. */
  float w = K.w, h = K.h, x0 = w - 438;
  double now = host_now_ms();
  if (!H.n) {
    float mid = 56 + (h - 56) / 2;
    font(16);
    fill_color(rgb(C_TEXT));
    text_centered("No habits yet.", 14, w / 2, mid - 2);
    if (!K.read_only) {
      static const char hint[] = "Press + Add and name something you want to do every day.";
      font(13);
      fill_color(rgb(C_MUTED));
      text_centered(hint, (int)sizeof hint - 1, w / 2, mid + 20);
    }
  }
  float list_bottom = H.list.area.y + H.list.area.h;
  if (H.n && H.today >= H.monday && H.today < H.monday + 7) {
    float bottom = fminf(100 + (float)H.n * ROW - H.list.offset, list_bottom);
    fill_color(rgba(0xffffff, 0.04f));
    host_fill_rect(x0 + 42 * (float)(H.today - H.monday) + 3, 100, 36, fmaxf(0, bottom - 100));
  }
  Str text = {0}, fitted = {0};
  for (int i = 0; i < H.n; ++i) {
    float y0 = 100 + ROW * (float)i - H.list.offset;
    /* Skips rows wholly outside the list; partly visible ones are drawn in full and covered later. */
    if (y0 + ROW <= 100 || y0 >= list_bottom) continue;
    Habit* hb = &H.rows[i];
    /* Colours go by position, so deleting a habit can recolour the ones below it. */
    Color colour = rgb(tag_colors[i % 6]);
    if (y0 + ROW < list_bottom) {
      fill_color(rgba(0xffffff, 0.08f));
      host_fill_rect(16, y0 + 39, w - 32, 1);
    }
    bool menu_hover = !K.read_only && hovering(A_MENU, i);
    if (menu_hover) fill_round_rect((Rect){6, y0 + 4, x0 - 10, 32}, 6, rgba(0xffffff, 0.04f));
    fill_color(colour);
    host_fill_circle(21, y0 + 20, 4.5f);
    if (!K.read_only) {
      fill_color(rgb(menu_hover ? C_TEXT : C_MUTED));
      for (int d = -1; d <= 1; ++d) host_fill_circle(x0 - 20 + 5.2f * (float)d, y0 + 20, 1.5f);
      /* Clipped to the list, so the covered part of a row can't be hit. */
      region_add_clipped((Rect){0, y0, x0 - 2, ROW}, H.list.area, A_MENU, i);
    }
    font(15);
    fit_text(hb->name.p, hb->name.n, (K.read_only ? x0 - 12 : x0 - 46) - 36, &fitted);
    fill_color(rgb(hb->named ? C_TEXT : C_MUTED));
    draw_text(fitted.p, fitted.n, 36, y0 + 25.4f);
    int week_count = 0;
    for (int d = 0; d < 7; ++d) {
      int64_t day = H.monday + d;
      float cx = x0 + 21 + 42 * (float)d;
      bool done = has_day(hb, day);
      week_count += done;
      Rect box = {cx - 16, y0 + 5, 32, 30};
      bool hov = hovering(A_TOGGLE, i * 8 + d);
      /* Future days get no toggle region. One already stored as done is drawn faintly, and it
         still counts towards week_count. */
      if (day > H.today) {
        if (done) {
          fill_round_rect(box, 8, (Color){colour.r, colour.g, colour.b, 0.22f});
          check(cx, y0 + 20, 20, (Color){colour.r, colour.g, colour.b, 0.75f});
        } else {
          fill_color(rgba(0xffffff, 0.16f));
          host_fill_circle(cx, y0 + 20, 2.5f);
        }
        continue;
      }
      if (!done) {
        if (hov && !K.read_only) {
          fill_round_rect(box, 8, (Color){colour.r, colour.g, colour.b, 0.18f});
          stroke_round_rect(box, 8, colour, 1.5f);
          check(cx, y0 + 20, 20, (Color){colour.r, colour.g, colour.b, 0.7f});
        } else {
          fill_round_rect(box, 8, rgb(C_PANEL));
          if (day == H.today) stroke_round_rect(box, 8, (Color){colour.r, colour.g, colour.b, 0.65f}, 1.5f);
          else stroke_round_rect(box, 8, rgba(0xffffff, 0.08f), 1);
        }
      } else {
        float s = 1;
        if (strcmp(H.pop_id, hb->id) == 0 && H.pop_day == day) {
          double t = fmin(1, (now - H.pop_start) / POP_MS);
          /* The cell starts at 0.72 of its size, swells slightly past full (1.03 at t = 0.5) and
             settles at 1. */
          s = (float)(1 - 0.28 * (1 - t) * (1 - t) + 0.1 * sin(3.14159265358979 * t));
        }
        Rect scaled = {cx - 16 * s, y0 + 20 - 15 * s, 32 * s, 30 * s};
        fill_round_rect(scaled, 8 * s, colour);
        if (hov && !K.read_only) fill_round_rect(scaled, 8 * s, rgba(0xffffff, 0.16f));
        check(cx, y0 + 20, 20 * s, rgb(C_BG));
      }
      /* The region spans the full 42 by 40 cell, more than the visible box, so there are no dead
         gaps between days. The factor 8 leaves room for d from 0 to 6. */
      if (!K.read_only) region_add_clipped((Rect){cx - 21, y0, 42, ROW}, H.list.area, A_TOGGLE, i * 8 + d);
    }
    str_clear(&text);
    if (hb->streak == 0) {
      font(13);
      fill_color(rgb(C_MUTED));
      str_adds(&text, "\xE2\x80\x93");
    } else {
      font(14);
      /* The habit's colour marks a streak that already includes today; plain text marks one that
         still waits for today's tick. */
      fill_color(hb->today_done ? colour : rgb(C_TEXT));
      str_add_int(&text, hb->streak);
      str_adds(&text, hb->streak == 1 ? " day" : " days");
    }
    draw_text(text.p, text.n, w - 72 - text_width(text.p, text.n), y0 + 25);
    str_clear(&text);
    str_add_int(&text, week_count);
    str_adds(&text, " of 7");
    font(13);
    fill_color(rgb(week_count == 7 ? C_TEXT : C_MUTED));
    draw_text(text.p, text.n, w - 16 - text_width(text.p, text.n), y0 + 25);
  }
  draw_scrollbar(&H.list, true);
  if (H.n) {
    fill_color(rgb(C_BG));
    host_fill_rect(0, 56, w, 44);
    region_add((Rect){0, 56, w, 44}, -1, 0);
    for (int d = 0; d < 7; ++d) {
      int64_t day = H.monday + d, y;
      unsigned m, dd;
      civil_from_days(day, &y, &m, &dd);
      float cx = x0 + 21 + 42 * (float)d;
      Color letter, number;
      if (day == H.today) {
        fill_round_rect((Rect){cx - 18, 60, 36, 36}, 8, rgba(C_ACCENT, 0.16f));
        letter = number = rgb(C_ACCENT);
      } else if (day < H.today) {
        letter = rgb(C_MUTED);
        number = rgb(C_TEXT);
      } else {
        letter = number = rgba(C_MUTED, 0.6f);
      }
      font(13);
      fill_color(letter);
      text_centered(letters[d], 1, cx, 74.68f);
      str_clear(&text);
      str_add_int(&text, dd);
      font(14);
      fill_color(number);
      text_centered(text.p, text.n, cx, 91.04f);
    }
    str_clear(&text);
    str_add_int(&text, H.n);
    str_adds(&text, H.n == 1 ? " habit" : " habits");
    font(13);
    fill_color(rgb(C_MUTED));
    draw_text(text.p, text.n, 16, 90.68f);
    draw_texts("Streak", w - 72 - text_width("Streak", 6), 90.68f);
    draw_texts("Week", w - 16 - text_width("Week", 4), 90.68f);
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(0, 99, w, 1);
    /* footer */
    fill_color(rgb(C_BG));
    host_fill_rect(0, h - 40, w, 40);
    region_add((Rect){0, h - 40, w, 40}, -1, 0);
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(0, h - 40, w, 1);
    int done_today = 0;
    for (int i = 0; i < H.n; ++i) done_today += H.rows[i].today_done;
    font(13);
    if (done_today == H.n) {
      check(23, h - 20, 16, rgb(C_ACCENT));
      fill_color(rgb(C_ACCENT));
      draw_texts("All done today", 36, h - 15.32f);
    } else {
      str_clear(&text);
      str_adds(&text, "Today: ");
      str_add_int(&text, done_today);
      str_adds(&text, " of ");
      str_add_int(&text, H.n);
      str_adds(&text, " done");
      fit_text(text.p, text.n, 0.6f * w, &fitted);
      fill_color(rgb(C_MUTED));
      draw_text(fitted.p, fitted.n, 16, h - 15.32f);
    }
  }
  /* header */
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, 56);
  region_add((Rect){0, 0, w, 56}, -1, 0);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, w, 1);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("Habits", 16, 35);
  /* Measured while font 18 is still set. right is the left edge of the controls at the right; it
     moves further left if "This week" is shown, and the week label is fitted into what remains. */
  float tw = text_width("Habits", 6), right;
  if (K.read_only) {
    font(13);
    right = w - 148 - (text_width("read-only", 9) + 20);
    draw_read_only_pill(w - 148);
  } else {
    float bw = button_width("+ Add");
    Rect b = {w - 148 - bw, 12, bw, 32};
    draw_button(b, "+ Add", BTN_PRIMARY, hovering(A_ADD, 0));
    region_add(b, A_ADD, 0);
    right = b.x;
  }
  if (H.n) {
    float x = tw + 28;
    /* The same limits as in step_week(), so an arrow is live exactly when its step would be
       accepted. */
    int64_t low = earliest_week();
    if (H.monday < low) low = H.monday;
    bool can_prev = H.monday - 7 >= low, can_next = H.monday + 7 <= monday_of(H.today);
    for (int i = 0; i < 2; ++i) {
      Rect b = {x + 32 * (float)i, 12, 32, 32};
      bool can = i ? can_next : can_prev, hov = can && hovering(i ? A_NEXT : A_PREV, 0);
      Color c = !can ? rgba(C_MUTED, 0.3f) : rgb(hov ? C_TEXT : C_MUTED);
      /* The sign of d turns the chevron: with 3 the tip is at the right, with -3 at the left. */
      float cx = b.x + 16, d = i ? 3 : -3;
      stroke_color(c);
      host_set_line_width(1.5f);
      host_begin_path();
      host_move_to(cx - d, 23);
      host_line_to(cx + d, 28);
      host_line_to(cx - d, 33);
      host_stroke();
      if (can) region_add(b, i ? A_NEXT : A_PREV, 0);
    }
    if (H.monday != monday_of(H.today)) {
      float bw = button_width("This week");
      Rect b = {right - 8 - bw, 12, bw, 32};
      draw_button(b, "This week", BTN_SECONDARY, hovering(A_THIS_WEEK, 0));
      region_add(b, A_THIS_WEEK, 0);
      right = b.x;
    }
    str_clear(&text);
    week_label(&text);
    font(14);
    fit_text(text.p, text.n, right - 12 - (x + 70), &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, x + 70, 35);
  }
  str_free(&text);
  str_free(&fitted);
}

static void overlay(void) {
  /* Looked up by id on each draw, so the dialog follows its habit even if the rows were reordered. */
  int at = find_row(H.dialog_id);
  if (at < 0 || H.dialog == D_NONE) return;
  Habit* hb = &H.rows[at];
  if (H.dialog == D_DELETE) {
    Str body = {0};
    str_adds(&body, "\xE2\x80\x9C");
    str_add(&body, hb->name.p, hb->name.n);
    str_adds(&body, "\xE2\x80\x9D and all its days are deleted too, for everyone here.");
    confirm_dialog("Delete this habit?", body.p, 3, "Delete", true, A_CONFIRM, A_CLOSE);
    str_free(&body);
    return;
  }
  /* Drops the regions draw() has just added, so the page behind the menu doesn't react. */
  regions_clear();
  Rect p = dialog_frame(172);
  region_add(p, -1, 0);
  Str fitted = {0};
  font(16);
  fit_text(hb->name.p, hb->name.n, p.w - 40, &fitted);
  fill_color(rgb(C_TEXT));
  draw_text(fitted.p, fitted.n, p.x + 20, p.y + 35);
  str_free(&fitted);
  static const char* const entries[2] = {"Rename", "Delete"};
  for (int i = 0; i < 2; ++i) {
    Rect r = {p.x + 8, p.y + 48 + 36 * (float)i, p.w - 16, 36};
    if (hovering(A_ENTRY, i)) fill_round_rect(r, 6, rgba(0xffffff, 0.04f));
    font(15);
    fill_color(rgb(C_TEXT));
    draw_texts(entries[i], p.x + 20, r.y + 23);
    /* The index is what A_ENTRY receives, so the order of entries must match the test for 0 as
       rename in action(). */
    region_add(r, A_ENTRY, i);
  }
  float kw = fmaxf(88, button_width("Cancel"));
  Rect cancel = {p.x + p.w - 20 - kw, p.y + p.h - 14 - 34, kw, 34};
  draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
  region_add(cancel, A_CLOSE, 0);
}

/* ---- hooks ---- */

static void frame(void) {
  /* Notices midnight passing: the rebuild renews today, the done marks and the streaks, but leaves
     the shown week where it is. */
  if (local_day(host_epoch_ms()) != H.today) rebuild();
  if (H.pop_id[0]) {
    /* Keeps redraws coming while the tick animation runs, including a last one at full size when
       it ends. */
    K.dirty = true;
    if (host_now_ms() - H.pop_start >= POP_MS) H.pop_id[0] = 0;
  }
  if (H.scroll_end) {
    H.scroll_end = false;
    /* Recomputes the content height from the current rows first, so that the scroll reaches the
       newest one. */
    layout();
    scroll_by(&H.list, scroll_max(&H.list) - H.list.offset);
  }
}

static void context(void) { rebuild(); }

static void resize(void) { layout(); }

static void init(int32_t seed) {
  (void)seed;
  /* Everything held is released before the memset, which would otherwise lose the pointers. On the
     first call H is all zero and there are no rows to free. */
  free_rows();
  free(H.rows);
  store_close(&H.store);
  memset(&H, 0, sizeof H);
  new_writer_id(0, false);
  H.today = local_day(host_epoch_ms());
  /* Must be set here: with habits present, rebuild() only pulls a future week back, so a zero
     would open the view in 1970. */
  H.monday = monday_of(H.today);
  store_open(&H.store, "habit:", "habits", K.writer);
  K.store = &H.store;
  K.scroll = &H.list;
  K.row_step = ROW;
  rebuild();
}

const VeskHooks vesk_hooks = {
    .init = init,
    .frame = frame,
    .rebuild = rebuild,
    .draw = draw,
    .overlay = overlay,
    .action = action,
    .dismiss = dismiss,
    .add = add,
    .key = key,
    .resize = resize,
    .prompt = answer,
    .context = context,
    .cannot_collect = "This page can't collect text, so habits can't be added here.",
};
