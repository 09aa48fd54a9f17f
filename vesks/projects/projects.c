/* Projects: the folders the person works in, learned from the program's
 * shell tiles, busiest and most recent first, one press from a shell. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

#define ROW 52.0f
/* The limit is applied in learn, which removes one unpinned folder before adding another. With 150
   pinned folders nothing is removed and the list grows past it. */
#define MAX_FOLDERS 150

/* A_PRIMARY, A_PIN and A_MENU carry a row index as their argument, A_ENTRY carries an E_ code, and
   the last two work on the folder named by P.dialog_id. */
enum { A_PRIMARY, A_PIN, A_MENU, A_ENTRY, A_FORGET, A_CLOSE };
enum { D_NONE, D_MENU, D_FORGET };
/* These values index the labels table in overlay, so the two must keep the same order. */
enum { E_OPEN, E_GOTO, E_COPY, E_PIN, E_FORGET };

typedef struct {
  char id[33];
  Str path, name;
  /* Visit count, last time seen and time first learned; both times are epoch milliseconds. */
  double n, l, c;
  bool pin;
  int64_t shell; /* tile id, -1 none */
} Folder;

/* One shell tile from the latest reply. The folder is kept as reported, because take_tiles
   compares it with the next reply to notice a move. */
typedef struct {
  int64_t id;
  Str cwd;
} Shell;

/* The rows are a view of the store that rebuild throws away and makes again, so a row index or
   Folder pointer must not be kept across a rebuild. */
static struct {
  Store store;
  Folder* rows;
  int n, cap;
  Shell* shells;
  int nshells;
  Poll poll;
  bool refused;
  Scroll list;
  int dialog;
  /* The dialog remembers its folder by record id, not by row, because sorting can move the row
     while the dialog is open. */
  char dialog_id[33];
  double last_rebuild;
} P;

/* ---- folders ---- */

static bool clean_path(const char* s, int n, Str* out) {
  str_clear(out);
  uint32_t cp;
  for (int i = 0; i < n;) {
    int next = utf8_next(s, n, i, &cp);
    /* Control characters (C0, DEL and C1) each become one space, so a tab or line break can't
       upset the one-line text in the list. */
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) str_addc(out, ' ');
    else str_add(out, s + i, next - i);
    i = next;
  }
  /* An empty input may leave no buffer behind, and the comparisons below need a real string. */
  if (!out->p) str_add(out, "", 0);
  str_trim(out);
  /* The home folder, the root and an empty path don't count as projects. */
  if (!out->n || strcmp(out->p, "~") == 0 || strcmp(out->p, "/") == 0) return false;
  /* These bytes are the UTF-8 form of the ellipsis character; a path holding one anywhere is
     refused. */
  if (strstr(out->p, "\xE2\x80\xA6")) return false;
  /* The limit counts code points, not bytes, so accented or non-Latin paths get the same room. */
  return utf8_count(out->p, out->n) <= 300;
}

static void last_component(const Str* path, Str* out) {
  /* Trailing separators are skipped first, so "/home/work/site/" gives "site". Both slash styles
     count. A path made up of separators has no component and is used whole. */
  int end = path->n;
  while (end > 0 && (path->p[end - 1] == '/' || path->p[end - 1] == '\\')) --end;
  int start = end;
  while (start > 0 && path->p[start - 1] != '/' && path->p[start - 1] != '\\') --start;
  if (end > start) str_set(out, path->p + start, end - start);
  else str_set(out, path->p, path->n);
}

/* Visits times a weight for age: 4 within the hour, 2 within the day, 1 within the week, then
   0.25. Three visits half an hour ago give 12 and beat ten visits two days ago, which give 10. A
   time in the future counts as within the hour. */
static double score(const Folder* f, double now) {
  double n = fmin(fmax(f->n, 0), 100000), age = now - f->l;
  double weight = age < 3600000 ? 4 : age < 86400000 ? 2 : age < 7 * 86400000.0 ? 1 : 0.25;
  return n * weight;
}

/* The comparison function has no room for another argument, so the time is passed here. One fixed
   value for the whole sort keeps the scores from shifting between comparisons. */
static double sort_now;
/* Pinned rows come first, then higher score, then later visit. The path settles what is left, and
   since rebuild keeps one row per path, no two rows compare equal. */
static int order(const void* a, const void* b) {
  const Folder *x = (const Folder*)a, *y = (const Folder*)b;
  if (x->pin != y->pin) return x->pin ? -1 : 1;
  double sx = score(x, sort_now), sy = score(y, sort_now);
  if (sx != sy) return sx > sy ? -1 : 1;
  if (x->l != y->l) return x->l > y->l ? -1 : 1;
  return strcmp(x->path.p, y->path.p);
}

static void free_rows(void) {
  for (int i = 0; i < P.n; ++i) {
    str_free(&P.rows[i].path);
    str_free(&P.rows[i].name);
  }
  /* The array and its capacity stay for the next rebuild; only the strings are released. */
  P.n = 0;
}

static int find_row(const char* id) {
  for (int i = 0; i < P.n; ++i)
    if (strcmp(P.rows[i].id, id) == 0) return i;
  return -1;
}

/* Compares bytes exactly, so the argument must have been through clean_path, as the rows' paths
   have. */
static int find_path(const char* path) {
  for (int i = 0; i < P.n; ++i)
    if (strcmp(P.rows[i].path.p, path) == 0) return i;
  return -1;
}

static void layout(void) {
  P.list.area = (Rect){0, 56, K.w, fmaxf(0, K.h - 56)};
  /* The header takes the top 56 pixels. Three rows give a content height of 3 * 52 + 8 = 164. */
  P.list.content = P.n ? (float)P.n * ROW + 8 : 0;
  scroll_clamp(&P.list);
}

static void open_dialog(int d, const char* id) {
  P.dialog = d;
  /* A null id leaves the old one in place, which is enough for closing. The buffer holds 32
     characters and the terminator. */
  if (id) strcpy(P.dialog_id, id);
  K.dialog_open = d != D_NONE;
  /* While a dialog is open the list is taken away from scrolling; closing gives it back. */
  K.scroll = d != D_NONE ? NULL : &P.list;
}

static void rebuild(void) {
  free_rows();
  Str path = {0};
  for (int i = 0; i < P.store.n; ++i) {
    const Record* r = P.store.recs[i];
    if (!r->has_entry) continue;
    int pl = 0;
    const char* p = jstr(&r->fields, "p", &pl);
    /* Stored paths are checked again, so a record whose path fails the rules stays in the store
       but gets no row. */
    if (!p || !clean_path(p, pl, &path)) continue;
    Folder f;
    memset(&f, 0, sizeof f);
    /* The struct was zeroed and the copy stops at 32 bytes, so the id is terminated even when it
       is cut. */
    strncpy(f.id, record_id(&P.store, r), 32);
    str_set(&f.path, path.p, path.n);
    last_component(&f.path, &f.name);
    double v;
    /* A record without a count stands for one visit, and a negative count becomes 0. */
    f.n = jnum(&r->fields, "n", &v) ? fmax(v, 0) : 1;
    f.c = jnum(&r->fields, "c", &v) ? v : 0;
    /* Falls back to the first-learned time, which is why c has to be read before l. */
    f.l = jnum(&r->fields, "l", &v) ? v : f.c;
    const JField* pin = jobj_get(&r->fields, "pin");
    f.pin = pin && pin->kind == J_BOOL && pin->num;
    f.shell = -1;
    /* When several shells sit in the same folder, the last one in the list is the one "Go to"
       leads to. */
    for (int k = 0; k < P.nshells; ++k)
      if (strcmp(str_c(&P.shells[k].cwd), f.path.p) == 0) f.shell = P.shells[k].id;
    /* Two records can hold the same path. The one with more visits gets the row, a tie keeps the
       earlier one, and the loser's strings are freed here because no row owns them. */
    int twin = find_path(f.path.p);
    if (twin >= 0) {
      if (P.rows[twin].n >= f.n) {
        str_free(&f.path);
        str_free(&f.name);
        continue;
      }
      str_free(&P.rows[twin].path);
      str_free(&P.rows[twin].name);
      P.rows[twin] = f;
      continue;
    }
    if (P.n == P.cap) {
      P.cap = P.cap ? P.cap * 2 : 32;
      P.rows = (Folder*)realloc(P.rows, sizeof(Folder) * (size_t)P.cap);
    }
    /* The copy hands the path and name strings over to the row; free_rows releases them. */
    P.rows[P.n++] = f;
  }
  str_free(&path);
  sort_now = host_epoch_ms();
  sort_rows(P.rows, P.n, sizeof(Folder), order);
  /* The folder behind an open dialog may have left the store, and then the dialog has nothing to
     act on. */
  if (P.dialog != D_NONE && find_row(P.dialog_id) < 0) open_dialog(D_NONE, NULL);
  P.last_rebuild = host_now_ms();
  layout();
  K.dirty = true;
}

/* ---- learning ---- */

static bool put(const char* id, JObj* f) {
  return show_status(store_put(&P.store, id, f), "That's too much to keep in one entry.",
                     "This mini-app can't keep any more here.");
}

/* A 32-bit FNV-1a hash of the path's bytes, written as eight hex digits. The same path gives the
   same id whenever it is learned, so a folder that was forgotten comes back under its old id. */
static void path_key(const Str* path, char out[9]) {
  uint32_t h = 0x811C9DC5u;
  for (int i = 0; i < path->n; ++i) {
    h ^= (uint8_t)path->p[i];
    h *= 16777619u;
  }
  hex8(h, out);
}

/* Records that a shell is in this folder. The path must already be clean. The rows are used to
   look up what is known, and the store is what gets changed. */
static void learn(const Str* path, bool arrival) {
  double now = (double)(int64_t)host_epoch_ms();
  int at = find_path(path->p);
  if (at >= 0) {
    Folder* f = &P.rows[at];
    const Record* r = store_find(&P.store, f->id);
    if (!r) return;
    double delta = now - f->l;
    JObj fields = {0};
    /* Starts from the record's present fields, so the pin, path and first-learned time survive the
       write. */
    record_fields(r, &fields);
    bool write = false;
    /* An arrival more than two minutes after the last noted time adds a visit. A shell that merely
       stays refreshes the time after ten minutes, which spares the store a write at each
       five-second poll. An arrival after 90 seconds changes nothing. */
    if (arrival && delta > 120000) {
      jobj_set_num(&fields, "n", f->n + 1);
      jobj_set_num(&fields, "l", now);
      write = true;
    } else if (delta > 600000) {
      jobj_set_num(&fields, "l", now);
      write = true;
    }
    if (write) put(f->id, &fields);
    jobj_free(&fields);
    return;
  }
  /* Rows are sorted best first, so the search from the end finds the lowest-ranked unpinned
     folder. */
  if (P.n >= MAX_FOLDERS) {
    for (int i = P.n - 1; i >= 0; --i)
      if (!P.rows[i].pin) {
        store_delete(&P.store, P.rows[i].id);
        break;
      }
  }
  char id[9];
  path_key(path, id);
  JObj fields = {0};
  jobj_set_str(&fields, "p", path->p, path->n);
  jobj_set_num(&fields, "n", 1);
  jobj_set_num(&fields, "l", now);
  jobj_set_num(&fields, "c", now);
  jobj_set_bool(&fields, "pin", false);
  put(id, &fields);
  jobj_free(&fields);
}

/* Turns a tile list into shells and learned folders: collect the shells, mark which ones arrived,
   learn each distinct folder once, then swap in the new shells and rebuild. */
static void take_tiles(const char* text, int len) {
  JObj* tiles = NULL;
  int n = reply_objects(text, len, "tiles", &tiles);
  /* Asks for at least one element, because calloc of nothing may return NULL. */
  Shell* now = (Shell*)calloc((size_t)(n ? n : 1), sizeof(Shell));
  bool* arrived = (bool*)calloc((size_t)(n ? n : 1), sizeof(bool));
  int count = 0;
  for (int i = 0; i < n; ++i) {
    int kl = 0, cl = 0;
    const char* kind = jstr(&tiles[i], "kind", &kl);
    const char* cwd = jstr(&tiles[i], "cwd", &cl);
    double id;
    if (kind && kl == 5 && memcmp(kind, "shell", 5) == 0 && cwd && jnum(&tiles[i], "id", &id)) {
      now[count].id = (int64_t)id;
      str_set(&now[count].cwd, cwd, cl);
      bool known = false;
      /* A shell has arrived when its tile id is new or its folder changed since the last reply.
         After init no shells are known, so the first reply marks them all. */
      for (int k = 0; k < P.nshells; ++k)
        if (P.shells[k].id == now[count].id) {
          known = true;
          if (!str_eq(&P.shells[k].cwd, cwd, cl)) arrived[count] = true;
        }
      if (!known) arrived[count] = true;
      ++count;
    }
    jobj_free(&tiles[i]);
  }
  free(tiles);
  /* In read-only mode nothing is learned, but the shells are still taken over so that the rows can
     offer "Go to". */
  if (!K.read_only) {
    Str path = {0};
    for (int i = 0; i < count; ++i) {
      if (!clean_path(now[i].cwd.p, now[i].cwd.n, &path)) continue;
      /* Shells sharing a cleaned path are treated as one. If shells 0 and 2 are in the same folder
         and just 2 is new, learn runs once, at 0, with arrival true. */
      bool first = true, arrival = false;
      for (int k = 0; k < count; ++k) {
        Str other = {0};
        bool same = clean_path(now[k].cwd.p, now[k].cwd.n, &other) && str_eq(&other, path.p, path.n);
        str_free(&other);
        if (!same) continue;
        if (k < i) first = false;
        arrival |= arrived[k];
      }
      if (first) learn(&path, arrival);
    }
    str_free(&path);
  }
  /* The swap has to come before rebuild, which reads P.shells to link rows to tiles, and after the
     arrival check, which needs the old list. */
  for (int k = 0; k < P.nshells; ++k) str_free(&P.shells[k].cwd);
  free(P.shells);
  P.shells = now;
  P.nshells = count;
  free(arrived);
  rebuild();
}

static void reply(int32_t id, bool ok, const char* text, int len) {
  /* A reply that poll_reply turns down is dropped. A failed one leaves the shells and rows as they
     were. */
  if (!poll_reply(&P.poll, id, ok)) return;
  if (ok) take_tiles(text, len);
}

/* ---- actions ---- */

static void poll_soon(void) { P.poll.next = host_now_ms(); }

/* Flips the pin in the store only; the row shows it once the rows are built again. */
static void write_pin(Folder* f) {
  const Record* r = store_find(&P.store, f->id);
  if (!r) return;
  JObj fields = {0};
  record_fields(r, &fields);
  jobj_set_bool(&fields, "pin", !f->pin);
  put(f->id, &fields);
  jobj_free(&fields);
}

static void go(Folder* f) {
  if (f->shell >= 0) run_host_action(HOST_FOCUS, NULL, NULL, NULL, f->shell);
  else run_host_action(HOST_OPEN, NULL, f->path.p, NULL, 0);
  /* Moves the next poll up to now, so a newly opened shell is noticed without waiting out the
     interval. */
  poll_soon();
}

/* The menu's entries for a folder, in order. */
static int entries(const Folder* f, int out[5]) {
  /* At most five entries, which sizes the caller's array. A read-only view of a folder without a
     shell gets just two: open and copy. */
  int n = 0;
  out[n++] = E_OPEN;
  if (f->shell >= 0) out[n++] = E_GOTO;
  out[n++] = E_COPY;
  if (!K.read_only) {
    out[n++] = E_PIN;
    out[n++] = E_FORGET;
  }
  return n;
}

static void action(int a, int arg) {
  int at = (a == A_PRIMARY || a == A_PIN || a == A_MENU) ? arg : (P.dialog != D_NONE ? find_row(P.dialog_id) : -1);
  /* A row index from a press may be out of date, so it is checked against the present count; f
     stays NULL and the action does nothing to a folder. */
  Folder* f = at >= 0 && at < P.n ? &P.rows[at] : NULL;
  switch (a) {
    case A_PRIMARY:
      if (f) go(f);
      break;
    case A_PIN:
      if (f && !K.read_only) write_pin(f);
      break;
    case A_MENU:
      if (f) open_dialog(D_MENU, f->id);
      break;
    case A_ENTRY: {
      if (!f) break;
      char id[33];
      /* Keeps the id on the stack, so the forget question can be opened for the same folder after
         the menu has closed. */
      strcpy(id, f->id);
      open_dialog(D_NONE, NULL);
      switch (arg) {
        case E_OPEN: run_host_action(HOST_OPEN, NULL, f->path.p, NULL, 0); poll_soon(); break;
        case E_GOTO: run_host_action(HOST_FOCUS, NULL, NULL, NULL, f->shell); poll_soon(); break;
        case E_COPY: run_host_action(HOST_COPY, f->path.p, NULL, NULL, 0); poll_soon(); break;
        case E_PIN: write_pin(f); break;
        /* E_FORGET just swaps the menu for the question; the record goes when A_FORGET arrives. */
        default: open_dialog(D_FORGET, id); break;
      }
      break;
    }
    case A_FORGET:
      if (f) {
        if (K.read_only) show_status(STORE_READ_ONLY, "", "");
        else store_delete(&P.store, f->id);
      }
      open_dialog(D_NONE, NULL);
      break;
    case A_CLOSE: open_dialog(D_NONE, NULL); break;
    default: break;
  }
  K.dirty = true;
}

static void dismiss(void) { open_dialog(D_NONE, NULL); }

/* ---- drawing ---- */

static void since(double l, double now, Str* out) {
  /* Units round down, so 119 minutes reads "1 h ago". Times in the future come out as "just now". */
  double d = now - l;
  if (d < 60000) {
    str_adds(out, "just now");
    return;
  }
  int64_t v;
  const char* unit;
  if (d < 3600000) v = (int64_t)(d / 60000), unit = "min";
  else if (d < 86400000) v = (int64_t)(d / 3600000), unit = "h";
  else v = (int64_t)(d / 86400000), unit = v == 1 ? "day" : "days";
  str_add_int(out, v);
  str_addc(out, ' ');
  str_adds(out, unit);
  str_adds(out, " ago");
}

static void pin_glyph(float cx, float cy, bool filled, Color c) {
  stroke_color(c);
  fill_color(c);
  host_set_line_width(1.5f);
  host_begin_path();
  host_move_to(cx - 4, cy - 7);
  host_line_to(cx + 4, cy - 7);
  host_line_to(cx + 3, cy);
  host_line_to(cx + 6, cy + 2);
  host_line_to(cx - 6, cy + 2);
  host_line_to(cx - 3, cy);
  host_close_path();
  /* The outline is stroked in both states; the fill alone tells a pinned folder from an unpinned
     one. */
  if (filled) host_fill();
  host_stroke();
  draw_line(cx, cy + 2, cx, cy + 8, 1.5f, c);
}

static void draw(void) {
  regions_clear();
  layout();
  float w = K.w, off = P.list.offset;
  double now = host_epoch_ms();
  Str sub = {0}, fitted = {0};
  for (int i = 0; i < P.n; ++i) {
    float y = 56 + ROW * (float)i - off;
    /* Rows wholly above or below the list are skipped. Scrolled by 104, row 1 starts at 4 and ends
       at 56, so row 2 is the first one drawn. */
    if (y + ROW <= 56 || y >= K.h) continue;
    Folder* f = &P.rows[i];
    const Region* hr = hovered_region();
    /* The buttons have regions of their own on top of the row, so hovering one of them must light
       the row too. */
    if (hr && hr->arg == i && (hr->action == A_PRIMARY || hr->action == A_PIN || hr->action == A_MENU)) {
      fill_color(rgba(0xffffff, 0.04f));
      host_fill_rect(0, y, w, ROW);
    }
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(16, y + 51, w - 32, 1);
    if (f->shell >= 0) {
      fill_color(rgb(C_ACCENT));
      host_fill_circle(20, y + 18, 4);
    }
    /* Works from the right edge inwards. At a width of 400 the buttons start at 224, leaving 180
       for text; read-only mode has no pin and gains 44. */
    float buttons_left = w - 52 - 8 - 72 - (K.read_only ? 0 : 8 + 36);
    float avail = buttons_left - 12 - 32;
    font(15);
    fit_text(f->name.p, f->name.n, avail, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, 32, y + 23.4f);
    str_clear(&sub);
    str_add(&sub, f->path.p, f->path.n);
    str_adds(&sub, "  \xC2\xB7  ");
    str_add_int(&sub, (int64_t)f->n);
    str_adds(&sub, (int64_t)f->n == 1 ? " visit" : " visits");
    if (f->l > 0) {
      str_adds(&sub, "  \xC2\xB7  ");
      since(f->l, now, &sub);
    }
    font(13);
    fit_text(sub.p, sub.n, avail, &fitted);
    fill_color(rgb(C_MUTED));
    draw_text(fitted.p, fitted.n, 32, y + 40.68f);
    /* The whole row acts as the primary button. The smaller regions are added after it because
       they lie over it. */
    region_add_clipped((Rect){0, y, w, ROW}, P.list.area, A_PRIMARY, i);
    Rect menu = {w - 52, y + 8, 36, 36};
    bool mh = hovering(A_MENU, i);
    if (mh) fill_round_rect(menu, 6, rgba(0xffffff, 0.04f));
    fill_color(rgb(mh ? C_TEXT : C_MUTED));
    for (int d = -1; d <= 1; ++d) host_fill_circle(menu.x + 18 + 5.2f * (float)d, menu.y + 18, 1.5f);
    region_add_clipped(menu, P.list.area, A_MENU, i);
    Rect primary = {menu.x - 8 - 72, y + 10, 72, 32};
    /* The row and this button share action and index, so the pointer test is needed to light the
       button just when the pointer is on it. */
    draw_button(primary, f->shell >= 0 ? "Go to" : "Open", BTN_SECONDARY,
                hovering(A_PRIMARY, i) && rect_has(primary, K.px, K.py));
    region_add_clipped(primary, P.list.area, A_PRIMARY, i);
    if (!K.read_only) {
      Rect pin = {primary.x - 8 - 36, y + 8, 36, 36};
      bool ph = hovering(A_PIN, i);
      if (ph) fill_round_rect(pin, 6, rgba(0xffffff, 0.04f));
      pin_glyph(pin.x + 18, pin.y + 18, f->pin, rgb(f->pin ? C_ACCENT : ph ? C_TEXT : C_MUTED));
      region_add_clipped(pin, P.list.area, A_PIN, i);
    }
  }
  str_free(&sub);
  str_free(&fitted);
  if (!P.n) {
    float base = (K.h - 56) / 2;
    const char* first = P.refused ? "Your folders show up here in tolvane." : "No folders yet.";
    const char* second = P.refused ? "Projects learns them from the shells you use there."
                                   : "Work in a shell for a moment and its folder shows up here.";
    font(16);
    fill_color(rgb(C_TEXT));
    text_centered(first, (int)strlen(first), w / 2, base + 54);
    font(13);
    fill_color(rgb(C_MUTED));
    text_centered(second, (int)strlen(second), w / 2, base + 76);
  }
  draw_scrollbar(&P.list, true);
  /* The header is painted after the rows to cover those that scrolled under it, and its region
     with action -1 covers theirs. */
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, 56);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, w, 1);
  region_add((Rect){0, 0, w, 56}, -1, 0);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("Projects", 16, 35);
  /* Measured while the title's font is still set; the count beside it uses a smaller one. */
  float tw = text_width("Projects", 8);
  if (P.n) {
    Str count = {0};
    str_add_int(&count, P.n);
    str_adds(&count, P.n == 1 ? " folder" : " folders");
    font(13);
    fill_color(rgb(C_MUTED));
    draw_text(count.p, count.n, 16 + tw + 12, 35);
    str_free(&count);
  }
  if (K.read_only) draw_read_only_pill(w - 148);
}

static void overlay(void) {
  int at = P.dialog != D_NONE ? find_row(P.dialog_id) : -1;
  if (at < 0) return;
  Folder* f = &P.rows[at];
  if (P.dialog == D_FORGET) {
    Str body = {0};
    str_adds(&body, "\xE2\x80\x9C");
    str_add(&body, f->name.p, f->name.n);
    str_adds(&body, "\xE2\x80\x9D leaves the list. It comes back if you work there again.");
    confirm_dialog("Forget this folder?", body.p, 3, "Forget", true, A_FORGET, A_CLOSE);
    str_free(&body);
    return;
  }
  /* The pin entry is blank here because its wording depends on the folder's state. */
  static const char* const labels[5] = {"Open a new shell here", "Go to its shell", "Copy the path", "", "Forget this folder"};
  int list[5], n = entries(f, list);
  /* Drops the list's regions, so nothing behind the menu can be pressed. */
  regions_clear();
  Rect p = dialog_frame((float)n * 36 + 100);
  region_add(p, -1, 0);
  Str fitted = {0};
  font(16);
  fit_text(f->name.p, f->name.n, p.w - 40, &fitted);
  fill_color(rgb(C_TEXT));
  draw_text(fitted.p, fitted.n, p.x + 20, p.y + 35);
  str_free(&fitted);
  for (int i = 0; i < n; ++i) {
    Rect e = {p.x + 8, p.y + 48 + 36 * (float)i, p.w - 16, 36};
    if (hovering(A_ENTRY, list[i])) fill_round_rect(e, 6, rgba(0xffffff, 0.04f));
    const char* label = list[i] == E_PIN ? (f->pin ? "Unpin" : "Pin to the top") : labels[list[i]];
    font(15);
    fill_color(rgb(list[i] == E_FORGET ? C_DANGER : C_TEXT));
    draw_texts(label, e.x + 12, e.y + 23);
    region_add(e, A_ENTRY, list[i]);
  }
  float kw = fmaxf(88, button_width("Cancel"));
  Rect cancel = {p.x + p.w - 20 - kw, p.y + p.h - 14 - 34, kw, 34};
  draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
  region_add(cancel, A_CLOSE, 0);
}

/* ---- hooks ---- */

static void frame(void) {
  poll_tick(&P.poll);
  /* A stopped poll is noted once; from then on the empty list explains itself with different
     words. */
  if (P.poll.stopped && !P.refused) {
    P.refused = true;
    K.dirty = true;
  }
  /* Scores and ages change with time alone, so the rows are sorted again each minute even if no
     reply comes in. */
  if (host_now_ms() - P.last_rebuild >= 60000) rebuild();
}

static void context(void) {
  /* The menu may stay open, because entries leaves out the changing items by itself in read-only
     mode. */
  if (K.read_only && P.dialog == D_FORGET) open_dialog(D_NONE, NULL);
}

static void resize(void) { layout(); }

static void init(int32_t seed) {
  (void)seed;
  /* Init can run again, so what the previous run owned is released before the memset wipes the
     pointers. On a first run the state is zero and there is nothing to free. */
  free_rows();
  free(P.rows);
  for (int k = 0; k < P.nshells; ++k) str_free(&P.shells[k].cwd);
  free(P.shells);
  store_close(&P.store);
  memset(&P, 0, sizeof P);
  new_writer_id(0, false);
  store_open(&P.store, "dir:", "projects", K.writer);
  K.store = &P.store;
  K.scroll = &P.list;
  K.row_step = ROW;
  P.poll.verb = "tolvane:tiles.list";
  P.poll.interval = 5000;
  /* Already in the past, so the first tick can ask at once. */
  P.poll.next = -INFINITY;
  /* Shows the stored folders before the first reply arrives. */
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
    .resize = resize,
    .reply = reply,
    .context = context,
};
