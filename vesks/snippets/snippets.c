/* Snippets: commands kept with a name, typed into the person's shell on a
 * press and left at the prompt for them to run. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

#define ROW 52.0f

enum { A_ADD, A_RUN, A_MENU, A_ENTRY, A_CONFIRM_DELETE, A_CLOSE };
enum { D_NONE, D_MENU, D_DELETE };
enum { P_COMMAND, P_NAME, P_EDIT, P_RENAME };

/* Each row owns its two strings. The id has room for 32 bytes and a terminator, and stays the same
   when rows move, unlike the row's index. */
typedef struct {
  char id[33];
  Str name, command;
  int64_t t;
} Snip;

/* The rows are a sorted copy of what the store holds. They are thrown away and read again by
   rebuild, so a change that should last has to go through the store. */
static struct {
  Store store;
  Snip* rows;
  int n, cap;
  Scroll list;
  int dialog;
  /* An open dialog remembers its snippet by id, because a rebuild can move rows to other indexes. */
  char dialog_id[33];
  bool considered;
} S;

/* Line breaks and other control characters become spaces; ends trimmed;
 * the first `limit` characters. What is typed can hold nothing the shell
 * would take as Enter. */
static void clean(const char* s, int n, int limit, Str* out) {
  Str tmp = {0};
  uint32_t cp;
  for (int i = 0; i < n;) {
    int next = utf8_next(s, n, i, &cp);
    /* A tab or line feed becomes one space, so "ls", a line feed and "-la" give "ls -la". A byte
       that can't be decoded comes back as U+FFFD with a length of 1 and is written out as the full
       character. A real U+FFFD is longer than one byte and is copied as it stands. */
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) str_addc(&tmp, ' ');
    else if (cp == 0xFFFD && next - i == 1) str_add_cp(&tmp, 0xFFFD);
    else str_add(&tmp, s + i, next - i);
    i = next;
  }
  /* Trimming comes before the cut so that leading spaces don't use up the limit, and again after
     it because the cut can leave a space at the end. */
  str_trim(&tmp);
  cut_chars(str_c(&tmp), tmp.n, limit, out);
  str_trim(out);
  /* Callers pass the result on as a C string, so even an empty one gets a buffer. */
  if (!out->p) str_add(out, "", 0);
  str_free(&tmp);
}

static void name_from_command(const Str* c, Str* out) {
  /* A command of 60 characters is its own name. One of 61 keeps its first 59 and gets an ellipsis,
     which makes 60 again, the same limit that typed names have. */
  if (utf8_count(c->p, c->n) > 60) {
    str_set(out, c->p, utf8_prefix(c->p, c->n, 59));
    str_adds(out, "\xE2\x80\xA6");
  } else {
    str_set(out, c->p, c->n);
  }
}

/* Oldest first. The id settles equal times, so the order doesn't depend on how the store lists its
   records. */
static int order(const void* a, const void* b) {
  const Snip *x = (const Snip*)a, *y = (const Snip*)b;
  if (x->t != y->t) return x->t < y->t ? -1 : 1;
  return strcmp(x->id, y->id);
}

/* Only the strings are released. The array and its capacity stay for the next rebuild to fill. */
static void free_rows(void) {
  for (int i = 0; i < S.n; ++i) {
    str_free(&S.rows[i].name);
    str_free(&S.rows[i].command);
  }
  S.n = 0;
}

static int find_row(const char* id) {
  for (int i = 0; i < S.n; ++i)
    if (strcmp(S.rows[i].id, id) == 0) return i;
  return -1;
}

/* The list begins under the 56 high header. Clamping here pulls the offset back when rows have
   gone or the window has grown. */
static void layout(void) {
  S.list.area = (Rect){0, 56, K.w, fmaxf(0, K.h - 56)};
  S.list.content = S.n ? (float)S.n * ROW + 8 : 0;
  scroll_clamp(&S.list);
}

/* With a null id the remembered id stays as it was. The list is handed to K.scroll only while no
   dialog is open, so the page behind a dialog doesn't scroll. */
static void open_dialog(int d, const char* id) {
  S.dialog = d;
  if (id) strcpy(S.dialog_id, id);
  K.dialog_open = d != D_NONE;
  K.scroll = d != D_NONE ? NULL : &S.list;
}

/* Reads every record of the store into fresh rows. Pointers to a Snip or its strings are stale
   after this call. */
static void rebuild(void) {
  free_rows();
  for (int i = 0; i < S.store.n; ++i) {
    const Record* r = S.store.recs[i];
    if (!r->has_entry) continue;
    int cl = 0, nl = 0;
    const char* c = jstr(&r->fields, "c", &cl);
    if (!c) continue;
    Snip s;
    memset(&s, 0, sizeof s);
    clean(c, cl, 1000, &s.command);
    /* A command that was nothing but spaces or control characters leaves no row, and its buffer
       has to be freed here because no row will own it. */
    if (!s.command.n) {
      str_free(&s.command);
      continue;
    }
    const char* nm = jstr(&r->fields, "n", &nl);
    if (nm) clean(nm, nl, 60, &s.name);
    if (!s.name.n) name_from_command(&s.command, &s.name);
    double t;
    /* A record without a time counts as 0 and so sorts to the top. */
    s.t = jnum(&r->fields, "t", &t) ? (int64_t)trunc(t) : 0;
    strncpy(s.id, record_id(&S.store, r), 32);
    if (S.n == S.cap) {
      S.cap = S.cap ? S.cap * 2 : 16;
      S.rows = (Snip*)realloc(S.rows, sizeof(Snip) * (size_t)S.cap);
    }
    /* The struct copy hands both strings over to the row, so s must not be freed. */
    S.rows[S.n++] = s;
  }
  sort_rows(S.rows, S.n, sizeof(Snip), order);
  /* The snippet in an open dialog may have been deleted by the change that led here. */
  if (S.dialog != D_NONE && find_row(S.dialog_id) < 0) open_dialog(D_NONE, NULL);
  layout();
}

/* ---- writing ---- */

static bool taken(const char* id) { return store_find(&S.store, id) != NULL; }

static bool put(const char* id, JObj* f) {
  return show_status(store_put(&S.store, id, f), "That's too much to keep in one entry.",
                     "This mini-app can't keep any more here.");
}

/* The rebuild runs at once so that the new row has an index to scroll to. If the store refuses the
   record, the list and the offset stay as they were. */
static void save_new(const char* command, const char* name, int64_t t) {
  char id[9];
  new_record_id(id, taken);
  JObj f = {0};
  jobj_set_str(&f, "n", name, (int)strlen(name));
  jobj_set_str(&f, "c", command, (int)strlen(command));
  jobj_set_num(&f, "t", (double)t);
  if (put(id, &f)) {
    rebuild();
    int at = find_row(id);
    if (at >= 0) {
      /* Moves the list only as far as needed. With an area 400 high and offset 0, row 10 has its
         top at 520 and its bottom at 572, so the offset becomes 172. */
      float top = (float)at * ROW;
      if (top < S.list.offset) S.list.offset = top;
      else if (top + ROW > S.list.offset + S.list.area.h) S.list.offset = top + ROW - S.list.area.h;
      scroll_clamp(&S.list);
    }
  }
  jobj_free(&f);
}

/* Here name is the key of the field to replace, "c" or "n". Starting from the record's present
   fields keeps the others, among them the time that fixes its place in the list. A snippet that
   has gone in the meantime is left alone. */
static void rewrite(const char* id, const char* name, const Str* value) {
  const Record* r = store_find(&S.store, id);
  if (!r) return;
  JObj f = {0};
  record_fields(r, &f);
  jobj_set_str(&f, name, value->p, value->n);
  put(id, &f);
  jobj_free(&f);
}

static void seed(void) {
  static const char* const starters[6][2] = {{"Status", "git status"},
                                             {"Recent commits", "git log --oneline -20"},
                                             {"What changed", "git diff --stat"},
                                             {"Branches, newest first", "git branch --sort=-committerdate"},
                                             {"Stashed work", "git stash list"},
                                             {"Everything here", "ls -la"}};
  Str seeded = {0};
  bool have = kv_read("seeded", 6, &seeded);
  str_free(&seeded);
  if (have || K.read_only) return;
  /* Each starter gets a time one millisecond after the one before, which keeps them in the order
     of the table. */
  int64_t now = (int64_t)host_epoch_ms();
  bool any = false;
  for (int i = 0; i < S.store.n; ++i) any |= S.store.recs[i]->has_entry;
  if (!any)
    for (int i = 0; i < 6; ++i) save_new(starters[i][1], starters[i][0], now + i);
  /* The marker is written even when there were snippets already, so deleting them all later
     doesn't bring the starters in. */
  JObj f = {0};
  jobj_set_num(&f, "at", (double)now);
  store_put_key(&S.store, "seeded", &f);
  jobj_free(&f);
  /* Each save_new scrolls to its new row, so the list is put back to the top. */
  S.list.offset = 0;
}

/* ---- prompts and actions ---- */

static void answer(int purpose, const char* key, const char* text, int len) {
  Str v = {0};
  switch (purpose) {
    case P_COMMAND: {
      clean(text, len, 1000, &v);
      if (!v.n) break;
      Str name = {0};
      cut_chars(v.p, v.n, 60, &name);
      ask_text("A name for it", str_c(&name), P_NAME, v.p);
      str_free(&name);
      break;
    }
    case P_NAME: {
      Str command = {0};
      str_adds(&command, key);
      clean(text, len, 60, &v);
      if (!v.n) name_from_command(&command, &v);
      save_new(command.p, v.p, (int64_t)host_epoch_ms());
      str_free(&command);
      break;
    }
    case P_EDIT:
      clean(text, len, 1000, &v);
      if (v.n) rewrite(key, "c", &v);
      break;
    case P_RENAME:
      clean(text, len, 60, &v);
      if (v.n) rewrite(key, "n", &v);
      break;
    default: break;
  }
  str_free(&v);
}

/* Leaving the name prompt still saves the command, under a name made from it. Cancelling one of
   the other prompts changes nothing. */
static void cancelled(int purpose, const char* key) {
  if (purpose != P_NAME) return;
  Str command = {0}, name = {0};
  str_adds(&command, key);
  name_from_command(&command, &name);
  save_new(command.p, name.p, (int64_t)host_epoch_ms());
  str_free(&command);
  str_free(&name);
}

static void add(void) {
  if (!K.read_only) ask_text("Command to save, as you would type it", "", P_COMMAND, NULL);
}

static bool key(int code) {
  if (S.dialog == D_NONE && code == 13) return true; /* Enter does nothing here */
  return false;
}

static void action(int a, int arg) {
  /* Presses on a row carry its index. Presses in a dialog carry a menu entry or nothing of use, so
     their row is looked up by the remembered id. */
  int at = (a == A_RUN || a == A_MENU) ? arg : (S.dialog != D_NONE ? find_row(S.dialog_id) : -1);
  Snip* s = at >= 0 && at < S.n ? &S.rows[at] : NULL;
  switch (a) {
    case A_ADD: add(); break;
    case A_RUN:
      if (s) run_host_action(HOST_TYPE, s->command.p, NULL, NULL, 0);
      break;
    case A_MENU:
      if (s) open_dialog(D_MENU, s->id);
      break;
    case A_ENTRY: {
      if (!s) break;
      char id[33];
      strcpy(id, s->id);
      open_dialog(D_NONE, NULL);
      /* Entries 0 to 2 only use the command and work on a read-only page. From 3 on they would
         change the store, so the read-only check stands between them. */
      if (arg == 0) run_host_action(HOST_TYPE, s->command.p, NULL, NULL, 0);
      else if (arg == 1) run_host_action(HOST_OPEN, NULL, NULL, s->command.p, 0);
      else if (arg == 2) run_host_action(HOST_COPY, s->command.p, NULL, NULL, 0);
      else if (K.read_only) break;
      else if (arg == 3) ask_text("Command", s->command.p, P_EDIT, id);
      else if (arg == 4) ask_text("A name for it", s->name.p, P_RENAME, id);
      else open_dialog(D_DELETE, id);
      break;
    }
    case A_CONFIRM_DELETE:
      if (s) {
        if (K.read_only) show_status(STORE_READ_ONLY, "", "");
        else store_delete(&S.store, s->id);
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

static void draw(void) {
  regions_clear();
  layout();
  float w = K.w, off = S.list.offset;
  Str fitted = {0};
  for (int i = 0; i < S.n; ++i) {
    float y = 56 + ROW * (float)i - off;
    /* Rows wholly above or below the list area are skipped, for drawing as well as for regions. */
    if (y + ROW <= 56 || y >= K.h) continue;
    Snip* s = &S.rows[i];
    const Region* hr = hovered_region();
    bool hovered = hr && (hr->action == A_RUN || hr->action == A_MENU) && hr->arg == i;
    if (hovered) {
      fill_color(rgba(0xffffff, 0.04f));
      host_fill_rect(0, y, w, ROW);
    }
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(16, y + 51, w - 32, 1);
    /* The text runs from 16 to 12 short of the Type button, whose left edge is at w - 124. */
    float avail = w - 124 - 12 - 16;
    font(15);
    fit_text(s->name.p, s->name.n, avail, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, 16, y + 23.4f);
    font(13);
    fit_text(s->command.p, s->command.n, avail, &fitted);
    fill_color(rgb(C_ACCENT_HOVER));
    draw_text(fitted.p, fitted.n, 16, y + 40.68f);
    /* The region of the whole row goes in first and those of the two buttons after it, as they lie
       on top of it. */
    region_add_clipped((Rect){0, y, w, ROW}, S.list.area, A_RUN, i);
    Rect type = {w - 124, y + 10, 64, 32};
    draw_button(type, "Type", BTN_SECONDARY, hovering(A_RUN, i) && rect_has(type, K.px, K.py));
    region_add_clipped(type, S.list.area, A_RUN, i);
    Rect menu = {w - 52, y + 8, 36, 36};
    bool mh = hovering(A_MENU, i);
    if (mh) fill_round_rect(menu, 6, rgba(0xffffff, 0.04f));
    fill_color(rgb(mh ? C_TEXT : C_MUTED));
    for (int d = -1; d <= 1; ++d) host_fill_circle(menu.x + 18 + 5.2f * (float)d, menu.y + 18, 1.5f);
    region_add_clipped(menu, S.list.area, A_MENU, i);
  }
  str_free(&fitted);
  if (!S.n) {
    float base = (K.h - 56) / 2;
    font(16);
    fill_color(rgb(C_TEXT));
    text_centered("No snippets yet.", 16, w / 2, base + 54);
    if (!K.read_only) {
      static const char hint[] = "Press + Add to save a command you type often.";
      font(13);
      fill_color(rgb(C_MUTED));
      text_centered(hint, (int)sizeof hint - 1, w / 2, base + 76);
    }
  }
  draw_scrollbar(&S.list, true);
  Str count = {0};
  if (S.n) {
    str_add_int(&count, S.n);
    str_adds(&count, S.n == 1 ? " snippet" : " snippets");
  }
  header("Snippets", str_c(&count), "+ Add", A_ADD, w - 148);
  str_free(&count);
}

static void overlay(void) {
  int at = S.dialog != D_NONE ? find_row(S.dialog_id) : -1;
  if (at < 0) return;
  Snip* s = &S.rows[at];
  if (S.dialog == D_DELETE) {
    Str body = {0};
    str_adds(&body, "\xE2\x80\x9C");
    str_add(&body, s->name.p, s->name.n);
    str_adds(&body, "\xE2\x80\x9D goes from this list.");
    confirm_dialog("Delete this snippet?", body.p, 3, "Delete", true, A_CONFIRM_DELETE, A_CLOSE);
    str_free(&body);
    return;
  }
  static const char* const entries[6] = {"Type into your shell", "Open a new shell with it", "Copy",
                                         "Edit the command",     "Rename",                   "Delete"};
  /* A read-only page shows just the first three entries, the ones action still carries out there. */
  int n = K.read_only ? 3 : 6;
  regions_clear();
  Rect p = dialog_frame((float)n * 36 + 100);
  region_add(p, -1, 0);
  Str fitted = {0};
  font(16);
  fit_text(s->name.p, s->name.n, p.w - 40, &fitted);
  fill_color(rgb(C_TEXT));
  draw_text(fitted.p, fitted.n, p.x + 20, p.y + 35);
  str_free(&fitted);
  for (int i = 0; i < n; ++i) {
    Rect e = {p.x + 8, p.y + 48 + 36 * (float)i, p.w - 16, 36};
    if (hovering(A_ENTRY, i)) fill_round_rect(e, 6, rgba(0xffffff, 0.04f));
    font(15);
    fill_color(rgb(i == 5 ? C_DANGER : C_TEXT));
    draw_texts(entries[i], e.x + 12, e.y + 23);
    region_add(e, A_ENTRY, i);
  }
  float kw = fmaxf(88, button_width("Cancel"));
  Rect cancel = {p.x + p.w - 20 - kw, p.y + p.h - 14 - 34, kw, 34};
  draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
  region_add(cancel, A_CLOSE, 0);
}

/* Seeding waits for the first frame after init, and the flag keeps later frames from reading the
   marker again. */
static void frame(void) {
  if (!S.considered) {
    S.considered = true;
    seed();
  }
}

/* The page can turn read-only while the delete question is open, and the question is then
   withdrawn. */
static void context(void) {
  if (K.read_only && S.dialog == D_DELETE) open_dialog(D_NONE, NULL);
}

static void resize(void) { layout(); }

static void init(int32_t seed_arg) {
  (void)seed_arg;
  /* What the last run holds has to be released before the memset wipes the pointers. On the first
     run S is all zero and there are no rows to free. */
  free_rows();
  free(S.rows);
  store_close(&S.store);
  memset(&S, 0, sizeof S);
  new_writer_id(0, false);
  store_open(&S.store, "snip:", "snippets", K.writer);
  K.store = &S.store;
  K.scroll = &S.list;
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
    .prompt_cancelled = cancelled,
    .context = context,
    .cannot_collect = "This page can't collect text, so snippets can't be saved here.",
};
