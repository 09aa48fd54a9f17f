/* Board: three fixed columns of cards the room shares; cards are added,
 * reworded, coloured, dragged and deleted, and another writer's change
 * lights the card up for a moment. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Shows records of a shared store as cards in three columns and writes the person's changes back
   to it. rebuild turns records into sorted rows and per-column index lists, which layout, draw and
   the pointer hooks read. Changes go the other way, through put or store_delete, and reach the
   rows with a later rebuild. A row index holds only until then, so dialogs, drags, flashes and
   queued renumbering in B remember card ids instead. init must open the store before the first
   rebuild. */
#define FLASH_MS 1800.0
#define MAX_TEXT 140

enum {
  A_ADD,
  A_ADD_IN,
  A_CARD,
  A_EDIT,
  A_MOVE_LEFT,
  A_MOVE_RIGHT,
  A_COLOUR_MENU,
  A_COLOUR,
  A_NO_COLOUR,
  A_DELETE_ASK,
  A_CLEAR_DONE,
  A_CONFIRM,
  A_CLOSE
};
enum { D_NONE, D_MENU, D_COLOUR, D_DELETE, D_CLEAR };
enum { P_NEW, P_EDIT };

static const char* const column_names[3] = {"To do", "Doing", "Done"};

/* A row made from one record. It owns its text and wrapped lines, and pointers to it go stale when
   rebuild replaces the array. */
typedef struct {
  char id[33];
  int column;
  /* Kept apart from p because 0 and negative numbers are valid positions. */
  bool has_p;
  double p;
  int colour; /* -1 none */
  /* Creation time in epoch milliseconds for cards made here; it orders cards without a position
     and breaks ties between equal ones. */
  int64_t c;
  Str text;
  bool untitled;
  Lines lines;
  float height, top; /* top: offset inside the column */
  /* Compared with K.writer in rebuild to tell this writer's changes from others'. */
  char o[33];
} Card;

typedef struct {
  char id[33];
  double start;
} Flash;

/* A new position waiting for frame to write it. */
typedef struct {
  char id[33];
  double p;
} Renumber;

static struct {
  Store store;
  Card* cards;
  int n, cap;
  /* Row indexes of each column's cards, in display order. */
  int col_index[3][512];
  int col_n[3];
  Scroll lists[3];
  Flash flashes[64];
  int nflashes;
  Renumber queue[512];
  int nqueue;
  /* False until the first rebuild is done, so the cards found at start do not light up. */
  bool built;
  int dialog;
  char dialog_id[33];
  /* drag */
  bool dragging;
  char drag_id[33];
  /* How far into the card the press fell; overlay subtracts it so the card does not jump to the
     pointer. */
  float grab_x, grab_y, drag_x, drag_y;
  /* Last pointer movement, for giving up on a stalled drag, and last scroll step, for the speed
     near a list's edge. */
  double drag_moved, drag_tick;
  int target_col, target_index;
  int new_column; /* for P_NEW with AddIn */
} B;

/* ---- reading cards ---- */

static int order(const void* a, const void* b) {
  /* Cards with a position come first, by position; the rest follow by creation time. The id
     settles ties, so the order does not depend on how the store lists its records. */
  const Card *x = (const Card*)a, *y = (const Card*)b;
  if (x->has_p != y->has_p) return x->has_p ? -1 : 1;
  if (x->has_p && x->p != y->p) return x->p < y->p ? -1 : 1;
  if (x->c != y->c) return x->c < y->c ? -1 : 1;
  return strcmp(x->id, y->id);
}

/* The 56 is two margins of 16 and two gaps of 12: a width of 720 gives columns of 221 at 16, 249
   and 482. */
static float column_width(void) { return fmaxf(0, floorf((K.w - 56) / 3)); }
static float column_x(int i) { return 16 + (float)i * (column_width() + 12); }
/* Keeps 48 free below the panels for the tip and the Clear done button when they are shown, else
   16. */
static float bottom(void) { return (B.n > 0 && !K.read_only) ? K.h - 48 : K.h - 16; }
/* The list starts at 100 and leaves 36 for the + button, or 6 when read-only. With a height of 420
   and cards to edit, bottom is 372 and the list is 236 high. */
static float list_height(void) { return bottom() - 64 - 32 - (K.read_only ? 10 : 40); }

static int find_card(const char* id) {
  for (int i = 0; i < B.n; ++i)
    if (strcmp(B.cards[i].id, id) == 0) return i;
  return -1;
}

static void layout(void) {
  float cw = column_width();
  for (int c = 0; c < 3; ++c) {
    float top = 4;
    for (int k = 0; k < B.col_n[c]; ++k) {
      Card* card = &B.cards[B.col_index[c][k]];
      /* The 40 is 16 of card inset, 14 left of the text and 10 right of it. Done cards give up 18
         more for the tick. */
      float tw = cw - 40 - (c == 2 ? 18 : 0);
      wrap_text(card->text.p, card->text.n, 15, tw, 3, &card->lines);
      /* 20 a line plus 20 of padding, with at least one line counted: 40 for one line, 80 for the
         limit of three. */
      card->height = fmaxf(1, (float)card->lines.n) * 20 + 20;
      card->top = top;
      top += card->height + 8;
    }
    B.lists[c].area = (Rect){column_x(c), 100, cw, fmaxf(0, list_height())};
    /* Takes back the last gap of 8 and adds 4 below: one card of 40 gives 4 + 40 + 4 = 48. */
    B.lists[c].content = B.col_n[c] ? top - 8 + 4 : 0;
    scroll_clamp(&B.lists[c]);
  }
}

/* A card already lit starts again instead of taking a second slot. With all 64 slots in use a
   further card stays unlit. */
static void flash(const char* id) {
  for (int i = 0; i < B.nflashes; ++i)
    if (strcmp(B.flashes[i].id, id) == 0) {
      B.flashes[i].start = host_now_ms();
      return;
    }
  if (B.nflashes == 64) return;
  strcpy(B.flashes[B.nflashes].id, id);
  B.flashes[B.nflashes++].start = host_now_ms();
}

static float flash_of(const char* id) {
  double now = host_now_ms();
  for (int i = 0; i < B.nflashes; ++i)
    if (strcmp(B.flashes[i].id, id) == 0) {
      double t = now - B.flashes[i].start;
      if (t < 0 || t >= FLASH_MS) return 0;
      /* Full strength for the first 675 ms, then a straight fade: at 1350 ms it is 0.25 * 1.6 =
         0.4. */
      return (float)fmin(1, (1 - t / FLASH_MS) * 1.6);
    }
  return 0;
}

static void rebuild(void) {
  /* The old rows are kept until the new ones have been compared with them, then freed. */
  Card* old = B.cards;
  int old_n = B.n;
  B.cards = NULL;
  B.n = B.cap = 0;
  for (int i = 0; i < B.store.n; ++i) {
    const Record* r = B.store.recs[i];
    if (!r->has_entry) continue;
    Card c;
    memset(&c, 0, sizeof c);
    /* Copying 32 bytes into a zeroed 33 leaves the terminator in place. */
    strncpy(c.id, record_id(&B.store, r), 32);
    strcpy(c.o, r->o);
    int tl = 0;
    const char* t = jstr(&r->fields, "t", &tl);
    if (t) clean_line(t, tl, MAX_TEXT, &c.text);
    /* A record without usable text still gets a card, so it can be reworded or deleted. The flag
       lets the edit prompt start empty instead of with the placeholder. */
    if (!c.text.n) {
      str_set(&c.text, "Untitled card", 13);
      c.untitled = true;
    }
    double v;
    /* Anything but a whole 0, 1 or 2 falls back to To do, so the value can index the column
       arrays. */
    c.column = (jnum(&r->fields, "s", &v) && v == trunc(v) && v >= 0 && v <= 2) ? (int)v : 0;
    c.has_p = jnum(&r->fields, "p", &v);
    c.p = c.has_p ? v : 0;
    c.colour = (jnum(&r->fields, "k", &v) && trunc(v) >= 0 && trunc(v) <= 5) ? (int)trunc(v) : -1;
    c.c = jnum(&r->fields, "c", &v) ? (int64_t)trunc(v) : 0;
    if (B.n == B.cap) {
      B.cap = B.cap ? B.cap * 2 : 32;
      B.cards = (Card*)realloc(B.cards, sizeof(Card) * (size_t)B.cap);
    }
    B.cards[B.n++] = c;
  }
  sort_rows(B.cards, B.n, sizeof(Card), order);
  B.col_n[0] = B.col_n[1] = B.col_n[2] = 0;
  /* The rows are already sorted, so filling the columns in this order leaves each one sorted too. */
  for (int i = 0; i < B.n; ++i) {
    int c = B.cards[i].column;
    B.col_index[c][B.col_n[c]++] = i;
  }
  if (B.built) {
    for (int i = 0; i < B.n; ++i) {
      Card* c = &B.cards[i];
      /* The person's own changes are not lit up. */
      if (strcmp(c->o, K.writer) == 0) continue;
      const Card* was = NULL;
      for (int k = 0; k < old_n; ++k)
        if (strcmp(old[k].id, c->id) == 0) was = &old[k];
      /* A new card counts as changed, and so does any difference in what the board shows or how it
         is ordered. */
      if (!was || was->column != c->column || was->has_p != c->has_p || (c->has_p && was->p != c->p) ||
          was->colour != c->colour || !str_eq(&was->text, c->text.p, c->text.n))
        flash(c->id);
    }
  }
  B.built = true;
  for (int k = 0; k < old_n; ++k) {
    str_free(&old[k].text);
    lines_free(&old[k].lines);
  }
  free(old);
  layout();
  /* A dialog about a card that is gone closes. Clearing Done is about no single card, so it stays
     open. */
  if (B.dialog != D_NONE && B.dialog != D_CLEAR && find_card(B.dialog_id) < 0) {
    B.dialog = D_NONE;
    K.dialog_open = false;
  }
  /* overlay looks the dragged card up by id and uses the row at once, so a drag must not outlive
     its card. */
  if (B.dragging && find_card(B.drag_id) < 0) {
    B.dragging = false;
    end_press();
  }
}

/* ---- writing ---- */

static bool taken(const char* id) { return store_find(&B.store, id) != NULL; }

/* Tells the person why a write was refused, so callers need only the result. */
static bool put(const char* id, JObj* f) {
  return show_status(store_put(&B.store, id, f), "That's too much to keep on one card.",
                     "The board is full. Clear some cards to add more.");
}

/* Starts from all the record's fields and changes the ones asked for, so the others survive. A
   negative column or a false set_p leaves that field alone, and a name with no value removes the
   field. False when the record is gone or the store refuses. */
static bool write_card(const char* id, int column, bool set_p, double p, const char* name, const JField* value) {
  const Record* r = store_find(&B.store, id);
  if (!r) return false;
  JObj f = {0};
  record_fields(r, &f);
  if (column >= 0) jobj_set_num(&f, "s", column);
  if (set_p) jobj_set_num(&f, "p", p);
  if (name && value && value->kind == J_STR) jobj_set_str(&f, name, value->str, value->str_len);
  else if (name && value) jobj_set_num(&f, name, value->num);
  else if (name) jobj_remove(&f, name);
  bool ok = put(id, &f);
  jobj_free(&f);
  return ok;
}

/* The p for a card placed at index i among `others` (the column's other
 * cards in order); renumbering queued when no value fits. */
static double place(const int* others, int n, int i) {
  /* An index past the end means the end. */
  int k = i < n ? i : n;
  const Card* prev = k > 0 ? &B.cards[others[k - 1]] : NULL;
  const Card* next = k < n ? &B.cards[others[k]] : NULL;
  double p = 1;
  bool ok = true;
  if (prev && !prev->has_p) ok = false;
  if (next && !next->has_p) ok = false;
  if (ok) {
    if (!prev && !next) p = 1;
    else if (prev && !next) p = prev->p + 1;
    else if (!prev) p = next->p - 1;
    else {
      /* Halfway, to six decimals: between 1 and 2 it is 1.5. Between 1 and 1.000001 rounding lands
         on a neighbour, and the test below then calls for renumbering. */
      p = round((prev->p + next->p) / 2 * 1e6) / 1e6;
      if (!(p > prev->p && p < next->p)) ok = false;
    }
    if (fabs(p) >= 1e9) ok = false;
  }
  if (ok) return p;
  for (int j = 0; j < n; ++j) {
    /* Counts from 1 and leaves k + 1 free for the placed card: with three others and k at 1 they
       get 1, 3 and 4, and the card gets 2. */
    double want = j < k ? j + 1 : j + 2;
    const Card* c = &B.cards[others[j]];
    if (c->has_p && c->p == want) continue;
    /* Queued rather than written here, so a long column does not mean hundreds of writes in one
       go; frame works through them. */
    if (B.nqueue < 512) {
      strcpy(B.queue[B.nqueue].id, c->id);
      B.queue[B.nqueue++].p = want;
    }
  }
  return k + 1;
}

static void move_card(const char* id, int column, int index) {
  int at = find_card(id);
  if (at < 0) return;
  int others[512], n = 0, old_index = -1;
  for (int k = 0; k < B.col_n[column]; ++k) {
    if (B.col_index[column][k] == at) {
      old_index = k;
      continue;
    }
    others[n++] = B.col_index[column][k];
  }
  /* The index counts the column without the card itself, so dropping it back where it was gives
     its old index and writes nothing. */
  if (B.cards[at].column == column && old_index == index) return;
  double p = place(others, n, index);
  write_card(id, column, true, p, NULL, NULL);
}

static void answer(int purpose, const char* key, const char* text, int len) {
  Str clean = {0};
  bool cut = clean_line(text, len, MAX_TEXT, &clean);
  /* Blank text changes nothing: no card is made, and an edited one keeps its words. */
  if (!clean.n) goto done;
  if (purpose == P_NEW) {
    char id[9];
    new_record_id(id, taken);
    int column = B.new_column;
    int others[512], n = B.col_n[column];
    /* The new card is in no column yet, so the whole column serves as the others and the card goes
       to its end. */
    memcpy(others, B.col_index[column], sizeof(int) * (size_t)n);
    double p = place(others, n, n);
    JObj f = {0};
    jobj_set_str(&f, "t", clean.p, clean.n);
    jobj_set_num(&f, "s", column);
    jobj_set_num(&f, "p", p);
    jobj_set_num(&f, "c", (double)(int64_t)host_epoch_ms());
    if (put(id, &f) && cut) show_toast("Only the first 140 characters were kept.");
    jobj_free(&f);
  } else {
    JField v = {.kind = J_STR, .str = clean.p, .str_len = clean.n};
    /* Here key is the id handed to ask_text. The notice about cut text waits for a successful
       write, so it does not replace the message put shows on failure. */
    if (write_card(key, -1, false, 0, "t", &v) && cut) show_toast("Only the first 140 characters were kept.");
  }
done:
  str_free(&clean);
}

/* ---- actions ---- */

static void open_dialog(int d, const char* id) {
  B.dialog = d;
  if (id) strcpy(B.dialog_id, id);
  /* Kept in step with B.dialog. Cases that go from one dialog to another set B.dialog alone, as
     this is already true. */
  K.dialog_open = d != D_NONE;
}

static void add(void) {
  if (K.read_only) return;
  B.new_column = 0;
  ask_text("New card", "", P_NEW, NULL);
}

/* What arg means depends on the action: a row for A_CARD, a column for A_ADD_IN, a colour for
   A_COLOUR. Dialog actions find their card by the stored id instead and do nothing to it if it has
   gone. */
static void action(int a, int arg) {
  int at = B.dialog != D_NONE ? find_card(B.dialog_id) : -1;
  Card* c = at >= 0 ? &B.cards[at] : NULL;
  switch (a) {
    case A_ADD: add(); break;
    case A_ADD_IN: {
      if (K.read_only) break;
      Str label = {0};
      str_adds(&label, "New card in ");
      str_adds(&label, column_names[arg]);
      B.new_column = arg;
      ask_text(label.p, "", P_NEW, NULL);
      str_free(&label);
      break;
    }
    case A_CARD:
      if (!K.read_only && arg >= 0 && arg < B.n) open_dialog(D_MENU, B.cards[arg].id);
      break;
    case A_EDIT:
      if (c) ask_text("Edit card", c->untitled ? "" : c->text.p, P_EDIT, c->id);
      open_dialog(D_NONE, NULL);
      break;
    case A_MOVE_LEFT:
    case A_MOVE_RIGHT:
      if (c) {
        int to = c->column + (a == A_MOVE_LEFT ? -1 : 1);
        char id[33];
        strcpy(id, c->id);
        open_dialog(D_NONE, NULL);
        /* The card is not in the target column, so that column's count as the index puts it at the
           end. */
        if (to >= 0 && to <= 2) move_card(id, to, B.col_n[to]);
      }
      break;
    case A_COLOUR_MENU: if (c) B.dialog = D_COLOUR; break;
    case A_COLOUR:
    case A_NO_COLOUR:
      if (c) {
        JField v = {.kind = J_NUM, .num = arg};
        /* A null value makes write_card drop the "k" field, which rebuild reads as no colour. */
        write_card(c->id, -1, false, 0, "k", a == A_COLOUR ? &v : NULL);
      }
      open_dialog(D_NONE, NULL);
      break;
    case A_DELETE_ASK: if (c) B.dialog = D_DELETE; break;
    case A_CLEAR_DONE:
      if (!K.read_only && B.col_n[2]) open_dialog(D_CLEAR, NULL);
      break;
    case A_CONFIRM:
      if (K.read_only) {
        show_status(STORE_READ_ONLY, "", "");
      } else if (B.dialog == D_DELETE && c) {
        store_delete(&B.store, c->id);
      } else if (B.dialog == D_CLEAR) {
        /* The ids are copied out first, so the deleting loop does not lean on rows while the store
           changes. */
        char ids[512][33];
        int n = B.col_n[2];
        for (int k = 0; k < n; ++k) strcpy(ids[k], B.cards[B.col_index[2][k]].id);
        for (int k = 0; k < n; ++k) store_delete(&B.store, ids[k]);
      }
      open_dialog(D_NONE, NULL);
      break;
    case A_CLOSE: open_dialog(D_NONE, NULL); break;
    default: break;
  }
  K.dirty = true;
}

static void dismiss(void) { open_dialog(D_NONE, NULL); }

/* ---- dragging ---- */

static int column_at(float x) {
  /* Reaching 6 to each side covers the gap of 12 exactly: at a width of 720 the first column ends
     at 243, where the second begins. */
  float cw = column_width();
  for (int c = 0; c < 3; ++c)
    if (x >= column_x(c) - 6 && x < column_x(c) + cw + 6) return c;
  return -1;
}

static void drop_target(float x, float y) {
  B.target_col = column_at(x);
  B.target_index = 0;
  if (B.target_col < 0) return;
  int c = B.target_col, idx = 0;
  /* The pointer's height in the list's own coordinates, the ones card tops are kept in. */
  float local = y - 100 + B.lists[c].offset;
  for (int k = 0; k < B.col_n[c]; ++k) {
    const Card* card = &B.cards[B.col_index[c][k]];
    if (strcmp(card->id, B.drag_id) == 0) continue;
    /* Counts the cards whose middle is above the pointer, leaving out the dragged one, as
       move_card expects. Middles at 24, 72 and 120 with the pointer at 80 give index 2. */
    if (local > card->top + card->height / 2) ++idx;
  }
  B.target_index = idx;
}

/* Refusing with false covers presses on anything but a card, and boards that are read-only. */
static bool drag_start(int a, int arg, float x, float y) {
  if (a != A_CARD || K.read_only || arg < 0 || arg >= B.n) return false;
  Card* c = &B.cards[arg];
  B.dragging = true;
  strcpy(B.drag_id, c->id);
  float cx = column_x(c->column) + 8, cy = 100 + c->top - B.lists[c->column].offset;
  /* Measured from where the press began, not from x and y, which may already have moved on. */
  B.grab_x = K.press_x - cx;
  B.grab_y = K.press_y - cy;
  B.drag_x = x, B.drag_y = y;
  B.drag_moved = B.drag_tick = host_now_ms();
  drop_target(x, y);
  K.dirty = true;
  return true;
}

static void drag_move(float x, float y) {
  B.drag_x = x, B.drag_y = y;
  B.drag_moved = host_now_ms();
  drop_target(x, y);
  K.dirty = true;
}

static void drag_end(float x, float y) {
  /* The drag may have been cancelled before the release arrives, by Escape, a timeout or the
     card's deletion. */
  if (!B.dragging) return;
  drop_target(x, y);
  B.dragging = false;
  /* Released outside the columns, the card stays where it was. */
  if (B.target_col >= 0) move_card(B.drag_id, B.target_col, B.target_index);
  K.dirty = true;
}

static void cancel_drag(void) {
  B.dragging = false;
  end_press();
  K.dirty = true;
}

static bool key(int code) {
  if (B.dragging && code == 27) {
    cancel_drag();
    return true;
  }
  return false;
}

static Scroll* scroll_at(float x, float y) {
  (void)y;
  /* An open dialog keeps the columns behind it from scrolling. */
  if (K.dialog_open) return NULL;
  int c = column_at(x);
  return c >= 0 ? &B.lists[c] : NULL;
}

static void frame(void) {
  double now = host_now_ms();
  int w = 0;
  for (int i = 0; i < B.nflashes; ++i) {
    if (now - B.flashes[i].start >= FLASH_MS) continue;
    B.flashes[w++] = B.flashes[i];
  }
  /* Tests the count from before the clean-up, so the frame in which the last flash ends still asks
     for the redraw that removes its light. */
  if (w != B.nflashes || B.nflashes) K.dirty = true;
  B.nflashes = w;
  /* queued renumbering, 32 writes a frame */
  int done = 0;
  while (B.nqueue > 0 && done < 32) {
    Renumber r = B.queue[0];
    memmove(&B.queue[0], &B.queue[1], sizeof(Renumber) * (size_t)(B.nqueue - 1));
    --B.nqueue;
    int at = find_card(r.id);
    /* Cards that are gone or already have the number do not use up one of the 32 writes. */
    if (at < 0 || (B.cards[at].has_p && B.cards[at].p == r.p)) continue;
    ++done;
    if (!write_card(r.id, -1, true, r.p, NULL, NULL)) {
      /* A refused write drops the rest of the queue, instead of failing again and showing its
         message frame after frame. */
      B.nqueue = 0;
      break;
    }
  }
  if (B.dragging) {
    double idle = now - B.drag_moved;
    bool edge = B.drag_x < 8 || B.drag_y < 8 || B.drag_x > K.w - 8 || B.drag_y > K.h - 8;
    /* Ends a drag whose release never came. Near the tile's edge, where the pointer has probably
       left, 1.2 seconds without movement is enough; elsewhere it takes 8. */
    if (idle >= 8000 || (edge && idle >= 1200)) {
      cancel_drag();
      return;
    }
    /* Capped so that a late frame does not make the list jump. */
    double elapsed = fmin(now - B.drag_tick, 50);
    B.drag_tick = now;
    if (B.target_col >= 0) {
      Scroll* s = &B.lists[B.target_col];
      float top = s->area.y, bot = s->area.y + s->area.h;
      /* The speed grows with depth into a zone of 28 on both sides of the edge: 0.4 a millisecond
         on the edge itself, or 6.4 in a 16 ms frame, and up to 0.8 at the outer end. */
      if (B.drag_y < top + 28 && B.drag_y >= top - 28) scroll_by(s, -(float)(0.4 * ((top + 28 - B.drag_y) / 28) * elapsed));
      else if (B.drag_y > bot - 28 && B.drag_y <= bot + 28)
        scroll_by(s, (float)(0.4 * ((B.drag_y - (bot - 28)) / 28) * elapsed));
    }
  }
}

/* ---- drawing ---- */

static void draw_card(const Card* c, float x, float y, float w, bool hovered, float alpha, float intensity) {
  Rect r = {x, y, w, c->height};
  bool done = c->column == 2;
  /* Done cards are dimmed until hovered, on top of the caller's alpha: the faded place of a
     dragged one comes to 0.35 * 0.6 = 0.21. */
  float a = alpha * ((done && !hovered) ? 0.6f : 1.0f);
  Color fill = rgb(hovered ? C_CHIP : C_PANEL);
  fill.a = a;
  fill_round_rect(r, 10, fill);
  stroke_round_rect(r, 10, rgba(0xffffff, (hovered ? 0.16f : 0.08f) * a), 1);
  if (c->colour >= 0) {
    Rect bar = {x + 6, y + 8, 3, c->height - 16};
    fill_round_rect(bar, 1.5f, rgba(tag_colors[c->colour], (done ? 0.5f : 1.0f) * a));
  }
  font(15);
  Color text = rgb(done || c->untitled ? C_MUTED : C_TEXT);
  text.a = a;
  fill_color(text);
  for (int l = 0; l < c->lines.n; ++l) draw_text(c->lines.v[l].p, c->lines.v[l].n, x + 14, y + 25.4f + 20 * (float)l);
  if (done) {
    float cx = x + w - 15, cy = y + 20;
    stroke_color(rgba(C_ACCENT, 0.9f * a));
    host_set_line_width(2);
    host_begin_path();
    host_move_to(cx - 5, cy);
    host_line_to(cx - 1.5f, cy + 3.5f);
    host_line_to(cx + 5, cy - 4);
    host_stroke();
  }
  if (intensity > 0) {
    fill_round_rect(r, 10, rgba(C_ACCENT, 0.14f * intensity));
    stroke_round_rect(r, 10, rgba(C_ACCENT, intensity), 1.5f);
  }
}

static void draw(void) {
  regions_clear();
  layout();
  region_add((Rect){0, 0, K.w, 56}, -1, 0);
  float cw = column_width(), bot = bottom();
  for (int c = 0; c < 3; ++c) {
    float x = column_x(c);
    Rect panel = {x, 64, cw, bot - 64};
    fill_round_rect(panel, 10, rgba(C_PANEL, 0.55f));
    if (B.dragging && B.target_col == c) {
      fill_round_rect(panel, 10, rgba(C_ACCENT, 0.07f));
      stroke_round_rect(panel, 10, rgba(C_ACCENT, 0.5f), 1);
    }
    Scroll* s = &B.lists[c];
    float strongest = 0;
    for (int k = 0; k < B.col_n[c]; ++k) {
      const Card* card = &B.cards[B.col_index[c][k]];
      float cy = s->area.y + card->top - s->offset;
      float intensity = flash_of(card->id);
      /* Taken before cards out of view are skipped, so a change scrolled out of sight still lights
         the column's count. */
      strongest = fmaxf(strongest, intensity);
      if (cy + card->height <= s->area.y - 36 || cy >= s->area.y + s->area.h) continue;
      bool dragged = B.dragging && strcmp(card->id, B.drag_id) == 0;
      bool hovered = !dragged && hovering(A_CARD, B.col_index[c][k]);
      draw_card(card, x + 8, cy, cw - 16, hovered, dragged ? 0.35f : 1, intensity);
      /* Clipped to the list, so the part of a card hidden under a band takes no press. */
      region_add_clipped((Rect){x + 8, cy, cw - 16, card->height}, s->area, A_CARD, B.col_index[c][k]);
    }
    /* the band above the list and the area below it cover clipped cards,
     * painted in the panel's colour as it shows over the background */
    Color band = mix_color(rgb(C_BG), rgb(C_PANEL), 0.55f);
    float lb = s->area.y + s->area.h;
    fill_color(rgb(C_BG));
    /* Plain background first, or cards would show through at the rounded corners of the bands
       painted next. */
    host_fill_rect(x, 56, cw, 44);
    host_fill_rect(x, lb, cw, bot - lb);
    fill_round_rect((Rect){x, 64, cw, 36}, 10, band);
    fill_color(band);
    host_fill_rect(x, 74, cw, 26);
    if (bot - lb > 10) host_fill_rect(x, lb, cw, bot - lb - 10);
    fill_round_rect((Rect){x, bot - 20, cw, 20}, 10, band);
    font(14);
    fill_color(rgb(C_TEXT));
    draw_texts(column_names[c], x + 14, 87.04f);
    /* Must be measured before the font changes for the count. */
    float nw = text_width(column_names[c], (int)strlen(column_names[c]));
    Str count = {0};
    str_add_int(&count, B.col_n[c]);
    font(13);
    fill_color(rgb(C_MUTED));
    draw_text(count.p, count.n, x + 14 + nw + 8, 87.04f);
    if (strongest > 0) {
      fill_color(rgba(C_ACCENT, strongest));
      draw_text(count.p, count.n, x + 14 + nw + 8, 87.04f);
    }
    str_free(&count);
    if (s->offset > 0) {
      fill_color(rgba(0xffffff, 0.08f));
      host_fill_rect(x, s->area.y, cw, 1);
    }
    /* A line at the foot shows that more cards lie below, as the one at the top does for those
       above. */
    if (s->content - s->offset > s->area.h) {
      fill_color(rgba(0xffffff, 0.08f));
      host_fill_rect(x, s->area.y + s->area.h - 1, cw, 1);
    }
    if (!K.read_only) {
      Rect plus = {x + 4, bot - 36, cw - 8, 32};
      bool hov = hovering(A_ADD_IN, c);
      if (hov) fill_round_rect(plus, 6, rgba(0xffffff, 0.04f));
      text_in_rect(plus, "+", 1, 17.92f, rgb(hov ? C_TEXT : C_MUTED));
      region_add(plus, A_ADD_IN, c);
    }
    draw_scrollbar(s, true);
  }
  if (!B.n) {
    font(16);
    fill_color(rgb(C_TEXT));
    float mid = (64 + bot) / 2;
    text_centered("No cards yet.", 13, K.w / 2, mid);
    if (!K.read_only) {
      font(13);
      fill_color(rgb(C_MUTED));
      text_centered("Add the first with + Add.", 25, K.w / 2, mid + 22);
    }
  }
  if (B.n && !K.read_only) {
    /* The tip gives way while a toast is showing. */
    if (!K.toast.n) {
      Str fitted = {0};
      font(13);
      fit_text("Drag a card to move it, or tap it for more.", 43, 0.6f * K.w, &fitted);
      fill_color(rgb(C_MUTED));
      draw_text(fitted.p, fitted.n, 16, bot + 24.68f);
      str_free(&fitted);
    }
    if (B.col_n[2]) {
      float bw = button_width("Clear done");
      Rect r = {K.w - 16 - bw, bot + 8, bw, 32};
      draw_button(r, "Clear done", BTN_QUIET_DANGER, hovering(A_CLEAR_DONE, 0));
      region_add(r, A_CLEAR_DONE, 0);
    }
  }
  Str count = {0};
  if (B.n) {
    str_add_int(&count, B.col_n[2]);
    str_adds(&count, " of ");
    str_add_int(&count, B.n);
    str_adds(&count, " done");
  }
  header("Board", str_c(&count), "+ Add", A_ADD, K.w - 16);
  str_free(&count);
}

static void menu_entry(Rect p, int i, const char* label, const char* right, int colour, int a) {
  /* Entries stack 36 apart below a title strip of 48. A text on the right takes the place of the
     colour dot. */
  Rect r = {p.x + 8, p.y + 48 + 36 * (float)i, p.w - 16, 36};
  bool hov = hovering(a, 0);
  if (hov) fill_round_rect(r, 6, rgba(0xffffff, 0.04f));
  font(14);
  fill_color(rgb(a == A_DELETE_ASK ? C_DANGER : C_TEXT));
  draw_texts(label, r.x + 12, r.y + 23);
  if (right) {
    font(13);
    fill_color(rgb(C_MUTED));
    float w = text_width(right, (int)strlen(right));
    draw_texts(right, r.x + r.w - 12 - w, r.y + 23);
  } else if (colour >= 0) {
    fill_color(rgb(tag_colors[colour]));
    host_fill_circle(r.x + r.w - 18, r.y + 18, 6);
  }
  region_add(r, a, 0);
}

static void overlay(void) {
  int at = find_card(B.dialog_id);
  const Card* c = at >= 0 ? &B.cards[at] : NULL;
  if (B.dragging) {
    const Card* d = &B.cards[find_card(B.drag_id)];
    float w = column_width() - 16, x = B.drag_x - B.grab_x, y = B.drag_y - B.grab_y;
    fill_round_rect((Rect){x - 1, y + 2, w + 2, d->height + 1}, 11, rgba(0x05070a, 0.55f));
    draw_card(d, x, y, w, true, 1, 0);
    stroke_round_rect((Rect){x, y, w, d->height}, 10, rgba(C_ACCENT, 0.6f), 1);
  }
  if (B.dialog == D_CLEAR) {
    int n = B.col_n[2];
    Str title = {0};
    str_adds(&title, "Clear ");
    str_add_int(&title, n);
    str_adds(&title, n == 1 ? " done card?" : " done cards?");
    confirm_dialog(title.p,
                   n == 1 ? "It goes for everyone here, and it can't be brought back."
                          : "They go for everyone here, and they can't be brought back.",
                   3, "Clear", true, A_CONFIRM, A_CLOSE);
    str_free(&title);
    return;
  }
  if (!c) return;
  if (B.dialog == D_DELETE) {
    confirm_dialog("Delete this card?", "It goes for everyone here.", 3, "Delete", true, A_CONFIRM, A_CLOSE);
    return;
  }
  /* Drops the board's regions, so nothing behind the dialog can be pressed. What follows adds back
     the dialog's own. */
  regions_clear();
  if (B.dialog == D_COLOUR) {
    Rect p = dialog_frame(148);
    region_add(p, -1, 0);
    font(16);
    fill_color(rgb(C_TEXT));
    draw_texts("Colour", p.x + 20, p.y + 38);
    for (int i = 0; i < 6; ++i) {
      float dx = p.x + 29 + 32 * (float)i, dy = p.y + 70;
      fill_color(rgb(tag_colors[i]));
      host_fill_circle(dx, dy, 9);
      if (i == c->colour) {
        stroke_color(rgb(C_TEXT));
        host_set_line_width(1.5f);
        host_stroke_circle(dx, dy, 12.5f);
      }
      region_add((Rect){dx - 16, dy - 16, 32, 32}, A_COLOUR, i);
    }
    float nw = button_width("No colour"), kw = fmaxf(88, button_width("Cancel"));
    Rect cancel = {p.x + p.w - 20 - kw, p.y + p.h - 50, kw, 34};
    Rect none = {cancel.x - 8 - nw, cancel.y, nw, 34};
    draw_button(none, "No colour", BTN_QUIET, hovering(A_NO_COLOUR, 0));
    draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
    region_add(none, A_NO_COLOUR, 0);
    region_add(cancel, A_CLOSE, 0);
    return;
  }
  /* Edit, Colour and Delete, plus the moves that exist: five entries in the middle column, four in
     the outer ones, for heights of 286 and 250. */
  int entries = 3 + (c->column > 0) + (c->column < 2);
  Rect p = dialog_frame(48 + 36 * (float)entries + 58);
  region_add(p, -1, 0);
  Str title = {0};
  font(16);
  fit_text(c->text.p, c->text.n, p.w - 40, &title);
  fill_color(rgb(C_TEXT));
  draw_text(title.p, title.n, p.x + 20, p.y + 38);
  str_free(&title);
  int i = 0;
  menu_entry(p, i++, "Edit", NULL, -1, A_EDIT);
  if (c->column > 0) menu_entry(p, i++, "Move left", column_names[c->column - 1], -1, A_MOVE_LEFT);
  if (c->column < 2) menu_entry(p, i++, "Move right", column_names[c->column + 1], -1, A_MOVE_RIGHT);
  menu_entry(p, i++, "Colour", c->colour < 0 ? "None" : NULL, c->colour, A_COLOUR_MENU);
  menu_entry(p, i++, "Delete", NULL, -1, A_DELETE_ASK);
  float kw = fmaxf(88, button_width("Cancel"));
  Rect cancel = {p.x + p.w - 20 - kw, p.y + p.h - 50, kw, 34};
  draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
  region_add(cancel, A_CLOSE, 0);
}

/* ---- hooks ---- */

static void context(void) {
  /* Turning read-only closes a dialog or drag under way, since neither could be finished. */
  if (K.read_only) {
    open_dialog(D_NONE, NULL);
    if (B.dragging) cancel_drag();
  }
  /* The list heights depend on whether the + button and the bottom row are shown. */
  layout();
}

static void resize(void) { layout(); }

static void init(int32_t seed) {
  (void)seed;
  /* Rows and store from an earlier run are let go before the memset wipes their pointers. */
  for (int i = 0; i < B.n; ++i) {
    str_free(&B.cards[i].text);
    lines_free(&B.cards[i].lines);
  }
  free(B.cards);
  store_close(&B.store);
  memset(&B, 0, sizeof B);
  /* Sets K.writer, which store_open takes next and rebuild compares with. */
  new_writer_id(0, false);
  store_open(&B.store, "card:", "board", K.writer);
  K.store = &B.store;
  K.row_step = 40;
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
    .scroll_at = scroll_at,
    .drag_start = drag_start,
    .drag_move = drag_move,
    .drag_end = drag_end,
};
