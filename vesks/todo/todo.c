/* To-do: a checklist the room shares. Items live under "item:<id>" with
 * tombstones for removed ones, and every change goes out on "todo" at
 * once. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Row i is drawn with its top at HEAD + ROW * i - offset, and hit() solves the same formula for i.
   The offsets inside a row in draw(), such as the rule at y + 39, assume a height of 40, so they
   have to change with it. */
#define ROW 40.0f
#define HEAD 56.0f
/* 30 days of 86,400,000 ms. load_one compares it with the age of a tombstone's u stamp. */
#define TOMBSTONE_DAYS_MS 2592000000.0

/* u and o say when and by which writer the item was last changed, and they decide which of two
   versions wins. c is the creation time and serves just for sorting. The item owns the text in t,
   so copying the struct moves that ownership and the source must not be freed as well. */
typedef struct {
  int64_t u, c;
  char id[33], o[33];
  Str t;
  bool removed, done;
} Item;

/* The order matters: kinds from T_TOGGLE up carry an item id, and run() and draw() test for them
   with kind >= T_TOGGLE. */
enum { T_NONE, T_ADD, T_CLEAR, T_TOGGLE, T_EDIT, T_DELETE, T_MARGIN };

typedef struct {
  int kind;
  char id[33];
} Target;

/* Remembers what a text prompt was opened for until its answer arrives. The item is kept by id,
   because sorting can move it to another index in the meantime. */
typedef struct {
  int32_t id;
  bool has_item;
  char item[33];
} OpenPrompt;

/* n counts tombstones too. After layout() the items that aren't removed fill indexes 0 to visible
   - 1, which drawing, hit testing and counting rely on. */
static struct {
  int32_t sub;
  bool subscribed;
  Item* items;
  int n, cap;
  int visible;
  float offset;
  Target hover, pressed;
  OpenPrompt* prompts;
  int nprompts, cap_prompts;
} T;

/* ---- items ---- */

/* Control characters become spaces, white space is trimmed, 200 kept. */
static void clean_text(const char* s, int n, Str* out) {
  Str tmp = {0};
  uint32_t cp;
  for (int i = 0; i < n;) {
    int next = utf8_next(s, n, i, &cp);
    /* A line break in pasted text becomes a space here. A real U+FFFD takes three bytes in UTF-8,
       so one that used a single byte is a malformed byte and is replaced; other characters are
       copied as they are. */
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) str_addc(&tmp, ' ');
    else if (cp == 0xFFFD && next - i == 1) str_add_cp(&tmp, 0xFFFD);
    else str_add(&tmp, s + i, next - i);
    i = next;
  }
  str_trim(&tmp);
  cut_chars(str_c(&tmp), tmp.n, 200, out);
  /* The cut can fall just after a space, so the end is trimmed a second time. */
  str_trim(out);
  str_free(&tmp);
}

/* An entry as read from the store or a message; false when unreadable. */
static bool read_item(const JObj* o, const char* id, int id_len, bool del, Item* out) {
  memset(out, 0, sizeof *out);
  /* The id must be at most 32 bytes long; the zero fill above supplies its terminator. message()
     checks the id before it gets here. */
  memcpy(out->id, id, (size_t)id_len);
  if (!read_entry_stamp(o, del, &out->u, out->o, &out->removed)) return false;
  /* A tombstone needs no more than its stamp, so missing text, state or creation time doesn't make
     it unreadable. */
  if (out->removed) return true;
  int tl = 0;
  const char* t = jstr(o, "t", &tl);
  if (!t) return false;
  clean_text(t, tl, &out->t);
  /* From here on each failure frees the text first, since callers drop the item when the result is
     false. */
  if (!out->t.n) {
    str_free(&out->t);
    return false;
  }
  const JField* fd = jobj_get(o, "d");
  if (fd && (fd->kind == J_BOOL || (fd->kind == J_NUM && (fd->num == 0 || fd->num == 1)))) {
    out->done = fd->num != 0;
  } else {
    str_free(&out->t);
    return false;
  }
  double c;
  if (!jnum(o, "c", &c)) {
    str_free(&out->t);
    return false;
  }
  out->c = round_half_away(c);
  return true;
}

/* A tombstone is written as x, u and o alone; a live item has t, d, c, u and o. read_item expects
   these same fields. */
static void write_value(const Item* it, Str* out) {
  JObj o = {0};
  if (it->removed) {
    jobj_set_num(&o, "x", 1);
  } else {
    jobj_set_str(&o, "t", str_c(&it->t), it->t.n);
    jobj_set_num(&o, "d", it->done ? 1 : 0);
    jobj_set_num(&o, "c", (double)it->c);
  }
  jobj_set_num(&o, "u", (double)it->u);
  jobj_set_str(&o, "o", it->o, (int)strlen(it->o));
  json_write_object(&o, out);
  jobj_free(&o);
}

static void store_item(const Item* it) {
  Str key = {0}, value = {0};
  str_adds(&key, "item:");
  str_adds(&key, it->id);
  write_value(it, &value);
  host_kv_set(key.p, key.n, value.p, value.n);
  str_free(&key);
  str_free(&value);
}

/* Tombstones are found as well, so that a late, older message is compared with the removal instead
   of bringing the item back. The index holds just until the next layout(), which sorts. */
static int find_item(const char* id) {
  for (int i = 0; i < T.n; ++i)
    if (strcmp(T.items[i].id, id) == 0) return i;
  return -1;
}

/* Open items come first, then done ones, then tombstones, with older before newer inside a group.
   The id settles equal creation times, so the same items sort the same way in another instance. */
static int order(const void* a, const void* b) {
  const Item *x = (const Item*)a, *y = (const Item*)b;
  if (x->removed != y->removed) return x->removed ? 1 : -1;
  if (x->done != y->done) return x->done ? 1 : -1;
  if (x->c != y->c) return x->c < y->c ? -1 : 1;
  return strcmp(x->id, y->id);
}

static float list_bottom(void);

static void layout(void) {
  /* Sorting moves the structs, so Item pointers and indexes taken before this call no longer fit. */
  sort_rows(T.items, T.n, sizeof(Item), order);
  T.visible = 0;
  while (T.visible < T.n && !T.items[T.visible].removed) ++T.visible;
  /* list_bottom() counts done items among the visible ones, so the sort and the count must come
     first. With K.h at 400 and the clear bar showing, h is 360 - 56 = 304; ten rows take 400, so
     the offset can reach 96. */
  float h = list_bottom() - HEAD;
  float max = fmaxf(0, ROW * (float)T.visible - h);
  if (T.offset > max) T.offset = max;
  if (T.offset < 0) T.offset = 0;
  K.dirty = true;
}

/* The later stamp wins and the greater writer id breaks a tie. An identical stamp and writer is
   not newer, so an echo of a change already held has no effect. */
static bool newer(const Item* in, const Item* cur) {
  if (in->u != cur->u) return in->u > cur->u;
  return strcmp(in->o, cur->o) > 0;
}

/* Takes the item (moved); from a message, a replaced own version is
 * written to the store by this instance. */
static void merge(Item* in, bool from_message) {
  int at = find_item(in->id);
  if (at < 0) {
    if (T.n == T.cap) {
      T.cap = T.cap ? T.cap * 2 : 32;
      T.items = (Item*)realloc(T.items, sizeof(Item) * (size_t)T.cap);
    }
    /* The array takes over the text. An item seen for the first time is not written to the store
       here, even when it came in a message. */
    T.items[T.n++] = *in;
    return;
  }
  Item* cur = &T.items[at];
  if (!newer(in, cur)) {
    str_free(&in->t);
    return;
  }
  /* Must be read before the new version overwrites the writer id in cur. */
  bool was_mine = strcmp(cur->o, K.writer) == 0;
  str_free(&cur->t);
  *cur = *in;
  if (from_message && was_mine) store_item(cur);
}

/* Returns true just for a tombstone older than the limit, which is also kept out of the list.
   Unreadable entries and merged ones return false. */
static bool load_one(void* ctx, const char* id, int id_len, const JObj* o) {
  Item it;
  if (!read_item(o, id, id_len, false, &it)) return false;
  if (it.removed && (double)it.u < *(const double*)ctx - TOMBSTONE_DAYS_MS) return true;
  merge(&it, false);
  return false;
}

static void load(void) {
  double now = host_epoch_ms();
  kv_each_record("item:", load_one, &now);
}

/* ---- geometry ---- */

static int done_count(void) {
  int d = 0;
  for (int i = 0; i < T.visible; ++i) d += T.items[i].done;
  return d;
}

static bool clear_shows(void) { return !K.read_only && done_count() > 0; }
static float list_bottom(void) { return clear_shows() ? K.h - 40 : K.h; }

/* Header and bottom bar are tested before the rows, so a row scrolled beneath them can't be hit.
   The rectangles repeat the ones used in draw() and must stay equal to them. */
static Target hit(float x, float y) {
  Target t = {T_NONE, ""};
  float w = K.w, h = K.h;
  if (y < HEAD) {
    if (!K.read_only && x >= w - 92 && x < w - 16 && y >= 12 && y < 44) t.kind = T_ADD;
    return t;
  }
  if (y >= list_bottom()) {
    if (clear_shows() && x >= w - 116 && x < w - 16 && y >= h - 34 && y < h - 6) t.kind = T_CLEAR;
    return t;
  }
  if (K.read_only || x < 0 || x >= w) return t;
  /* With an offset of 20 and y at 100 this is (20 + 100 - 56) / 40 = 1.6, so row 1. */
  int row = (int)floorf((T.offset + y - HEAD) / ROW);
  if (row < 0 || row >= T.visible) return t;
  strcpy(t.id, T.items[row].id);
  /* In a view 400 wide, x below 44 toggles, up to 348 edits, up to 380 deletes, and the rest is
     margin, which highlights the row but does nothing when pressed. */
  t.kind = x < 44 ? T_TOGGLE : x < w - 52 ? T_EDIT : x < w - 20 ? T_DELETE : T_MARGIN;
  return t;
}

static bool same_target(Target a, Target b) { return a.kind == b.kind && strcmp(a.id, b.id) == 0; }

/* Rows can move under a pointer that stands still, so the target is worked out again from its last
   position. */
static void rehover(void) {
  if (!K.pointer_seen) return;
  Target t = hit(K.px, K.py);
  if (!same_target(t, T.hover)) K.dirty = true;
  T.hover = t;
}

/* ---- changes ---- */

static void change(Item* it) {
  int64_t now = (int64_t)host_epoch_ms();
  /* The stamp grows even if the clock is behind: with u at 1000 and a clock of 900 it becomes
     1001, so the change still beats the version it replaces. */
  it->u = it->u + 1 > now ? it->u + 1 : now;
  strcpy(it->o, K.writer);
  store_item(it);
  Str m = {0};
  str_adds(&m, it->removed ? "{\"op\":\"del\",\"id\":" : "{\"op\":\"put\",\"id\":");
  json_write_string(&m, it->id, (int)strlen(it->id));
  if (!it->removed) {
    str_adds(&m, ",\"t\":");
    json_write_string(&m, str_c(&it->t), it->t.n);
    str_adds(&m, it->done ? ",\"d\":1,\"c\":" : ",\"d\":0,\"c\":");
    str_add_int(&m, it->c);
  }
  str_adds(&m, ",\"u\":");
  str_add_int(&m, it->u);
  str_adds(&m, ",\"o\":");
  json_write_string(&m, it->o, (int)strlen(it->o));
  str_addc(&m, '}');
  if (T.subscribed) host_realtime_publish("todo", 4, m.p, m.n);
  str_free(&m);
}

static void changed(void) {
  layout();
  rehover();
  K.dirty = true;
}

/* A null item asks about the prompt for a new item. This keeps a second prompt from opening for
   the same purpose. */
static bool prompt_open_for(const char* item) {
  for (int i = 0; i < T.nprompts; ++i)
    if (item ? (T.prompts[i].has_item && strcmp(T.prompts[i].item, item) == 0) : !T.prompts[i].has_item) return true;
  return false;
}

static void open_prompt(const char* label, const char* initial, const char* item) {
  int32_t id = host_text_prompt(label, (int)strlen(label), initial, (int)strlen(initial));
  if (id <= 0) {
    static const char line[] = "todo: this page can't collect text, so items can't be added or edited here";
    host_log(line, (int)sizeof line - 1);
    return;
  }
  if (T.nprompts == T.cap_prompts) {
    T.cap_prompts = T.cap_prompts ? T.cap_prompts * 2 : 4;
    T.prompts = (OpenPrompt*)realloc(T.prompts, sizeof(OpenPrompt) * (size_t)T.cap_prompts);
  }
  OpenPrompt p = {id, item != NULL, ""};
  if (item) strcpy(p.item, item);
  T.prompts[T.nprompts++] = p;
}

static void ask_new(void) {
  if (K.read_only || prompt_open_for(NULL)) return;
  open_prompt("New item", "", NULL);
}

static void scroll(float d) {
  float h = list_bottom() - HEAD;
  float max = fmaxf(0, ROW * (float)T.visible - h);
  float target = fminf(max, fmaxf(0, T.offset + d));
  /* Rejects infinite and NaN distances, and skips the redraw when the list is already at the end
     it is pushed towards. */
  if (!isfinite(d) || fabsf(target - T.offset) < 0.01f) return;
  T.offset = target;
  K.dirty = true;
  rehover();
}

static void run(Target t) {
  /* The item is looked up by id at the moment of acting, since it may have moved or been removed
     after the press began. */
  int at = t.kind >= T_TOGGLE ? find_item(t.id) : -1;
  Item* it = at >= 0 ? &T.items[at] : NULL;
  bool editable = it && !it->removed && !K.read_only;
  switch (t.kind) {
    case T_ADD: ask_new(); break;
    case T_CLEAR:
      if (K.read_only) break;
      /* change() doesn't reorder the array, so the loop can go by index; the one sort happens in
         changed() after the last item. */
      for (int i = 0; i < T.visible; ++i) {
        Item* d = &T.items[i];
        if (!d->done) continue;
        str_clear(&d->t);
        d->removed = true;
        d->done = false;
        change(d);
      }
      changed();
      break;
    case T_TOGGLE:
      if (!editable) break;
      it->done = !it->done;
      change(it);
      changed();
      break;
    case T_EDIT:
      if (editable && !prompt_open_for(it->id)) open_prompt("Edit item", str_c(&it->t), it->id);
      break;
    case T_DELETE:
      if (!editable) break;
      str_clear(&it->t);
      it->removed = true;
      it->done = false;
      change(it);
      changed();
      break;
    default: break;
  }
}

/* ---- hooks ---- */

static void init(int32_t seed) {
  /* init can run again on a live list, so the texts go first, then the arrays, then the state is
     zeroed. On a first run n is 0 and both arrays are null, which free() accepts. */
  for (int i = 0; i < T.n; ++i) str_free(&T.items[i].t);
  free(T.items);
  free(T.prompts);
  memset(&T, 0, sizeof T);
  new_writer_id(seed, true);
  load();
  layout();
  T.sub = host_realtime_subscribe("todo", 4);
  T.subscribed = T.sub > 0;
}

/* Kind 2 just moves the highlight, 0 starts a press and 1 ends it. An action runs on release, and
   then only if press and release hit the same part of the same item. */
static void pointer(int kind, float x, float y, int button) {
  K.px = x, K.py = y;
  K.pointer_seen = true;
  Target at = hit(x, y);
  if (kind == 2) {
    if (!same_target(at, T.hover)) K.dirty = true;
    T.hover = at;
    return;
  }
  if (button != 0) return;
  if (kind == 0) {
    T.pressed = at;
    /* A press on delete counts only if that row was highlighted beforehand. Without an earlier
       hover, the first press just reveals the cross and the second one deletes. */
    if (at.kind == T_DELETE && !(T.hover.kind != T_NONE && strcmp(T.hover.id, at.id) == 0)) T.pressed.kind = T_NONE;
    if (!same_target(at, T.hover)) K.dirty = true;
    T.hover = at;
  } else if (kind == 1) {
    Target pressed = T.pressed;
    T.pressed.kind = T_NONE;
    if (!same_target(at, T.hover)) K.dirty = true;
    T.hover = at;
    if (pressed.kind != T_NONE && same_target(at, pressed)) run(pressed);
  }
}

static bool key(int code) {
  /* A page is the list height less one row, so one row stays in sight: a list 344 high moves by
     304. */
  float page = fmaxf(ROW, list_bottom() - HEAD - ROW);
  switch (code) {
    case 13:
    case 78: ask_new(); break;
    case 38: scroll(-ROW); break;
    case 40: scroll(ROW); break;
    case 33: scroll(-page); break;
    case 34: scroll(page); break;
    case 36: scroll(-T.offset); break;
    case 35: scroll(ROW * (float)T.visible); break;
    default: break;
  }
  return true;
}

static int wheel(float dx, float dy) {
  (void)dx;
  float before = T.offset;
  scroll(dy);
  return T.offset != before;
}

static void message(int32_t handle, const char* text, int len) {
  if (!T.subscribed || handle != T.sub) return;
  JObj o = {0};
  if (!json_read_object(text, len, &o)) return;
  int il = 0, ol = 0;
  const char* id = jstr(&o, "id", &il);
  const char* op = jstr(&o, "op", &ol);
  bool put = op && ol == 3 && memcmp(op, "put", 3) == 0, del = op && ol == 3 && memcmp(op, "del", 3) == 0;
  Item it;
  /* The order of the tests matters: valid_id has to pass before read_item copies the id into its
     fixed buffer. On success merge() takes over the text. */
  if (id && valid_id(id, il) && (put || del) && read_item(&o, id, il, del, &it)) {
    merge(&it, true);
    changed();
  }
  jobj_free(&o);
}

static void prompt_raw(int32_t id, bool ok, const char* text, int len) {
  int at = -1;
  for (int i = 0; i < T.nprompts; ++i)
    if (T.prompts[i].id == id) at = i;
  if (at < 0) return;
  /* Copied out before the entry is closed up. The entry goes even when the prompt was cancelled,
     so the same prompt can be opened again. */
  OpenPrompt p = T.prompts[at];
  memmove(&T.prompts[at], &T.prompts[at + 1], sizeof(OpenPrompt) * (size_t)(T.nprompts - at - 1));
  --T.nprompts;
  if (!ok) return;
  Str clean = {0};
  clean_text(text, len, &clean);
  if (clean.n && !K.read_only) {
    if (p.has_item) {
      int i = find_item(p.item);
      /* The item may have been removed while the prompt was open, and text that is the same after
         cleaning is not sent out as a change. */
      if (i >= 0 && !T.items[i].removed && !str_eq(&T.items[i].t, clean.p, clean.n)) {
        str_set(&T.items[i].t, clean.p, clean.n);
        change(&T.items[i]);
        changed();
      }
    } else {
      Item it;
      memset(&it, 0, sizeof it);
      /* Draws ids until one is unused; tombstones count as used, so a new item can't fall under an
         old removal. */
      do {
        K.counter += 1;
        uint32_t k = (uint32_t)(0u - K.counter) * 0x9E3779B9u;
        uint32_t e = (uint32_t)(uint64_t)host_epoch_ms();
        uint32_t q = (uint32_t)(host_random() * 4294967296.0);
        hex8(mix32(mix32(k ^ e) ^ q), it.id);
      } while (find_item(it.id) >= 0);
      str_set(&it.t, clean.p, clean.n);
      it.c = (int64_t)host_epoch_ms();
      /* The item goes in with stamp 0 and its text now belongs to the list. change() then stamps
         the copy in the array, which is why it is looked up again. */
      merge(&it, false);
      int at_new = find_item(it.id);
      change(&T.items[at_new]);
      layout();
      /* scroll so the new row shows whole */
      int row = find_item(it.id);
      /* With an offset of 0 and a list 304 high, row 9 has its top at 360 and its end at 400, so
         the offset becomes 96. */
      float top = ROW * (float)row, h = list_bottom() - HEAD;
      if (top < T.offset) T.offset = top;
      else if (top + ROW > T.offset + h) T.offset = top + ROW - h;
      changed();
    }
  }
  str_free(&clean);
}

static void context(void) {
  T.pressed.kind = T_NONE;
  layout();
}

static void resize(void) { layout(); }

/* ---- drawing ---- */

static void draw(void) {
  float w = K.w, h = K.h, bottom = list_bottom();
  if (!T.visible) {
    font(16);
    fill_color(rgb(C_TEXT));
    text_centered("Nothing here yet.", 17, w / 2, (bottom + HEAD) / 2 - 2);
    if (!K.read_only) {
      font(13);
      fill_color(rgb(C_MUTED));
      text_centered("Add the first thing to do.", 26, w / 2, (bottom + HEAD) / 2 + 20);
    }
  }
  Str fitted = {0};
  for (int i = 0; i < T.visible; ++i) {
    float y = HEAD + ROW * (float)i - T.offset;
    /* Rows wholly outside the list are skipped. One that is partly outside is drawn in full and
       covered by the header and the bottom bar, which are painted later for that reason. */
    if (y + ROW <= HEAD || y >= bottom) continue;
    Item* it = &T.items[i];
    bool hovered = T.hover.kind >= T_TOGGLE && strcmp(T.hover.id, it->id) == 0;
    if (hovered) {
      fill_color(rgba(0xffffff, 0.04f));
      host_fill_rect(0, y, w, ROW);
    }
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(16, y + 39, w - 32, 1);
    if (it->done) {
      fill_color(rgb(C_ACCENT));
      host_fill_circle(26, y + 20, 9);
      stroke_color(rgb(C_BG));
      host_set_line_width(2);
      host_begin_path();
      host_move_to(22, y + 20.5f);
      host_line_to(24.5f, y + 23);
      host_line_to(30, y + 17);
      host_stroke();
    } else {
      stroke_color(rgb(hovered && T.hover.kind == T_TOGGLE ? C_ACCENT : C_MUTED));
      host_set_line_width(1.5f);
      host_stroke_circle(26, y + 20, 9);
    }
    font(15);
    fit_text(str_c(&it->t), it->t.n, w - 108, &fitted);
    fill_color(rgb(it->done ? C_MUTED : C_TEXT));
    draw_text(fitted.p, fitted.n, 48, y + 25);
    if (it->done) draw_line(48, y + 20, 48 + text_width(fitted.p, fitted.n), y + 20, 1, rgb(C_MUTED));
    if (hovered) {
      font(18);
      fill_color(rgb(T.hover.kind == T_DELETE ? C_DANGER : C_MUTED));
      text_centered("\xC3\x97", 2, w - 36, y + 26);
    }
  }
  str_free(&fitted);
  /* header */
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, HEAD);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, w, 1);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("To-do", 16, 35);
  float title_w = text_width("To-do", 5);
  if (T.visible) {
    Str count = {0};
    str_add_int(&count, done_count());
    str_adds(&count, " of ");
    str_add_int(&count, T.visible);
    str_adds(&count, " done");
    font(13);
    fill_color(rgb(C_MUTED));
    draw_text(count.p, count.n, 16 + title_w + 12, 35);
    str_free(&count);
  }
  if (!K.read_only) {
    fill_color(rgb(T.hover.kind == T_ADD ? C_ACCENT_HOVER : C_ACCENT));
    host_fill_rect(w - 92, 12, 76, 32);
    font(14);
    fill_color(rgb(C_BG));
    text_centered("+ Add", 5, w - 54, 33);
  } else {
    font(12);
    float tw = text_width("read-only", 9);
    float x = w - 32 - tw;
    stroke_color(rgba(C_MUTED, 0.5f));
    host_set_line_width(1);
    host_stroke_rect(x, 17, tw + 16, 22);
    fill_color(rgb(C_MUTED));
    draw_text("read-only", 9, x + 8, 32);
  }
  if (clear_shows()) {
    fill_color(rgb(C_BG));
    host_fill_rect(0, h - 40, w, 40);
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(0, h - 40, w, 1);
    font(13);
    fill_color(rgb(T.hover.kind == T_CLEAR ? C_DANGER : C_MUTED));
    text_centered("Clear done", 10, w - 66, h - 16);
  }
  float L = bottom - HEAD, content = ROW * (float)T.visible;
  if (content > L && L > 0) {
    Scroll s = {{0, HEAD, w, L}, content, T.offset};
    draw_scrollbar(&s, false);
  }
}

const VeskHooks vesk_hooks = {
    .init = init,
    .draw = draw,
    .key = key,
    .pointer = pointer,
    .wheel = wheel,
    .resize = resize,
    .message = message,
    .prompt_raw = prompt_raw,
    .context = context,
};
