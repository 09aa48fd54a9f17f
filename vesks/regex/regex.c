/* Regex: one pattern the room keeps, tried on up to sixty sample lines;
 * every match and group lights up as the pattern changes. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "engine.h"
#include "vesk.h"

/* Sorting by creation time comes first, so the rows shown are the 60 oldest samples; any later
   ones stay in the store but get no row. */
#define MAX_SAMPLES 60
#define ROW_STEP 44.0f

/* Steps for one evaluation of all samples, and for one sample. Each step is
 * one instruction of the pattern's program. Measured on the vesk engine a
 * step costs about 240 ns, so 4,000,000 steps took near a second, past the
 * 500 ms a frame may take, and the tile was stopped as too slow instead of
 * the line saying so. A quarter of that ends a runaway pattern in about
 * 250 ms. */
#define REGEX_TOTAL_STEPS 1000000
/* Four samples that each use their full 250,000 steps spend the whole total, and a fifth is then
   marked stopped without being run. */
#define REGEX_SAMPLE_STEPS 250000

/* A_ENTRY carries the menu row in its argument, 0 for editing and anything else for deleting;
   A_SAMPLE_MENU carries the index into X.s. */
enum { A_EDIT_PATTERN, A_TOGGLE_CASE, A_ADD_SAMPLE, A_SAMPLE_MENU, A_ENTRY, A_CONFIRM, A_CLOSE };
enum { D_NONE, D_MENU, D_DELETE };
enum { P_PATTERN, P_NEW_SAMPLE, P_EDIT_SAMPLE };

/* Owns text, cps, byte_at and the matches in result. Plain struct assignment moves that ownership,
   so only one copy may be released, which free_samples() does for the rows in X.s. */
typedef struct {
  char id[33];
  int64_t c;
  Str text;      /* as stored (the first 1,000 characters) */
  uint32_t* cps; /* its characters */
  int ncp;
  /* Matches are in characters while text is in bytes, and this table joins the two: for "aéb" it
     holds 0, 1, 3, 4. The extra last entry lets a match that ends at ncp be converted too. */
  int* byte_at;  /* byte offset of each character (and of the end) */
  RxResult result;
  /* Three lines at most need four entries, because the one after the last line holds the end of
     the shown text. Line l covers line_start[l] up to, but not including, line_start[l + 1]. */
  int line_start[4]; /* character index where each display line starts */
  int nlines;
  bool ellipsis;
  float height;
} Sample;

/* All state of the tile. Everything from the samples to the program is derived from the store by
   rebuild(), so an edit is written to the store and not made here directly. */
static struct {
  Store store;
  Sample* s;
  int n, cap;
  Str pattern;
  /* has_pattern_key tells a stored but empty pattern from no pattern entry at all, which seed()
     needs to know. */
  bool has_pattern_key, icase, multiline, dotall;
  RxProgram* prog;
  RxError error;
  Scroll list;
  int dialog;
  char dialog_id[33];
  /* considered limits seed() to one try per init(); scroll_end is set when a sample is added and
     used up by the next frame(). */
  bool considered, scroll_end;
  /* The width the display lines were broken for; draw() breaks them again when it differs from
     K.w. */
  float laid_w;
} X;

/* ---- samples ---- */

static void free_samples(void) {
  /* Only the contents of the rows are released. The array and its capacity stay for the next
     rebuild(), and init() frees the array itself. */
  for (int i = 0; i < X.n; ++i) {
    str_free(&X.s[i].text);
    free(X.s[i].cps);
    free(X.s[i].byte_at);
    rx_result_free(&X.s[i].result);
  }
  X.n = 0;
}

/* Oldest first, with id and then text as tie-breaks, so samples with the same time still come out
   in a fixed order. */
static int sample_order(const void* a, const void* b) {
  const Sample *x = (const Sample*)a, *y = (const Sample*)b;
  if (x->c != y->c) return x->c < y->c ? -1 : 1;
  int k = strcmp(x->id, y->id);
  if (k) return k;
  return strcmp(x->text.p, y->text.p);
}

/* Accepts true or the number 1; a missing field, any other number or another kind counts as off. */
static bool flag(const JObj* f, const char* name) {
  const JField* v = jobj_get(f, name);
  return v && ((v->kind == J_BOOL && v->num) || (v->kind == J_NUM && v->num == 1));
}

/* A key registered with the store but without a stored entry gives NULL, so callers can treat it
   as not written yet. */
static const Record* single(const char* key) {
  for (int i = 0; i < X.store.n; ++i)
    if (X.store.recs[i]->single && strcmp(X.store.recs[i]->key, key) == 0)
      return X.store.recs[i]->has_entry ? X.store.recs[i] : NULL;
  return NULL;
}

/* Display lines: at most 3 of size 15 within w - 32, broken after a blank
 * where one is found. */
static void lay_out(Sample* s) {
  float limit = K.w - 32;
  Str shown = {0};
  font(15);
  s->nlines = 0;
  s->ellipsis = false;
  int at = 0;
  while (at < s->ncp && s->nlines < 3) {
    /* Binary search for the most characters that fit. Starting at 1 makes each line take at least
       one character even when none fits, so the outer loop always moves on. */
    int lo = 1, hi = s->ncp - at;
    while (lo < hi) {
      /* Rounding up is needed to finish: with lo 4 and hi 5, rounding down would give 4 again and
         lo would never change. */
      int mid = (lo + hi + 1) / 2;
      str_clear(&shown);
      for (int k = at; k < at + mid; ++k) {
        uint32_t c = s->cps[k];
        /* Control characters are measured as blanks because they are drawn as blanks; char_x() and
           draw_sample() make the same replacement, and all three must agree or highlights drift
           from the text. */
        str_add_cp(&shown, (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ? ' ' : c);
      }
      if (text_width(shown.p, shown.n) <= limit) lo = mid;
      else hi = mid - 1;
    }
    int take = lo;
    /* The third line is not broken at a blank, since nothing follows it; it is filled to the edge
       and gets the ellipsis if text remains. */
    if (at + take < s->ncp && s->nlines < 2) {
      int blank = -1;
      for (int k = at; k < at + take; ++k)
        if (s->cps[k] == ' ') blank = k;
      /* The blank stays at the end of its line: if 8 characters of "hello world" fit, the blank is
         at 5, take becomes 6 and the next line starts at "w". */
      if (blank >= at) take = blank - at + 1;
    }
    s->line_start[s->nlines++] = at;
    at += take;
  }
  s->line_start[s->nlines] = at;
  s->ellipsis = at < s->ncp;
  bool result_line = X.prog != NULL;
  /* Two lines with a compiled pattern give 2 * 22 + 8 + 26 = 78. The height depends on X.prog, so
     the pattern must be compiled before samples are laid out. */
  s->height = fmaxf(1, (float)s->nlines) * 22 + 8 + (result_line ? 26 : 0);
  str_free(&shown);
}

/* Sums the heights set by lay_out(), so it must run after them. The clamp pulls the offset back
   when the list has become shorter. */
static void layout(void) {
  float content = 0;
  for (int i = 0; i < X.n; ++i) content += X.s[i].height;
  X.list.area = (Rect){0, 144, K.w, fmaxf(0, K.h - 144)};
  X.list.content = X.n ? content + 8 : 0;
  scroll_clamp(&X.list);
}

static void match_all(void) {
  int64_t spent = 0;
  for (int i = 0; i < X.n; ++i) {
    rx_result_free(&X.s[i].result);
    if (!X.prog) continue;
    /* The total is shared in list order: once 900,000 steps are spent, the next sample may use
       100,000 instead of 250,000. */
    int64_t left = REGEX_TOTAL_STEPS - spent;
    int64_t budget = left < REGEX_SAMPLE_STEPS ? left : REGEX_SAMPLE_STEPS;
    if (budget <= 0) {
      /* Marking the sample as stopped makes its row say so, where an empty result would read as
         "No match". */
      X.s[i].result.stopped = true;
      continue;
    }
    rx_match_all(X.prog, X.s[i].cps, X.s[i].ncp, budget, &spent, &X.s[i].result);
  }
}

/* Keeps three values in step: the dialog, the flag in K and the scroll target, which is the list
   only while no dialog is open. Callers set X.dialog_id themselves for a dialog about a sample. */
static void open_dialog(int d) {
  X.dialog = d;
  K.dialog_open = d != D_NONE;
  K.scroll = d == D_NONE ? &X.list : NULL;
}

/* Derives everything afresh from the store, in a fixed order: the pattern is compiled, samples are
   gathered and sorted, then matched, laid out and summed up. Pointers to earlier rows or matches
   are invalid afterwards. */
static void rebuild(void) {
  free_samples();
  const Record* pr = single("pattern");
  X.has_pattern_key = pr != NULL;
  str_clear(&X.pattern);
  X.icase = X.multiline = X.dotall = false;
  if (pr) {
    int pl = 0;
    const char* p = jstr(&pr->fields, "p", &pl);
    if (p) cut_chars(p, pl, 500, &X.pattern);
    X.icase = flag(&pr->fields, "i");
    X.multiline = flag(&pr->fields, "m");
    X.dotall = flag(&pr->fields, "s");
  }
  rx_free(X.prog);
  X.prog = NULL;
  /* An empty pattern is never compiled, so without this reset the error of the previous pattern
     would stay on screen. */
  X.error.ok = true;
  if (X.pattern.n) X.prog = rx_compile(X.pattern.p, X.pattern.n, X.icase, X.multiline, X.dotall, &X.error);
  Sample all[512];
  int na = 0;
  for (int i = 0; i < X.store.n && na < 512; ++i) {
    const Record* r = X.store.recs[i];
    if (!r->has_entry || r->single) continue;
    int tl = 0;
    const char* t = jstr(&r->fields, "t", &tl);
    if (!t || !tl) continue;
    Sample s;
    memset(&s, 0, sizeof s);
    /* Copies at most 32 bytes; the 33rd is still zero from the memset and ends the string. */
    strncpy(s.id, record_id(&X.store, r), 32);
    cut_chars(t, tl, 1000, &s.text);
    double c;
    /* A sample without a time counts as 0 and so sorts before those with a positive one. */
    s.c = jnum(&r->fields, "c", &c) ? (int64_t)trunc(c) : 0;
    all[na++] = s;
  }
  sort_rows(all, na, sizeof(Sample), sample_order);
  for (int i = 0; i < na; ++i) {
    if (i >= MAX_SAMPLES) {
      /* Samples past the limit never reach X.s, so free_samples() would not see their text; it has
         to be released here. */
      str_free(&all[i].text);
      continue;
    }
    Sample* s = &all[i];
    /* A character takes at least one byte, so the byte count is enough room for the characters,
       plus one slot for the end offset. */
    s->cps = (uint32_t*)malloc(sizeof(uint32_t) * (size_t)(s->text.n + 1));
    s->byte_at = (int*)malloc(sizeof(int) * (size_t)(s->text.n + 1));
    for (int b = 0; b < s->text.n;) {
      /* The offset must be stored before the next line, which raises ncp as it decodes the
         character. */
      s->byte_at[s->ncp] = b;
      b = utf8_next(s->text.p, s->text.n, b, &s->cps[s->ncp++]);
    }
    s->byte_at[s->ncp] = s->text.n;
    if (X.n == X.cap) {
      X.cap = X.cap ? X.cap * 2 : 16;
      X.s = (Sample*)realloc(X.s, sizeof(Sample) * (size_t)X.cap);
    }
    /* The row in X.s now owns the buffers; the copy in all is simply abandoned. */
    X.s[X.n++] = *s;
  }
  match_all();
  for (int i = 0; i < X.n; ++i) lay_out(&X.s[i]);
  X.laid_w = K.w;
  /* The sample a menu or delete question refers to may be gone from the list after a change, and
     the dialog then closes. */
  if (X.dialog != D_NONE) {
    bool found = false;
    for (int i = 0; i < X.n; ++i) found |= strcmp(X.s[i].id, X.dialog_id) == 0;
    if (!found) open_dialog(D_NONE);
  }
  layout();
  K.dirty = true;
}

/* ---- writing ---- */

static bool taken(const char* id) { return store_find(&X.store, id) != NULL; }

static bool put_id(const char* id, JObj* f) {
  return show_status(store_put(&X.store, id, f), "That's too much to keep in one entry.",
                     "This mini-app can't keep any more here.");
}

static bool put_key(const char* key, JObj* f) {
  return show_status(store_put_key(&X.store, key, f), "That's too much to keep in one entry.",
                     "This mini-app can't keep any more here.");
}

/* Starts from the stored fields so that the "m" and "s" flags survive an edit of the text. "i" is
   written only for a new entry or when it differs from the current state. */
static void write_pattern(const char* p, int n, bool icase) {
  const Record* r = single("pattern");
  JObj f = {0};
  if (r) record_fields(r, &f);
  jobj_set_str(&f, "p", p, n);
  if (!r) jobj_set_bool(&f, "i", icase);
  else if (icase != X.icase) jobj_set_bool(&f, "i", icase);
  put_key("pattern", &f);
  jobj_free(&f);
}

static void add_sample(const char* t, int n, int64_t c) {
  char id[9];
  new_record_id(id, taken);
  JObj f = {0};
  jobj_set_str(&f, "t", t, n);
  jobj_set_num(&f, "c", (double)c);
  put_id(id, &f);
  jobj_free(&f);
}

/* Writes the example content once. The "seeded" key is stored even when the room already has
   content, so deleting everything later does not bring the examples back. */
static void seed(void) {
  Str v = {0};
  bool seeded = kv_read("seeded", 6, &v);
  str_free(&v);
  if (seeded || K.read_only) return;
  if (!X.n && !X.has_pattern_key) {
    static const char pattern[] = "(\\w+)@([\\w.]+\\.\\w+)";
    write_pattern(pattern, (int)sizeof pattern - 1, false);
    int64_t now = (int64_t)host_epoch_ms();
    static const char* const samples[3] = {"Write to ana@example.org or to support@mail.example.com today.",
                                           "No address on this line", "The host of lab@localhost has no dot"};
    /* Adding i gives the three lines different times, so they keep this order when sorted. */
    for (int i = 0; i < 3; ++i) add_sample(samples[i], (int)strlen(samples[i]), now + i);
  }
  JObj f = {0};
  jobj_set_num(&f, "at", (double)(int64_t)host_epoch_ms());
  put_key("seeded", &f);
  jobj_free(&f);
}

/* An empty answer clears the pattern, but for a sample it changes nothing. */
static void answer(int purpose, const char* key, const char* text, int len) {
  Str t = {0};
  cut_chars(text, len, 1000, &t);
  if (purpose == P_PATTERN) {
    Str p = {0};
    /* Line breaks are dropped because the pattern is a single line; the cut to 500 characters
       afterwards is the same limit rebuild() applies when reading. */
    for (int i = 0; i < t.n; ++i)
      if (t.p[i] != '\n' && t.p[i] != '\r') str_addc(&p, t.p[i]);
    Str cut = {0};
    cut_chars(str_c(&p), p.n, 500, &cut);
    write_pattern(str_c(&cut), cut.n, X.icase);
    str_free(&p);
    str_free(&cut);
  } else if (purpose == P_NEW_SAMPLE) {
    if (t.n) {
      add_sample(t.p, t.n, (int64_t)host_epoch_ms());
      X.scroll_end = true;
    }
  } else {
    /* Looked up by key again, because the sample may have been deleted while the prompt was open. */
    const Record* r = store_find(&X.store, key);
    if (r && t.n) {
      JObj f = {0};
      /* Keeping the other fields preserves "c", so an edited line stays at its place in the list. */
      record_fields(r, &f);
      jobj_set_str(&f, "t", t.p, t.n);
      put_id(key, &f);
      jobj_free(&f);
    }
  }
  str_free(&t);
}

/* ---- actions ---- */

static void edit_pattern(void) {
  if (!K.read_only) ask_text("Pattern (without the slashes)", str_c(&X.pattern), P_PATTERN, NULL);
}

static void add(void) {
  if (!K.read_only) ask_text("A line of sample text", "", P_NEW_SAMPLE, NULL);
}

static void action(int a, int arg) {
  switch (a) {
    case A_EDIT_PATTERN: edit_pattern(); break;
    case A_TOGGLE_CASE:
      if (K.read_only) break;
      /* With no pattern entry, X.icase is false, so toggling means storing true next to an empty
         pattern. */
      if (!single("pattern")) {
        JObj f = {0};
        jobj_set_str(&f, "p", "", 0);
        jobj_set_bool(&f, "i", true);
        put_key("pattern", &f);
        jobj_free(&f);
      } else {
        write_pattern(str_c(&X.pattern), X.pattern.n, !X.icase);
      }
      break;
    case A_ADD_SAMPLE: add(); break;
    case A_SAMPLE_MENU:
      /* The index comes from a region drawn earlier, so it is checked against the current number
         of rows. */
      if (!K.read_only && arg >= 0 && arg < X.n) {
        strcpy(X.dialog_id, X.s[arg].id);
        open_dialog(D_MENU);
      }
      break;
    case A_ENTRY: {
      char id[33];
      strcpy(id, X.dialog_id);
      /* The menu closes before the prompt or the delete question opens; the local copy of the id
         carries the sample over to either. */
      open_dialog(D_NONE);
      const Record* r = store_find(&X.store, id);
      if (!r) break;
      if (arg == 0) {
        int tl = 0;
        const char* t = jstr(&r->fields, "t", &tl);
        Str initial = {0};
        if (t) str_set(&initial, t, tl);
        ask_text("Sample text", str_c(&initial), P_EDIT_SAMPLE, id);
        str_free(&initial);
      } else {
        strcpy(X.dialog_id, id);
        open_dialog(D_DELETE);
      }
      break;
    }
    case A_CONFIRM:
      if (K.read_only) show_status(STORE_READ_ONLY, "", "");
      else store_delete(&X.store, X.dialog_id);
      open_dialog(D_NONE);
      break;
    case A_CLOSE: open_dialog(D_NONE); break;
    default: break;
  }
  K.dirty = true;
}

static void dismiss(void) { open_dialog(D_NONE); }

static bool key(int code) {
  if (X.dialog != D_NONE) return false;
  if (code == 13) {
    edit_pattern();
    return true;
  }
  if (code == 78) {
    add();
    return true;
  }
  return false;
}

/* ---- drawing ---- */

static void result_line(const Sample* s, Str* out, uint32_t* colour) {
  const RxResult* r = &s->result;
  /* Tested before the count, so a line that ran out of steps never reads as "No match" or shows a
     total that may be incomplete. */
  if (r->stopped) {
    str_adds(out, "Stopped: this pattern takes too long on this line");
    *colour = 0xfbbf24;
    return;
  }
  if (!r->n) {
    str_adds(out, "No match");
    *colour = C_MUTED;
    return;
  }
  *colour = C_ACCENT_HOVER;
  str_add_int(out, r->n);
  str_adds(out, r->n == 1 ? " match" : " matches");
  /* Group texts are listed for the first match only; the return above guarantees that there is
     one. */
  const RxMatch* m = &r->matches[0];
  for (int g = 1; g <= rx_groups(X.prog); ++g) {
    str_adds(out, "   ");
    const char* name = rx_group_name(X.prog, g);
    if (name) str_adds(out, name);
    else str_add_int(out, g);
    str_addc(out, ' ');
    /* A group that took no part shows a dash, while one that matched empty text shows an empty
       pair of quotes. */
    if (m->gs[g] < 0) {
      str_adds(out, "\xE2\x80\x93");
      continue;
    }
    str_adds(out, "\xE2\x80\x9C");
    int from = s->byte_at[m->gs[g]], to = s->byte_at[m->ge[g]];
    Str cut = {0};
    cut_chars(s->text.p + from, to - from, 40, &cut);
    str_add(out, str_c(&cut), cut.n);
    str_free(&cut);
    str_adds(out, "\xE2\x80\x9D");
  }
}

/* x of character c on display line l of a sample. */
static float char_x(const Sample* s, int l, int c) {
  /* Measures the whole text before c in the current font, so callers must select size 15 first or
     the result will not line up with the drawn line. */
  Str t = {0};
  int from = s->line_start[l];
  for (int k = from; k < c && k < s->ncp; ++k) {
    uint32_t ch = s->cps[k];
    str_add_cp(&t, (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) ? ' ' : ch);
  }
  float x = 16 + text_width(t.p, t.n);
  str_free(&t);
  return x;
}

static void highlight_span(const Sample* s, float y, int start, int end, Color c, float top, float height, bool bar) {
  for (int l = 0; l < s->nlines; ++l) {
    int ls = s->line_start[l], le = s->line_start[l + 1];
    int a = start > ls ? start : ls, b = end < le ? end : le;
    if (a >= b) continue;
    float T = 8 + 22 * (float)l;
    font(15);
    float x0 = char_x(s, l, a), x1 = char_x(s, l, b);
    fill_color(c);
    /* Bars are inset by one on both sides so that neighbouring groups stay apart, and are at least
       1 wide. */
    if (bar) host_fill_rect(x0 + 1, y + T + top, fmaxf(1, x1 - x0 - 2), height);
    else host_fill_rect(x0, y + T + top, x1 - x0, height);
  }
}

/* Paints backgrounds and group bars before the text so the letters stay on top. */
static void draw_sample(const Sample* s, int index, float y) {
  float w = K.w;
  if (hovering(A_SAMPLE_MENU, index)) {
    fill_color(rgba(0xffffff, 0.04f));
    host_fill_rect(0, y, w, s->height);
  }
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(16, y + s->height - 1, w - 32, 1);
  const RxResult* r = &s->result;
  for (int m = 0; m < r->n; ++m) {
    const RxMatch* mt = &r->matches[m];
    if (mt->end == mt->start) {
      /* An empty match has no width, so it is drawn as a thin upright mark. One at the end of the
         text lies in no line's range, and the last line takes it. */
      for (int l = 0; l < s->nlines; ++l)
        if (mt->start >= s->line_start[l] && (mt->start < s->line_start[l + 1] || l == s->nlines - 1)) {
          font(15);
          float x = char_x(s, l, mt->start);
          fill_color(rgba(C_ACCENT, 0.9f));
          host_fill_rect(x - 1, y + 8 + 22 * (float)l + 2, 2, 18);
          break;
        }
    } else {
      highlight_span(s, y, mt->start, mt->end, rgba(C_ACCENT, 0.22f), 1, 20, false);
    }
    /* Odd and even groups get bars at different heights, so a group directly inside another, such
       as 2 within 1, remains visible. */
    for (int g = 1; X.prog && g <= rx_groups(X.prog); ++g)
      if (mt->gs[g] >= 0 && mt->ge[g] > mt->gs[g])
        highlight_span(s, y, mt->gs[g], mt->ge[g], rgb(tag_colors[g % 6]), g % 2 == 0 ? 20 : 17, 2, true);
  }
  Str line = {0};
  font(15);
  /* Lines without a match are dimmed, but a stopped line is not, since its outcome is unknown. */
  fill_color(rgb(X.prog && !r->n && !r->stopped ? C_MUTED : C_TEXT));
  for (int l = 0; l < s->nlines; ++l) {
    str_clear(&line);
    for (int k = s->line_start[l]; k < s->line_start[l + 1]; ++k) {
      uint32_t ch = s->cps[k];
      str_add_cp(&line, (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) ? ' ' : ch);
    }
    if (l == s->nlines - 1 && s->ellipsis) {
      /* The ellipsis may push the full third line past the edge, so the line is fitted to the
         width again. */
      str_adds(&line, "\xE2\x80\xA6");
      Str fitted = {0};
      fit_text(line.p, line.n, w - 32, &fitted);
      str_set(&line, fitted.p, fitted.n);
      str_free(&fitted);
    }
    draw_text(line.p, line.n, 16, y + 8 + 22 * (float)l + 16.4f);
  }
  if (X.prog) {
    uint32_t colour;
    str_clear(&line);
    result_line(s, &line, &colour);
    Str fitted = {0};
    font(13);
    fit_text(line.p, line.n, w - 32, &fitted);
    fill_color(rgb(colour));
    draw_text(fitted.p, fitted.n, 16, y + s->height - 10.32f);
    str_free(&fitted);
  }
  str_free(&line);
}

/* Rows are drawn first and the pattern band and header after them, so a row scrolled partly above
   144 is painted over by the band. */
static void draw(void) {
  regions_clear();
  if (X.laid_w != K.w) {
    for (int i = 0; i < X.n; ++i) lay_out(&X.s[i]);
    X.laid_w = K.w;
  }
  layout();
  float w = K.w, h = K.h;
  float y = 144 - X.list.offset;
  for (int i = 0; i < X.n; ++i) {
    Sample* s = &X.s[i];
    if (y < h && y + s->height > 144) {
      draw_sample(s, i, y);
      /* Clipping to the list area keeps the hidden part of a row from reacting beneath the pattern
         band. */
      if (!K.read_only) region_add_clipped((Rect){0, y, w, s->height}, X.list.area, A_SAMPLE_MENU, i);
    }
    y += s->height;
  }
  if (!X.n) {
    float mid = (h - 144) / 2 + 142;
    font(16);
    fill_color(rgb(C_TEXT));
    text_centered("No sample text yet.", 19, w / 2, mid);
    if (!K.read_only) {
      static const char hint[] = "Press + Sample and paste a line to try the pattern on.";
      font(13);
      fill_color(rgb(C_MUTED));
      text_centered(hint, (int)sizeof hint - 1, w / 2, mid + 22);
    }
  }
  draw_scrollbar(&X.list, true);
  /* pattern band */
  fill_color(rgb(C_BG));
  host_fill_rect(0, 56, w, 88);
  region_add((Rect){0, 56, w, 88}, -1, 0);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 143, w, 1);
  /* What remains after both 16 margins, the 132 wide case switch and the gap of 8: a width of 600
     leaves 428. */
  float bw = w - 32 - 132 - 8;
  Rect box = {16, 66, bw, 40};
  bool hov = !K.read_only && hovering(A_EDIT_PATTERN, 0);
  fill_round_rect(box, 6, rgb(hov ? C_CHIP : C_PANEL));
  stroke_round_rect(box, 6, !X.error.ok ? rgb(C_DANGER) : hov ? rgb(C_MUTED) : rgba(0xffffff, 0.16f), 1);
  font(15);
  fill_color(rgb(C_MUTED));
  draw_texts("/", 28, 91.4f);
  float x0 = 30 + text_width("/", 1);
  Str flags = {0}, fitted = {0};
  str_addc(&flags, '/');
  if (X.icase) str_addc(&flags, 'i');
  if (X.multiline) str_addc(&flags, 'm');
  if (X.dotall) str_addc(&flags, 's');
  /* Slash and flags are measured first because the pattern is shortened to leave them room; they
     are then drawn right after its visible end. */
  float fw = text_width(flags.p, flags.n);
  float end;
  if (X.pattern.n) {
    fit_text(X.pattern.p, X.pattern.n, box.x + box.w - 14 - fw - x0, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, x0, 91.4f);
    end = x0 + text_width(fitted.p, fitted.n);
  } else {
    const char* none = K.read_only ? "No pattern" : "Type a pattern";
    fill_color(rgb(C_MUTED));
    draw_texts(none, x0, 91.4f);
    end = x0 + text_width(none, (int)strlen(none));
  }
  fill_color(rgb(C_MUTED));
  draw_text(flags.p, flags.n, end + 2, 91.4f);
  if (!K.read_only) region_add(box, A_EDIT_PATTERN, 0);
  Rect cb = {16 + bw + 8, 66, 132, 40};
  bool chov = !K.read_only && hovering(A_TOGGLE_CASE, 0);
  if (chov) fill_round_rect(cb, 6, rgba(0xffffff, 0.04f));
  float cx = cb.x + 16, cy = 86;
  draw_check_circle(cx, cy, X.icase, chov);
  font(14);
  fill_color(rgb(K.read_only ? C_MUTED : C_TEXT));
  draw_texts("Ignore case", cb.x + 32, 91.04f);
  if (!K.read_only) region_add(cb, A_TOGGLE_CASE, 0);
  font(13);
  if (!X.error.ok) {
    Str t = {0};
    str_adds(&t, X.error.message);
    str_adds(&t, " (at character ");
    str_add_int(&t, X.error.position);
    str_addc(&t, ')');
    fit_text(t.p, t.n, w - 32, &fitted);
    fill_color(rgb(C_DANGER));
    draw_text(fitted.p, fitted.n, 16, 131.68f);
    str_free(&t);
  } else if (X.prog) {
    float x = 16;
    /* A legend for the highlights: colours are picked with g % 6 as for the bars, so groups 1 and
       7 share one. It ends after group 9 or at the first label that does not fit. */
    for (int g = 0; g <= rx_groups(X.prog) && g <= 9; ++g) {
      Str label = {0};
      Color c;
      if (g == 0) {
        str_adds(&label, "match");
        c = rgb(C_ACCENT);
      } else {
        str_add_int(&label, g);
        const char* name = rx_group_name(X.prog, g);
        if (name) {
          str_addc(&label, ' ');
          str_adds(&label, name);
        }
        c = rgb(tag_colors[g % 6]);
      }
      float cw = ceilf(text_width(label.p, label.n) + 16);
      if (x + cw > w - 16) {
        str_free(&label);
        break;
      }
      fill_round_rect((Rect){x, 116, cw, 22}, 11, (Color){c.r, c.g, c.b, 0.16f});
      fill_color(c);
      draw_text(label.p, label.n, x + 8, 131.68f);
      x += cw + 6;
      str_free(&label);
    }
  } else {
    fill_color(rgb(C_MUTED));
    draw_texts("Matches light up as you type a pattern.", 16, 131.68f);
  }
  /* header */
  Str summary = {0};
  if (X.n && X.prog) {
    int matched = 0;
    /* Counts lines, not matches: a line with five matches adds one. */
    for (int i = 0; i < X.n; ++i) matched += X.s[i].result.n > 0;
    str_add_int(&summary, matched);
    str_adds(&summary, " of ");
    str_add_int(&summary, X.n);
    str_adds(&summary, X.n == 1 ? " line matches" : " lines match");
  }
  header("Regex", str_c(&summary), "+ Sample", A_ADD_SAMPLE, w - 148);
  str_free(&summary);
  str_free(&flags);
  str_free(&fitted);
}

static void overlay(void) {
  if (X.dialog == D_DELETE) {
    confirm_dialog("Delete this sample?", "The line goes from the list.", 3, "Delete", true, A_CONFIRM, A_CLOSE);
  } else if (X.dialog == D_MENU) {
    /* Drops the regions of the page below, so while the menu is open only its own entries and
       Cancel react. */
    regions_clear();
    Rect p = dialog_frame(172);
    region_add(p, -1, 0);
    font(16);
    fill_color(rgb(C_TEXT));
    draw_texts("This sample", p.x + 20, p.y + 35);
    static const char* const entries[2] = {"Edit", "Delete"};
    /* i is also the argument of A_ENTRY, so the order of the entries must agree with the test for
       0 in action(). */
    for (int i = 0; i < 2; ++i) {
      Rect r = {p.x + 8, p.y + 48 + 36 * (float)i, p.w - 16, 36};
      if (hovering(A_ENTRY, i)) fill_round_rect(r, 6, rgba(0xffffff, 0.04f));
      font(15);
      fill_color(rgb(C_TEXT));
      draw_texts(entries[i], p.x + 20, r.y + 23.4f);
      region_add(r, A_ENTRY, i);
    }
    float kw = fmaxf(88, button_width("Cancel"));
    Rect cancel = {p.x + p.w - 20 - kw, p.y + p.h - 14 - 34, kw, 34};
    draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
    region_add(cancel, A_CLOSE, 0);
  }
}

static void frame(void) {
  /* Runs after the rebuild() in init(), so seed() can already see whether samples or a pattern
     exist. */
  if (!X.considered) {
    X.considered = true;
    seed();
  }
  if (X.scroll_end) {
    X.scroll_end = false;
    /* The heights must be summed again first, or the end would be that of the list without the new
       sample. With a maximum of 300 and an offset of 120 it moves by 180. */
    layout();
    scroll_by(&X.list, scroll_max(&X.list) - X.list.offset);
  }
}

static void context(void) {
  /* Menu and delete question both lead to changes, so neither stays open once the page is
     read-only. */
  if (K.read_only) open_dialog(D_NONE);
}

/* No real width equals -1, so the next draw() breaks all lines again. */
static void resize(void) { X.laid_w = -1; }

static void init(int32_t seed_arg) {
  (void)seed_arg;
  /* Must precede freeing the array, since it walks the rows. The memset below then clears the
     pointers so nothing is released twice. */
  free_samples();
  free(X.s);
  rx_free(X.prog);
  str_free(&X.pattern);
  store_close(&X.store);
  memset(&X, 0, sizeof X);
  X.error.ok = true;
  new_writer_id(0, false);
  store_open(&X.store, "s:", "regex", K.writer);
  /* Both keys are registered before rebuild(), because single() considers only records marked as
     single and the sample loop skips them. */
  store_add_single(&X.store, "pattern");
  store_add_single(&X.store, "seeded");
  K.store = &X.store;
  K.scroll = &X.list;
  K.row_step = ROW_STEP;
  rebuild();
}

/* Connects the functions above to the host; add and rebuild are also called directly, by action(),
   key() and init(). */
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
    .cannot_collect = "This page can't collect text, so the pattern can't be typed here.",
};
