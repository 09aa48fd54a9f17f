/* Notes: a wall of short notes the room keeps, pinned first and newest
 * first; a note opens in a panel to edit, pin, recolour or delete. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Counted in characters by utf8_count, not bytes. The toast and the prompt label in answer() spell
   out 600 in their text, so all three have to change together. */
#define LIMIT 600
#define CARD_H 132.0f
/* The card height plus the 12 pixel gap below it. layout_wall() adds up CARD_H and 12 separately,
   so changing one without the other puts the scroll range out of step with where the cards are
   drawn. */
#define ROW_H 144.0f

/* These ids tie a clickable region to its branch in action(). The number registered with the
   region comes back as arg: a card index for A_OPEN, a colour index for A_COLOUR, and 0 for the
   panel's other buttons. */
enum {
  A_NEW,
  A_OPEN,
  A_CLOSE,
  A_EDIT,
  A_COLOUR_MENU,
  A_COLOUR,
  A_COLOUR_CANCEL,
  A_PIN,
  A_DELETE_ASK,
  A_DELETE_CONFIRM,
  A_DELETE_CANCEL
};
enum { P_NEW, P_EDIT };

/* A display copy of one stored record, thrown away and made again by rebuild(). It owns text and
   lines. time means something only when has_time is set, and lines_w is the width the preview was
   last wrapped to, 0 meaning not yet. */
typedef struct {
  char id[33];
  Str text;
  bool cut;
  int colour;
  bool pinned, has_time, changed;
  double time;
  Lines lines;
  float lines_w;
} Card;

/* The open note is remembered by id and not by index, because rebuild() re-sorts the cards and any
   index or Card pointer held across it may then name another note. */
static struct {
  Store store;
  Card* cards;
  int n, cap;
  Scroll wall, body;
  bool open, colour_mode, confirm;
  char open_id[33];
  Lines body_lines;
  float body_w;
  bool body_stale;
  int64_t bucket;
} N;

/* ---- text ---- */

static bool line_break_cp(uint32_t cp) { return cp == 0x2028 || cp == 0x2029; }

/* The display text: breaks made plain, control characters to spaces,
 * lines trimmed, blank runs folded; `limit` characters at most (0: no cut). */
static void clean_note(const char* s, int n, int limit, Str* out, bool* cut) {
  bool was_cut = false;
  /* This cap applies even when limit is 0, so it bounds the work done on a huge text before any
     cleaning starts. */
  int keep = utf8_prefix(s, n, 4800);
  if (keep < n) was_cut = true;
  n = keep;
  Str plain = {0};
  uint32_t cp;
  for (int i = 0; i < n;) {
    int next = utf8_next(s, n, i, &cp);
    /* A CR and the LF after it are taken as one break. Counted apart, they would look like an
       empty line between two lines of text. */
    if (cp == '\r') {
      str_addc(&plain, '\n');
      if (next < n && s[next] == '\n') ++next;
    } else if (cp == '\n' || line_break_cp(cp)) {
      str_addc(&plain, '\n');
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      str_addc(&plain, ' ');
    } else if (cp == 0xFFFD && next - i == 1) {
      /* A real U+FFFD takes three bytes in UTF-8, so this value with a one-byte step marks a byte
         that did not decode. Writing the character out in full keeps plain valid UTF-8. */
      str_add_cp(&plain, 0xFFFD);
    } else {
      str_add(&plain, s + i, next - i);
    }
    i = next;
  }
  str_clear(out);
  Str line = {0};
  bool blank_pending = false, any = false;
  for (int i = 0; i <= plain.n;) {
    int end = i;
    while (end < plain.n && plain.p[end] != '\n') ++end;
    str_set(&line, plain.p ? plain.p + i : "", end - i);
    str_trim(&line);
    /* A blank line is only noted here and written once more text follows. Blank lines at the start
       and end therefore vanish, and a run between two lines becomes one: "\n a \n\n\n b \n" gives
       "a\n\nb". */
    if (!line.n) {
      if (any) blank_pending = true;
    } else {
      if (any) str_adds(out, blank_pending ? "\n\n" : "\n");
      str_add(out, line.p, line.n);
      any = true;
      blank_pending = false;
    }
    i = end + 1;
    if (end >= plain.n) break;
  }
  /* The limit is checked after cleaning, so trimmed spaces and folded blank lines do not use up
     any of it. The cut may land just after a space or a break, hence the second trim. */
  if (limit > 0 && utf8_count(str_c(out), out->n) > limit) {
    was_cut = true;
    out->n = utf8_prefix(out->p, out->n, limit);
    out->p[out->n] = 0;
    str_trim(out);
  }
  if (!out->p) str_add(out, "", 0);
  if (cut) *cut = was_cut;
  str_free(&plain);
  str_free(&line);
}

/* Brings the stored number into 0 to 5 so that it can index tag_colors directly. 7.9 truncates to
   7 and gives 1; -1 leaves a remainder of -1 and becomes 5. A missing, non-numeric or non-finite
   value gives 2, the colour new notes are written with. */
static int card_colour(const JObj* f) {
  const JField* k = jobj_get(f, "k");
  if (!k || k->kind != J_NUM || !isfinite(k->num)) return 2;
  double t = trunc(k->num);
  double m = fmod(t, 6);
  if (m < 0) m += 6;
  return (int)m;
}

/* ---- the wall ---- */

static int card_order(const void* a, const void* b) {
  /* Pinned cards sort first, then dated ones before undated, then the newest. The id settles what
     is left, so cards with equal times do not swap places from one rebuild to the next. */
  const Card *x = (const Card*)a, *y = (const Card*)b;
  if (x->pinned != y->pinned) return x->pinned ? -1 : 1;
  if (x->has_time != y->has_time) return x->has_time ? -1 : 1;
  if (x->has_time && x->time != y->time) return x->time > y->time ? -1 : 1;
  return strcmp(x->id, y->id);
}

/* Frees what the cards own but keeps the array and its capacity for the next rebuild; init()
   releases the array itself. */
static void free_cards(void) {
  for (int i = 0; i < N.n; ++i) {
    str_free(&N.cards[i].text);
    lines_free(&N.cards[i].lines);
  }
  N.n = 0;
}

static int find_card(const char* id) {
  for (int i = 0; i < N.n; ++i)
    if (strcmp(N.cards[i].id, id) == 0) return i;
  return -1;
}

/* Fits as many columns of at least 200 pixels as the width allows, with 12 between them, and then
   shares out the rest. With K.w at 800, W is 768, 780 / 212 gives 3 columns, and each card is (768
   - 24) / 3 = 248 wide. A narrow page still gets one column, which may be under 200. */
static int columns(float* card_w) {
  float W = fmaxf(0, K.w - 32);
  int n = (int)fmaxf(1, floorf((W + 12) / 212));
  *card_w = fmaxf(1, floorf((W - (float)(n - 1) * 12) / (float)n));
  return n;
}

/* The row count rounds up, so 8 cards in 3 columns take 3 rows: 3 * 132 + 32 for the margins + 2 *
   12 for the gaps = 452. The clamp at the end pulls the offset back when cards have gone or the
   page has grown. */
static void layout_wall(void) {
  float cw;
  int cols = columns(&cw);
  int rows = (N.n + cols - 1) / cols;
  N.wall.area = (Rect){0, 56, K.w, fmaxf(0, K.h - 56)};
  N.wall.content = rows ? (float)rows * CARD_H + 32 + (float)(rows - 1) * 12 : 0;
  scroll_clamp(&N.wall);
}

static void close_panel(void) {
  N.open = N.colour_mode = N.confirm = false;
  K.dialog_open = false;
}

/* Makes the card list afresh from the store, then repairs what depended on the old one: layout,
   wrapped body text, the open panel and the scroll target. Card pointers and indices taken before
   this call must not be used after it. */
static void rebuild(void) {
  free_cards();
  for (int i = 0; i < N.store.n; ++i) {
    const Record* r = N.store.recs[i];
    if (!r->has_entry) continue;
    int tl = 0;
    const char* t = jstr(&r->fields, "t", &tl);
    if (!t) continue;
    Card c;
    memset(&c, 0, sizeof c);
    clean_note(t, tl, LIMIT, &c.text, &c.cut);
    /* A note whose text cleans away to nothing gets no card, so code that works on a card can
       count on some text being there. */
    if (!c.text.n) {
      str_free(&c.text);
      continue;
    }
    /* The card was zeroed and at most 32 of the 33 bytes are written, so the id stays terminated
       even when strncpy adds no terminator. */
    strncpy(c.id, record_id(&N.store, r), 32);
    c.colour = card_colour(&r->fields);
    const JField* p = jobj_get(&r->fields, "p");
    /* Accepts true as well as the number 1, though this code itself writes 0 or 1. */
    c.pinned = p && ((p->kind == J_BOOL && p->num) || (p->kind == J_NUM && p->num == 1));
    double cv, ev;
    bool has_c = jnum(&r->fields, "c", &cv), has_e = jnum(&r->fields, "e", &ev);
    c.has_time = has_c || has_e;
    c.time = has_e ? ev : cv;
    /* A new note is stored with equal "c" and "e", so it reads as added until a later edit moves
       "e" on. */
    c.changed = has_c && has_e && ev > cv;
    if (N.n == N.cap) {
      N.cap = N.cap ? N.cap * 2 : 16;
      N.cards = (Card*)realloc(N.cards, sizeof(Card) * (size_t)N.cap);
    }
    /* The struct copy hands the text buffer to the array, so c.text must not be freed here. */
    N.cards[N.n++] = c;
  }
  sort_rows(N.cards, N.n, sizeof(Card), card_order);
  layout_wall();
  N.body_stale = true;
  /* The open note may have left the store, or no longer have any text to show. The panel has to
     close before the scroll target is chosen below, since that choice reads N.open. */
  if (N.open && find_card(N.open_id) < 0) {
    close_panel();
    show_toast("That note is no longer here.");
  }
  K.scroll = N.open ? (N.confirm ? NULL : &N.body) : &N.wall;
}

/* ---- writing ---- */

static bool taken(const char* id) { return store_find(&N.store, id) != NULL; }

/* Callers that alter a note copy its present fields with record_fields() first and then set the
   ones that change, so the rest go back into the store with them. */
static bool write_note(const char* id, JObj* fields) {
  int status = store_put(&N.store, id, fields);
  return show_status(status, "That note is too big to keep.", "No room left here. Delete a note to make some.");
}

/* Moves the wall just far enough to show the card. 164 is the card with a 16 pixel margin on both
   sides. Index 7 in 3 columns is row 2, top 288; in a view 300 high at offset 0, 288 + 164 = 452
   overshoots, so the offset becomes 152. */
static void scroll_wall_to(int index) {
  float cw;
  int cols = columns(&cw);
  float top = (float)(index / cols) * ROW_H;
  if (top < N.wall.offset) N.wall.offset = top;
  else if (top + 164 > N.wall.offset + N.wall.area.h) N.wall.offset = top + 164 - N.wall.area.h;
  scroll_clamp(&N.wall);
  K.dirty = true;
}

/* Receives the text for both new and edited notes, told apart by purpose. Text that cleans to
   nothing is dropped without a write. Text that is too long is asked for again with the same
   purpose and key, so the next reply still reaches the same note. */
static void answer(int purpose, const char* key, const char* text, int len) {
  Str with_breaks = {0}, clean = {0};
  for (int i = 0; i < len;) {
    /* These three bytes are the ↵ sign that A_EDIT puts in place of line breaks. The spaces A_EDIT
       may add around it end up at line ends, where clean_note() trims them off. */
    if (i + 3 <= len && memcmp(text + i, "\xE2\x86\xB5", 3) == 0) {
      str_addc(&with_breaks, '\n');
      i += 3;
    } else {
      str_addc(&with_breaks, text[i++]);
    }
  }
  /* No limit is passed, so that a long text can be counted and reported instead of being cut. */
  clean_note(str_c(&with_breaks), with_breaks.n, 0, &clean, NULL);
  int chars = utf8_count(clean.p, clean.n);
  if (!clean.n) goto done;
  if (chars > LIMIT) {
    Str toast = {0}, label = {0};
    str_adds(&toast, "Notes hold up to 600 characters. That one has ");
    str_add_int(&toast, chars);
    str_addc(&toast, '.');
    show_toast(toast.p);
    str_adds(&label, "Shorten it to 600 characters (now ");
    str_add_int(&label, chars);
    str_addc(&label, ')');
    ask_text(label.p, clean.p, purpose, key);
    str_free(&toast);
    str_free(&label);
    goto done;
  }
  double now = (double)(int64_t)host_epoch_ms();
  if (purpose == P_NEW) {
    char id[9];
    new_record_id(id, taken);
    JObj f = {0};
    jobj_set_str(&f, "t", clean.p, clean.n);
    jobj_set_num(&f, "k", 2);
    jobj_set_num(&f, "p", 0);
    jobj_set_num(&f, "c", now);
    jobj_set_num(&f, "e", now);
    if (write_note(id, &f)) {
      /* The new card does not exist until the list is rebuilt, and its index is needed to scroll
         to it. It may sit below the pinned notes rather than at the top. */
      rebuild();
      int at = find_card(id);
      if (at >= 0) scroll_wall_to(at);
    }
    jobj_free(&f);
  } else {
    /* Looked up again because the note may have been deleted while the prompt was open, in which
       case the edit is dropped. */
    const Record* r = store_find(&N.store, key);
    int tl = 0;
    const char* t = r ? jstr(&r->fields, "t", &tl) : NULL;
    /* Saving the same text writes nothing, so the note keeps its time and its place on the wall. */
    if (r && !(t && tl == clean.n && memcmp(t, clean.p, (size_t)tl) == 0)) {
      JObj f = {0};
      record_fields(r, &f);
      jobj_set_str(&f, "t", clean.p, clean.n);
      jobj_set_num(&f, "e", now);
      write_note(key, &f);
      jobj_free(&f);
    }
  }
done:
  str_free(&with_breaks);
  str_free(&clean);
}

/* Leaves "e" alone, so pinning or recolouring does not count as a change to the note or make it
   look newer. */
static void change_field(const char* name, double value) {
  const Record* r = store_find(&N.store, N.open_id);
  if (!r) return;
  JObj f = {0};
  record_fields(r, &f);
  jobj_set_num(&f, name, value);
  write_note(N.open_id, &f);
  jobj_free(&f);
}

/* ---- actions ---- */

static void add(void) {
  if (!K.read_only) ask_text("New note", "", P_NEW, NULL);
}

static void action(int a, int arg) {
  /* The card is looked up on each call, and c is null when no panel is open or the note has gone.
     Branches that use it test it first. */
  int at = N.open ? find_card(N.open_id) : -1;
  Card* c = at >= 0 ? &N.cards[at] : NULL;
  switch (a) {
    case A_NEW: add(); break;
    case A_OPEN:
      /* The index dates from when the wall was drawn, and the list may have become shorter since. */
      if (arg >= 0 && arg < N.n) {
        strcpy(N.open_id, N.cards[arg].id);
        N.open = true;
        N.colour_mode = N.confirm = false;
        N.body.offset = 0;
        N.body_stale = true;
        K.dialog_open = true;
        K.scroll = &N.body;
        K.row_step = 44;
      }
      break;
    case A_CLOSE: close_panel(); break;
    case A_EDIT:
      if (c) {
        bool breaks = strchr(c->text.p, '\n') != NULL;
        Str initial = {0};
        for (int i = 0; i < c->text.n; ++i) {
          if (c->text.p[i] == '\n') str_adds(&initial, " \xE2\x86\xB5 ");
          else str_addc(&initial, c->text.p[i]);
        }
        /* The spaced sign turns a one-character break into three. A 600 character note with 250
           breaks would grow to 1100, so past 1000 the sign goes in without spaces, which keeps the
           count at 600. */
        if (utf8_count(initial.p, initial.n) > 1000) {
          str_clear(&initial);
          for (int i = 0; i < c->text.n; ++i) {
            if (c->text.p[i] == '\n') str_adds(&initial, "\xE2\x86\xB5");
            else str_addc(&initial, c->text.p[i]);
          }
        }
        ask_text(breaks ? "Edit note (\xE2\x86\xB5 starts a new line)" : "Edit note", str_c(&initial), P_EDIT, c->id);
        str_free(&initial);
      }
      break;
    case A_COLOUR_MENU:
      if (!K.read_only) N.colour_mode = true;
      break;
    case A_COLOUR:
      N.colour_mode = false;
      if (c && arg != c->colour) change_field("k", arg);
      break;
    case A_COLOUR_CANCEL: N.colour_mode = false; break;
    case A_PIN:
      if (c) change_field("p", c->pinned ? 0 : 1);
      break;
    case A_DELETE_ASK:
      if (!K.read_only && c) {
        N.confirm = true;
        K.scroll = NULL;
      }
      break;
    case A_DELETE_CONFIRM:
      if (c) {
        if (K.read_only) show_status(STORE_READ_ONLY, "", "");
        else store_delete(&N.store, N.open_id);
      }
      close_panel();
      K.scroll = &N.wall;
      /* Opening a note set the step to 44 for its text; the wall moves by whole rows of cards. */
      K.row_step = ROW_H;
      break;
    case A_DELETE_CANCEL:
      N.confirm = false;
      K.scroll = &N.body;
      break;
    default: break;
  }
  K.dirty = true;
}

/* Goes back one level: from the delete question to the panel, or from the panel to the wall. The
   scroll target has to follow, as the question had set it to NULL. */
static void dismiss(void) {
  if (N.confirm) {
    N.confirm = false;
    K.scroll = &N.body;
  } else {
    close_panel();
    K.scroll = &N.wall;
    K.row_step = ROW_H;
  }
  K.dirty = true;
}

/* Returns true when the key is used up. With a panel or the delete question open that holds for
   all codes, including those that do nothing, so the wall behind does not react. Code 27 leaves
   the colour row first and the panel on the next press. */
static bool key(int code) {
  if (N.confirm) {
    if (code == 27) dismiss();
    return true;
  }
  if (!N.open) return false;
  if (code == 27) {
    if (N.colour_mode) N.colour_mode = false;
    else dismiss();
    K.dirty = true;
    return true;
  }
  Scroll* s = &N.body;
  switch (code) {
    case 38: scroll_by(s, -44); break;
    case 40: scroll_by(s, 44); break;
    /* A page is the view height less 44, which keeps two of the 22 pixel text lines in sight, and
       is never under 44 however small the view. */
    case 33: scroll_by(s, -fmaxf(44, s->area.h - 44)); break;
    case 34: scroll_by(s, fmaxf(44, s->area.h - 44)); break;
    case 36: scroll_by(s, -s->offset); break;
    case 35: scroll_by(s, scroll_max(s) - s->offset); break;
    default: break;
  }
  return true;
}

/* ---- drawing ---- */

static void pin_glyph(float cx, float cy, float size, Color c) {
  static const float outline[6][2] = {{-0.11f, -0.4f}, {0.11f, -0.4f}, {0.11f, -0.1f},
                                      {0.27f, 0.08f},  {-0.27f, 0.08f}, {-0.11f, -0.1f}};
/* The pin is laid out upright around 0,0 in units of size, and these two macros turn it by 45
   degrees, 0.7071 being both sine and cosine. At size 16 the tip at (0, 0.46) lands about 5.2 left
   of and 5.2 below the centre. */
#define PX(px, py) (cx + 0.7071f * ((px) - (py)) * size)
#define PY(px, py) (cy + 0.7071f * ((px) + (py)) * size)
  fill_color(c);
  stroke_color(c);
  host_set_line_width(fmaxf(1.5f, size / 10));
  host_begin_path();
  for (int i = 0; i < 6; ++i) {
    if (i == 0) host_move_to(PX(outline[i][0], outline[i][1]), PY(outline[i][0], outline[i][1]));
    else host_line_to(PX(outline[i][0], outline[i][1]), PY(outline[i][0], outline[i][1]));
  }
  host_close_path();
  host_fill();
  host_stroke();
  host_begin_path();
  host_move_to(PX(-0.22f, -0.4f), PY(-0.22f, -0.4f));
  host_line_to(PX(0.22f, -0.4f), PY(0.22f, -0.4f));
  host_stroke();
  host_begin_path();
  host_move_to(PX(0, 0.08f), PY(0, 0.08f));
  host_line_to(PX(0, 0.46f), PY(0, 0.46f));
  host_stroke();
#undef PX
#undef PY
}

static void draw_wall(void) {
  float cw;
  int cols = columns(&cw);
  float off = roundf(N.wall.offset);
  double now = host_epoch_ms();
  Str when = {0};
  Rect clip = {0, 56, K.w, K.h - 56};
  for (int i = 0; i < N.n; ++i) {
    Card* c = &N.cards[i];
    float x = 16 + (float)(i % cols) * (cw + 12), y = 72 + (float)(i / cols) * ROW_H - off;
    /* Cards wholly out of view are skipped before their text is wrapped, so a long wall costs
       little until it is scrolled. */
    if (!(y < K.h && y + CARD_H > 56)) continue;
    Rect r = {x, y, cw, CARD_H};
    bool hovered = hovering(A_OPEN, i);
    Color tag = rgb(tag_colors[c->colour]);
    fill_round_rect(r, 10, hovered ? mix_color(rgb(C_CHIP), tag, 0.16f) : mix_color(rgb(C_PANEL), tag, 0.12f));
    Color edge = tag;
    edge.a = hovered ? 0.6f : 0.3f;
    stroke_round_rect(r, 10, edge, 1);
    /* Wrapping is redone when the column width changes. rebuild() zeroes lines_w, so a changed
       text is wrapped again on its next draw. */
    if (c->lines_w != cw - 28) {
      wrap_text(c->text.p, c->text.n, 15, cw - 28, 4, &c->lines);
      c->lines_w = cw - 28;
    }
    font(15);
    fill_color(rgb(C_TEXT));
    for (int l = 0; l < c->lines.n; ++l)
      draw_text(c->lines.v[l].p, c->lines.v[l].n, x + 14, y + 11 + ((float)l + 0.5f) * 20 + 5.4f);
    if (c->has_time) {
      relative_time(c->time, now, &when);
      font(13);
      fill_color(rgb(C_MUTED));
      draw_text(when.p, when.n, x + 14, y + 118);
    }
    if (c->pinned) pin_glyph(x + cw - 19, y + 113, 16, tag);
    /* Clipped to the area below the header, so the part of a card that has scrolled under it takes
       no clicks there. */
    region_add_clipped(r, clip, A_OPEN, i);
  }
  str_free(&when);
  if (!N.n) {
    font(16);
    fill_color(rgb(C_TEXT));
    text_centered("No notes yet.", 13, K.w / 2, (K.h - 56) / 2 + 54);
    if (!K.read_only) {
      font(13);
      fill_color(rgb(C_MUTED));
      text_centered("Press + Add to write the first one.", 35, K.w / 2, (K.h - 56) / 2 + 76);
    }
  }
  draw_scrollbar(&N.wall, true);
}

static void draw(void) {
  regions_clear();
  layout_wall();
  draw_wall();
  Str count = {0};
  if (N.n) {
    str_add_int(&count, N.n);
    str_adds(&count, N.n == 1 ? " note" : " notes");
  }
  /* Drawn after the wall, as cards are not clipped while painting and would otherwise show over
     the header. */
  header("Notes", str_c(&count), "+ Add", A_NEW, K.w - 148);
  str_free(&count);
}

static void draw_panel(Card* c) {
  float pw = fmaxf(0, fminf(K.w - 32, 440));
  /* The wrapped lines are kept between draws and redone when the width changes or body_stale is
     set. */
  if (N.body_stale || N.body_w != pw) {
    lines_free(&N.body_lines);
    Lines para = {0};
    int i = 0;
    for (;;) {
      int end = i;
      while (end < c->text.n && c->text.p[end] != '\n') ++end;
      wrap_text(c->text.p + i, end - i, 15, pw - 40, 0, &para);
      for (int l = 0; l < para.n; ++l) {
        if (N.body_lines.n == N.body_lines.cap) {
          N.body_lines.cap = N.body_lines.cap ? N.body_lines.cap * 2 : 16;
          N.body_lines.v = (Str*)realloc(N.body_lines.v, sizeof(Str) * (size_t)N.body_lines.cap);
        }
        N.body_lines.v[N.body_lines.n++] = para.v[l];
        /* The line's buffer now belongs to body_lines. Zeroing the old copy keeps lines_free()
           from freeing it as well. */
        memset(&para.v[l], 0, sizeof(Str));
      }
      lines_free(&para);
      if (end >= c->text.n) break;
      i = end + 1;
    }
    if (c->cut && N.body_lines.n) str_adds(&N.body_lines.v[N.body_lines.n - 1], "\xE2\x80\xA6");
    N.body_w = pw;
    N.body_stale = false;
  }
  bool ro = K.read_only;
  float b = ro ? 24 : 66, m = ro ? 0 : 62;
  float content = (float)N.body_lines.n * 22 + 4;
  /* Adds up 48 for the top line, the text, and b for the strip below. With buttons the text area
     gets at least 62: one line needs 26, giving 48 + 62 + 66 = 176, while three need 70, giving
     184. A page too low for that shrinks the text area, which then scrolls. */
  float ph = fmaxf(0, fminf(K.h - 16, 48 + fmaxf(content, m) + b));
  float x = roundf((K.w - pw) / 2), y = roundf((K.h - ph) / 2);
  float body_top = y + 48, body_h = fmaxf(0, ph - 48 - b), body_bottom = body_top + body_h;
  N.body.area = (Rect){x, body_top, pw, body_h};
  N.body.content = content;
  scroll_clamp(&N.body);
  Color tag = rgb(tag_colors[c->colour]);
  Color panel = mix_color(rgb(C_PANEL), tag, 0.08f);
  Rect pr = {x, y, pw, ph};
  /* Drops the regions of the wall behind, so nothing under the panel can be clicked. The panel
     then gets one with -1, which matches no branch in action(); the buttons are added after it. */
  regions_clear();
  region_add(pr, -1, 0);
  fill_color(rgba(0x05070a, 0.72f));
  host_fill_rect(0, 0, K.w, K.h);
  fill_round_rect(pr, 12, panel);
  font(15);
  fill_color(rgb(C_TEXT));
  float off = roundf(N.body.offset);
  for (int i = 0; i < N.body_lines.n; ++i) {
    float yi = y + 50 - off + 22 * (float)i;
    if (yi < body_bottom && yi + 22 > body_top)
      draw_text(N.body_lines.v[i].p, N.body_lines.v[i].n, x + 20, yi + 16.4f);
  }
  /* Text lines that are partly in view are painted whole, so these strips in the panel colour
     cover what sticks out above and below. They have to come after the text and before the border,
     the top line and the buttons. */
  fill_color(panel);
  host_fill_rect(x + 1, y + 12, pw - 2, 36);
  if (y + ph > body_bottom) fill_round_rect((Rect){x, body_bottom, pw, y + ph - body_bottom}, 12, panel);
  Color edge = tag;
  edge.a = 0.45f;
  stroke_round_rect(pr, 12, edge, 1);
  /* This hairline and the one below show that there is more text in that direction; the half pixel
     keeps rounding from setting them off. */
  if (N.body.offset > 0.5f) {
    fill_color(rgba(0xffffff, 0.16f));
    host_fill_rect(x + 1, body_top - 1, pw - 2, 1);
  }
  if (content - N.body.offset - body_h > 0.5f) {
    fill_color(rgba(0xffffff, 0.16f));
    host_fill_rect(x + 1, body_bottom, pw - 2, 1);
  }
  draw_scrollbar(&N.body, true);
  /* top line */
  fill_color(tag);
  host_fill_circle(x + 25, y + 24, 5);
  float bx = fmaxf(x, x + pw - 40);
  /* When the panel reaches up into the header, the close button moves left so that its right edge
     stops at K.w - 148, the same position draw() passes to header(). On a page 400 wide it goes
     from 344 to 220. */
  if (y + 8 < 60 && bx > K.w - 180) bx = K.w - 180;
  Rect close = {bx, y + 8, 32, 32};
  bool hover_close = hovering(A_CLOSE, 0);
  if (hover_close) fill_round_rect(close, 6, rgba(0xffffff, 0.04f));
  float cx = close.x + 16, cy = close.y + 16, d = 0.26f * 17.92f;
  draw_line(cx - d, cy - d, cx + d, cy + d, 1.99f, rgb(hover_close ? C_TEXT : C_MUTED));
  draw_line(cx + d, cy - d, cx - d, cy + d, 1.99f, rgb(hover_close ? C_TEXT : C_MUTED));
  region_add(close, A_CLOSE, 0);
  Str meta = {0}, when = {0}, fitted = {0};
  if (c->pinned) str_adds(&meta, "Pinned");
  if (c->has_time) {
    relative_time(c->time, host_epoch_ms(), &when);
    if (c->pinned) str_adds(&meta, c->changed ? " \xC2\xB7 changed " : " \xC2\xB7 added ");
    else str_adds(&meta, c->changed ? "Changed " : "Added ");
    str_add(&meta, when.p, when.n);
  }
  if (!meta.n) str_adds(&meta, "Note");
  font(13);
  fit_text(meta.p, meta.n, close.x - 8 - (x + 38), &fitted);
  fill_color(rgb(C_MUTED));
  draw_text(fitted.p, fitted.n, x + 38, y + 28.68f);
  str_free(&meta);
  str_free(&when);
  str_free(&fitted);
  /* A read-only page gets no buttons and no regions for them, which leaves scrolling and closing. */
  if (ro) return;
  float by = y + ph - 50;
  if (N.colour_mode) {
    for (int i = 0; i < 6; ++i) {
      float dx = x + 29 + 32 * (float)i, dy = y + ph - 33;
      fill_color(rgb(tag_colors[i]));
      host_fill_circle(dx, dy, 9);
      bool hov = hovering(A_COLOUR, i);
      if (i == c->colour || hov) {
        stroke_color(rgb(i == c->colour ? C_TEXT : C_MUTED));
        host_set_line_width(1.5f);
        host_stroke_circle(dx, dy, 12.5f);
      }
      /* The targets are as wide as the 32 pixel spacing of the dots, so they meet without gaps or
         overlap. */
      region_add((Rect){dx - 16, dy - 16, 32, 32}, A_COLOUR, i);
    }
    float cw = button_width("Cancel");
    Rect cancel = {x + pw - 20 - cw, by, cw, 34};
    draw_button(cancel, "Cancel", BTN_QUIET, hovering(A_COLOUR_CANCEL, 0));
    region_add(cancel, A_COLOUR_CANCEL, 0);
    return;
  }
  const char* labels[3] = {"Edit", "Colour", c->pinned ? "Unpin" : "Pin"};
  const int actions[3] = {A_EDIT, A_COLOUR_MENU, A_PIN};
  float bx2 = x + 20;
  for (int i = 0; i < 3; ++i) {
    float w = button_width(labels[i]);
    Rect r = {bx2, by, w, 34};
    draw_button(r, labels[i], BTN_SECONDARY, hovering(actions[i], 0));
    region_add(r, actions[i], 0);
    bx2 += w + 8;
  }
  float dw = button_width("Delete");
  /* Sits at the right edge, but gives way to the buttons before it when the panel is too narrow,
     so they do not overlap. */
  float dx = fmaxf(x + pw - 20 - dw, bx2);
  Rect del = {dx, by, dw, 34};
  draw_button(del, "Delete", BTN_QUIET_DANGER, hovering(A_DELETE_ASK, 0));
  region_add(del, A_DELETE_ASK, 0);
}

static void overlay(void) {
  int at = N.open ? find_card(N.open_id) : -1;
  if (at < 0) return;
  Card* c = &N.cards[at];
  if (!N.confirm) {
    draw_panel(c);
    return;
  }
  /* the first line, cut to 40 characters (back to a blank past the 16th) */
  int end = 0;
  while (end < c->text.n && c->text.p[end] != '\n') ++end;
  Str first = {0}, body = {0};
  int chars = utf8_count(c->text.p, end);
  bool cut = chars > 40;
  str_set(&first, c->text.p, utf8_prefix(c->text.p, end, 40));
  if (cut) {
    int blank = -1, count = 0;
    for (int i = 0; i < first.n; ++i) {
      /* Counts characters by skipping UTF-8 continuation bytes, while blank stays a byte position
         that can be cut at. */
      if ((first.p[i] & 0xC0) != 0x80) ++count;
      if (first.p[i] == ' ' && count > 16) blank = i;
    }
    if (blank > 0) first.n = blank, first.p[blank] = 0;
  }
  /* The ellipsis also appears when a short first line has more lines after it. Loose punctuation
     goes first, so "Milk," becomes "Milk…". */
  if (cut || end < c->text.n) {
    while (first.n > 0 && strchr(" ,;:.-(", first.p[first.n - 1])) first.p[--first.n] = 0;
    str_adds(&first, "\xE2\x80\xA6");
  }
  str_adds(&body, "\xE2\x80\x9C");
  str_add(&body, first.p, first.n);
  str_adds(&body, "\xE2\x80\x9D will be gone for everyone here.");
  confirm_dialog("Delete this note?", body.p, 3, "Delete", true, A_DELETE_CONFIRM, A_DELETE_CANCEL);
  str_free(&first);
  str_free(&body);
}

/* ---- hooks ---- */

static void frame(void) {
  /* Redraws when the clock enters a new 15 second span, which keeps the relative times current
     without painting on every frame: 44999 ms falls in span 2 and 45000 in span 3. */
  int64_t bucket = (int64_t)(host_epoch_ms() / 15000);
  if (bucket != N.bucket) {
    N.bucket = bucket;
    K.dirty = true;
  }
}

static void context(void) {
  /* The page can become read-only while a note is open. The panel stays, but its colour row and
     delete question go, and scrolling returns to the text. */
  if (K.read_only) {
    N.colour_mode = false;
    if (N.confirm) {
      N.confirm = false;
      K.scroll = &N.body;
    }
  }
}

static void resize(void) {
  layout_wall();
  N.body_stale = true;
}

static void init(int32_t seed) {
  (void)seed;
  /* Everything N owns has to be released before the memset wipes the pointers to it, as init may
     run on a state already in use. */
  free_cards();
  lines_free(&N.body_lines);
  store_close(&N.store);
  free(N.cards);
  memset(&N, 0, sizeof N);
  new_writer_id(0, false);
  store_open(&N.store, "note:", "notes", K.writer);
  K.store = &N.store;
  K.row_step = ROW_H;
  rebuild();
  N.bucket = (int64_t)(host_epoch_ms() / 15000);
}

/* ask_text() is answered through .prompt, which hands answer() the purpose and key given with the
   question. */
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
    .cannot_collect = "This page can't collect text, so notes can't be written here.",
};
