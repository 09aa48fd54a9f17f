/* Timer: one countdown the room shares, kept in the single record
 * "timer", with the last three finished ones under "done:". Every screen
 * that watched it reach zero chimes. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Lengths are in milliseconds: the most is 600 minutes, the same limit the minutes prompt
   enforces, and the default is 25 minutes. */
#define MAX_LEN 36000000.0
#define DEFAULT_LEN 1500000.0
#define PI 3.14159265358979323846

/* These values are stored as "s" and also index state_words and main_labels, so reordering them
   would change what saved timers mean. */
enum { S_READY, S_RUNNING, S_PAUSED, S_FINISHED };
enum { A_RENAME, A_PRESET, A_CUSTOM, A_TOGGLE, A_RESET, A_RESET_CONFIRM, A_RESET_CANCEL };
enum { P_NAME, P_MINUTES };

static const double presets[4] = {5, 15, 25, 50};
static const char* const state_words[4] = {"Not started", "Running", "Paused", "Finished"};
/* Indexed by state: the label says what pressing the button does next, not what the timer is
   doing. */
static const char* const main_labels[4] = {"Start", "Pause", "Resume", "Start again"};

typedef struct {
  char id[33];
  /* Owned by the rows in T.done. The scratch arrays that are sorted leave it empty, so dropped
     rows have nothing to free. */
  Str n;
  double l, e;
} Done;

/* The first group mirrors the store and is read again after each write and rebuild. The rest
   belongs to this screen and is not written to the shared record. */
static struct {
  Store store;
  /* the stored timer */
  int s;
  /* e is the end as an epoch time, used while running or finished; r is the milliseconds left,
     used while paused; l is the full length. */
  double e, r, l;
  Str name;
  Done done[3];
  int ndone;
  /* this screen */
  double seen_running_at, seen_running_e;
  bool seen_running;
  /* The end time this screen has already dealt with, so one run is finished once here. */
  double finished_e;
  bool chiming;
  double chime_start;
  int chime_next;
  double last_toggle;
  int held_key;
  double held_at;
  bool confirm;
  double confirm_at;
  Lines name_lines;
  /* laid_r is the ring radius the name was laid out for; -1 matches no radius and forces a new
     layout. */
  float name_size, name_width, laid_r;
  /* the last drawn picture */
  int64_t sig[8];
} T;

/* ---- reading ---- */

static const Record* timer_record(void) {
  for (int i = 0; i < T.store.n; ++i)
    if (T.store.recs[i]->single && T.store.recs[i]->has_entry) return T.store.recs[i];
  return NULL;
}

/* Sets every default first, then takes over the fields that are usable, so an absent or damaged
   record still gives a valid timer. */
static void read_timer(void) {
  const Record* r = timer_record();
  double v;
  T.s = S_READY;
  T.e = T.r = 0;
  T.l = DEFAULT_LEN;
  str_set(&T.name, "Focus", 5);
  if (!r) return;
  const JObj* f = &r->fields;
  /* Below 1 the length is ignored and the default stays; 1 to 999 is raised to one second, and
     anything above ten hours is cut. */
  if (jnum(f, "l", &v) && v >= 1) T.l = fmin(MAX_LEN, fmax(1000, v));
  T.r = jnum(f, "r", &v) ? fmin(MAX_LEN, fmax(0, v)) : T.l;
  bool has_e = jnum(f, "e", &v);
  T.e = has_e ? v : 0;
  double s;
  /* Compared as a double before the cast, so 1.5 is refused rather than read as running. */
  if (jnum(f, "s", &s) && (s == 0 || s == 1 || s == 2 || s == 3)) T.s = (int)s;
  /* A running timer is nothing but its end time, so without one it falls back to ready. */
  if (T.s == S_RUNNING && !(has_e && T.e > 0)) T.s = S_READY;
  if (T.s == S_FINISHED && T.e <= 0) T.e = 0;
  int nl = 0;
  const char* n = jstr(f, "n", &nl);
  if (n) {
    Str cleaned = {0};
    clean_line(n, nl, 30, &cleaned);
    /* A name that is empty after cleaning leaves "Focus" in place. */
    if (cleaned.n) str_set(&T.name, cleaned.p, cleaned.n);
    str_free(&cleaned);
  }
}

/* The state at time t, which can differ from the stored one. A running timer past its end counts
   as finished before anyone has written that, and a finished one whose end is still ahead on this
   clock goes on counting down. */
static int state_at(double t) {
  if (T.s == S_RUNNING && t >= T.e) return S_FINISHED;
  if (T.s == S_FINISHED && T.e > 0 && t < T.e) return S_RUNNING;
  return T.s;
}

static double left_at(double t) {
  switch (state_at(t)) {
    case S_RUNNING: return fmin(T.e - t, MAX_LEN);
    case S_PAUSED: return T.r;
    case S_READY: return T.l;
    default: return 0;
  }
}

/* Newest first. Equal end times are ordered by id, so screens holding the same entries pick the
   same three. */
static int done_order(const void* a, const void* b) {
  const Done *x = (const Done*)a, *y = (const Done*)b;
  if (x->e != y->e) return x->e > y->e ? -1 : 1;
  return -strcmp(x->id, y->id);
}

/* Sorts light rows of id, end and length, then fetches names for the three that are kept. An entry
   without an end time can't be ranked and is skipped. */
static void read_done(void) {
  for (int i = 0; i < T.ndone; ++i) str_free(&T.done[i].n);
  T.ndone = 0;
  Done all[512];
  int n = 0;
  for (int i = 0; i < T.store.n && n < 512; ++i) {
    const Record* r = T.store.recs[i];
    if (!r->has_entry || r->single) continue;
    double e, l;
    if (!jnum(&r->fields, "e", &e)) continue;
    Done d;
    memset(&d, 0, sizeof d);
    /* The memset above leaves the 33rd byte zero, so an id of 32 characters is still terminated. */
    strncpy(d.id, record_id(&T.store, r), 32);
    d.e = e;
    d.l = jnum(&r->fields, "l", &l) ? fmin(MAX_LEN, fmax(0, l)) : 0;
    all[n++] = d;
  }
  sort_rows(all, n, sizeof(Done), done_order);
  for (int i = 0; i < n && i < 3; ++i) {
    T.done[i] = all[i];
    /* Sorting has moved the rows, so the record is found again by its id. */
    const Record* r = store_find(&T.store, all[i].id);
    int nl = 0;
    const char* name = r ? jstr(&r->fields, "n", &nl) : NULL;
    Str cleaned = {0};
    if (name) clean_line(name, nl, 30, &cleaned);
    if (!cleaned.n) str_set(&cleaned, "Focus", 5);
    /* The row takes over the string, which is why cleaned is not freed here; the next read_done
       frees it. */
    T.done[i].n = cleaned;
    ++T.ndone;
  }
}

/* ---- texts ---- */

static void duration(double ms, Str* out) {
  int64_t s = (int64_t)floor(ms / 1000 + 0.5);
  int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  bool any = false;
  if (h) {
    str_add_int(out, h);
    str_adds(out, " h");
    any = true;
  }
  if (m) {
    if (any) str_addc(out, ' ');
    str_add_int(out, m);
    str_adds(out, " min");
    any = true;
  }
  /* From 3599500 the rounding reaches a full hour, and from there on seconds are dropped: 3661000
     gives "1 h 1 min". */
  if (sec && ms < 3599500) {
    if (any) str_addc(out, ' ');
    str_add_int(out, sec);
    str_adds(out, " sec");
    any = true;
  }
  if (!any) str_adds(out, "0 sec");
}

static void two(Str* out, int64_t v) {
  if (v < 10) str_addc(out, '0');
  str_add_int(out, v);
}

/* Rounds up, so 1 ms left still shows 00:01 and 00:00 appears only at zero. Hours are added when
   needed: 3600000 gives 1:00:00. */
static void clock_digits(double ms, Str* out) {
  int64_t s = (int64_t)ceil(fmax(0, ms) / 1000);
  int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h) {
    str_add_int(out, h);
    str_addc(out, ':');
  }
  two(out, m);
  str_addc(out, ':');
  two(out, sec);
}

static int64_t local_ms(double t) { return (int64_t)floor(t) + (K.tz_set ? (int64_t)K.tz_minutes * 60000 : 0); }

static void clock_time(double t, Str* out) {
  int64_t minutes = floor_div(local_ms(t), 60000);
  int64_t m = minutes % 1440;
  /* The remainder is negative for times before 1970, and minute -1 has to become 23:59. */
  if (m < 0) m += 1440;
  two(out, m / 60);
  str_addc(out, ':');
  two(out, m % 60);
}

static void finished_label(double now, Str* out) {
  double ago = now - T.e;
  /* An unknown end, stored as 0, and an end slightly ahead of this clock both come out as "Done". */
  if (T.e <= 0 || ago < 60000) {
    str_adds(out, "Done");
    return;
  }
  /* Each unit is cut off, not rounded, so 119 minutes reads "1 hour ago". The last limit is 365
     days. */
  str_adds(out, "Ended ");
  if (ago < 3600000) {
    str_add_int(out, (int64_t)(ago / 60000));
    str_adds(out, " min ago");
  } else if (ago < 86400000) {
    int64_t h = (int64_t)(ago / 3600000);
    str_add_int(out, h);
    str_adds(out, h == 1 ? " hour ago" : " hours ago");
  } else if (ago < 31536000000.0) {
    int64_t d = (int64_t)(ago / 86400000);
    str_add_int(out, d);
    str_adds(out, d == 1 ? " day ago" : " days ago");
  } else {
    str_adds(out, "long ago");
  }
}

/* A clock time for today, otherwise a date such as "9 Mar", with the year added when it isn't this
   one. */
static void ended_when(double e, double now, Str* out) {
  static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t day = local_day(e), today = local_day(now);
  if (day == today) {
    clock_time(e, out);
    return;
  }
  int64_t y, yn;
  unsigned m, d, mn, dn;
  civil_from_days(day, &y, &m, &d);
  civil_from_days(today, &yn, &mn, &dn);
  str_add_int(out, d);
  str_addc(out, ' ');
  str_adds(out, months[m - 1]);
  if (y != yn) {
    str_addc(out, ' ');
    str_add_int(out, y);
  }
}

/* ---- the minutes people type ---- */

static bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* Minutes from an answer: 1 minutes, the number, or -1 (not a number). */
static bool read_minutes(const char* s, int n, double* minutes) {
  Str t = {0}, word = {0}, num = {0};
  str_set(&t, s, n);
  str_trim(&t);
  int at = 0;
  while (at < t.n && !ascii_letter(t.p[at])) ++at;
  str_set(&num, t.p ? t.p : "", at);
  str_set(&word, t.p ? t.p + at : "", t.n - at);
  str_trim(&num);
  str_trim(&word);
  bool ok = true;
  if (word.n) {
    static const char* const units[5] = {"m", "min", "mins", "minute", "minutes"};
    ok = false;
    for (int i = 0; i < 5; ++i) {
      int len = (int)strlen(units[i]);
      if (word.n != len) continue;
      bool same = true;
      for (int k = 0; k < len; ++k) {
        char c = word.p[k];
        /* Folds capitals to lower case, so "Min" is accepted. */
        if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
        same = same && c == units[i][k];
      }
      ok |= same;
    }
  }
  ok = ok && read_number(str_c(&num), num.n, minutes);
  str_free(&t);
  str_free(&word);
  str_free(&num);
  return ok;
}

/* ---- writing ---- */

static bool put_timer(int s, double e, double r, double l, const Str* name) {
  const Record* rec = timer_record();
  JObj f = {0};
  if (rec) record_fields(rec, &f);
  jobj_set_num(&f, "s", s);
  /* Only one of e and r is kept: an end time while running or finished, the time left while ready
     or paused. */
  if (s == S_RUNNING || s == S_FINISHED) {
    jobj_set_num(&f, "e", e);
    jobj_remove(&f, "r");
  } else {
    jobj_set_num(&f, "r", r);
    jobj_remove(&f, "e");
  }
  jobj_set_num(&f, "l", l);
  jobj_set_str(&f, "n", name->p, name->n);
  int status = store_put_key(&T.store, "timer", &f);
  jobj_free(&f);
  bool ok = show_status(status, "That's too much to keep in one entry.", "This mini-app can't keep any more here.");
  /* Callers pass &T.name as the name, and this call overwrites it, so name must not be used after
     this point. */
  read_timer();
  return ok;
}

static void reset_to(double l) { put_timer(S_READY, 0, l, l, &T.name); }

/* Drops the fraction, so stored end times are whole milliseconds. */
static double now_epoch(void) { return (double)(int64_t)host_epoch_ms(); }

static void toggle(void) {
  double now = host_now_ms();
  /* A second press within 300 ms is ignored, otherwise a double click would start and at once
     pause. The zero check lets the first press through. This uses the host's running clock, while
     stored times use the epoch. */
  if (now - T.last_toggle < 300 && T.last_toggle > 0) return;
  T.last_toggle = now;
  double t = now_epoch();
  switch (state_at(t)) {
    case S_READY:
    case S_FINISHED: put_timer(S_RUNNING, t + T.l, 0, T.l, &T.name); break;
    /* Pausing turns the end into time left and resuming turns it back: an end of 100000 paused at
       40000 keeps 60000, and resuming at 70000 sets the end to 130000. */
    case S_RUNNING: put_timer(S_PAUSED, 0, fmax(0, left_at(t)), T.l, &T.name); break;
    default: put_timer(S_RUNNING, t + T.r, 0, T.l, &T.name); break;
  }
}

/* A run in progress is shared, so ending it asks first. A finished one resets at once, and a ready
   one has nothing to reset. */
static void reset(void) {
  int st = state_at(now_epoch());
  if (st == S_RUNNING || st == S_PAUSED) {
    T.confirm = true;
    T.confirm_at = host_now_ms();
    K.dialog_open = true;
  } else if (st == S_FINISHED) {
    reset_to(T.l);
  }
}

/* Turns a run that is over into a stored finish and adds it to the earlier list. Any screen that
   may write can do this, so the steps must give the same result when several do. */
static void finish_if_due(void) {
  if (K.read_only || T.s != S_RUNNING) return;
  double now = now_epoch();
  if (now < T.e || T.finished_e == T.e) return;
  /* Set before the writes, so a refused one is not tried again on every frame. */
  T.finished_e = T.e;
  /* One millisecond short of 30 days. A run that ended longer ago is still marked finished but
     doesn't enter the list. */
  if (now - T.e <= 2591999999.0) {
    /* The id is mixed from the length and end time alone, so screens finishing the same run arrive
       at the same id and write one entry. The length is at most 36000000 and fits in 32 bits. */
    uint32_t l32 = (uint32_t)(uint64_t)T.l, rot = (l32 << 16) | (l32 >> 16);
    uint64_t e64 = (uint64_t)T.e;
    char id[9];
    hex8(mix32(mix32(rot ^ (uint32_t)(e64 >> 32)) ^ (uint32_t)e64), id);
    if (!store_find(&T.store, id)) {
      JObj f = {0};
      jobj_set_str(&f, "n", T.name.p, T.name.n);
      jobj_set_num(&f, "l", T.l);
      jobj_set_num(&f, "e", T.e);
      show_status(store_put(&T.store, id, &f), "That's too much to keep in one entry.",
                  "This mini-app can't keep any more here.");
      jobj_free(&f);
    }
    /* keep the latest three */
    Done all[512];
    int n = 0;
    for (int i = 0; i < T.store.n && n < 512; ++i) {
      const Record* r = T.store.recs[i];
      if (!r->has_entry || r->single) continue;
      double e;
      memset(&all[n], 0, sizeof(Done));
      strncpy(all[n].id, record_id(&T.store, r), 32);
      /* An entry without an end time counts as 0 here, so it sorts behind the dated ones and is
         among the first removed. */
      all[n].e = jnum(&r->fields, "e", &e) ? e : 0;
      ++n;
    }
    sort_rows(all, n, sizeof(Done), done_order);
    /* The ids were copied out first, so deleting doesn't disturb a walk over the store's own
       records. */
    for (int i = 3; i < n; ++i) store_delete(&T.store, all[i].id);
  }
  /* Keeps the planned end, not the moment this screen noticed, so "Ended ... ago" is counted from
     the right time. */
  put_timer(S_FINISHED, T.e, 0, T.l, &T.name);
  read_done();
}

/* Chimes only if this screen saw the same run going at most two seconds before it found it
   finished. A page opened later, or one that slept through the end, stays silent. */
static void chime_step(void) {
  double t = now_epoch();
  int st = state_at(t);
  if (st == S_RUNNING) {
    T.seen_running = true;
    T.seen_running_at = t;
    T.seen_running_e = T.e;
  } else if (st == S_FINISHED && T.seen_running && T.seen_running_e == T.e && t - T.seen_running_at >= 0 &&
             t - T.seen_running_at <= 2000) {
    T.seen_running = false;
    T.chiming = true;
    T.chime_start = host_now_ms();
    T.chime_next = 0;
  } else {
    T.seen_running = false;
  }
  if (!T.chiming) return;
  static const double freq[3] = {659.25, 783.99, 1046.5}, len[3] = {450, 450, 1100}, at[3] = {0, 170, 340};
  double since = host_now_ms() - T.chime_start;
  /* After 1.5 seconds the remaining notes are dropped rather than played late; a negative value
     means the clock went back. */
  if (since > 1500 || since < 0) {
    T.chiming = false;
    return;
  }
  /* A loop, because one slow frame may pass several start times; after a 200 ms gap the first two
     notes both play now. */
  while (T.chime_next < 3 && since >= at[T.chime_next]) {
    host_play_tone((float)freq[T.chime_next], (float)len[T.chime_next], 0, 0.28f);
    ++T.chime_next;
  }
  if (T.chime_next >= 3) T.chiming = false;
}

/* ---- prompts, actions, keys ---- */

static void answer(int purpose, const char* key, const char* text, int len) {
  (void)key;
  Str a = {0};
  clean_line(text, len, 60, &a);
  if (!a.n) goto done;
  if (purpose == P_NAME) {
    Str name = {0};
    clean_line(a.p, a.n, 30, &name);
    if (name.n) {
      double t = now_epoch();
      /* Uses the stored state, not state_at, so renaming leaves the run as it is: one that is just
         over stays running with its old end for finish_if_due to handle. */
      switch (T.s) {
        case S_RUNNING: put_timer(S_RUNNING, T.e, 0, T.l, &name); break;
        case S_PAUSED: put_timer(S_PAUSED, 0, T.r, T.l, &name); break;
        case S_FINISHED:
          if (T.e > 0) put_timer(S_FINISHED, T.e, 0, T.l, &name);
          else put_timer(S_READY, 0, T.l, T.l, &name);
          break;
        default: put_timer(S_READY, 0, T.l, T.l, &name); break;
      }
      (void)t;
    }
    str_free(&name);
    goto done;
  }
  double minutes;
  if (!read_minutes(a.p, a.n, &minutes)) {
    show_toast("That isn't a number. Type the minutes, like 40.");
  } else if (minutes < 1 || minutes > 600) {
    show_toast("Choose from 1 to 600 minutes.");
  } else {
    /* Checked again here because someone may have started the timer while the prompt was open. */
    int st = state_at(now_epoch());
    if (st == S_RUNNING || st == S_PAUSED) {
      show_toast("The timer is going. Reset it to change its length.");
    } else {
      double secs = minutes * 60;
      secs = secs < 0 ? -floor(-secs + 0.5) : floor(secs + 0.5);
      /* The length is a whole number of seconds: 1.01 minutes is 60.6 seconds and becomes 61000
         ms. */
      reset_to(secs * 1000);
    }
  }
done:
  str_free(&a);
}

static void action(int a, int arg) {
  K.dirty = true;
  /* One check for clicks, keys and dialog buttons alike, since they all come through here. */
  if (K.read_only) return;
  int st = state_at(now_epoch());
  bool lengths = st == S_READY || st == S_FINISHED;
  switch (a) {
    case A_RENAME: ask_text("What is this timer for?", T.name.p, P_NAME, NULL); break;
    case A_PRESET:
      if (lengths) reset_to(presets[arg] * 60000);
      break;
    case A_CUSTOM:
      if (lengths) {
        Str initial = {0};
        /* Only whole minutes are offered as the starting text; a length of 90 seconds leaves the
           prompt empty. */
        if (fmod(T.l, 60000) == 0) str_add_int(&initial, (int64_t)(T.l / 60000));
        ask_text("How many minutes? From 1 to 600", str_c(&initial), P_MINUTES, NULL);
        str_free(&initial);
      }
      break;
    case A_TOGGLE: toggle(); break;
    case A_RESET: reset(); break;
    case A_RESET_CONFIRM:
      T.confirm = false;
      K.dialog_open = false;
      reset_to(T.l);
      break;
    case A_RESET_CANCEL:
      T.confirm = false;
      K.dialog_open = false;
      break;
    default: break;
  }
}

/* Ignored for the first 300 ms, so the press that opened the dialog can't also close it. */
static void dismiss(void) {
  if (T.confirm && host_now_ms() - T.confirm_at >= 300) {
    T.confirm = false;
    K.dialog_open = false;
  }
}

static void key_release(int code) {
  if (code == T.held_key) T.held_key = 0;
}

static bool key(int code) {
  double now = host_now_ms();
  /* A held key repeats, and without this it would keep switching the timer. Each repeat renews the
     hold; after a second without one, the key counts as pressed again even if its release was
     missed. */
  if (T.held_key == code && now - T.held_at < 1000) {
    T.held_at = now;
    return true;
  }
  T.held_key = code;
  T.held_at = now;
  /* While the dialog is open Escape closes it and other keys are swallowed, so Space can't pause
     the timer behind it. */
  if (T.confirm) {
    if (code == 27) {
      T.confirm = false;
      K.dialog_open = false;
      K.dirty = true;
    }
    return true;
  }
  if (K.read_only) return true;
  /* Enter or Space toggles, and R resets. */
  if (code == 13 || code == 32) action(A_TOGGLE, 0);
  else if (code == 82) action(A_RESET, 0);
  return true;
}

/* ---- drawing ---- */

typedef struct {
  /* Centre of the ring, its outer radius r, the middle R of its stroke, then the panel's left, top
     and width. */
  float cx, cy, r, R, px, py, pw;
} Layout;

/* From 640 wide the ring sits left of the panel, below that above it; 56 is the header's height. A
   page of 720 by 420 gives r 144, centre 184 238 and a panel 328 wide at x 376. */
static Layout layout(void) {
  Layout g;
  float w = K.w, a = fmaxf(0, K.h - 56);
  if (w >= 640) {
    g.r = fmaxf(56, fminf(0.26f * w, (a - 76) / 2));
    g.cx = g.r + 40, g.cy = a / 2 + 56;
    g.px = 2 * g.r + 88, g.py = g.cy - 125;
    g.pw = fmaxf(0, fminf(380, w - 16 - g.px));
  } else {
    g.r = fmaxf(56, fminf((w - 48) / 2, (a - 150) / 2));
    g.cx = w / 2, g.cy = g.r + 68;
    g.px = 16, g.py = 2 * g.r + 84;
    g.pw = fmaxf(0, w - 32);
  }
  /* Half of the 10 wide stroke, so the ring's outer edge lies at r. */
  g.R = g.r - 5;
  return g;
}

/* Points are fractions of size around the centre, so one table serves every size. */
static void glyph(const float (*pts)[2], int n, bool closed, float cx, float cy, float size, Color c) {
  stroke_color(c);
  host_set_line_width(fmaxf(1.5f, size / 9));
  host_begin_path();
  for (int i = 0; i < n; ++i) {
    float x = cx + pts[i][0] * size, y = cy + pts[i][1] * size;
    if (i == 0) host_move_to(x, y);
    else host_line_to(x, y);
  }
  if (closed) host_close_path();
  host_stroke();
}

static void check_mark(float cx, float cy, float size, Color c) {
  static const float pts[3][2] = {{-0.30f, 0.02f}, {-0.10f, 0.24f}, {0.32f, -0.24f}};
  glyph(pts, 3, false, cx, cy, size, c);
}

static void pencil(float cx, float cy, float size, Color c) {
  static const float outline[5][2] = {{-0.32f, 0.32f}, {-0.30f, 0.10f}, {0.14f, -0.34f}, {0.34f, -0.14f}, {-0.10f, 0.30f}};
  static const float line[2][2] = {{0.02f, -0.22f}, {0.22f, -0.02f}};
  glyph(outline, 5, true, cx, cy, size, c);
  glyph(line, 2, false, cx, cy, size, c);
}

static void ring(Layout g, Color c, float width) {
  stroke_color(c);
  host_set_line_width(width);
  host_stroke_circle(g.cx, g.cy, g.R);
}

/* Draws from a0, a share of a full turn clockwise from the top, round to the top again. With a
   quarter gone a0 is 0.25, so the arc starts at the right and takes 135 pieces of 2 degrees. */
static void arc(Layout g, double a0, Color c) {
  double span = 1 - a0;
  if (span <= 0) return;
  int segments = (int)fmax(1, ceil(180 * span));
  stroke_color(c);
  host_set_line_width(10);
  host_begin_path();
  for (int i = 0; i <= segments; ++i) {
    double t = a0 + span * i / segments;
    float x = g.cx + g.R * (float)sin(2 * PI * t), y = g.cy - g.R * (float)cos(2 * PI * t);
    if (i == 0) host_move_to(x, y);
    else host_line_to(x, y);
  }
  host_stroke();
  fill_color(c);
  /* Circles of half the line width round off the two ends. */
  host_fill_circle(g.cx + g.R * (float)sin(2 * PI * a0), g.cy - g.R * (float)cos(2 * PI * a0), 5);
  host_fill_circle(g.cx, g.cy - g.R, 5);
}

/* Tries the name on one line at 16, then 14, and otherwise wraps it to two lines at 13. The
   measured width also places the pencil and sizes the box that can be clicked. */
static void lay_out_name(Layout g) {
  float limit = 1.2f * g.R;
  lines_free(&T.name_lines);
  float sizes[2] = {16, 14};
  for (int i = 0; i < 2; ++i) {
    font(sizes[i]);
    float tw = text_width(T.name.p, T.name.n);
    if (tw <= limit) {
      wrap_text(T.name.p, T.name.n, sizes[i], 1e9f, 1, &T.name_lines);
      T.name_size = sizes[i];
      T.name_width = tw;
      T.laid_r = g.R;
      return;
    }
  }
  wrap_text(T.name.p, T.name.n, 13, limit, 2, &T.name_lines);
  T.name_size = 13;
  T.name_width = 0;
  font(13);
  for (int i = 0; i < T.name_lines.n; ++i)
    T.name_width = fmaxf(T.name_width, text_width(T.name_lines.v[i].p, T.name_lines.v[i].n));
  T.laid_r = g.R;
}

/* Each digit gets the width of the widest one, so the clock doesn't shift sideways as the seconds
   change. */
static void draw_digits(Layout g, const Str* digits, Color c) {
  float t = fmaxf(13, 0.52f * g.R);
  float W = 0, digit = 0, colon = 0;
  for (int pass = 0; pass < 2; ++pass) {
    font(t);
    digit = 0;
    for (char d = '0'; d <= '9'; ++d) digit = fmaxf(digit, text_width(&d, 1));
    colon = text_width(":", 1) + 0.06f * t;
    W = 0;
    for (int i = 0; i < digits->n; ++i) W += digits->p[i] == ':' ? colon : digit;
    if (W <= 1.62f * g.R || pass == 1) break;
    /* Too wide for the ring, so the size shrinks in proportion, and the second pass measures again
       at the new size. */
    t = fmaxf(13, floorf(1.62f * g.R * t / W));
  }
  float x = g.cx - W / 2, base = g.cy + 0.36f * t;
  fill_color(c);
  for (int i = 0; i < digits->n; ++i) {
    char ch = digits->p[i];
    float slot = ch == ':' ? colon : digit;
    float cw = text_width(&ch, 1);
    draw_text(&ch, 1, x + (slot - cw) / 2, ch == ':' ? base - 0.07f * t : base);
    x += slot;
  }
}

static void draw_chip(Rect r, const char* label, bool selected, bool enabled, bool hovered) {
  Color text;
  if (selected) {
    fill_round_rect(r, 6, rgba(C_ACCENT, enabled ? 0.16f : 0.08f));
    stroke_round_rect(r, 6, rgba(C_ACCENT, enabled ? 0.7f : 0.3f), 1);
    text = enabled ? rgb(C_ACCENT_HOVER) : mix_color(rgb(C_ACCENT), rgb(C_BG), 0.3f);
  } else if (!enabled) {
    stroke_round_rect(r, 6, rgba(0xffffff, 0.08f), 1);
    text = mix_color(rgb(C_MUTED), rgb(C_BG), 0.28f);
  } else {
    if (hovered) fill_round_rect(r, 6, rgba(0xffffff, 0.04f));
    stroke_round_rect(r, 6, hovered ? rgb(C_MUTED) : rgba(0xffffff, 0.16f), 1);
    text = rgb(C_TEXT);
  }
  Rect in = {r.x + 4, r.y, r.w - 8, r.h};
  text_in_rect(in, label, (int)strlen(label), 14, text);
}

static void draw(void) {
  /* Regions are added again while drawing, so what can be clicked matches this picture. The time
     is read once below, so all parts agree on the state. */
  regions_clear();
  Layout g = layout();
  double t = now_epoch();
  int st = state_at(t);
  double left = left_at(t);
  Color dim = mix_color(rgb(C_ACCENT), rgb(C_BG), 0.55f);
  double frac = fmin(1, fmax(0, left / fmax(1, T.l)));
  /* 1. ring */
  if (st == S_READY) {
    ring(g, dim, 10);
  } else if (st == S_RUNNING) {
    bool last = left <= 10000;
    if (last) {
      /* The glow fades from full to nothing within each second: 9250 ms left gives 0.25. It is
         drawn before the ring, so it lies underneath. */
      float f = (float)fmod(left, 1000) / 1000;
      ring(g, rgba(0xfbbf24, 0.1f * f), 28);
      ring(g, rgba(0xfbbf24, 0.16f * f), 18);
    }
    ring(g, rgba(0xffffff, 0.1f), 10);
    arc(g, 1 - frac, rgb(last ? 0xfbbf24 : C_ACCENT));
  } else if (st == S_PAUSED) {
    ring(g, rgba(0xffffff, 0.1f), 10);
    arc(g, 1 - frac, dim);
  } else {
    fill_color(rgba(C_ACCENT, 0.07f));
    host_fill_circle(g.cx, g.cy, g.R - 13);
    ring(g, rgb(C_ACCENT), 10);
  }
  /* 2. name */
  if (T.laid_r != g.R || !T.name_lines.n) lay_out_name(g);
  {
    /* The gap makes room for the pencil, and the text moves left by half of it to keep the pair
       centred. A read-only room has no pencil and no gap. */
    float ly = g.cy - 0.46f * g.R, gap = K.read_only ? 0 : 22, s = T.name_size, m = T.name_width;
    int n = T.name_lines.n;
    float bh = fmaxf(32, (float)n * (s + 4) + 14);
    Rect box = {g.cx - (gap + m) / 2 - 10, ly - fmaxf(16, (float)n * (s + 4) / 2 + 7), gap + m + 20, bh};
    bool hov = hovering(A_RENAME, 0);
    if (hov) fill_round_rect(box, 6, rgba(0xffffff, 0.04f));
    font(s);
    fill_color(rgb(C_TEXT));
    for (int i = 0; i < n; ++i) {
      const Str* line = &T.name_lines.v[i];
      text_centered(line->p, line->n, g.cx - gap / 2, ly + 0.36f * s + (s + 4) * ((float)i - (float)(n - 1) / 2));
    }
    if (!K.read_only) {
      pencil(g.cx - gap / 2 + m / 2 + 14, ly, 14, rgb(hov ? C_TEXT : C_MUTED));
      region_add(box, A_RENAME, 0);
    }
  }
  /* 3. middle */
  Str text = {0};
  if (st != S_FINISHED) {
    clock_digits(left, &text);
    Color c = rgb(C_TEXT);
    if (st == S_RUNNING && left <= 10000) c = rgb(0xfbbf24);
    if (st == S_PAUSED) c = rgb(C_MUTED);
    draw_digits(g, &text, c);
    str_clear(&text);
    if (st == S_RUNNING) {
      str_adds(&text, "Ends at ");
      clock_time(T.e, &text);
    } else {
      str_adds(&text, st == S_PAUSED ? "Paused" : "Ready");
    }
    font(14);
    fill_color(rgb(C_MUTED));
    text_centered(text.p, text.n, g.cx, g.cy + 0.46f * g.R + 5.04f);
  } else {
    check_mark(g.cx, g.cy - 2, g.R / 2, rgb(C_ACCENT));
    finished_label(t, &text);
    font(17);
    fill_color(rgb(C_TEXT));
    text_centered(text.p, text.n, g.cx, g.cy + 0.46f * g.R + 6.12f);
  }
  str_clear(&text);
  /* 4./5. panel */
  float x = g.px, y = g.py, p = g.pw, list_top;
  Str fitted = {0};
  if (!K.read_only) {
    font(13);
    fill_color(rgb(C_MUTED));
    draw_texts("Minutes", x, y + 12);
    /* Four equal chips and a last one of about 84, with 8 between them. A panel of 328 gives (328
       - 84 - 32) / 4 = 53 each and leaves 84 for the last. */
    float c = fmaxf(0, floorf((p - fminf(0.3f * p, 84) - 32) / 4));
    bool enabled = st == S_READY || st == S_FINISHED;
    int selected = -1;
    for (int i = 0; i < 4; ++i)
      if (T.l == presets[i] * 60000) selected = i;
    for (int i = 0; i < 4; ++i) {
      Rect chip = {x + (float)i * (c + 8), y + 26, c, 36};
      Str label = {0};
      str_add_int(&label, (int64_t)presets[i]);
      draw_chip(chip, label.p, selected == i, enabled, hovering(A_PRESET, i));
      str_free(&label);
      if (enabled) region_add(chip, A_PRESET, i);
    }
    Rect last = {x + 4 * (c + 8), y + 26, fmaxf(0, p - 4 * (c + 8)), 36};
    Str label = {0};
    /* A length outside the presets appears on the last chip, such as "40 min"; one that isn't
       whole minutes shows "Custom". */
    if (selected < 0 && fmod(T.l, 60000) == 0) {
      str_add_int(&label, (int64_t)(T.l / 60000));
      str_adds(&label, " min");
    } else {
      str_adds(&label, "Custom");
    }
    draw_chip(last, label.p, selected < 0, enabled, hovering(A_CUSTOM, 0));
    str_free(&label);
    /* While a run is going the chips are drawn dimmed and get no region, so they can't be pressed. */
    if (enabled) region_add(last, A_CUSTOM, 0);
    float main_w = p;
    if (st != S_READY) {
      float rw = fminf(0.4f * p, 96);
      Rect rr = {x + p - rw, y + 78, rw, 40};
      draw_button(rr, "Reset", BTN_SECONDARY, hovering(A_RESET, 0));
      region_add(rr, A_RESET, 0);
      main_w = p - rw - 8;
    }
    Rect mr = {x, y + 78, main_w, 40};
    draw_button(mr, main_labels[st], st == S_RUNNING ? BTN_SECONDARY : BTN_PRIMARY, hovering(A_TOGGLE, 0));
    region_add(mr, A_TOGGLE, 0);
    list_top = y + 160;
  } else {
    font(13);
    fill_color(rgb(C_MUTED));
    draw_texts("Length", x, y + 38);
    draw_texts("Now", x + p / 2, y + 38);
    duration(T.l, &text);
    font(18);
    fill_color(rgb(C_TEXT));
    fit_text(text.p, text.n, p / 2 - 8, &fitted);
    draw_text(fitted.p, fitted.n, x, y + 64);
    fit_text(state_words[st], (int)strlen(state_words[st]), p / 2 - 8, &fitted);
    draw_text(fitted.p, fitted.n, x + p / 2, y + 64);
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(x, y + 88, p, 1);
    list_top = y + 122;
    str_clear(&text);
  }
  /* 6. list */
  if (T.ndone) {
    font(13);
    fill_color(rgb(C_MUTED));
    draw_texts("Earlier", x, list_top);
    for (int i = 0; i < T.ndone; ++i) {
      Done* d = &T.done[i];
      float yi = list_top + 24 + 26 * (float)i;
      check_mark(x + 7, yi, 14, rgb(C_ACCENT));
      str_clear(&text);
      str_adds(&text, " \xC2\xB7 ");
      if (d->l > 0) {
        duration(d->l, &text);
        str_adds(&text, " \xC2\xB7 ");
      }
      str_adds(&text, "ended ");
      ended_when(d->e, t, &text);
      font(14);
      float meta_w = text_width(text.p, text.n);
      /* The details are measured first and the name gets what is left, but at least 24, so a long
         name is shortened before the end time is. */
      fit_text(d->n.p, d->n.n, fmaxf(24, p - 22 - meta_w), &fitted);
      fill_color(rgb(C_TEXT));
      draw_text(fitted.p, fitted.n, x + 22, yi + 5.04f);
      float nw = text_width(fitted.p, fitted.n);
      fill_color(rgb(C_MUTED));
      draw_text(text.p, text.n, x + 22 + nw, yi + 5.04f);
    }
  } else {
    const char* hints[2];
    int n = 0;
    if (K.read_only) hints[n++] = "Finished timers will be listed here.";
    else if (st == S_READY) hints[n++] = "Pick a length and press Start.", hints[n++] = "Everyone who has this sees the same clock.";
    else hints[n++] = "Everyone who has this sees the same clock.";
    font(13);
    fill_color(rgb(C_MUTED));
    for (int i = 0; i < n; ++i) {
      fit_text(hints[i], (int)strlen(hints[i]), p, &fitted);
      draw_text(fitted.p, fitted.n, x, list_top + 20 * (float)i);
    }
  }
  /* 7. header */
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, K.w, 56);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, K.w, 1);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("Timer", 16, 35);
  float tw = text_width("Timer", 5);
  float right = K.w - 148;
  if (K.read_only) {
    font(13);
    right -= text_width("read-only", 9) + 20;
    draw_read_only_pill(K.w - 148);
  }
  str_clear(&text);
  duration(T.l, &text);
  font(13);
  fit_text(text.p, text.n, right - 12 - (tw + 28), &fitted);
  fill_color(rgb(C_MUTED));
  draw_text(fitted.p, fitted.n, tw + 28, 35);
  str_free(&text);
  str_free(&fitted);
}

static void overlay(void) {
  if (T.confirm)
    confirm_dialog("Reset this timer?", "It stops for everyone who has it.", 3, "Reset", true, A_RESET_CONFIRM,
                   A_RESET_CANCEL);
}

/* The picture's values: a frame redraws when any differs. */
static void signature(int64_t sig[8]) {
  double t = now_epoch();
  int st = state_at(t);
  double left = left_at(t);
  Layout g = layout();
  memset(sig, 0, sizeof(int64_t) * 8);
  sig[0] = st;
  if (st == S_RUNNING) {
    sig[1] = (int64_t)ceil(left / 1000);
    /* 12.6 is about 4 pi, so this steps each time the arc's length changes by half a unit. */
    sig[2] = (int64_t)(g.R * 12.6 * fmin(1, fmax(0, left / fmax(1, T.l))));
    /* Redraws the glow in steps of 50 ms; the added 1 keeps the last step apart from the 0 that
       means no glow. */
    if (left <= 10000) sig[3] = (int64_t)fmod(left, 1000) / 50 + 1;
  } else if (st == S_PAUSED) {
    sig[1] = (int64_t)left;
  } else if (st == S_FINISHED) {
    sig[1] = (int64_t)((t - T.e) / 60000);
    sig[4] = (int64_t)T.e;
  }
  /* At midnight the list turns clock times into dates, so a new day has to redraw even an idle
     timer. */
  sig[5] = local_day(t);
}

static void frame(void) {
  /* Finishing comes first, so the chime and the signature below already see its result. */
  finish_if_due();
  chime_step();
  int64_t sig[8];
  signature(sig);
  if (memcmp(sig, T.sig, sizeof sig) != 0) {
    memcpy(T.sig, sig, sizeof sig);
    K.dirty = true;
  }
}

static void rebuild(void) {
  read_timer();
  read_done();
  T.laid_r = -1;
  int st = state_at(now_epoch());
  /* Another screen may have ended the run, and then there is nothing left to confirm. */
  if (T.confirm && st != S_RUNNING && st != S_PAUSED) {
    T.confirm = false;
    K.dialog_open = false;
  }
}

static void resize(void) { T.laid_r = -1; }

static void init(int32_t seed) {
  (void)seed;
  /* T may still own strings and a store from an earlier start. They must be released before the
     memset wipes the pointers to them. */
  str_free(&T.name);
  for (int i = 0; i < T.ndone; ++i) str_free(&T.done[i].n);
  lines_free(&T.name_lines);
  store_close(&T.store);
  memset(&T, 0, sizeof T);
  /* The writer id has to exist before store_open, which is given K.writer. */
  new_writer_id(0, false);
  store_open(&T.store, "done:", "timer", K.writer);
  store_add_single(&T.store, "timer");
  K.store = &T.store;
  /* Comes last because it reads the store, and the single record must be added by then. */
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
    .key = key,
    .key_release = key_release,
    .resize = resize,
    .prompt = answer,
};
