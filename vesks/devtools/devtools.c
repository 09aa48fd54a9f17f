/* Dev tools: JSON laid out and checked, Base64 and URL encoding both ways,
 * a JWT read (never verified), Unix times and dates, version 4 UUIDs.
 * What is pasted lives only in this instance's memory: it is never
 * written to storage, to a log line or to a saved state. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Turns the text typed or pasted for the current tab into coloured display lines, a status line
   and a text for Copy, then draws them below a fixed strip of tabs, input box and buttons. The
   shared state sits in one static struct, D. A prompt's answer is stored under its tab's number,
   then compute clears the old output and calls that tab's do_ function; tab changes, mode buttons,
   resizes and context changes end in compute too. draw shows the lines compute last left in D, so
   a change of input, mode or width reaches them only after another compute. */
#define OUT_TOP 226.0f
#define LINE_H 19.0f
/* Limits the lines on screen, not the result: D.copy is set from the whole string, so long text
   can still be copied in full. */
#define MAX_LINES 800

enum { A_TAB, A_INPUT, A_MODE, A_COPY };
/* The order matters. These values index tab_labels, prompt_labels, placeholders, D.input and
   D.mode, and tests such as D.tab <= T_URL (has two modes) and D.tab < T_UUID (has an input) rely
   on it. A new tab has to fit those ranges, and the 6 in choose and in draw's loop has to follow. */
enum { T_JSON, T_BASE64, T_URL, T_JWT, T_TIME, T_UUID };

static const char* const tab_labels[6] = {"JSON", "Base64", "URL", "JWT", "Time", "UUID"};
static const char* const prompt_labels[5] = {"JSON", "Text, or Base64 to decode", "Text, or an encoded URL to decode",
                                             "A token", "A Unix time, or a date like 2026-11-24 10:05"};
static const char* const placeholders[5] = {"Press to paste JSON", "Press to paste text or Base64",
                                            "Press to paste text or an encoded URL",
                                            "Press to paste a token (eyJ\xE2\x80\xA6)",
                                            "Press to type a Unix time or a date, like 2026-11-24 10:05"};

typedef struct {
  Str text;
  uint32_t colour;
} OutLine;

/* The first five tabs each own an input, the first three a mode, where 0 is lay out or encode.
   uuids runs from newest to oldest with nuuids rows in use. out has room for capout lines, of
   which nout are live, and is kept between computes. copy is held apart from out because the
   display lines are broken to the width and cut off at a limit. */
static struct {
  int tab;
  Str input[5];
  int mode[3];
  char uuids[8][37];
  int nuuids;
  bool no_random;
  OutLine* out;
  int nout, capout;
  Str status, copy;
  uint32_t status_colour;
  Scroll list;
} D;

/* ---- output ---- */

static void out_clear(void) {
  for (int i = 0; i < D.nout; ++i) str_free(&D.out[i].text);
  D.nout = 0;
  str_clear(&D.status);
  str_clear(&D.copy);
}

/* Doubles the array when it is full: 32, 64, 128 and so on. There is no check against MAX_LINES
   here; out_text does that, so a direct push can still add a heading or a closing note past the
   limit. */
static void out_push(const char* s, int n, uint32_t colour) {
  if (D.nout == D.capout) {
    D.capout = D.capout ? D.capout * 2 : 32;
    D.out = (OutLine*)realloc(D.out, sizeof(OutLine) * (size_t)D.capout);
  }
  OutLine* l = &D.out[D.nout++];
  /* The slot holds either raw memory from realloc or an entry used before, so it is zeroed before
     str_set treats it as a Str. */
  memset(l, 0, sizeof *l);
  str_set(&l->text, s, n);
  l->colour = colour;
}

/* Text into display lines: broken at line breaks and at whole characters
 * to fit w - 40 at size 14, at most 800 lines. */
static void out_text(const char* s, int n, uint32_t colour) {
  font(14);
  float limit = K.w - 40;
  int i = 0;
  for (;;) {
    if (D.nout >= MAX_LINES) return;
    int end = i;
    while (end < n && s[end] != '\n') ++end;
    int at = i;
    if (at == end) out_push("", 0, colour);
    while (at < end && D.nout < MAX_LINES) {
      /* lo and hi count characters, not bytes. Starting lo at 1 means at least one character is
         taken even if it is wider than the limit; with 0 the loop could stand still. */
      int lo = 1, hi = utf8_count(s + at, end - at);
      if (text_width(s + at, end - at) <= limit) {
        lo = hi;
      } else {
        while (lo < hi) {
          /* Rounding up keeps the search moving. With lo = 4 and hi = 5, mid is 5: a fit sets lo
             to 5, a miss sets hi to 4, and both end the loop. Rounding down would give 4 and could
             repeat for ever. */
          int mid = (lo + hi + 1) / 2;
          if (text_width(s + at, utf8_prefix(s + at, end - at, mid)) <= limit) lo = mid;
          else hi = mid - 1;
        }
      }
      /* Turns the character count back into bytes, so a cut can't fall inside a multi-byte
         character. */
      int take = utf8_prefix(s + at, end - at, lo);
      out_push(s + at, take, colour);
      at += take;
    }
    if (end >= n) break;
    i = end + 1;
  }
}

static void set_status(const char* s, uint32_t colour) {
  str_set(&D.status, s, (int)strlen(s));
  D.status_colour = colour;
}

/* ---- strict JSON ---- */

typedef struct {
  const char* s;
  int n, i;
  const char* error;
  int error_at;
} Json;

/* Keeps the first error, the one nearest the cause, and returns false so that a caller can report
   and leave in one statement. */
static bool jerr(Json* j, const char* message, int at) {
  if (!j->error) {
    j->error = message;
    j->error_at = at;
  }
  return false;
}

static void jws(Json* j) {
  while (j->i < j->n && (j->s[j->i] == ' ' || j->s[j->i] == '\t' || j->s[j->i] == '\n' || j->s[j->i] == '\r')) ++j->i;
}

/* Breaks the line and indents by two spaces per level. In the squeezed form it writes nothing, so
   the callers need no separate path. */
static void indent(Str* out, int depth, bool pretty) {
  if (!pretty) return;
  str_addc(out, '\n');
  for (int k = 0; k < depth; ++k) str_adds(out, "  ");
}

/* Declared early because jcontainer and jvalue call each other. kind and count describe the value
   just read; count stays 0 for anything but an object or a list. */
static bool jvalue(Json* j, Str* out, int depth, bool pretty, int* kind, int* count);

static bool jstring(Json* j, Str* out) {
  int start = j->i;
  ++j->i;
  while (j->i < j->n) {
    unsigned char c = (unsigned char)j->s[j->i];
    if (c == '"') {
      ++j->i;
      str_add(out, j->s + start, j->i - start);
      return true;
    }
    if (c < 0x20) return jerr(j, "a line break or tab inside text must be written \\n or \\t", j->i);
    if (c == '\\') {
      int at = j->i;
      ++j->i;
      if (j->i >= j->n) break;
      char e = j->s[j->i];
      if (strchr("\"\\/bfnrt", e)) {
        ++j->i;
      } else if (e == 'u') {
        int k = 1;
        /* Stops early at the first character that isn't a hex digit or at the end of the input, so
           k reaches 5 only after four good digits. i is still on the u, and the 5 added below
           steps over it and the digits. */
        for (; k <= 4 && j->i + k < j->n; ++k) {
          char h = j->s[j->i + k];
          if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) break;
        }
        if (k <= 4) return jerr(j, "a \\ in text must start an escape like \\n or \\u00e9", at);
        j->i += 5;
      } else {
        return jerr(j, "a \\ in text must start an escape like \\n or \\u00e9", at);
      }
      continue;
    }
    ++j->i;
  }
  /* Reports the opening quote, not the end of the input, as the place to look. */
  return jerr(j, "this text is never closed with \"", start);
}

/* Checks the form of the number and copies its characters; nothing is converted. So 1.10 keeps its
   last zero and a number of 30 digits loses none of them. */
static bool jnumber(Json* j, Str* out) {
  int start = j->i;
  if (j->s[j->i] == '-') ++j->i;
  if (j->i >= j->n || j->s[j->i] < '0' || j->s[j->i] > '9') return jerr(j, "a number needs digits", j->i);
  /* Refuses 012 but lets 0, 0.5 and -0 through, since only a digit straight after the leading zero
     is wrong. */
  if (j->s[j->i] == '0' && j->i + 1 < j->n && j->s[j->i + 1] >= '0' && j->s[j->i + 1] <= '9')
    return jerr(j, "a number can't start with 0", j->i);
  while (j->i < j->n && j->s[j->i] >= '0' && j->s[j->i] <= '9') ++j->i;
  if (j->i < j->n && j->s[j->i] == '.') {
    ++j->i;
    if (j->i >= j->n || j->s[j->i] < '0' || j->s[j->i] > '9') return jerr(j, "a number needs digits after the point", j->i);
    while (j->i < j->n && j->s[j->i] >= '0' && j->s[j->i] <= '9') ++j->i;
  }
  if (j->i < j->n && (j->s[j->i] == 'e' || j->s[j->i] == 'E')) {
    ++j->i;
    if (j->i < j->n && (j->s[j->i] == '+' || j->s[j->i] == '-')) ++j->i;
    if (j->i >= j->n || j->s[j->i] < '0' || j->s[j->i] > '9') return jerr(j, "a number needs digits after the e", j->i);
    while (j->i < j->n && j->s[j->i] >= '0' && j->s[j->i] <= '9') ++j->i;
  }
  str_add(out, j->s + start, j->i - start);
  return true;
}

static bool jcontainer(Json* j, Str* out, int depth, bool pretty, bool object, int* count) {
  /* Bounds the recursion through jvalue. The top value has depth 0, so 200 containers may sit
     inside one another and the next one is refused before the stack grows further. */
  if (depth >= 200) return jerr(j, "nested too deeply", j->i);
  char close = object ? '}' : ']';
  str_addc(out, object ? '{' : '[');
  ++j->i;
  jws(j);
  *count = 0;
  /* An empty container is handled here so that it comes out as {} or [] with no line break inside.
     Past this point a closing bracket where a member should start can only follow a comma. */
  if (j->i < j->n && j->s[j->i] == close) {
    ++j->i;
    str_addc(out, close);
    return true;
  }
  for (;;) {
    jws(j);
    if (object) {
      /* count is above 0 once a member has been read, so this bracket follows a comma. In {"a":1,}
         the error is set at offset 7, the closing brace. */
      if (j->i < j->n && j->s[j->i] == close && *count > 0) return jerr(j, "a comma before } is not allowed", j->i);
      if (j->i >= j->n || j->s[j->i] != '"') return jerr(j, "expected a key in double quotes", j->i);
      indent(out, depth + 1, pretty);
      if (!jstring(j, out)) return false;
      jws(j);
      if (j->i >= j->n || j->s[j->i] != ':') return jerr(j, "expected : after the key", j->i);
      ++j->i;
      str_adds(out, pretty ? ": " : ":");
    } else {
      if (j->i < j->n && j->s[j->i] == close && *count > 0) return jerr(j, "a comma before ] is not allowed", j->i);
      indent(out, depth + 1, pretty);
    }
    /* The member's own kind and count are dropped. count here grows by one per direct member, so
       [1,[2,3]] counts 2. */
    int kind, inner;
    if (!jvalue(j, out, depth + 1, pretty, &kind, &inner)) return false;
    ++*count;
    jws(j);
    if (j->i < j->n && j->s[j->i] == ',') {
      ++j->i;
      str_addc(out, ',');
      continue;
    }
    if (j->i < j->n && j->s[j->i] == close) {
      ++j->i;
      /* The closing bracket goes back to the container's own depth, one level left of its members. */
      indent(out, depth, pretty);
      str_addc(out, close);
      return true;
    }
    return jerr(j, object ? "expected , or }" : "expected , or ]", j->i);
  }
}

/* kind: 0 object, 1 list, 2 number, 3 text, 4 true or false, 5 null */
static bool jvalue(Json* j, Str* out, int depth, bool pretty, int* kind, int* count) {
  jws(j);
  if (j->i >= j->n) return jerr(j, "it ends where a value should be", j->i);
  char c = j->s[j->i];
  *count = 0;
  /* The comma operator sets kind first and then returns the parser's result. kind is therefore set
     even if the parse fails later, but not when no value could be recognised. */
  if (c == '{') return *kind = 0, jcontainer(j, out, depth, pretty, true, count);
  if (c == '[') return *kind = 1, jcontainer(j, out, depth, pretty, false, count);
  if (c == '"') return *kind = 3, jstring(j, out);
  if (c == '-' || (c >= '0' && c <= '9')) return *kind = 2, jnumber(j, out);
  if (c == '\'') return jerr(j, "text must be in double quotes", j->i);
  if (c == 't' || c == 'f' || c == 'n') {
    const char* w = c == 't' ? "true" : c == 'f' ? "false" : "null";
    int len = (int)strlen(w);
    /* The length is tested first so that memcmp doesn't read past the input. What follows the word
       isn't looked at here: for truex the word is accepted and the caller then complains about the
       x. */
    if (j->i + len > j->n || memcmp(j->s + j->i, w, (size_t)len) != 0)
      return jerr(j, c == 'n' ? "expected a value" : "true or false", j->i);
    j->i += len;
    str_adds(out, w);
    *kind = c == 'n' ? 5 : 4;
    return true;
  }
  return jerr(j, "expected a value", j->i);
}

/* Parses and writes again; the kind and count of the top value. */
static bool json_rewrite(const char* s, int n, bool pretty, Str* out, int* kind, int* count, Json* j) {
  /* Resets the cursor and the error, but appends to out, which callers pass in empty. kind and
     count are dependable only when it returns true. */
  memset(j, 0, sizeof *j);
  /* A leading UTF-8 byte order mark is skipped. Since j->s then starts three bytes later, error_at
     counts from there, and do_json adds the difference back. */
  if (n >= 3 && memcmp(s, "\xEF\xBB\xBF", 3) == 0) s += 3, n -= 3;
  j->s = s, j->n = n;
  jws(j);
  if (j->i >= n) return jerr(j, "there is nothing here", j->i);
  if (!jvalue(j, out, 0, pretty, kind, count)) return false;
  jws(j);
  if (j->i < n) return jerr(j, "there is more after the end", j->i);
  return true;
}

/* ---- Base64 ---- */

static void base64_encode(const unsigned char* b, int n, Str* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t)b[i] << 16 | (uint32_t)b[i + 1] << 8 | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) str_addc(out, alphabet[(v >> s) & 63]);
  }
  if (i < n) {
    /* One or two bytes are left. The missing ones count as zero bits and = fills the group: Hi is
       48 69 in hex, which gives the digits 18, 6 and 36, so SGk=. A single byte gives two digits
       and ==. */
    uint32_t v = (uint32_t)b[i] << 16 | (i + 1 < n ? (uint32_t)b[i + 1] << 8 : 0);
    str_addc(out, alphabet[(v >> 18) & 63]);
    str_addc(out, alphabet[(v >> 12) & 63]);
    str_addc(out, i + 1 < n ? alphabet[(v >> 6) & 63] : '=');
    str_addc(out, '=');
  }
}

/* Takes + and / as well as the - and _ of the URL form, so a decode needs no mode for them, even
   if both occur in one text. Gives -1 for anything else. */
static int b64_value(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return (int)(c - 'A');
  if (c >= 'a' && c <= 'z') return (int)(c - 'a' + 26);
  if (c >= '0' && c <= '9') return (int)(c - '0' + 52);
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

/* Decodes either alphabet; 0 on success, else the error (1 length, 2 a
 * bad character at *bad, 3 text after the padding). */
int base64_decode(const char* s, int n, Str* out, int* bad);
/* Gathers 6 bits per character in acc and writes a byte whenever 8 are there. White space is
   skipped and the = at the end may be left out, which tokens depend on. bad is written only with
   error 2. Bytes decoded before an error stay in out. */
int base64_decode(const char* s, int n, Str* out, int* bad) {
  str_clear(out);
  uint32_t acc = 0;
  int bits = 0, count = 0, pad = 0, index = 0;
  uint32_t cp;
  /* index counts characters while i counts bytes. It steps in the loop header so that skipped
     spaces are counted too, and a reported position matches what the user sees. */
  for (int i = 0; i < n; ++index) {
    int next = utf8_next(s, n, i, &cp);
    i = next;
    if (is_space_cp(cp)) continue;
    if (cp == '=') {
      ++pad;
      continue;
    }
    if (pad) return 3;
    int v = b64_value(cp);
    if (v < 0) {
      *bad = index + 1;
      return 2;
    }
    /* Old bits simply fall off the top of acc. At most 14 waiting bits matter at any time, so the
       overflow does no harm. */
    acc = acc << 6 | (uint32_t)v;
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      str_addc(out, (char)((acc >> bits) & 0xFF));
    }
  }
  /* A group with one character carries 6 bits, too few for a byte, so that length can't be right.
     Remainders of 2 and 3 are fine: SGk without its = still gives the two bytes of Hi. */
  if (count % 4 == 1 || pad > 2) return 1;
  if (!out->p) str_add(out, "", 0);
  return 0;
}

/* ---- times ---- */

static void two(Str* out, int64_t v) {
  if (v < 10) str_addc(out, '0');
  str_add_int(out, v);
}

static void date_time(int64_t ms, bool iso, Str* out) {
  /* Rounding down keeps the rest of the day and the fraction from going negative before 1970. For
     ms = -1, secs is -1, day is -1, rem is 86399 and the fraction is 999, which gives
     1969-12-31T23:59:59.999Z. */
  int64_t secs = floor_div(ms, 1000), day = floor_div(secs, 86400), rem = secs - day * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(day, &y, &m, &d);
  str_add_int(out, y);
  str_addc(out, '-');
  two(out, m);
  str_addc(out, '-');
  two(out, d);
  str_addc(out, iso ? 'T' : ' ');
  two(out, rem / 3600);
  str_addc(out, ':');
  two(out, rem / 60 % 60);
  str_addc(out, ':');
  two(out, rem % 60);
  if (iso) {
    int64_t frac = ms - secs * 1000;
    if (frac) {
      str_addc(out, '.');
      str_addc(out, (char)('0' + frac / 100));
      str_addc(out, (char)('0' + frac / 10 % 10));
      str_addc(out, (char)('0' + frac % 10));
    }
    str_addc(out, 'Z');
  }
}

/* Takes the time minus now, so a positive value lies ahead. The largest unit that fits is used and
   rounded down: 5400 seconds ahead reads "in 1 h", 200000 seconds back "2 days ago". Anything
   under a minute either way is "now". */
static void relative(double d_ms, Str* out) {
  double a = fabs(d_ms) / 1000;
  Str core = {0};
  if (a < 60) {
    str_adds(out, "now");
    return;
  }
  if (a < 3600) str_add_int(&core, (int64_t)(a / 60)), str_adds(&core, " min");
  else if (a < 86400) str_add_int(&core, (int64_t)(a / 3600)), str_adds(&core, " h");
  else if (a < 172800) str_adds(&core, "1 day");
  else str_add_int(&core, (int64_t)(a / 86400)), str_adds(&core, " days");
  if (d_ms > 0) str_adds(out, "in ");
  str_add(out, core.p, core.n);
  if (d_ms < 0) str_adds(out, " ago");
  str_free(&core);
}

/* The sign is taken from the whole offset before it is split, so -30 gives UTC-0:30 where the
   hours alone would have lost it. 330 gives UTC+5:30, and whole hours leave out the minutes. */
static void zone_label(int minutes, Str* out) {
  str_adds(out, "UTC");
  if (!minutes) return;
  str_addc(out, minutes < 0 ? '-' : '+');
  int a = abs(minutes);
  str_add_int(out, a / 60);
  if (a % 60) {
    str_addc(out, ':');
    two(out, a % 60);
  }
}

static bool digits(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  /* An empty run is not a number, so a lone minus sign in do_time is refused. */
  return n > 0;
}

/* Does no checking: callers run digits first and keep the length to 16 at most, which fits well
   within 64 bits. */
static int64_t number(const char* s, int n) {
  int64_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

/* A date with an optional time and zone; the Unix milliseconds. */
bool parse_date(const char* s, int n, bool* zoned, int* zone_minutes, int64_t* ms);
/* Reads from left to right with i as the cursor and accepts only if i ends exactly at n. Without a
   zone the fields are taken as UTC and zoned stays false, so the caller can shift them. ms is
   written only on success. */
bool parse_date(const char* s, int n, bool* zoned, int* zone_minutes, int64_t* ms) {
  /* The length test has to come first, because the fixed positions 4 and 7 are read straight after
     it. */
  if (n < 10 || s[4] != '-' || s[7] != '-' || !digits(s, 4) || !digits(s + 5, 2) || !digits(s + 8, 2)) return false;
  int64_t y = number(s, 4), mo = number(s + 5, 2), d = number(s + 8, 2);
  if (mo < 1 || mo > 12 || d < 1) return false;
  if (d > month_length(y, (unsigned)mo)) return false;
  int64_t hh = 0, mm = 0, ss = 0, frac = 0;
  int i = 10;
  *zoned = false;
  *zone_minutes = 0;
  if (i < n && (s[i] == ' ' || s[i] == 'T' || s[i] == 't')) {
    ++i;
    if (i + 5 > n || !digits(s + i, 2) || s[i + 2] != ':' || !digits(s + i + 3, 2)) return false;
    hh = number(s + i, 2), mm = number(s + i + 3, 2);
    if (hh > 23 || mm > 59) return false;
    i += 5;
    if (i < n && s[i] == ':') {
      if (i + 3 > n || !digits(s + i + 1, 2)) return false;
      ss = number(s + i + 1, 2);
      if (ss >= 60) return false;
      i += 3;
      if (i < n && s[i] == '.') {
        ++i;
        int k = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
          /* Keeps the first three digits as milliseconds and skips the rest; the loop below pads
             shorter ones. So .5 becomes 500 and .1239 becomes 123. */
          if (k < 3) frac = frac * 10 + (s[i] - '0');
          ++k, ++i;
        }
        if (!k) return false;
        while (k < 3) frac *= 10, ++k;
      }
    }
    if (i < n && (s[i] == 'Z' || s[i] == 'z')) {
      *zoned = true;
      ++i;
    } else if (i < n && (s[i] == '+' || s[i] == '-')) {
      /* The zone must follow the time directly and be written like +02:00. It is read only after a
         time, so a bare date with a zone fails at the final length test. */
      if (i + 6 > n || !digits(s + i + 1, 2) || s[i + 3] != ':' || !digits(s + i + 4, 2)) return false;
      int z = (int)(number(s + i + 1, 2) * 60 + number(s + i + 4, 2));
      *zone_minutes = s[i] == '-' ? -z : z;
      *zoned = true;
      i += 6;
    }
  }
  /* A trailing space or any other leftover refuses the date. Past here the zone is subtracted to
     reach UTC: 12:00+02:00 becomes 10:00. */
  if (i != n) return false;
  *ms = ((days_from_civil(y, (unsigned)mo, (unsigned)d) * 86400 + hh * 3600 + mm * 60 + ss) * 1000 + frac) -
        (int64_t)*zone_minutes * 60000;
  return true;
}

/* ---- the tabs ---- */

static void do_json(const Str* in) {
  Str out = {0};
  int kind, count;
  Json j;
  if (!in->n) goto done;
  if (json_rewrite(in->p, in->n, D.mode[0] == 0, &out, &kind, &count, &j)) {
    out_text(out.p, out.n, C_TEXT);
    str_set(&D.copy, out.p, out.n);
    Str st = {0};
    str_adds(&st, "Valid JSON: ");
    if (kind == 0) str_adds(&st, "an object with "), str_add_int(&st, count), str_adds(&st, count == 1 ? " key" : " keys");
    else if (kind == 1) str_adds(&st, "a list of "), str_add_int(&st, count), str_adds(&st, count == 1 ? " item" : " items");
    else str_adds(&st, kind == 2 ? "a number" : kind == 3 ? "text" : kind == 4 ? "true or false" : "null");
    set_status(st.p, C_ACCENT_HOVER);
    str_free(&st);
  } else {
    const char* s = in->p;
    /* j.s may start after a byte order mark, so its distance from the input is added to get an
       offset in the text as pasted. The loop then counts line breaks before that offset, and last
       marks where the line with the error begins. */
    int at = j.error_at + (int)(j.s - s), line = 1, last = -1;
    for (int i = 0; i < at && i < in->n; ++i)
      if (s[i] == '\n') ++line, last = i;
    int column = utf8_count(s + last + 1, at - last - 1) + 1;
    Str st = {0};
    str_adds(&st, "Not JSON: line ");
    str_add_int(&st, line);
    str_adds(&st, ", column ");
    str_add_int(&st, column);
    str_adds(&st, ": ");
    str_adds(&st, j.error);
    set_status(st.p, C_DANGER);
    str_free(&st);
  }
done:
  str_free(&out);
}

static void do_base64(const Str* in) {
  if (!in->n) return;
  Str out = {0}, st = {0};
  if (D.mode[1] == 0) {
    base64_encode((const unsigned char*)in->p, in->n, &out);
    out_text(out.p, out.n, C_TEXT);
    str_set(&D.copy, out.p, out.n);
    str_adds(&st, "Encoded ");
    str_add_int(&st, in->n);
    str_adds(&st, " bytes");
    set_status(st.p, C_ACCENT_HOVER);
  } else {
    int bad = 0, r = base64_decode(in->p, in->n, &out, &bad);
    if (r == 1) {
      set_status("Not Base64: it is one character short (or one too long).", C_DANGER);
    } else if (r == 2) {
      str_adds(&st, "Not Base64: character ");
      str_add_int(&st, bad);
      str_adds(&st, " can't be in it.");
      set_status(st.p, C_DANGER);
    } else if (r == 3) {
      set_status("Not Base64: there is more after the = at the end.", C_DANGER);
    } else if (utf8_valid(out.p, out.n)) {
      out_text(out.p, out.n, C_TEXT);
      str_set(&D.copy, out.p, out.n);
      str_adds(&st, "Decoded: ");
      str_add_int(&st, out.n);
      str_adds(&st, " bytes of text");
      set_status(st.p, C_ACCENT_HOVER);
    } else {
      static const char hex[] = "0123456789abcdef";
      Str h = {0};
      /* Limits the hex view to 4096 bytes, 256 rows of 16, while the status line counts the full
         decoded length. */
      int shown = out.n < 4096 ? out.n : 4096;
      for (int i = 0; i < shown; ++i) {
        unsigned char b = (unsigned char)out.p[i];
        if (i) str_addc(&h, i % 16 == 0 ? '\n' : ' ');
        str_addc(&h, hex[b >> 4]);
        str_addc(&h, hex[b & 15]);
      }
      out_text(h.p, h.n, C_TEXT);
      str_set(&D.copy, h.p, h.n);
      str_adds(&st, "Decoded: ");
      str_add_int(&st, out.n);
      str_adds(&st, " bytes, not text, so shown as hex");
      set_status(st.p, 0xfbbf24);
      str_free(&h);
    }
  }
  str_free(&out);
  str_free(&st);
}

static void do_url(const Str* in) {
  if (!in->n) return;
  static const char hex[] = "0123456789ABCDEF";
  Str out = {0};
  if (D.mode[2] == 0) {
    for (int i = 0; i < in->n; ++i) {
      unsigned char c = (unsigned char)in->p[i];
      /* Works byte by byte, so é, two bytes in UTF-8, becomes %C3%A9. The test for c being
         non-zero is needed because strchr also finds the terminating zero of its string. */
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c && strchr("-_.!~*'()", c)))
        str_addc(&out, (char)c);
      else
        str_addc(&out, '%'), str_addc(&out, hex[c >> 4]), str_addc(&out, hex[c & 15]);
    }
    out_text(out.p, out.n, C_TEXT);
    str_set(&D.copy, out.p, out.n);
    set_status("Encoded for a URL", C_ACCENT_HOVER);
  } else {
    int chars = 0;
    for (int i = 0; i < in->n; ++chars) {
      unsigned char c = (unsigned char)in->p[i];
      if (c == '%') {
        /* Looks ahead only inside the input, so a % with fewer than two characters after it counts
           as an error. The second test keeps a zero byte from matching the end of the digit
           string. */
        int hi = i + 1 < in->n ? (strchr("0123456789abcdefABCDEF", in->p[i + 1]) && in->p[i + 1] ? 1 : 0) : 0;
        int lo = i + 2 < in->n ? (strchr("0123456789abcdefABCDEF", in->p[i + 2]) && in->p[i + 2] ? 1 : 0) : 0;
        if (!hi || !lo) {
          Str st = {0};
          str_adds(&st, "Not encoded: the % at character ");
          str_add_int(&st, chars + 1);
          str_adds(&st, " isn't followed by two hex digits.");
          set_status(st.p, C_DANGER);
          str_free(&st);
          str_free(&out);
          return;
        }
        char pair[3] = {in->p[i + 1], in->p[i + 2], 0};
        str_addc(&out, (char)strtol(pair, NULL, 16));
        i += 3;
      } else {
        uint32_t cp;
        int next = utf8_next(in->p, in->n, i, &cp);
        /* Anything but a % is copied as a whole character. A + stays a +; it isn't read as a
           space. */
        str_add(&out, in->p + i, next - i);
        i = next;
      }
    }
    /* Checked after the loop because one character can be spread over several escapes: %C3 alone
       isn't valid, %C3%A9 is. */
    if (!utf8_valid(str_c(&out), out.n)) {
      set_status("Not encoded text: the bytes it gives aren't UTF-8.", C_DANGER);
    } else {
      out_text(str_c(&out), out.n, C_TEXT);
      str_set(&D.copy, str_c(&out), out.n);
      set_status("Decoded", C_ACCENT_HOVER);
    }
  }
  str_free(&out);
}

/* Decodes one part into raw and lays its JSON out into laid. base64_decode clears raw first, so
   the caller can use one buffer for both parts. The failure text is begun up front, finished by
   whichever check fails first, and thrown away on success. */
static bool jwt_part(const char* s, int n, const char* name, Str* laid, Str* raw) {
  Str fail = {0};
  int bad;
  int kind, count;
  Json j;
  str_adds(&fail, "Not a token: its ");
  str_adds(&fail, name);
  if (base64_decode(s, n, raw, &bad) != 0) str_adds(&fail, " isn't Base64.");
  else if (!utf8_valid(raw->p, raw->n)) str_adds(&fail, " isn't text.");
  else if (!json_rewrite(raw->p, raw->n, true, laid, &kind, &count, &j)) str_adds(&fail, " isn't JSON.");
  else {
    str_free(&fail);
    return true;
  }
  set_status(fail.p, C_DANGER);
  str_free(&fail);
  return false;
}

static void do_jwt(const Str* in) {
  if (!in->n) return;
  Str t = {0}, header = {0}, payload = {0}, raw = {0};
  str_set(&t, in->p, in->n);
  str_trim(&t);
  const char* s = str_c(&t);
  /* Lets a whole authorization header be pasted: what comes up to and including "Bearer " is
     skipped. s keeps pointing into t, so t has to live until the end. */
  const char* bearer = strstr(s, "Bearer ");
  if (bearer) s = bearer + 7;
  int n = (int)strlen(s);
  const char* d1 = memchr(s, '.', (size_t)n);
  const char* d2 = d1 ? memchr(d1 + 1, '.', (size_t)(n - (d1 + 1 - s))) : NULL;
  /* Exactly two dots are required. The third part is not decoded or checked, and it may be empty. */
  if (!d1 || !d2 || memchr(d2 + 1, '.', (size_t)(n - (d2 + 1 - s)))) {
    set_status("Not a token: a token is three parts with dots between them.", C_DANGER);
    goto done;
  }
  /* The header goes first and the payload second, so raw ends up holding the payload, which
     json_read_object reads below. */
  if (!jwt_part(s, (int)(d1 - s), "header", &header, &raw)) goto done;
  if (!jwt_part(d1 + 1, (int)(d2 - d1 - 1), "payload", &payload, &raw)) goto done;
  out_push("Header", 6, C_MUTED);
  out_text(header.p, header.n, C_TEXT);
  out_push("", 0, C_TEXT);
  out_push("Payload", 7, C_MUTED);
  out_text(payload.p, payload.n, C_TEXT);
  JObj o = {0};
  if (json_read_object(raw.p, raw.n, &o)) {
    static const char* const keys[3] = {"exp", "iat", "nbf"};
    static const char* const labels[3] = {"Expires", "Issued", "Not before"};
    bool blank = false;
    double now = host_epoch_ms();
    for (int k = 0; k < 3; ++k) {
      double v;
      if (!jnum(&o, keys[k], &v)) continue;
      /* Puts one empty line before the first time found, and none if the token holds no times. */
      if (!blank) out_push("", 0, C_TEXT), blank = true;
      Str line = {0};
      str_adds(&line, labels[k]);
      str_adds(&line, ": ");
      /* The token gives its times in seconds, possibly with a fraction; date_time and relative
         work in milliseconds. Just the expiry turns red once it is past, since the other two
         normally lie behind. */
      date_time((int64_t)(v * 1000), false, &line);
      str_adds(&line, " UTC (");
      relative(v * 1000 - now, &line);
      str_addc(&line, ')');
      out_text(line.p, line.n, k == 0 && v * 1000 < now ? C_DANGER : C_TEXT);
      str_free(&line);
    }
  }
  jobj_free(&o);
  str_set(&D.copy, payload.p, payload.n);
  set_status("Read, not checked: anyone can write a token that says this.", 0xfbbf24);
done:
  str_free(&t);
  str_free(&header);
  str_free(&payload);
  str_free(&raw);
}

/* Tries a number first and a date second, and settles both to UTC milliseconds in ms, from which
   the lines below are made. Copy gets the other form of what was typed: an ISO date for a number,
   Unix seconds for a date. */
static void do_time(const Str* in) {
  if (!in->n) return;
  Str t = {0}, line = {0};
  str_set(&t, in->p, in->n);
  str_trim(&t);
  int64_t ms = 0;
  bool is_number = false, zoned = false;
  int zone = 0;
  const char* how = NULL;
  Str how_text = {0};
  int sign = t.n && t.p[0] == '-' ? 1 : 0;
  /* The sign counts towards the 16 characters. Longer runs of digits go on to parse_date, which
     refuses them. */
  if (t.n && t.n <= 16 && digits(t.p + sign, t.n - sign)) {
    int64_t v = number(t.p + sign, t.n - sign);
    if (sign) v = -v;
    is_number = true;
    /* Up to eleven digits are seconds, more are milliseconds: 1700000000 is multiplied by 1000,
       while 1700000000000 is kept as it is and means the same moment. */
    if (llabs(v) > 99999999999LL) ms = v, how = "Read as milliseconds since 1970";
    else ms = v * 1000, how = "Read as seconds since 1970";
  } else if (parse_date(str_c(&t), t.n, &zoned, &zone, &ms)) {
    if (zoned) {
      how = "Read as a date in the zone it gives";
    } else if (K.tz_set) {
      /* parse_date read the fields as UTC, so the user's offset is taken off. With 120 minutes,
         10:05 typed is 08:05 UTC. */
      ms -= (int64_t)K.tz_minutes * 60000;
      str_adds(&how_text, "Read as a date in your time (");
      zone_label(K.tz_minutes, &how_text);
      str_addc(&how_text, ')');
      /* how now points into how_text, which must not be freed before set_status has used it. */
      how = how_text.p;
    } else {
      how = "Read as a date in UTC";
    }
  } else {
    set_status("Not a time: type a number, or a date like 2026-11-24 10:05", C_DANGER);
    goto done;
  }
  str_adds(&line, "UTC: ");
  date_time(ms, false, &line);
  out_text(line.p, line.n, C_TEXT);
  if (K.tz_set) {
    str_clear(&line);
    str_adds(&line, "Your time (");
    zone_label(K.tz_minutes, &line);
    str_adds(&line, "): ");
    date_time(ms + (int64_t)K.tz_minutes * 60000, false, &line);
    out_text(line.p, line.n, C_TEXT);
  }
  Str iso = {0}, secs = {0};
  date_time(ms, true, &iso);
  str_clear(&line);
  str_adds(&line, "ISO 8601: ");
  str_add(&line, iso.p, iso.n);
  out_text(line.p, line.n, C_TEXT);
  str_add_int(&secs, floor_div(ms, 1000));
  str_clear(&line);
  str_adds(&line, "Seconds: ");
  str_add(&line, secs.p, secs.n);
  out_text(line.p, line.n, C_TEXT);
  str_clear(&line);
  str_adds(&line, "Milliseconds: ");
  str_add_int(&line, ms);
  out_text(line.p, line.n, C_TEXT);
  str_clear(&line);
  str_adds(&line, "That is ");
  relative((double)ms - host_epoch_ms(), &line);
  out_text(line.p, line.n, C_TEXT);
  if (is_number) str_set(&D.copy, iso.p, iso.n);
  else str_set(&D.copy, secs.p, secs.n);
  set_status(how, C_ACCENT_HOVER);
  /* Freed before the label because the failure path jumps there without these two having been set
     up. */
  str_free(&iso);
  str_free(&secs);
done:
  str_free(&t);
  str_free(&line);
  str_free(&how_text);
}

static void new_uuid(void) {
  uint32_t r[4];
  for (int i = 0; i < 4; ++i) {
    double v = host_random();
    /* Scales a number from 0 up to but not including 1 to a full 32-bit value. */
    r[i] = (uint32_t)(v * 4294967296.0);
  }
  /* Two equal draws are taken to mean that the host has no random source and returns a constant.
     Real draws would match about once in four billion times. The flag makes do_uuid say so and
     stops choose from trying again on each visit. */
  if (r[0] == r[1]) {
    D.nuuids = 0;
    D.no_random = true;
    return;
  }
  D.no_random = false;
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = (unsigned char)(r[i / 4] >> (24 - 8 * (i % 4)));
  /* Overwrites six bits: the version digit becomes 4 and the top two bits of byte 8 become binary
     10. A byte 6 of C7 turns into 47, and byte 8 begins with 8, 9, a or b. */
  b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
  b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  char u[37];
  int k = 0;
  for (int i = 0; i < 16; ++i) {
    /* Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits, 4
       hyphens and the final zero fill the 37 characters. */
    if (i == 4 || i == 6 || i == 8 || i == 10) u[k++] = '-';
    u[k++] = hex[b[i] >> 4];
    u[k++] = hex[b[i] & 15];
  }
  u[k] = 0;
  /* Moves seven rows down by one, which drops the oldest once eight are held. The ranges overlap,
     so memcpy would not do. */
  memmove(D.uuids[1], D.uuids[0], sizeof(D.uuids[0]) * 7);
  strcpy(D.uuids[0], u);
  if (D.nuuids < 8) ++D.nuuids;
}

static void do_uuid(void) {
  if (D.no_random) {
    set_status("Random numbers aren't available here, so no UUID can be made.", C_DANGER);
    return;
  }
  for (int i = 0; i < D.nuuids; ++i) out_push(D.uuids[i], 36, i == 0 ? C_ACCENT_HOVER : C_TEXT);
  if (D.nuuids) {
    str_set(&D.copy, D.uuids[0], 36);
    set_status("Version 4, random. Copy takes the newest.", C_ACCENT_HOVER);
  }
}

/* Rebuilds the output from the stored input; nothing is worked out piecemeal. It makes no UUIDs
   itself, so a resize shows the same list again. The scroll range is set after the lines exist,
   since its content height comes from their number. */
static void compute(void) {
  out_clear();
  switch (D.tab) {
    case T_JSON: do_json(&D.input[0]); break;
    case T_BASE64: do_base64(&D.input[1]); break;
    case T_URL: do_url(&D.input[2]); break;
    case T_JWT: do_jwt(&D.input[3]); break;
    case T_TIME: do_time(&D.input[4]); break;
    default: do_uuid(); break;
  }
  if (D.nout >= MAX_LINES) out_push("\xE2\x80\xA6 and more: copy it to see the rest", 39, C_MUTED);
  D.list.area = (Rect){0, OUT_TOP, K.w, fmaxf(0, K.h - OUT_TOP)};
  D.list.content = LINE_H * (float)D.nout + 14;
  scroll_clamp(&D.list);
  K.dirty = true;
}

/* ---- actions ---- */

static void choose(int tab) {
  /* Wraps at both ends: -1 becomes 5 and 6 becomes 0. The added 6 is needed because % keeps the
     sign of a negative number in C. */
  D.tab = ((tab % 6) + 6) % 6;
  /* The first visit makes a UUID so that the tab isn't empty; later visits keep the list. */
  if (D.tab == T_UUID && !D.nuuids && !D.no_random) new_uuid();
  D.list.offset = 0;
  compute();
}

static void open_input(void) {
  /* The tab number goes along as the purpose, and answer stores the text under it, so a reply
     belongs to the tab that asked even if another one is showing by then. */
  if (D.tab < T_UUID) ask_text(prompt_labels[D.tab], str_c(&D.input[D.tab]), D.tab, NULL);
}

static void copy(void) {
  if (D.copy.n) run_host_action(HOST_COPY, D.copy.p, NULL, NULL, 0);
}

static void action(int a, int arg) {
  switch (a) {
    case A_TAB: choose(arg); break;
    case A_INPUT: open_input(); break;
    /* One id serves buttons that differ by tab: it stores the mode on the first three, fills in
       the current time in whole seconds on Time, and makes a new one on UUID. */
    case A_MODE:
      if (D.tab <= T_URL) D.mode[D.tab] = arg;
      else if (D.tab == T_TIME) {
        str_clear(&D.input[4]);
        str_add_int(&D.input[4], (int64_t)(host_epoch_ms() / 1000));
      } else if (D.tab == T_UUID) {
        new_uuid();
      }
      compute();
      break;
    case A_COPY: copy(); break;
    default: break;
  }
  K.dirty = true;
}

static void answer(int purpose, const char* key, const char* text, int len) {
  (void)key;
  if (purpose < 0 || purpose > 4) return;
  str_set(&D.input[purpose], text, len);
  compute();
}

/* 37 and 39 step to the tab before and after, 13 opens the prompt and 67 copies. 78 does nothing
   yet still returns true; other codes return false. */
static bool key(int code) {
  if (code == 37) choose(D.tab - 1);
  else if (code == 39) choose(D.tab + 1);
  else if (code == 13) open_input();
  else if (code == 67) copy();
  else return code == 78;
  return true;
}

static void unavailable(void) { show_toast("That can't be copied from here."); }

/* ---- drawing ---- */

static void draw(void) {
  regions_clear();
  float w = K.w, h = K.h;
  D.list.area = (Rect){0, OUT_TOP, w, fmaxf(0, h - OUT_TOP)};
  font(14);
  for (int i = 0; i < D.nout; ++i) {
    /* At no scroll the first baseline is 246.54. The 9.5 is half of LINE_H and must change with
       it. */
    float base = 232 - D.list.offset + LINE_H * (float)i + 9.5f + 5.04f;
    /* Skips lines wholly above the list or below the window, so drawing costs little even with
       hundreds of lines. */
    if (base < OUT_TOP || base - 14 > h) continue;
    fill_color(rgb(D.out[i].colour));
    draw_text(D.out[i].text.p, D.out[i].text.n, 20, base);
  }
  /* The UUID tab is ruled out before D.input is read, because that array has no entry for it. */
  if (!D.nout && D.tab != T_UUID && !D.input[D.tab].n) {
    font(16);
    fill_color(rgb(C_TEXT));
    text_centered("Nothing you paste here is kept.", 31, w / 2, (h - OUT_TOP) / 2 + 224);
    font(13);
    fill_color(rgb(C_MUTED));
    text_centered("It's gone when you close this.", 30, w / 2, (h - OUT_TOP) / 2 + 246);
  }
  draw_scrollbar(&D.list, true);
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, OUT_TOP);
  region_add((Rect){0, 0, w, OUT_TOP}, -1, 0);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 225, w, 1);
  float x = 12;
  font(13);
  for (int i = 0; i < 6; ++i) {
    float tw = ceilf(text_width(tab_labels[i], (int)strlen(tab_labels[i])) + 24);
    Rect r = {x, 64, tw, 26};
    bool chosen = D.tab == i, hov = hovering(A_TAB, i);
    if (chosen) fill_round_rect(r, 13, rgb(C_CHIP));
    else if (hov) fill_round_rect(r, 13, rgba(0xffffff, 0.04f));
    text_in_rect(r, tab_labels[i], (int)strlen(tab_labels[i]), 13, rgb(chosen || hov ? C_TEXT : C_MUTED));
    /* The area that can be pressed is 6 taller than the drawn pill. */
    region_add((Rect){x, 60, tw, 32}, A_TAB, i);
    x += tw + 4;
  }
  if (D.tab < T_UUID) {
    Rect box = {16, 104, w - 32, 44};
    bool hov = hovering(A_INPUT, 0);
    fill_round_rect(box, 6, rgb(hov ? C_CHIP : C_PANEL));
    stroke_round_rect(box, 6, rgba(0xffffff, 0.16f), 1);
    const Str* in = &D.input[D.tab];
    if (in->n) {
      Str shown = {0}, cut = {0};
      /* Cuts the preview to 400 characters before wrapping, as two lines can't show a long paste
         anyway. Control characters then become spaces, so line breaks in the input don't upset the
         layout. The stored input is untouched. */
      cut_chars(in->p, in->n, 400, &cut);
      uint32_t cp;
      for (int i = 0; i < cut.n;) {
        int next = utf8_next(cut.p, cut.n, i, &cp);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) str_addc(&shown, ' ');
        else str_add(&shown, cut.p + i, next - i);
        i = next;
      }
      Lines lines = {0};
      wrap_text(str_c(&shown), shown.n, 14, w - 56, 2, &lines);
      font(14);
      fill_color(rgb(C_TEXT));
      for (int i = 0; i < lines.n; ++i)
        draw_text(lines.v[i].p, lines.v[i].n, 28, 111 + ((float)i + 0.5f) * 19 + 5.04f);
      lines_free(&lines);
      str_free(&shown);
      str_free(&cut);
    } else {
      font(14);
      fill_color(rgb(C_MUTED));
      draw_texts(placeholders[D.tab], 28, 135.04f);
    }
    region_add(box, A_INPUT, 0);
  }
  float bx = 16;
  static const char* const modes[3][2] = {{"Lay out", "Squeeze"}, {"Encode", "Decode"}, {"Encode", "Decode"}};
  /* The first three tabs show two buttons with the chosen mode highlighted, Time and UUID show
     one, and JWT none. The loop index goes out as the region's argument, and action stores it as
     the mode. */
  for (int i = 0; i < 2; ++i) {
    const char* label = NULL;
    int style = BTN_PRIMARY;
    if (D.tab <= T_URL) label = modes[D.tab][i], style = D.mode[D.tab] == i ? BTN_PRIMARY : BTN_SECONDARY;
    else if (i == 0 && D.tab == T_TIME) label = "Now";
    else if (i == 0 && D.tab == T_UUID) label = "New UUID";
    if (!label) continue;
    float bw = button_width(label);
    Rect b = {bx, 160, bw, 32};
    draw_button(b, label, style, hovering(A_MODE, i));
    region_add(b, A_MODE, i);
    bx += bw + 8;
  }
  if (D.copy.n) {
    float cw = button_width("Copy");
    Rect c = {w - 16 - cw, 160, cw, 32};
    draw_button(c, "Copy", BTN_SECONDARY, hovering(A_COPY, 0));
    region_add(c, A_COPY, 0);
  }
  if (D.status.n) {
    Str fitted = {0};
    font(13);
    fit_text(D.status.p, D.status.n, w - 32, &fitted);
    fill_color(rgb(D.status_colour));
    draw_text(fitted.p, fitted.n, 16, 216.68f);
    str_free(&fitted);
  }
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, 56);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, w, 1);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("Dev tools", 16, 35);
}

/* The lines are broken to K.w and the times depend on K's zone, so a change to either makes them
   stale. */
static void resize(void) { compute(); }
static void context(void) { compute(); }

static void init(int32_t seed) {
  (void)seed;
  /* Frees what an earlier run left before D is wiped, since the memset would lose the pointers.
     out_clear has to come before free(D.out) because it walks that array. On the first run D is
     zero and there is nothing to release. */
  for (int i = 0; i < 5; ++i) str_free(&D.input[i]);
  out_clear();
  free(D.out);
  str_free(&D.status);
  str_free(&D.copy);
  memset(&D, 0, sizeof D);
  K.scroll = &D.list;
  K.row_step = 57;
  compute();
}

const VeskHooks vesk_hooks = {
    .init = init,
    .draw = draw,
    .action = action,
    .key = key,
    .resize = resize,
    .prompt = answer,
    .context = context,
    .unavailable = unavailable,
    .cannot_collect = "This page can't collect text, so nothing can be pasted here.",
};
