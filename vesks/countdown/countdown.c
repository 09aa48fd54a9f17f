/* Countdown: the days to the dates that matter to the room, the nearest
 * large, yearly dates rolling over, past one-time dates kept until
 * cleared. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Turns stored records into two sorted lists, upcoming and past, and draws the first upcoming date
   as a large card with the rest in a scrolling list. The rebuild function is where the lists are
   filled, from the store and the current day; draw, overlay and action then read them. Edits go to
   the store rather than to the lists, so a change shows after the next rebuild, which also frees
   the titles that earlier Entry pointers lead to. Dialog state lives in C and is mirrored into K
   by open_dialog. Adding takes two steps: a typed name reaches answer, which opens the month
   picker, and pick writes the record. */
#define ROW 52.0f

/* Action codes stored with each clickable region and handed back to action together with an
   argument. Regions that should do nothing use -1, which matches none of these. */
enum {
  A_ADD,
  A_DATE,
  A_CLEAR_PAST,
  A_ENTRY,
  A_CLOSE,
  A_CONFIRM,
  A_PREV_MONTH,
  A_NEXT_MONTH,
  A_PICK_DAY
};
/* Which dialog is open. D_MENU and D_DELETE need an entry named by C.dialog_id, D_CLEAR needs
   none, and D_PICKER needs one only when it changes an existing date. */
enum { D_NONE, D_MENU, D_DELETE, D_CLEAR, D_PICKER };
/* Tells answer which question the typed text belongs to. */
enum { P_TITLE, P_RENAME };

static const char* const month_names[12] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
/* Monday comes first to match the (day + 3) % 7 index used by date_text and the picker grid. */
static const char* const weekday_names[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

/* One date as displayed. The entry owns its title, which free_entries releases. */
typedef struct {
  char id[33];
  int64_t day; /* shown day */
  /* Creation time in milliseconds, used to order entries that fall on the same day. */
  int64_t c;
  Str title;
  bool yearly;
} Entry;

/* All state of the page. It starts zeroed, and init returns it to that state, so an empty list, no
   dialog and no scroll request are all plain zeros. */
static struct {
  Store store;
  /* Upcoming entries including today's, soonest first. Element 0 is drawn in the large card, so
     the scrolling list starts at element 1. */
  Entry* up;
  int nup, capup;
  /* One-time dates before today, latest first. Yearly dates don't land here because shown_day
     moves them forward. */
  Entry* past;
  int npast, cappast;
  /* Title of up[0] wrapped to the width of the large card. It must be redone whenever that entry
     or the width changes. */
  Lines hero_lines;
  Scroll list;
  int dialog;
  /* Id of the entry the open dialog is about. It is kept when a dialog closes, so it means
     something only together with dialog. */
  char dialog_id[33];
  /* True while the picker is choosing the day of a date not yet stored, so there is no entry
     behind the dialog. */
  bool picker_new;
  Str picker_title;
  bool has_selected;
  int64_t selected, month; /* month: day number of its first day */
  /* Id of a row to bring into view at the next rebuild; an empty string means no request. */
  char scroll_to[33];
  /* The day the lists were built for. Day counts are taken against this, not the clock, so they
     agree with the split into up and past. */
  int64_t today;
  Rect hero;
} C;

/* ---- days ---- */

static int64_t today(void) { return local_day(host_epoch_ms()); }

/* Accepts exactly YYYY-MM-DD and writes the outputs only on success. The length is tested first,
   so the fixed positions read afterwards lie within the text. */
static bool parse_day(const char* s, int n, int64_t* y, unsigned* m, unsigned* d) {
  if (n != 10 || s[4] != '-' || s[7] != '-') return false;
  /* Start and length of the year, month and day digits within the ten characters. */
  int v[3] = {0, 0, 0}, at[3] = {0, 5, 8}, len[3] = {4, 2, 2};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < len[k]; ++i) {
      char c = s[at[k] + i];
      if (c < '0' || c > '9') return false;
      v[k] = v[k] * 10 + (c - '0');
    }
  /* The month is checked before month_length is called with it. A well-formed but impossible day
     is refused too: 2023-02-29 fails because that February has 28 days. */
  if (v[0] < 1 || v[1] < 1 || v[1] > 12 || v[2] < 1 || (unsigned)v[2] > month_length(v[0], (unsigned)v[1])) return false;
  *y = v[0], *m = (unsigned)v[1], *d = (unsigned)v[2];
  return true;
}

/* Gives the day to display. A yearly date that has passed moves to its next occurrence, while a
   one-time date or one still ahead stays as stored. */
static int64_t shown_day(int64_t y, unsigned m, unsigned d, bool yearly, int64_t now) {
  int64_t day = days_from_civil(y, m, d);
  if (!yearly || day >= now) return day;
  int64_t ty;
  unsigned tm, td;
  civil_from_days(now, &ty, &tm, &td);
  /* Two years are enough, since any day of next year is later than today. With now at 10 March
     2025, a yearly 5 March gives 5 March 2025, already gone, and then 5 March 2026. */
  for (int64_t year = ty; year <= ty + 1; ++year) {
    /* A 29 February is shown on the 28th in years without a leap day. */
    unsigned dd = d > month_length(year, m) ? month_length(year, m) : d;
    int64_t candidate = days_from_civil(year, m, dd);
    if (candidate >= now) return candidate;
  }
  return day;
}

static void date_text(int64_t day, Str* out) {
  int64_t y;
  unsigned m, d;
  civil_from_days(day, &y, &m, &d);
  /* Day 0 is a Thursday: (0 + 3) % 7 is 3, the index of Thursday. The second + 7 and % 7 keep the
     index in 0 to 6 for days before that, so day -4 gives 6, Sunday. */
  int64_t wd = ((day + 3) % 7 + 7) % 7;
  /* Weekday and month are cut to their first three letters, as in "Thu 1 Jan 1970". */
  str_add(out, weekday_names[wd], 3);
  str_addc(out, ' ');
  str_add_int(out, d);
  str_addc(out, ' ');
  str_add(out, month_names[m - 1], 3);
  str_addc(out, ' ');
  str_add_int(out, y);
}

/* Writes a count with commas between thousands. It needs v to be zero or more, so count_label
   negates past differences before calling. */
static void grouped(int64_t v, Str* out) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  /* Digits were collected lowest first, so they are written backwards. For 1234567 a comma follows
     the digits at i = 6 and i = 3, giving 1,234,567. */
  for (int i = n - 1; i >= 0; --i) {
    str_addc(out, digits[i]);
    if (i > 0 && i % 3 == 0) str_addc(out, ',');
  }
}

/* The count and its unit (empty for Today and Tomorrow). */
static void count_label(int64_t diff, Str* count, Str* unit) {
  /* Both strings are cleared first. Callers choose their layout by whether unit is empty, so
     leftover text would select the wrong one. */
  str_clear(count);
  str_clear(unit);
  if (diff == 0) str_adds(count, "Today");
  else if (diff == 1) str_adds(count, "Tomorrow");
  else if (diff > 1) grouped(diff, count), str_adds(unit, "days");
  else if (diff == -1) str_adds(count, "1"), str_adds(unit, "day ago");
  else grouped(-diff, count), str_adds(unit, "days ago");
}

/* ---- entries ---- */

static int up_order(const void* a, const void* b) {
  const Entry *x = (const Entry*)a, *y = (const Entry*)b;
  if (x->day != y->day) return x->day < y->day ? -1 : 1;
  if (x->c != y->c) return x->c < y->c ? -1 : 1;
  return strcmp(x->id, y->id);
}

/* Latest day first, so the most recently passed date heads the list. Ties are settled as in
   up_order. */
static int past_order(const void* a, const void* b) {
  const Entry *x = (const Entry*)a, *y = (const Entry*)b;
  if (x->day != y->day) return x->day > y->day ? -1 : 1;
  if (x->c != y->c) return x->c < y->c ? -1 : 1;
  return strcmp(x->id, y->id);
}

/* Frees the titles and empties both lists but keeps the arrays, which rebuild fills again without
   reallocating. */
static void free_entries(void) {
  for (int i = 0; i < C.nup; ++i) str_free(&C.up[i].title);
  for (int i = 0; i < C.npast; ++i) str_free(&C.past[i].title);
  C.nup = C.npast = 0;
}

/* Searches both lists and returns a pointer into them, or NULL. The pointer must not be kept
   across a rebuild, which frees the titles and may move the arrays. */
static const Entry* find_entry(const char* id) {
  for (int i = 0; i < C.nup; ++i)
    if (strcmp(C.up[i].id, id) == 0) return &C.up[i];
  for (int i = 0; i < C.npast; ++i)
    if (strcmp(C.past[i].id, id) == 0) return &C.past[i];
  return NULL;
}

/* Height of the strip with the button that clears past dates. It is zero when there is nothing to
   clear or the page can't be changed. */
static float footer(void) { return C.npast && !K.read_only ? 40 : 0; }

/* Places the large card and the list for the current size. It runs from rebuild, which needs the
   card's width for wrapping, and again on every draw. */
static void layout(void) {
  float w = K.w, h = K.h, b = fmaxf(56, h - footer());
  /* With at most one upcoming date and nothing past, the list would be empty, so the card takes
     the whole page and the list gets no height. */
  bool only_hero = C.nup <= 1 && !C.npast;
  if (only_hero) {
    C.hero = (Rect){16, 72, w - 32, fmaxf(0, b - 88)};
    C.list.area = (Rect){0, b, w, 0};
  } else if (w >= 560) {
    C.hero = (Rect){16, 72, 264, fmaxf(0, b - 88)};
    C.list.area = (Rect){288, 56, w - 288, b - 56};
  } else {
    /* On a narrow page the card is at most 128 high so that rows fit below it. The list then
       starts at 128 + 80 = 208, which is 8 below the card's bottom edge at 72 + 128 = 200. */
    C.hero = (Rect){16, 72, w - 32, fminf(128, fmaxf(0, b - 88))};
    float y = fminf(C.hero.h + 80, b);
    C.list.area = (Rect){0, y, w, b - y};
  }
  /* The first upcoming entry is in the card and takes no row; 36 is the "Past" heading. Four
     upcoming and two past dates give 3 * 52 + 2 * 52 + 36 = 296, plus 8 of padding, 304. These
     figures must match the steps taken in draw. */
  float content = (float)(C.nup > 0 ? C.nup - 1 : 0) * ROW + (C.npast ? (float)C.npast * ROW + 36 : 0);
  C.list.content = content > 0 ? content + 8 : 0;
  scroll_clamp(&C.list);
}

/* Opens, switches or closes a dialog, keeping K in step: the list is K.scroll only while no dialog
   is open. A NULL id leaves dialog_id as it was. An id must fit in 33 bytes and must not be
   dialog_id itself, since it is copied there. */
static void open_dialog(int d, const char* id) {
  C.dialog = d;
  if (id) strcpy(C.dialog_id, id);
  K.dialog_open = d != D_NONE;
  K.scroll = d != D_NONE ? NULL : &C.list;
}

/* Reads the store again and replaces both lists, then repairs what depended on the old ones: the
   card's wrapped title, the open dialog and the scroll position. */
static void rebuild(void) {
  free_entries();
  C.today = today();
  for (int i = 0; i < C.store.n; ++i) {
    const Record* r = C.store.recs[i];
    if (!r->has_entry) continue;
    int dl = 0;
    const char* d = jstr(&r->fields, "d", &dl);
    int64_t y;
    unsigned m, dd;
    /* Records without a valid day are left out. The check comes before the title is allocated, so
       there is nothing to free here. */
    if (!d || !parse_day(d, dl, &y, &m, &dd)) continue;
    Entry e;
    memset(&e, 0, sizeof e);
    /* Copies at most 32 characters; the memset above supplies the terminator in the last byte. */
    strncpy(e.id, record_id(&C.store, r), 32);
    const JField* fr = jobj_get(&r->fields, "r");
    /* Yearly is accepted as the number 1 or as true. Anything else, or no field, makes it a
       one-time date. */
    e.yearly = fr && ((fr->kind == J_NUM && fr->num == 1) || (fr->kind == J_BOOL && fr->num));
    double c;
    if (jnum(&r->fields, "c", &c)) e.c = round_half_away(c);
    int tl = 0;
    const char* t = jstr(&r->fields, "t", &tl);
    /* Titles are cleaned again on reading, with the same limit of 60 as in answer, because the
       record may hold any text. */
    if (t) clean_line(t, tl, 60, &e.title);
    if (!e.title.n) str_set(&e.title, "Untitled", 8);
    e.day = shown_day(y, m, dd, e.yearly, C.today);
    /* Today counts as upcoming, so a date moves to the past list only on the day after. */
    if (e.day >= C.today) {
      if (C.nup == C.capup) {
        C.capup = C.capup ? C.capup * 2 : 16;
        C.up = (Entry*)realloc(C.up, sizeof(Entry) * (size_t)C.capup);
      }
      /* The struct copy hands ownership of the title to the array, so e must not be freed here. */
      C.up[C.nup++] = e;
    } else {
      if (C.npast == C.cappast) {
        C.cappast = C.cappast ? C.cappast * 2 : 16;
        C.past = (Entry*)realloc(C.past, sizeof(Entry) * (size_t)C.cappast);
      }
      C.past[C.npast++] = e;
    }
  }
  sort_rows(C.up, C.nup, sizeof(Entry), up_order);
  sort_rows(C.past, C.npast, sizeof(Entry), past_order);
  /* The order matters: the sort decides which entry is up[0], and layout sets the card width that
     the wrap below uses. */
  layout();
  lines_free(&C.hero_lines);
  if (C.nup) wrap_text(C.up[0].title.p, C.up[0].title.n, 18, C.hero.w - 40, 2, &C.hero_lines);
  /* A dialog about an entry that has since gone is closed. The picker for a new date has no entry
     to lose and stays open. */
  if ((C.dialog == D_MENU || C.dialog == D_DELETE || (C.dialog == D_PICKER && !C.picker_new)) && !find_entry(C.dialog_id))
    open_dialog(D_NONE, NULL);
  if (C.dialog == D_CLEAR && !C.npast) open_dialog(D_NONE, NULL);
  if (C.scroll_to[0]) {
    /* -1 marks a row that wasn't found. That includes up[0], which is shown in the card and needs
       no scrolling. */
    float top = -1;
    for (int k = 1; k < C.nup; ++k)
      if (strcmp(C.up[k].id, C.scroll_to) == 0) top = (float)(k - 1) * ROW + 4;
    /* The 40 is the 4 of top padding plus the 36 of the "Past" heading. With three upcoming dates,
       the second past row starts at 2 * 52 + 40 + 52 = 196. */
    for (int k = 0; k < C.npast; ++k)
      if (strcmp(C.past[k].id, C.scroll_to) == 0) top = (float)(C.nup > 0 ? C.nup - 1 : 0) * ROW + 40 + (float)k * ROW;
    if (top >= 0) {
      /* Scrolls only as far as needed: a row above the view is aligned with its top, a row below
         with its bottom. */
      if (top < C.list.offset) C.list.offset = top;
      else if (top + ROW > C.list.offset + C.list.area.h) C.list.offset = top + ROW - C.list.area.h;
      scroll_clamp(&C.list);
    }
    /* Cleared even if the row wasn't found, so an old request can't move the list later. */
    C.scroll_to[0] = 0;
  }
  K.dirty = true;
}

/* ---- writing ---- */

static bool taken(const char* id) { return store_find(&C.store, id) != NULL; }

/* Stores the record and lets show_status report the outcome. Callers take true to mean that it was
   saved. */
static bool put(const char* id, JObj* f) {
  return show_status(store_put(&C.store, id, f), "That couldn't be saved.", "There's no room for another date here.");
}

/* Writes the YYYY-MM-DD form that parse_day reads, so 7 March 2031 becomes 2031-03-07. The year is
   limited to four digits to fit the fixed buffer. */
static void day_text(int64_t day, Str* out) {
  int64_t y;
  unsigned m, d;
  civil_from_days(day, &y, &m, &d);
  if (y < 0) y = 0;
  if (y > 9999) y = 9999;
  char b[11] = {(char)('0' + y / 1000 % 10), (char)('0' + y / 100 % 10), (char)('0' + y / 10 % 10), (char)('0' + y % 10),
                '-', (char)('0' + m / 10), (char)('0' + m % 10), '-', (char)('0' + d / 10), (char)('0' + d % 10), 0};
  str_adds(out, b);
}

/* Finishes the picker by creating a record or by giving an existing one a new day. */
static void pick(int64_t day) {
  Str text = {0};
  day_text(day, &text);
  if (C.picker_new) {
    char id[9];
    new_record_id(id, taken);
    JObj f = {0};
    jobj_set_str(&f, "t", C.picker_title.p, C.picker_title.n);
    jobj_set_str(&f, "d", text.p, text.n);
    jobj_set_num(&f, "r", 0);
    jobj_set_num(&f, "c", (double)(int64_t)host_epoch_ms());
    open_dialog(D_NONE, NULL);
    /* The scroll request is made only after a successful save, and the next rebuild acts on it. */
    if (put(id, &f)) strcpy(C.scroll_to, id);
    jobj_free(&f);
  } else {
    char id[33];
    strcpy(id, C.dialog_id);
    open_dialog(D_NONE, NULL);
    const Record* r = store_find(&C.store, id);
    /* The record may have been deleted while the picker was open; then nothing is written. */
    if (r) {
      JObj f = {0};
      /* Starts from the record's current fields and replaces just the day, so the title, yearly
         flag and creation time survive. */
      record_fields(r, &f);
      jobj_set_str(&f, "d", text.p, text.n);
      put(id, &f);
      jobj_free(&f);
    }
  }
  str_free(&text);
}

static int64_t first_of_month(int64_t day) {
  int64_t y;
  unsigned m, d;
  civil_from_days(day, &y, &m, &d);
  return days_from_civil(y, m, 1);
}

/* Shows the month of the given day, or the current month when there is none. A day outside 1900 to
   2999, the range step_month allows, also opens at the current month. */
static void open_picker(bool is_new, const char* id, const char* title, int titlelen, bool has_day, int64_t day) {
  C.picker_new = is_new;
  str_set(&C.picker_title, title, titlelen);
  C.has_selected = has_day;
  C.selected = day;
  int64_t y;
  unsigned m, d;
  civil_from_days(has_day ? day : C.today, &y, &m, &d);
  C.month = (y >= 1900 && y <= 2999) ? days_from_civil(y, m, 1) : first_of_month(C.today);
  open_dialog(D_PICKER, id);
}

static void step_month(int by) {
  int64_t y;
  unsigned m, d;
  civil_from_days(C.month, &y, &m, &d);
  /* Counts months from year 0 so that one addition crosses years. One back from January 2026 is
     2026 * 12 + 0 - 1 = 24311; divided by 12 that is 2025 with 11 left over, so December 2025. */
  int64_t index = y * 12 + (m - 1) + by;
  int64_t ny = floor_div(index, 12);
  /* At either end of the range the picker simply stays on its month. */
  if (ny < 1900 || ny > 2999) return;
  C.month = days_from_civil(ny, (unsigned)(index - ny * 12) + 1, 1);
  K.dirty = true;
}

/* Receives the text typed for ask_text. For a rename, key is the record id given with the
   question; for a new date the text goes on to the picker and nothing is stored yet. */
static void answer(int purpose, const char* key, const char* text, int len) {
  if (K.read_only) return;
  Str t = {0};
  clean_line(text, len, 60, &t);
  /* Text that is empty after cleaning is dropped, so a name can't be blanked this way. */
  if (t.n) {
    if (purpose == P_TITLE) {
      open_picker(true, NULL, t.p, t.n, false, 0);
    } else {
      /* Looked up afresh, since the record may have been deleted while the question was open. */
      const Record* r = store_find(&C.store, key);
      if (r) {
        JObj f = {0};
        record_fields(r, &f);
        jobj_set_str(&f, "t", t.p, t.n);
        put(key, &f);
        jobj_free(&f);
      }
    }
  }
  str_free(&t);
}

/* Checks for room before asking for a name, so nobody types one in vain. If the keys can't be
   listed the count stays 0 and the question is asked anyway; put still reports a full store. */
static void add(void) {
  if (K.read_only) return;
  Str keys = {0};
  int count = 0;
  if (kv_list("", 0, &keys)) {
    const char* key;
    int len, at = 0;
    while (next_key(&keys, &at, &key, &len)) ++count;
  }
  str_free(&keys);
  if (count >= 256) show_toast("There's no room for another date here.");
  else ask_text("What are you counting down to?", "", P_TITLE, NULL);
}

static void action(int a, int arg) {
  /* Looked up before the switch, while C.dialog still says which dialog was open. Several cases
     close it before they use e. */
  const Entry* e = C.dialog != D_NONE && C.dialog != D_CLEAR ? find_entry(C.dialog_id) : NULL;
  switch (a) {
    case A_ADD: add(); break;
    case A_DATE: {
      if (K.read_only) break;
      /* The argument encodes the row as draw and draw_hero register it: -1 is the large card,
         values below 1000 index up, and 1000 + i is past[i]. So 1002 is the third past date. */
      const Entry* hit = arg < 0 ? (C.nup ? &C.up[0] : NULL) : (arg < 1000 ? &C.up[arg] : &C.past[arg - 1000]);
      if (hit && store_find(&C.store, hit->id)) open_dialog(D_MENU, hit->id);
      break;
    }
    case A_CLEAR_PAST:
      if (!K.read_only && C.npast) open_dialog(D_CLEAR, NULL);
      break;
    case A_ENTRY: {
      char id[33];
      /* A local copy is needed because open_dialog copies its id into C.dialog_id, and source and
         target must not be the same buffer. */
      strcpy(id, C.dialog_id);
      open_dialog(D_NONE, NULL);
      if (!e) break;
      /* The argument is the position in the menu that overlay draws: rename, change date, yearly,
         delete. Both places must keep the same order. */
      if (arg == 0) {
        ask_text("Rename this date", e->title.p, P_RENAME, id);
      } else if (arg == 1) {
        /* Passes the shown day, so a yearly date opens the picker at its next occurrence rather
           than in its original year. */
        open_picker(false, id, e->title.p, e->title.n, true, e->day);
      } else if (arg == 2) {
        const Record* r = store_find(&C.store, id);
        if (r) {
          JObj f = {0};
          record_fields(r, &f);
          jobj_set_num(&f, "r", e->yearly ? 0 : 1);
          if (put(id, &f)) show_toast(e->yearly ? "It no longer repeats." : "It now repeats every year.");
          jobj_free(&f);
        }
      } else {
        open_dialog(D_DELETE, id);
      }
      break;
    }
    case A_CLOSE: open_dialog(D_NONE, NULL); break;
    case A_CONFIRM:
      /* The page may have become read only since the question was shown, so this is checked again
         before deleting. */
      if (K.read_only) {
        show_status(STORE_READ_ONLY, "", "");
      } else if (C.dialog == D_DELETE && e) {
        store_delete(&C.store, e->id);
      } else if (C.dialog == D_CLEAR) {
        char ids[512][33];
        int n = C.npast < 512 ? C.npast : 512;
        /* All ids are copied before the first deletion, so the loop doesn't depend on C.past
           staying unchanged while records go. One confirmation clears at most 512 dates. */
        for (int i = 0; i < n; ++i) strcpy(ids[i], C.past[i].id);
        for (int i = 0; i < n; ++i) store_delete(&C.store, ids[i]);
      }
      open_dialog(D_NONE, NULL);
      break;
    case A_PREV_MONTH: step_month(-1); break;
    case A_NEXT_MONTH: step_month(1); break;
    /* The argument is the day of the month counted from 0, so it can be added to the day number of
       the first. */
    case A_PICK_DAY: pick(C.month + arg); break;
    default: break;
  }
  K.dirty = true;
}

static void dismiss(void) { open_dialog(D_NONE, NULL); }

/* While the picker is open it claims every key, even those it ignores, by returning true. Codes 33
   and 34 step a whole year, 37 and 39 one month. */
static bool key(int code) {
  if (C.dialog == D_PICKER) {
    if (code == 37) step_month(-1);
    else if (code == 39) step_month(1);
    else if (code == 33) step_month(-12);
    else if (code == 34) step_month(12);
    else if (code == 27) dismiss();
    return true;
  }
  return false;
}

/* ---- drawing ---- */

static void menu_glyph(float cx, float cy, Color c) {
  fill_color(c);
  for (int d = -1; d <= 1; ++d) host_fill_circle(cx + 5.2f * (float)d, cy, 1.5f);
}

static void repeat_glyph(float cx, float cy, float size, Color c) {
  stroke_color(c);
  host_set_line_width(1.5f);
  host_stroke_circle(cx, cy, size * 0.3f);
  draw_line(cx + size * 0.3f, cy - 3, cx + size * 0.3f + 3, cy, 1.5f, c);
}

/* Draws one list row. The index must equal the argument of the row's region in draw, or the wrong
   row lights up under the pointer. */
static void draw_row(const Entry* e, int index, float x, float right, float y, bool past) {
  bool hov = !K.read_only && hovering(A_DATE, index);
  if (hov) fill_round_rect((Rect){x - 8, y + 1, right - x + 16, 49}, 6, rgba(0xffffff, 0.04f));
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(x - 8, y + 51, right - x + 16, 1);
  Str count = {0}, unit = {0}, fitted = {0}, date = {0};
  count_label(e->day - C.today, &count, &unit);
  Color main = rgb(past ? C_MUTED : C_TEXT);
  if (unit.n) {
    static const float sizes[4] = {20, 17, 15, 13};
    float s = 13;
    /* Takes the largest size at which the count fits 76 wide, because the title starts at x + 84.
       If none fits, 13 is used. */
    for (int i = 0; i < 4; ++i) {
      font(sizes[i]);
      if (text_width(count.p, count.n) <= 76) {
        s = sizes[i];
        break;
      }
    }
    font(s);
    fill_color(main);
    draw_text(count.p, count.n, x, y + 24);
    font(13);
    fill_color(rgb(C_MUTED));
    draw_text(unit.p, unit.n, x, y + 42);
  } else {
    font(15);
    fill_color(rgb(e->day == C.today ? C_ACCENT : C_TEXT));
    draw_text(count.p, count.n, x, y + 24);
  }
  font(15);
  /* Keeps 40 free at the right for the menu dots, which a read-only page doesn't show. */
  fit_text(e->title.p, e->title.n, right - (x + 84) - (K.read_only ? 0 : 40), &fitted);
  fill_color(main);
  draw_text(fitted.p, fitted.n, x + 84, y + 24);
  date_text(e->day, &date);
  font(13);
  fill_color(rgb(C_MUTED));
  draw_text(date.p, date.n, x + 84, y + 42);
  /* The width is measured with the date's font, still set from the lines above. */
  if (e->yearly) repeat_glyph(x + 84 + text_width(date.p, date.n) + 13 + 7, y + 38, 15, rgb(C_MUTED));
  if (!K.read_only) menu_glyph(right - 14, y + 26, rgb(hov ? C_TEXT : C_MUTED));
  str_free(&count);
  str_free(&unit);
  str_free(&fitted);
  str_free(&date);
}

/* Draws the card for up[0], or a notice when nothing is upcoming. A tall card centres everything
   around a big number; one under 190 high uses a compact, left-aligned form. */
static void draw_hero(void) {
  Rect h = C.hero;
  if (h.w <= 0 || h.h <= 0) return;
  if (!C.nup) {
    fill_round_rect(h, 10, rgb(C_PANEL));
    stroke_round_rect(h, 10, rgba(0xffffff, 0.08f), 1);
    font(16);
    fill_color(rgb(C_TEXT));
    text_centered("Nothing coming up.", 18, h.x + h.w / 2, h.y + h.h / 2 - 2);
    if (!K.read_only) {
      font(13);
      fill_color(rgb(C_MUTED));
      text_centered("Add the next date to count down to.", 35, h.x + h.w / 2, h.y + h.h / 2 + 20);
    }
    return;
  }
  const Entry* e = &C.up[0];
  bool on_day = e->day == C.today, hov = !K.read_only && hovering(A_DATE, -1);
  if (on_day) {
    fill_round_rect(h, 10, rgba(C_ACCENT, hov ? 0.20f : 0.14f));
    stroke_round_rect(h, 10, rgba(C_ACCENT, 0.6f), 1);
  } else {
    fill_round_rect(h, 10, rgb(hov ? C_CHIP : C_PANEL));
    stroke_round_rect(h, 10, rgba(0xffffff, hov ? 0.16f : 0.08f), 1);
  }
  Str count = {0}, unit = {0}, date = {0}, fitted = {0};
  count_label(e->day - C.today, &count, &unit);
  date_text(e->day, &date);
  Color number = rgb(on_day ? C_ACCENT_HOVER : C_ACCENT);
  float mid = h.x + h.w / 2;
  if (h.h >= 190) {
    static const float with_unit[8] = {160, 128, 112, 96, 80, 64, 48, 36}, today_sizes[5] = {84, 72, 60, 48, 36},
                       tomorrow_sizes[4] = {56, 48, 40, 32};
    const float* sizes = unit.n ? with_unit : (e->day == C.today ? today_sizes : tomorrow_sizes);
    int ns = unit.n ? 8 : (e->day == C.today ? 5 : 4);
    float lines = (float)C.hero_lines.n, s = sizes[ns - 1], H = 0;
    /* Takes the largest size that fits both ways. With a card 200 high, one title line and a unit,
       112 needs 24 + 80.64 + 32 + 44 = 180.64, over the 176 allowed, while 96 needs 169.12 and is
       used if its width fits too. */
    for (int i = 0; i < ns; ++i) {
      font(sizes[i]);
      float hh = lines * 24 + 0.72f * sizes[i] + (unit.n ? 32 : 0.16f * sizes[i]) + 18 + 26;
      if (text_width(count.p, count.n) <= h.w - 40 && hh <= h.h - 24) {
        s = sizes[i];
        break;
      }
    }
    /* Computed again for the chosen size, since the smallest is used even when no size passed the
       test. */
    H = lines * 24 + 0.72f * s + (unit.n ? 32 : 0.16f * s) + 18 + 26;
    float top = h.y + fmaxf(10, (h.h - H) / 2), base = top + 0.72f * s, u = unit.n ? 32 : 0.16f * s;
    if (on_day) {
      /* festive marks above and below the block */
      static const float at[14][2] = {{0.04f, 0.42f}, {0.12f, 0.8f}, {0.19f, 0.16f}, {0.27f, 0.62f}, {0.35f, 0.28f},
                                      {0.43f, 0.84f}, {0.5f, 0.12f},  {0.57f, 0.58f}, {0.65f, 0.3f},  {0.72f, 0.86f},
                                      {0.79f, 0.18f}, {0.86f, 0.6f},  {0.93f, 0.34f}, {0.98f, 0.78f}};
      const Rect areas[2] = {{h.x + 18, h.y + 16, h.w - 36, top - 14 - (h.y + 16)},
                             {h.x + 18, top + H + 14, h.w - 36, h.y + h.h - 16 - (top + H + 14)}};
      /* The corner with the menu dots; marks that would land in it are skipped. */
      const Rect menu = {h.x + h.w - 40, h.y + 8, 32, 32};
      for (int a = 0; a < 2; ++a) {
        Rect r = areas[a];
        /* A band too small to hold marks cleanly is left empty. */
        if (r.w < 60 || r.h < 16) continue;
        /* Moves the lower band three colours along the cycle of six. The shapes repeat every
           three, so they are the same in both bands. */
        int v = a ? 3 : 0;
        for (int i = 0; i < 14; ++i) {
          float x = r.x + r.w * at[i][0], y = r.y + r.h * at[i][1];
          if (!K.read_only && rect_has(menu, x, y)) continue;
          Color c = rgb(tag_colors[(v + i) % 6]);
          int shape = (v + i) % 3;
          if (shape == 0) {
            fill_color(c);
            host_fill_circle(x, y, 3);
          } else if (shape == 1) {
            fill_color(c);
            host_begin_path();
            host_move_to(x, y - 4);
            host_line_to(x + 4, y);
            host_line_to(x, y + 4);
            host_line_to(x - 4, y);
            host_close_path();
            host_fill();
          } else {
            float d = i % 2 == 0 ? 1 : -1;
            draw_line(x - 4 * d, y + 3, x + 4 * d, y - 3, 3, c);
          }
        }
      }
    }
    font(s);
    fill_color(number);
    text_centered(count.p, count.n, mid, base);
    if (unit.n) {
      font(18);
      fill_color(rgb(C_MUTED));
      text_centered(unit.p, unit.n, mid, base + 28);
    }
    font(18);
    fill_color(rgb(C_TEXT));
    for (int i = 0; i < C.hero_lines.n; ++i)
      text_centered(C.hero_lines.v[i].p, C.hero_lines.v[i].n, mid, base + u + 36.48f + 24 * (float)i);
    font(14);
    fill_color(rgb(C_MUTED));
    float dy = base + u + 38 + lines * 24;
    if (e->yearly) {
      /* Date, symbol and words are measured together so that the group as a whole is centred. */
      float dw = text_width(date.p, date.n), ew = text_width("every year", 10), total = dw + 14 + 15 + 5 + ew;
      float x0 = mid - total / 2;
      draw_text(date.p, date.n, x0, dy);
      repeat_glyph(x0 + dw + 14 + 7.5f, dy - 5, 15, rgb(C_MUTED));
      draw_text("every year", 10, x0 + dw + 14 + 15 + 5, dy);
    } else {
      text_centered(date.p, date.n, mid, dy);
    }
  } else {
    static const float with_unit[3] = {60, 48, 36}, without[3] = {44, 36, 28};
    const float* sizes = unit.n ? with_unit : without;
    float s = sizes[2];
    for (int i = 0; i < 3; ++i) {
      font(sizes[i]);
      /* The count may use 70 percent of the inner width, leaving the rest for the unit beside it. */
      if (text_width(count.p, count.n) <= 0.7f * (h.w - 40)) {
        s = sizes[i];
        break;
      }
    }
    font(s);
    float base = h.y + 0.47f * h.h;
    fill_color(number);
    draw_text(count.p, count.n, h.x + 20, base);
    /* Measured before the font changes for the unit, which is placed just after the count. */
    float cw = text_width(count.p, count.n);
    if (unit.n) {
      font(18);
      fill_color(rgb(C_MUTED));
      draw_text(unit.p, unit.n, h.x + 20 + cw + 10, base);
    }
    font(18);
    fit_text(e->title.p, e->title.n, h.w - 40, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, h.x + 20, base + 30);
    font(14);
    fit_text(date.p, date.n, h.w - 40, &fitted);
    fill_color(rgb(C_MUTED));
    draw_text(fitted.p, fitted.n, h.x + 20, base + 52);
    if (e->yearly) repeat_glyph(h.x + 20 + text_width(fitted.p, fitted.n) + 13 + 7, base + 47, 15, rgb(C_MUTED));
  }
  if (!K.read_only) {
    menu_glyph(h.x + h.w - 24, h.y + 24, rgb(hov ? C_TEXT : C_MUTED));
    region_add(h, A_DATE, -1);
  }
  str_free(&count);
  str_free(&unit);
  str_free(&date);
  str_free(&fitted);
}

static void calendar_glyph(float cx, float cy, float size, Color c) {
  stroke_round_rect((Rect){cx - size * 0.31f, cy - size * 0.25f, size * 0.62f, size * 0.56f}, size * 0.09f, c, 3);
  draw_line(cx - size * 0.16f, cy - size * 0.33f, cx - size * 0.16f, cy - size * 0.19f, 3, c);
  draw_line(cx + size * 0.16f, cy - size * 0.33f, cx + size * 0.16f, cy - size * 0.19f, 3, c);
}

/* Paints the page from back to front and registers its clickable regions anew each time. Rows come
   before the card, footer and header, which cover what scrolls out of the list. */
static void draw(void) {
  regions_clear();
  layout();
  float w = K.w, h = K.h;
  if (!C.nup && !C.npast) {
    float mid = 56 + (h - 56) / 2;
    calendar_glyph(w / 2, mid - 46, 36, rgba(C_MUTED, 0.5f));
    font(16);
    fill_color(rgb(C_TEXT));
    text_centered("No dates yet.", 13, w / 2, mid - 2);
    if (!K.read_only) {
      static const char hint[] = "Press + Add, name it, then pick its day.";
      font(13);
      fill_color(rgb(C_MUTED));
      text_centered(hint, (int)sizeof hint - 1, w / 2, mid + 20);
    }
  } else {
    Rect L = C.list.area;
    float x = L.x + (w >= 560 ? 8 : 16), right = L.x + L.w - 16;
    float y = L.y + 4 - C.list.offset;
    for (int i = 1; i < C.nup; ++i, y += ROW) {
      /* Rows outside the view are skipped, but the loop still advances y, so later rows keep their
         places. */
      if (y + ROW <= L.y || y >= L.y + L.h) continue;
      draw_row(&C.up[i], i, x, right, y, false);
      /* The region is clipped to the list, so the hidden part of a half-scrolled row can't be
         pressed. */
      if (!K.read_only) region_add_clipped((Rect){L.x, y, L.w, ROW}, L, A_DATE, i);
    }
    if (C.npast) {
      if (y + 36 > L.y && y < L.y + L.h) {
        font(13);
        fill_color(rgb(C_MUTED));
        draw_texts("Past", x, y + 25);
        fill_color(rgba(0xffffff, 0.08f));
        host_fill_rect(x - 8, y + 35, right - x + 16, 1);
      }
      y += 36;
      for (int i = 0; i < C.npast; ++i, y += ROW) {
        if (y + ROW <= L.y || y >= L.y + L.h) continue;
        draw_row(&C.past[i], 1000 + i, x, right, y, true);
        if (!K.read_only) region_add_clipped((Rect){L.x, y, L.w, ROW}, L, A_DATE, 1000 + i);
      }
    }
    draw_scrollbar(&C.list, true);
    /* On a narrow page, rows scrolled past the list's top reach into the band behind the card. It
       is painted over here, so the card must be drawn afterwards. */
    if (w < 560 && L.y > 56) {
      fill_color(rgb(C_BG));
      host_fill_rect(0, 56, w, L.y - 56);
    }
    draw_hero();
  }
  if (footer() > 0) {
    fill_color(rgb(C_BG));
    host_fill_rect(0, h - 40, w, 40);
    region_add((Rect){0, h - 40, w, 40}, -1, 0);
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(0, h - 40, w, 1);
    Str t = {0}, fitted = {0};
    str_add_int(&t, C.npast);
    str_adds(&t, C.npast == 1 ? " past date" : " past dates");
    font(13);
    fit_text(t.p, t.n, 0.6f * w, &fitted);
    fill_color(rgb(C_MUTED));
    draw_text(fitted.p, fitted.n, 16, h - 15.32f);
    float bw = button_width("Clear past");
    Rect b = {w - 16 - bw, h - 36, bw, 32};
    draw_button(b, "Clear past", BTN_QUIET_DANGER, hovering(A_CLEAR_PAST, 0));
    region_add(b, A_CLEAR_PAST, 0);
    str_free(&t);
    str_free(&fitted);
  }
  Str count = {0};
  int total = C.nup + C.npast;
  if (total) {
    str_add_int(&count, total);
    str_adds(&count, total == 1 ? " date" : " dates");
  }
  header("Countdown", str_c(&count), "+ Add", A_ADD, w - 148);
  str_free(&count);
  /* Raises toasts so they don't cover the footer strip. */
  K.toast_lift = footer() > 0 ? 32 : 0;
}

/* Draws the month picker over the dimmed page. */
static void draw_picker(void) {
  float pw = fminf(K.w - 32, 320), ph = fminf(K.h - 16, 360);
  fill_color(rgba(0x05070a, 0.72f));
  host_fill_rect(0, 0, K.w, K.h);
  Rect p = {(K.w - pw) / 2, (K.h - ph) / 2, pw, ph};
  fill_round_rect(p, 12, rgb(C_PANEL));
  stroke_round_rect(p, 12, rgba(0xffffff, 0.16f), 1);
  /* Drops the regions of the page below, so only the picker's own can be pressed. */
  regions_clear();
  region_add(p, -1, 0);
  Str t = {0}, fitted = {0};
  str_adds(&t, C.picker_new ? "Pick the day for " : "Pick a new day for ");
  str_add(&t, C.picker_title.p, C.picker_title.n);
  font(16);
  fit_text(t.p, t.n, p.w - 40, &fitted);
  fill_color(rgb(C_TEXT));
  draw_text(fitted.p, fitted.n, p.x + 20, p.y + 34);
  Rect prev = {p.x + 14, p.y + 48, 40, 32}, next = {p.x + p.w - 54, p.y + 48, 40, 32};
  for (int i = 0; i < 2; ++i) {
    Rect b = i ? next : prev;
    bool hov = hovering(i ? A_NEXT_MONTH : A_PREV_MONTH, 0);
    if (hov) fill_round_rect(b, 6, rgba(0xffffff, 0.04f));
    float cx = b.x + 20, cy = b.y + 16, d = i ? 3 : -3;
    Color c = rgb(hov ? C_TEXT : C_MUTED);
    stroke_color(c);
    host_set_line_width(1.5f);
    host_begin_path();
    host_move_to(cx - d, cy - 5);
    host_line_to(cx + d, cy);
    host_line_to(cx - d, cy + 5);
    host_stroke();
    region_add(b, i ? A_NEXT_MONTH : A_PREV_MONTH, 0);
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(C.month, &y, &m, &d);
  str_clear(&t);
  str_adds(&t, month_names[m - 1]);
  str_addc(&t, ' ');
  str_add_int(&t, y);
  font(15);
  fill_color(rgb(C_TEXT));
  text_centered(t.p, t.n, p.x + p.w / 2, p.y + 69.4f);
  float cw = (p.w - 40) / 7;
  static const char* const letters[7] = {"M", "T", "W", "T", "F", "S", "S"};
  font(13);
  fill_color(rgb(C_MUTED));
  for (int i = 0; i < 7; ++i) text_centered(letters[i], 1, p.x + 20 + cw * ((float)i + 0.5f), p.y + 101);
  /* Column of the first day, with Monday as 0. 1 March 2026 is a Sunday, so it takes column 6, and
     the 2nd is cell 7, the first column of the second row. */
  int first_col = (int)(((C.month + 3) % 7 + 7) % 7);
  unsigned days = month_length(y, m);
  for (unsigned k = 0; k < days; ++k) {
    int cell = first_col + (int)k;
    /* A month needs at most six rows, 6 + 31 = 37 cells. These end at 108 + 6 * 32 = 300, above
       the button at 312 in a panel of the full height of 360. */
    float cx = p.x + 20 + cw * (float)(cell % 7), cy = p.y + 108 + 32 * (float)(cell / 7);
    Rect r = {cx + 3, cy + 2, cw - 6, 28};
    int64_t day = C.month + k;
    bool selected = C.has_selected && day == C.selected, hov = hovering(A_PICK_DAY, (int)k);
    Color digits;
    if (selected) {
      fill_round_rect(r, 6, rgb(hov ? C_ACCENT_HOVER : C_ACCENT));
      digits = rgb(C_BG);
    } else {
      if (hov) fill_round_rect(r, 6, rgba(0xffffff, 0.10f));
      if (day == C.today) {
        stroke_round_rect(r, 6, rgb(C_ACCENT), 1.5f);
        digits = rgb(C_ACCENT);
      } else {
        digits = rgb(day < C.today ? C_MUTED : C_TEXT);
      }
    }
    str_clear(&t);
    str_add_int(&t, (int64_t)k + 1);
    font(14);
    fill_color(digits);
    text_centered(t.p, t.n, cx + cw / 2, cy + 20.04f);
    /* A dot marks days that already hold a date. Shown days are compared, so a yearly date is
       marked only at its next occurrence. */
    bool holds = false;
    for (int i = 0; i < C.nup && !holds; ++i) holds = C.up[i].day == day;
    for (int i = 0; i < C.npast && !holds; ++i) holds = C.past[i].day == day;
    if (holds) {
      /* Near-white digits get a muted dot; otherwise the dot takes the digit's colour. */
      Color dot = digits.r > 0.8f && digits.g > 0.8f ? rgb(C_MUTED) : digits;
      fill_color(dot);
      host_fill_circle(cx + cw / 2, cy + 32 - 4.5f, 1.5f);
    }
    /* The region covers the whole cell, larger than the highlight, so there are no dead gaps
       between days. */
    region_add((Rect){cx, cy, cw, 32}, A_PICK_DAY, (int)k);
  }
  Rect cancel = {p.x + p.w - 20 - 88, p.y + p.h - 14 - 34, 88, 34};
  draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
  region_add(cancel, A_CLOSE, 0);
  font(13);
  fit_text("Tap a day to choose it.", 23, cancel.x - 8 - (p.x + 20), &fitted);
  fill_color(rgb(C_MUTED));
  draw_text(fitted.p, fitted.n, p.x + 20, cancel.y + 22);
  str_free(&t);
  str_free(&fitted);
}

/* Draws the open dialog. The menu and the delete question appear only while their entry exists. */
static void overlay(void) {
  const Entry* e = C.dialog != D_CLEAR ? find_entry(C.dialog_id) : NULL;
  if (C.dialog == D_PICKER) {
    draw_picker();
  } else if (C.dialog == D_CLEAR) {
    Str title = {0};
    str_adds(&title, "Clear ");
    str_add_int(&title, C.npast);
    str_adds(&title, C.npast == 1 ? " past date?" : " past dates?");
    confirm_dialog(title.p, C.npast == 1 ? "It goes for everyone here." : "They go for everyone here.", 3, "Clear", true,
                   A_CONFIRM, A_CLOSE);
    str_free(&title);
  } else if (C.dialog == D_DELETE && e) {
    Str body = {0};
    str_adds(&body, "\xE2\x80\x9C");
    str_add(&body, e->title.p, e->title.n);
    str_adds(&body, "\xE2\x80\x9D goes for everyone here.");
    confirm_dialog("Delete this date?", body.p, 3, "Delete", true, A_CONFIRM, A_CLOSE);
    str_free(&body);
  } else if (C.dialog == D_MENU && e) {
    regions_clear();
    Rect p = dialog_frame(244);
    region_add(p, -1, 0);
    Str fitted = {0};
    font(16);
    fit_text(e->title.p, e->title.n, p.w - 40, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, p.x + 20, p.y + 35);
    str_free(&fitted);
    /* The order here is the argument that A_ENTRY receives in action. */
    const char* entries[4] = {"Rename", "Change date", e->yearly ? "Every year: on" : "Every year: off", "Delete"};
    for (int i = 0; i < 4; ++i) {
      Rect r = {p.x + 8, p.y + 48 + 36 * (float)i, p.w - 16, 36};
      if (hovering(A_ENTRY, i)) fill_round_rect(r, 6, rgba(0xffffff, 0.04f));
      font(15);
      fill_color(rgb(C_TEXT));
      draw_texts(entries[i], r.x + 12, r.y + 23);
      if (i == 2 && e->yearly) {
        stroke_color(rgb(C_ACCENT));
        host_set_line_width(2);
        host_begin_path();
        host_move_to(r.x + r.w - 24, r.y + 18);
        host_line_to(r.x + r.w - 20, r.y + 22);
        host_line_to(r.x + r.w - 12, r.y + 13);
        host_stroke();
      }
      region_add(r, A_ENTRY, i);
    }
    float kw = fmaxf(88, button_width("Cancel"));
    Rect cancel = {p.x + p.w - 20 - kw, p.y + p.h - 14 - 34, kw, 34};
    draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
    region_add(cancel, A_CLOSE, 0);
  }
}

/* ---- hooks ---- */

static void frame(void) {
  if (today() != C.today) rebuild();
}

/* When the page is read only, any open dialog is closed before rebuilding, as its choices all lead
   to changes. */
static void context(void) {
  if (K.read_only) open_dialog(D_NONE, NULL);
  rebuild();
}

/* A full rebuild rather than layout alone, because the card's title must be wrapped again for the
   new width. */
static void resize(void) { rebuild(); }

/* Can be run again: everything owned by C is released before the memset, which would otherwise
   lose the pointers. The titles go first, as free_entries reads the arrays. */
static void init(int32_t seed) {
  (void)seed;
  free_entries();
  free(C.up);
  free(C.past);
  lines_free(&C.hero_lines);
  str_free(&C.picker_title);
  store_close(&C.store);
  memset(&C, 0, sizeof C);
  new_writer_id(0, false);
  store_open(&C.store, "date:", "countdown", K.writer);
  /* K keeps pointers into C, which is static and so stays valid for as long as the program runs. */
  K.store = &C.store;
  K.scroll = &C.list;
  K.row_step = ROW;
  /* Comes last because it reads the store opened above. */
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
    .cannot_collect = "This page can't collect text, so dates can't be added here.",
};
