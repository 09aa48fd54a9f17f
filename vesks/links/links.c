/* Links: web links the room keeps, ticked when read, opened on request.
 * Only https addresses are kept and opened. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* The divider in draw_rows sits at y + 51, the last unit of a 52-unit row, and the row's texts,
   circle and button are placed by fixed offsets too, so a new height means moving those as well. */
#define ROW 52.0f
#define SECTION 36.0f
#define FLASH_MS 1600.0

/* What a region's arg means depends on its action: a row index for A_TOGGLE, A_MENU and A_OPEN, a
   filter number 0 to 2 for A_FILTER, a menu entry 0 to 3 for A_ENTRY and a colour 0 to 5 for
   A_COLOUR. */
enum { A_ADD, A_FILTER, A_TOGGLE, A_MENU, A_OPEN, A_ENTRY, A_COLOUR, A_CONFIRM_DELETE, A_CLOSE };
enum { D_NONE, D_MENU, D_COLOUR, D_DELETE };
enum { P_ADD, P_RENAME };
enum { URL_OK, URL_BAD, URL_HTTP, URL_SIGNIN, URL_LONG };

/* Indexed by the URL_ codes above, so both lists must keep the same order. add_answer shows one
   when the code is not URL_OK. */
static const char* const url_messages[5] = {
    "", "That doesn't look like a web address.", "Only https links can be kept here. That one is http.",
    "That address has a sign-in name in it. Paste it without that part.", "That address is too long to keep."};

/* What is drawn for one record, derived anew by rebuild and never written back as a whole. The row
   owns its three texts; sub stays unset when the address is not usable, so it may be read only
   after checking url.n. */
typedef struct {
  char id[33];
  Str title, sub, url; /* url: normalised, empty when not usable */
  bool read;
  int colour;
  int64_t c;
} Row;

/* The instance's own state. The dialog and the flash remember a record id rather than a row index,
   because a rebuild can reorder or drop rows while they are showing. */
static struct {
  Store store;
  Row* rows;
  int n, cap, unread;
  int filter;
  Scroll list;
  int dialog;
  char dialog_id[33];
  char flash_id[33];
  double flash_start;
} L;

/* ---- the URL rule ---- */

static bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

static bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

/* Checks the host label by label, the loop running one step past the end so that the last label is
   closed like the others. Empty labels fail, so "a..com" and a trailing dot are refused. The last
   label needs two characters and a leading letter, which also refuses a numeric address such as
   10.0.0.1. A single label such as "localhost" passes, with dotted left false for the caller to
   judge. */
static bool host_ok(const char* h, int n, bool* dotted) {
  if (n < 1 || n > 253) return false;
  *dotted = memchr(h, '.', (size_t)n) != NULL;
  int start = 0;
  for (int i = 0; i <= n; ++i) {
    if (i < n && h[i] != '.') {
      if (!label_char(h[i])) return false;
      continue;
    }
    int len = i - start;
    if (len < 1 || len > 63) return false;
    if (i == n) {
      char f = h[start];
      if (len < 2 || !((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z'))) return false;
    }
    start = i + 1;
  }
  return true;
}

static bool keep_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  /* The test for zero comes first because strchr also finds the terminating NUL. "%" is among the
     kept characters, so an address that is already escaped is not escaped a second time. */
  return c && strchr("-._~:/?#[]@!$&'()*+,;=%", c) != NULL;
}

/* The address made plain, or why not; `signin` set when it carried a
 * sign-in name (left out of the result), `dotted` when its host has a ".". */
static int url_rule(const char* text, int len, Str* out, bool* signin, bool* dotted) {
  *signin = *dotted = false;
  str_clear(out);
  /* This limit is on the raw bytes, before any trimming; the 500-character limit further down
     applies to the finished address, after escaping has made it longer. */
  if (len > 2000) return URL_LONG;
  Str t = {0};
  str_set(&t, text, len);
  str_trim(&t);
  int result = URL_BAD;
  uint32_t cp;
  /* White space, control characters and backslashes inside the address refuse it outright instead
     of being escaped. */
  for (int i = 0; i < t.n;) {
    int next = utf8_next(t.p, t.n, i, &cp);
    if (is_control(cp) || is_space_cp(cp) || cp == '\\') goto done;
    i = next;
  }
  if (t.n < 8 || memcmp(t.p, "https://", 8) != 0) goto done;
  int a = 8, e = a;
  while (e < t.n && t.p[e] != '/' && t.p[e] != '?' && t.p[e] != '#') ++e;
  int hs = a;
  for (int i = a; i < e; ++i)
    if (t.p[i] == '@') hs = i + 1, *signin = true;
  int he = hs;
  while (he < e && t.p[he] != ':') ++he;
  /* -1 means no port is written out. An empty port ("host:") and 443, the https default, both end
     up as -1, so the spellings with and without it give the same address. */
  long port = -1;
  if (he < e) {
    int digits = e - he - 1;
    if (digits > 0) {
      /* At most five digits keeps the sum small before the range check: 99999 is read in full and
         then refused, 08080 becomes 8080. */
      if (digits > 5) goto done;
      port = 0;
      for (int i = he + 1; i < e; ++i) {
        if (t.p[i] < '0' || t.p[i] > '9') goto done;
        port = port * 10 + (t.p[i] - '0');
      }
      if (port >= 65536) goto done;
      if (port == 443) port = -1;
    }
  }
  if (!host_ok(t.p + hs, he - hs, dotted)) goto done;
  str_adds(out, "https://");
  for (int i = hs; i < he; ++i) {
    char c = t.p[i];
    str_addc(out, c >= 'A' && c <= 'Z' ? (char)(c + 32) : c);
  }
  if (port >= 0) {
    str_addc(out, ':');
    str_add_int(out, port);
  }
  if (e >= t.n || t.p[e] != '/') str_addc(out, '/');
  static const char hex[] = "0123456789ABCDEF";
  for (int i = e; i < t.n; ++i) {
    unsigned char c = (unsigned char)t.p[i];
    if (keep_char(c)) {
      str_addc(out, (char)c);
    } else {
      /* Each byte outside the kept set is escaped by itself, so a two-byte character such as é (C3
         A9) becomes %C3%A9 and the result is plain ASCII. */
      char esc[3] = {'%', hex[c >> 4], hex[c & 15]};
      str_add(out, esc, 3);
    }
  }
  result = utf8_count(out->p, out->n) > 500 ? URL_LONG : URL_OK;
done:
  /* On failure out is emptied, even when the address had been built and turned out too long, so
     callers can't pick up a half-made one. */
  if (result != URL_OK) str_clear(out);
  str_free(&t);
  return result;
}

/* The stricter form for what people paste. */
static int url_for_adding(const char* text, int len, Str* out) {
  bool signin, dotted;
  Str t = {0};
  str_set(&t, text, len);
  str_trim(&t);
  int r;
  if (t.n >= 8 && memcmp(t.p, "https://", 8) == 0) {
    r = url_rule(t.p, t.n, out, &signin, &dotted);
    /* url_rule accepts an address with a sign-in name and drops the name; that suits a record
       already stored, but a pasted one is turned down with its own message. */
    if (r == URL_OK && signin) r = URL_SIGNIN;
  } else if (t.n >= 7 && memcmp(t.p, "http://", 7) == 0) {
    r = URL_HTTP;
  } else if (strstr(str_c(&t), "://")) {
    r = URL_BAD;
  } else {
    Str with = {0};
    str_adds(&with, "https://");
    str_add(&with, t.p, t.n);
    r = url_rule(with.p, with.n, out, &signin, &dotted);
    if (r != URL_LONG && (r != URL_OK || signin || !dotted)) r = URL_BAD;
    str_free(&with);
  }
  if (r != URL_OK) str_clear(out);
  str_free(&t);
  return r;
}

/* ---- titles ---- */

static bool format_cp(uint32_t cp) {
  return cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         cp == 0xFEFF;
}

/* Makes one tidy line for display: format characters vanish, runs of white space and control
   characters become one space, and more than 80 characters are cut to 79 plus an ellipsis. Leaves
   out with storage even when the title is empty, so its p can be handed on as a C string. */
static void clean_title(const char* s, int n, Str* out) {
  Str tmp = {0};
  uint32_t cp;
  bool space = false;
  for (int i = 0; i < n;) {
    int next = utf8_next(s, n, i, &cp);
    if (format_cp(cp)) {
      i = next;
      continue;
    }
    if (is_control(cp) || is_space_cp(cp)) {
      space = true;
    } else {
      /* A space is written only once a later visible character arrives, so the text neither starts
         nor ends with one before the cut. */
      if (space && tmp.n) str_addc(&tmp, ' ');
      space = false;
      /* A length of one byte marks an invalid byte, which is replaced by a proper U+FFFD. A
         genuine U+FFFD takes three bytes in UTF-8 and is copied as it is. */
      if (cp == 0xFFFD && next - i == 1) str_add_cp(&tmp, 0xFFFD);
      else str_add(&tmp, s + i, next - i);
    }
    i = next;
  }
  cut_chars(str_c(&tmp), tmp.n, 320, out);
  if (utf8_count(str_c(out), out->n) > 80) {
    out->n = utf8_prefix(out->p, out->n, 79);
    out->p[out->n] = 0;
    str_adds(out, "\xE2\x80\xA6");
  }
  if (!out->p) str_add(out, "", 0);
  str_free(&tmp);
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* host without "www." into `host`; the title made of host and path. */
static void address_title(const Str* url, Str* host, Str* title) {
  const char* p = url->p + 8;
  int n = url->n - 8, e = 0;
  while (e < n && p[e] != '/' && p[e] != '?' && p[e] != '#') ++e;
  const char* colon = memchr(p, ':', (size_t)e);
  int host_len = colon ? (int)(colon - p) : e;
  int skip = host_len > 4 && memcmp(p, "www.", 4) == 0 ? 4 : 0;
  str_set(host, p + skip, host_len - skip);
  int ps = e, pe = e;
  while (pe < n && p[pe] != '?' && p[pe] != '#') ++pe;
  while (pe > ps && p[pe - 1] == '/') --pe;
  Str path = {0}, decoded = {0};
  str_set(&path, p + ps, pe - ps);
  bool ok = true;
  for (int i = 0; i < path.n; ++i) {
    if (path.p[i] == '%' && i + 2 < path.n && hex_value(path.p[i + 1]) >= 0 && hex_value(path.p[i + 2]) >= 0) {
      str_addc(&decoded, (char)(hex_value(path.p[i + 1]) * 16 + hex_value(path.p[i + 2])));
      i += 2;
    } else {
      str_addc(&decoded, path.p[i]);
    }
  }
  /* The decoded path is used only when it is valid UTF-8 and shows something besides slashes,
     blanks and invisible characters; otherwise the escaped form stays, which at least can be read. */
  if (decoded.n && utf8_valid(decoded.p, decoded.n)) {
    bool visible = false;
    uint32_t cp;
    for (int i = 0; i < decoded.n;) {
      int next = utf8_next(decoded.p, decoded.n, i, &cp);
      if (!is_control(cp) && !is_space_cp(cp) && !format_cp(cp) && cp != '/') visible = true;
      i = next;
    }
    ok = visible;
  } else {
    ok = false;
  }
  if (ok) str_set(&path, decoded.p, decoded.n);
  str_clear(title);
  str_add(title, host->p, host->n);
  /* From 65 characters on, only the last path segment is kept after an ellipsis: with the 11
     characters of "example.com" that starts at a path of 54. Slashes at the end are passed over
     again because decoding %2F can bring new ones. */
  if (utf8_count(host->p, host->n) + utf8_count(str_c(&path), path.n) >= 65) {
    int end = path.n;
    while (end > 0 && path.p[end - 1] == '/') --end;
    int start = end;
    while (start > 0 && path.p[start - 1] != '/') --start;
    if (end > start) {
      str_adds(title, "/\xE2\x80\xA6/");
      str_add(title, path.p + start, end - start);
    } else {
      str_add(title, str_c(&path), path.n);
    }
  } else {
    str_add(title, str_c(&path), path.n);
  }
  str_free(&path);
  str_free(&decoded);
}

/* ---- rows ---- */

static int row_order(const void* a, const void* b) {
  const Row *x = (const Row*)a, *y = (const Row*)b;
  if (x->read != y->read) return x->read ? 1 : -1;
  if (x->c != y->c) return x->c > y->c ? -1 : 1;
  return strcmp(x->id, y->id);
}

/* Takes "url" unless it is missing or blank, then falls back to "u". The trimmed copy serves only
   that test; the returned text is untrimmed, belongs to the record and must be copied before the
   record changes. */
static const char* record_url(const Record* r, int* len) {
  int n = 0;
  const char* url = jstr(&r->fields, "url", &n);
  Str t = {0};
  if (url) {
    str_set(&t, url, n);
    str_trim(&t);
  }
  bool blank = !url || !t.n;
  str_free(&t);
  if (blank) url = jstr(&r->fields, "u", &n);
  *len = n;
  return url;
}

/* Frees the texts but keeps the array and its capacity for the next rebuild. Row pointers and
   indexes taken earlier no longer hold after this. */
static void free_rows(void) {
  for (int i = 0; i < L.n; ++i) {
    str_free(&L.rows[i].title);
    str_free(&L.rows[i].sub);
    str_free(&L.rows[i].url);
  }
  L.n = 0;
}

static int find_row(const char* id) {
  for (int i = 0; i < L.n; ++i)
    if (strcmp(L.rows[i].id, id) == 0) return i;
  return -1;
}

static bool shown(const Row* r) { return L.filter == 0 || (L.filter == 1 && !r->read) || (L.filter == 2 && r->read); }

/* Top of each shown row within the list, and the content height. */
static float row_top(int index) {
  float y = 0;
  bool section = false;
  for (int i = 0; i < L.n; ++i) {
    if (!shown(&L.rows[i])) continue;
    if (L.filter == 0 && L.rows[i].read && !section) {
      section = true;
      y += SECTION;
    }
    if (i == index) return y;
    y += ROW;
  }
  return y;
}

/* The list fills the space below the 56-unit header. The offset is clamped again because a filter
   change, a deletion or a resize can leave it past the new end. */
static void layout(void) {
  L.list.area = (Rect){0, 56, K.w, fmaxf(0, K.h - 56)};
  float content = row_top(-1);
  L.list.content = content > 0 ? content + 8 : 0;
  scroll_clamp(&L.list);
}

/* Remakes the rows from the store's live records, then sorts and lays them out. A record with no
   address text is skipped; one whose address fails url_rule still gets a row, with an empty url,
   so it can be seen and deleted though not opened. */
static void rebuild(void) {
  free_rows();
  L.unread = 0;
  Str title = {0}, host = {0}, addr = {0};
  for (int i = 0; i < L.store.n; ++i) {
    const Record* r = L.store.recs[i];
    if (!r->has_entry) continue;
    int ul = 0;
    const char* url = record_url(r, &ul);
    if (!url) continue;
    Row row;
    memset(&row, 0, sizeof row);
    /* At most 32 bytes are copied into the 33 zeroed ones, so the id stays NUL-terminated. */
    strncpy(row.id, record_id(&L.store, r), 32);
    int tl = 0;
    const char* t = jstr(&r->fields, "t", &tl);
    clean_title(t ? t : "", t ? tl : 0, &title);
    bool signin, dotted;
    if (url_rule(url, ul, &addr, &signin, &dotted) == URL_OK) {
      Str from_address = {0};
      address_title(&addr, &host, &from_address);
      str_set(&row.sub, host.p, host.n);
      if (title.n) str_set(&row.title, title.p, title.n);
      else clean_title(from_address.p, from_address.n, &row.title);
      str_set(&row.url, addr.p, addr.n);
      str_free(&from_address);
    } else {
      if (title.n) str_set(&row.title, title.p, title.n);
      else clean_title(url, ul, &row.title);
      str_add(&row.url, "", 0);
    }
    const JField* d = jobj_get(&r->fields, "d");
    /* Read may be stored as true or as the number 1; other numbers count as unread. */
    row.read = d && ((d->kind == J_BOOL && d->num) || (d->kind == J_NUM && d->num == 1));
    double v;
    if (jnum(&r->fields, "k", &v)) {
      /* Brings a stored number into 0 to 5, since draw_rows indexes tag_colors with it unchecked:
         8 becomes 2, and -1 leaves -1 from fmod and becomes 5. */
      double m = fmod(trunc(v), 6);
      row.colour = (int)(m < 0 ? m + 6 : m);
    } else {
      row.colour = 1;
    }
    row.c = jnum(&r->fields, "c", &v) ? (int64_t)trunc(v) : 0;
    if (!row.read) ++L.unread;
    if (L.n == L.cap) {
      L.cap = L.cap ? L.cap * 2 : 32;
      L.rows = (Row*)realloc(L.rows, sizeof(Row) * (size_t)L.cap);
    }
    /* The copy hands the row's texts over to the array, so the local row must not be freed here. */
    L.rows[L.n++] = row;
  }
  str_free(&title);
  str_free(&host);
  str_free(&addr);
  sort_rows(L.rows, L.n, sizeof(Row), row_order);
  /* The record behind an open dialog can be gone after a change, so the dialog closes and the keys
     and wheel get the list back. */
  if (L.dialog != D_NONE && find_row(L.dialog_id) < 0) {
    L.dialog = D_NONE;
    K.dialog_open = false;
    K.scroll = &L.list;
  }
  layout();
}

/* ---- writing ---- */

static bool taken(const char* id) { return store_find(&L.store, id) != NULL; }

static bool put(const char* id, JObj* f) {
  return show_status(store_put(&L.store, id, f), "That's too much to keep in one entry.",
                     "This mini-app can't keep any more here.");
}

/* Read-modify-write of one field; the address moves from "u" to "url". */
static void rewrite(const char* id, const char* name, double num, const char* text, int text_len) {
  const Record* r = store_find(&L.store, id);
  if (!r) return;
  int ul = 0;
  const char* url = record_url(r, &ul);
  Str keep = {0};
  if (url) str_set(&keep, url, ul);
  JObj f = {0};
  record_fields(r, &f);
  if (url) jobj_set_str(&f, "url", keep.p, keep.n);
  if (text) jobj_set_str(&f, name, text, text_len);
  else jobj_set_num(&f, name, num);
  put(id, &f);
  jobj_free(&f);
  str_free(&keep);
}

static void show_row(const char* id) {
  int at = find_row(id);
  if (at < 0) return;
  /* Has to come before row_top, which gives a hidden row no position of its own. */
  if (!shown(&L.rows[at])) L.filter = 0;
  layout();
  float top = row_top(at);
  /* Scrolls no further than needed: in a 300-unit view at offset 0, a row at 400 moves the offset
     to 400 + 52 - 300 = 152, while a row already in full view leaves it alone. */
  if (top < L.list.offset) L.list.offset = top;
  else if (top + ROW > L.list.offset + L.list.area.h) L.list.offset = top + ROW - L.list.area.h;
  scroll_clamp(&L.list);
  strcpy(L.flash_id, id);
  L.flash_start = host_now_ms();
  K.dirty = true;
}

static bool words_pass(const char* w, int n) {
  Str out = {0};
  bool ok = url_for_adding(w, n, &out) == URL_OK;
  str_free(&out);
  return ok;
}

/* Splits the answer into words, picks one as the address and makes a title of the rest. The words
   are offsets into text, not copies; those past the 256th are ignored. */
static void add_answer(const char* text, int len) {
  /* words */
  int starts[256], lens[256], nw = 0;
  uint32_t cp;
  for (int i = 0; i < len && nw < 256;) {
    int next = utf8_next(text, len, i, &cp);
    if (is_space_cp(cp)) {
      i = next;
      continue;
    }
    int s = i;
    while (i < len) {
      next = utf8_next(text, len, i, &cp);
      if (is_space_cp(cp)) break;
      i = next;
    }
    starts[nw] = s;
    lens[nw++] = i - s;
  }
  if (!nw) return;
  int pick = -1;
  /* The first word with an explicit scheme wins, http included, so that a pasted http link gets
     its own message rather than being passed over. */
  for (int k = 0; k < nw && pick < 0; ++k) {
    const char* w = text + starts[k];
    if ((lens[k] >= 8 && memcmp(w, "https://", 8) == 0) || (lens[k] >= 7 && memcmp(w, "http://", 7) == 0)) pick = k;
  }
  if (pick < 0) {
    /* Without a scheme the last word is tried before the first, as the prompt asks for the title
       first: "Tea recipe example.com/tea" takes the last, "example.com tea recipe" the first. When
       neither passes, the last is chosen so that its error is the one shown. */
    if (words_pass(text + starts[nw - 1], lens[nw - 1])) pick = nw - 1;
    else if (words_pass(text + starts[0], lens[0])) pick = 0;
    else pick = nw - 1;
  }
  Str url = {0}, rest = {0}, title = {0};
  int r = url_for_adding(text + starts[pick], lens[pick], &url);
  if (r != URL_OK) {
    show_toast(url_messages[r]);
    goto done;
  }
  for (int k = 0; k < nw; ++k) {
    if (k == pick) continue;
    if (rest.n) str_addc(&rest, ' ');
    str_add(&rest, text + starts[k], lens[k]);
  }
  clean_title(str_c(&rest), rest.n, &title);
  for (int i = 0; i < L.n; ++i) {
    if (L.rows[i].url.n && str_eq(&L.rows[i].url, url.p, url.n)) {
      show_toast("That link is already here.");
      show_row(L.rows[i].id);
      goto done;
    }
  }
  char id[9];
  new_record_id(id, taken);
  JObj f = {0};
  jobj_set_str(&f, "url", url.p, url.n);
  /* An empty title is stored as it is; rebuild then shows one made from the address. */
  jobj_set_str(&f, "t", str_c(&title), title.n);
  jobj_set_num(&f, "d", 0);
  jobj_set_num(&f, "k", 1);
  jobj_set_num(&f, "c", (double)(int64_t)host_epoch_ms());
  if (put(id, &f)) {
    if (L.filter == 2) L.filter = 0;
    /* The new record needs a row before show_row can find it, so the rows are remade at once. */
    rebuild();
    show_row(id);
  }
  /* Freed before the label because the earlier jumps to done skip the setting up of f. */
  jobj_free(&f);
done:
  str_free(&url);
  str_free(&rest);
  str_free(&title);
}

static void answer(int purpose, const char* key, const char* text, int len) {
  if (purpose == P_ADD) {
    add_answer(text, len);
    return;
  }
  /* The record can be deleted while the rename prompt is open; the answer is then dropped. */
  const Record* r = store_find(&L.store, key);
  if (!r) return;
  Str title = {0};
  clean_title(text, len, &title);
  int tl = 0;
  const char* t = jstr(&r->fields, "t", &tl);
  /* An unchanged title is not written again. The length is compared first, so memcmp stays within
     both texts. */
  if (!(t && tl == title.n && memcmp(t, title.p, (size_t)tl) == 0)) rewrite(key, "t", 0, str_c(&title), title.n);
  str_free(&title);
}

/* ---- actions ---- */

static void open_dialog(int d, const char* id) {
  L.dialog = d;
  if (id) strcpy(L.dialog_id, id);
  K.dialog_open = d != D_NONE;
  K.scroll = d != D_NONE ? NULL : &L.list;
}

static void add(void) {
  if (!K.read_only) ask_text("Paste a link. A title can go before it.", "", P_ADD, NULL);
}

static void action(int a, int arg) {
  /* Row actions carry the index drawn in their region. Dialog actions use arg for the choice, so
     their row is looked up by id, which still works if rows moved while the dialog was open. row
     is NULL when the record has gone, and the cases below must allow for that. */
  int at = -1;
  if (a == A_TOGGLE || a == A_MENU || a == A_OPEN) at = arg;
  else if (L.dialog != D_NONE) at = find_row(L.dialog_id);
  Row* row = at >= 0 && at < L.n ? &L.rows[at] : NULL;
  switch (a) {
    case A_ADD: add(); break;
    case A_FILTER:
      L.filter = arg < 2 ? arg : 2;
      L.list.offset = 0;
      layout();
      break;
    case A_TOGGLE:
      if (row) rewrite(row->id, "d", row->read ? 0 : 1, NULL, 0);
      break;
    case A_MENU:
      if (row && !K.read_only) open_dialog(D_MENU, row->id);
      break;
    case A_OPEN:
      if (row && row->url.n) host_open_url(row->url.p, row->url.n);
      else show_toast("That link can't be opened.");
      break;
    case A_ENTRY: {
      char id[33];
      if (!row) break;
      strcpy(id, row->id);
      /* The menu closes first, so that a prompt or the next dialog opened below is not closed
         again by this step. */
      open_dialog(D_NONE, NULL);
      if (arg == 0) rewrite(id, "d", row->read ? 0 : 1, NULL, 0);
      else if (arg == 1) ask_text("Title for this link", row->title.p, P_RENAME, id);
      else if (arg == 2) open_dialog(D_COLOUR, id);
      else open_dialog(D_DELETE, id);
      break;
    }
    case A_COLOUR:
      if (row) rewrite(row->id, "k", arg < 5 ? arg : 5, NULL, 0);
      open_dialog(D_NONE, NULL);
      break;
    case A_CONFIRM_DELETE:
      if (row) {
        if (K.read_only) show_status(STORE_READ_ONLY, "", "");
        else store_delete(&L.store, row->id);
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

static void empty_state(const char* first, const char* second) {
  float base = (K.h - 56) / 2;
  font(16);
  fill_color(rgb(C_TEXT));
  text_centered(first, (int)strlen(first), K.w / 2, base + 54);
  if (!K.read_only) {
    font(13);
    fill_color(rgb(C_MUTED));
    text_centered(second, (int)strlen(second), K.w / 2, base + 76);
  }
}

/* Walks the rows with the same steps as row_top, starting from 56 less the scroll offset. Rows out
   of view still move y and count, but are neither drawn nor given regions. Read-only rooms get no
   tick or menu regions, while Open still works. */
static void draw_rows(void) {
  float w = K.w, off = L.list.offset;
  bool section = false;
  float y = 56 - off;
  int count = 0;
  Str fitted = {0};
  bool flashing = host_now_ms() - L.flash_start < FLASH_MS;
  for (int i = 0; i < L.n; ++i) {
    Row* r = &L.rows[i];
    if (!shown(r)) continue;
    ++count;
    if (L.filter == 0 && r->read && !section) {
      section = true;
      font(13);
      fill_color(rgb(C_MUTED));
      draw_texts("Read", 16, y + SECTION - 13 + 4.68f);
      y += SECTION;
    }
    if (y + ROW > 56 && y < K.h) {
      bool hovered = false;
      const Region* hr = hovered_region();
      if (hr && (hr->action == A_TOGGLE || hr->action == A_MENU || hr->action == A_OPEN) && hr->arg == i) hovered = true;
      if (flashing && strcmp(L.flash_id, r->id) == 0) {
        fill_color(rgba(C_ACCENT, 0.1f));
        host_fill_rect(0, y, w, ROW);
      } else if (hovered) {
        fill_color(rgba(0xffffff, 0.04f));
        host_fill_rect(0, y, w, ROW);
      }
      fill_color(rgba(0xffffff, 0.08f));
      host_fill_rect(16, y + 51, w - 32, 1);
      bool mark_hover = hovering(A_TOGGLE, i);
      draw_check_circle(26, y + 26, r->read, mark_hover);
      bool can_open = r->url.n > 0;
      /* The text stops 16 units short of the Open button: at a width of 400 the button starts at
         320, and 48 + 256 ends the title at 304. */
      float avail = can_open ? (w - 16 - 64 - 16) - 48 : (w - 16) - 48;
      font(15);
      fit_text(r->title.p, r->title.n, avail, &fitted);
      fill_color(rgb(r->read ? C_MUTED : C_TEXT));
      draw_text(fitted.p, fitted.n, 48, y + 22.4f);
      fill_color(rgba(tag_colors[r->colour], r->read ? 0.5f : 1));
      host_fill_circle(52, y + 36, 4);
      font(13);
      const char* sub = can_open ? r->sub.p : "Can't be opened";
      fit_text(sub, (int)strlen(sub), avail - 14, &fitted);
      fill_color(rgba(C_MUTED, r->read ? 0.7f : 1));
      draw_text(fitted.p, fitted.n, 62, y + 40.68f);
      if (!K.read_only) {
        region_add_clipped((Rect){0, y, 40, ROW}, L.list.area, A_TOGGLE, i);
        region_add_clipped((Rect){44, y, w - 44, ROW}, L.list.area, A_MENU, i);
      }
      if (can_open) {
        Rect b = {w - 80, y + 10, 64, 32};
        draw_button(b, "Open", r->read ? BTN_QUIET : BTN_SECONDARY, hovering(A_OPEN, i));
        /* This region lies within the menu region of the same row and is added after it. */
        region_add_clipped(b, L.list.area, A_OPEN, i);
      }
    }
    y += ROW;
  }
  str_free(&fitted);
  if (!L.n) empty_state("No links yet.", "Press + Add and paste a link. A title can go before it.");
  else if (!count && L.filter == 1) empty_state("Nothing left to read.", "Everything here has been read.");
  else if (!count && L.filter == 2) empty_state("Nothing read yet.", "Tick a link once you have read it.");
  draw_scrollbar(&L.list, true);
}

static void draw_header(void) {
  float w = K.w;
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, 56);
  region_add((Rect){0, 0, w, 56}, -1, 0);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, w, 1);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("Links", 16, 35);
  float title_w = text_width("Links", 5);
  float left_of_button;
  if (K.read_only) {
    draw_read_only_pill(w - 148);
    left_of_button = w - 148 - (text_width("read-only", 9) + 20);
  } else {
    float bw = button_width("+ Add");
    Rect b = {w - 148 - bw, 12, bw, 32};
    draw_button(b, "+ Add", BTN_PRIMARY, hovering(A_ADD, 0));
    region_add(b, A_ADD, 0);
    left_of_button = b.x;
  }
  if (!L.n) return;
  static const char* const labels[3] = {"All", "To read", "Read"};
  int counts[3] = {L.n, L.unread, L.n - L.unread};
  Str text[3] = {{0}, {0}, {0}};
  float widths[3], x0 = title_w + 32;
  /* The font must be set before the widths are measured, as text_width takes no size. */
  font(13);
  /* The first pass tries the labels with counts, the second without. If even those don't fit, the
     pills are left out and the filter goes back to All, so no rows stay hidden without a control
     to bring them back. */
  for (int pass = 0; pass < 2; ++pass) {
    float total = 0;
    for (int i = 0; i < 3; ++i) {
      str_clear(&text[i]);
      str_adds(&text[i], labels[i]);
      if (pass == 0) {
        str_addc(&text[i], ' ');
        str_add_int(&text[i], counts[i]);
      }
      widths[i] = ceilf(text_width(text[i].p, text[i].n) + 24);
      total += widths[i] + (i ? 4 : 0);
    }
    if (x0 + total <= left_of_button - 12) break;
    if (pass == 1) {
      L.filter = 0;
      for (int i = 0; i < 3; ++i) str_free(&text[i]);
      return;
    }
  }
  float x = x0;
  for (int i = 0; i < 3; ++i) {
    Rect pill = {x, 14, widths[i], 28};
    bool selected = L.filter == i, hov = hovering(A_FILTER, i);
    if (selected) fill_round_rect(pill, 14, rgb(C_CHIP));
    else if (hov) fill_round_rect(pill, 14, rgba(0xffffff, 0.04f));
    text_in_rect(pill, text[i].p, text[i].n, 13, rgb(selected || hov ? C_TEXT : C_MUTED));
    region_add(pill, A_FILTER, i);
    x += widths[i] + 4;
    str_free(&text[i]);
  }
}

/* The order matters: the layout settles the offset the rows use, and the header comes last so that
   its solid background covers a row scrolled partly beneath it. */
static void draw(void) {
  regions_clear();
  layout();
  draw_rows();
  draw_header();
}

static void overlay(void) {
  /* Covers both no dialog and a dialog whose record has no row any more. */
  int at = L.dialog != D_NONE ? find_row(L.dialog_id) : -1;
  if (at < 0) return;
  Row* r = &L.rows[at];
  if (L.dialog == D_DELETE) {
    Str body = {0}, cut = {0};
    cut_chars(r->title.p, r->title.n, 44, &cut);
    str_adds(&body, "\xE2\x80\x9C");
    str_add(&body, str_c(&cut), cut.n);
    str_adds(&body, "\xE2\x80\x9D goes for everyone here.");
    confirm_dialog("Delete this link?", body.p, 3, "Delete", true, A_CONFIRM_DELETE, A_CLOSE);
    str_free(&body);
    str_free(&cut);
    return;
  }
  /* Drops the list's regions so that nothing behind the dialog can be pressed. The panel's own
     region has action -1, which action() ignores, so a release on the panel is not taken as one
     outside that dismisses it. */
  regions_clear();
  Rect p = dialog_frame(L.dialog == D_MENU ? 244 : 152);
  region_add(p, -1, 0);
  Str fitted = {0};
  font(16);
  const char* title = L.dialog == D_MENU ? r->title.p : "Colour";
  fit_text(title, (int)strlen(title), p.w - 40, &fitted);
  fill_color(rgb(C_TEXT));
  draw_text(fitted.p, fitted.n, p.x + 20, p.y + 35);
  str_free(&fitted);
  if (L.dialog == D_MENU) {
    const char* entries[4] = {r->read ? "Mark unread" : "Mark read", "Rename", "Colour", "Delete"};
    for (int i = 0; i < 4; ++i) {
      /* Four entries of 36 from 48 end at 192, just above the Cancel button, which starts at 244 -
         48 = 196. Another entry needs a taller frame. */
      Rect e = {p.x + 8, p.y + 48 + 36 * (float)i, p.w - 16, 36};
      if (hovering(A_ENTRY, i)) fill_round_rect(e, 6, rgba(0xffffff, 0.04f));
      font(15);
      fill_color(rgb(C_TEXT));
      draw_texts(entries[i], e.x + 12, e.y + 23);
      region_add(e, A_ENTRY, i);
    }
  } else {
    int shown_colour = r->colour;
    for (int i = 0; i < 6; ++i) {
      float cx = p.x + 29 + 32 * (float)i, cy = p.y + 74;
      fill_color(rgb(tag_colors[i]));
      host_fill_circle(cx, cy, 9);
      bool hov = hovering(A_COLOUR, i);
      if (hov) shown_colour = i;
      if (i == r->colour || hov) {
        stroke_color(rgb(i == r->colour ? C_TEXT : C_MUTED));
        host_set_line_width(1.5f);
        host_stroke_circle(cx, cy, 12.5f);
      }
      /* The squares are as wide as the 32-unit step, so they touch without overlapping. The sixth
         ends at 29 + 160 + 16 = 205, clear of the colour name at 213. */
      region_add((Rect){cx - 16, cy - 16, 32, 32}, A_COLOUR, i);
    }
    font(14);
    fill_color(rgb(C_MUTED));
    draw_texts(tag_names[shown_colour], p.x + 213, p.y + 74 + 14 * 0.36f);
  }
  float kw = fmaxf(88, button_width("Cancel"));
  Rect cancel = {p.x + p.w - 20 - kw, p.y + p.h - 14 - 34, kw, 34};
  draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
  region_add(cancel, A_CLOSE, 0);
}

/* ---- hooks ---- */

static void frame(void) {
  if (L.flash_id[0] && host_now_ms() - L.flash_start >= FLASH_MS) {
    L.flash_id[0] = 0;
    K.dirty = true;
  }
}

/* A room can become read-only with a dialog open, and its choices could no longer be saved. */
static void context(void) {
  if (K.read_only) open_dialog(D_NONE, NULL);
}

static void resize(void) { layout(); }

/* Can run again on a live instance: the rows and store are released before L is zeroed, or their
   pointers would be lost. On the first run L is zero already, so there are no rows to free. The
   writer id is made before store_open, which is given it. */
static void init(int32_t seed) {
  (void)seed;
  free_rows();
  free(L.rows);
  store_close(&L.store);
  memset(&L, 0, sizeof L);
  new_writer_id(0, false);
  store_open(&L.store, "link:", "links", K.writer);
  K.store = &L.store;
  K.scroll = &L.list;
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
    .resize = resize,
    .prompt = answer,
    .context = context,
    .cannot_collect = "This page can't collect text, so links can't be added here.",
};
