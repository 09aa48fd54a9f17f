/* Texts: growable byte texts, UTF-8 walking, ids. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Makes room for more bytes plus the terminator by doubling: 14 used and 5 more need 20, so 16
   becomes 32. It also allocates when more is 0 and there is no buffer yet, which is how callers
   turn an empty text into a non-NULL one. */
static void grow(Str* s, int more) {
  if (s->p && s->n + more + 1 <= s->cap) return;
  int cap = s->cap ? s->cap : 16;
  while (cap < s->n + more + 1) cap *= 2;
  s->p = (char*)realloc(s->p, (size_t)cap);
  s->cap = cap;
}

/* bytes must not point into s, because growing can move the buffer before the copy. */
void str_add(Str* s, const char* bytes, int n) {
  if (n < 0) n = 0;
  grow(s, n);
  if (n) memcpy(s->p + s->n, bytes, (size_t)n);
  s->n += n;
  s->p[s->n] = 0;
}

void str_adds(Str* s, const char* text) { str_add(s, text, (int)strlen(text)); }
void str_addc(Str* s, char c) { str_add(s, &c, 1); }

/* The lead byte carries the length and each following byte six bits: U+20AC becomes E2 82 AC. cp
   must be at most 0x10FFFF; it is not checked. */
void str_add_cp(Str* s, uint32_t cp) {
  char b[4];
  int n;
  if (cp < 0x80) {
    b[0] = (char)cp;
    n = 1;
  } else if (cp < 0x800) {
    b[0] = (char)(0xC0 | (cp >> 6));
    b[1] = (char)(0x80 | (cp & 63));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = (char)(0xE0 | (cp >> 12));
    b[1] = (char)(0x80 | ((cp >> 6) & 63));
    b[2] = (char)(0x80 | (cp & 63));
    n = 3;
  } else {
    b[0] = (char)(0xF0 | (cp >> 18));
    b[1] = (char)(0x80 | ((cp >> 12) & 63));
    b[2] = (char)(0x80 | ((cp >> 6) & 63));
    b[3] = (char)(0x80 | (cp & 63));
    n = 4;
  }
  str_add(s, b, n);
}

void str_add_int(Str* s, int64_t v) {
  char b[24];
  int i = 24;
  /* Negating as unsigned also handles INT64_MIN, whose positive value does not fit int64_t. */
  uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
  do {
    b[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) b[--i] = '-';
  str_add(s, b + i, 24 - i);
}

void str_set(Str* s, const char* bytes, int n) {
  s->n = 0;
  str_add(s, bytes, n);
}

/* Keeps the buffer for reuse; p may still be NULL if nothing was ever added. */
void str_clear(Str* s) {
  s->n = 0;
  if (s->p) s->p[0] = 0;
}

void str_free(Str* s) {
  free(s->p);
  s->p = NULL;
  s->n = s->cap = 0;
}

const char* str_c(const Str* s) { return s->p ? s->p : ""; }

/* The added terminator is not counted in n, and n = 0 gives an empty text, not NULL. The caller
   frees it. */
char* mem_dup(const char* bytes, int n) {
  char* out = (char*)malloc((size_t)n + 1);
  if (n) memcpy(out, bytes, (size_t)n);
  out[n] = 0;
  return out;
}

bool str_eq(const Str* s, const char* bytes, int n) { return s->n == n && (n == 0 || memcmp(s->p, bytes, (size_t)n) == 0); }

/* Returns the index after the character at i, which must be below n. Malformed input gives U+FFFD
   and a step of one byte. A real U+FFFD takes three bytes, so callers recognise an error by the
   step of 1. */
int utf8_next(const char* s, int n, int i, uint32_t* cp) {
  const unsigned char* u = (const unsigned char*)s;
  unsigned c = u[i];
  if (c < 0x80) {
    *cp = c;
    return i + 1;
  }
  int need;
  uint32_t v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, v = c & 0x07, min = 0x10000;
  } else {
    *cp = 0xFFFD;
    return i + 1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= n || (u[i + k] & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return i + 1;
    }
    v = (v << 6) | (u[i + k] & 63);
  }
  /* Rejects overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
     below its minimum of 0x800. */
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    *cp = 0xFFFD;
    return i + 1;
  }
  *cp = v;
  return i + need + 1;
}

/* Each malformed byte counts as one character. */
int utf8_count(const char* s, int n) {
  int count = 0;
  uint32_t cp;
  for (int i = 0; i < n; i = utf8_next(s, n, i, &cp)) ++count;
  return count;
}

/* Gives a byte length that does not split a well-formed character, or n when the text is shorter. */
int utf8_prefix(const char* s, int n, int chars) {
  int i = 0;
  uint32_t cp;
  while (i < n && chars-- > 0) i = utf8_next(s, n, i, &cp);
  return i;
}

/* Each malformed byte becomes a three-byte U+FFFD, so the result can be longer than the input. */
void utf8_clean(const char* s, int n, Str* out) {
  str_clear(out);
  uint32_t cp;
  for (int i = 0; i < n;) {
    int next = utf8_next(s, n, i, &cp);
    if (cp == 0xFFFD && next - i == 1)
      str_add_cp(out, 0xFFFD);
    else
      str_add(out, s + i, next - i);
    i = next;
  }
  if (!out->p) str_add(out, "", 0);
}

bool utf8_valid(const char* s, int n) {
  uint32_t cp;
  for (int i = 0; i < n;) {
    int next = utf8_next(s, n, i, &cp);
    if (cp == 0xFFFD && next - i == 1) return false;
    i = next;
  }
  return true;
}

bool is_space_cp(uint32_t cp) {
  return cp == ' ' || (cp >= 9 && cp <= 13) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

void cut_chars(const char* s, int len, int n, Str* out) { str_set(out, s, utf8_prefix(s, len, n)); }

void str_trim(Str* s) {
  if (!s->n) return;
  int start = 0, end = s->n;
  uint32_t cp;
  while (start < end) {
    int next = utf8_next(s->p, s->n, start, &cp);
    if (!is_space_cp(cp)) break;
    start = next;
  }
  /* walk forward remembering the end of the last non-space */
  int last = start;
  for (int i = start; i < end;) {
    int next = utf8_next(s->p, s->n, i, &cp);
    if (!is_space_cp(cp)) last = next;
    i = next;
  }
  memmove(s->p, s->p + start, (size_t)(last - start));
  s->n = last - start;
  s->p[s->n] = 0;
}

/* Control characters, line breaks included, become spaces before trimming. The second trim is
   needed because the cut can end on a space: "ab  cd" with limit 3 gives "ab " and then "ab".
   Returns true when the trimmed text exceeded the limit. */
bool clean_line(const char* s, int n, int limit, Str* out) {
  Str tmp = {0};
  uint32_t cp;
  for (int i = 0; i < n;) {
    int next = utf8_next(s, n, i, &cp);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) str_addc(&tmp, ' ');
    else str_add(&tmp, s + i, next - i);
    i = next;
  }
  str_trim(&tmp);
  bool longer = utf8_count(str_c(&tmp), tmp.n) > limit;
  cut_chars(str_c(&tmp), tmp.n, limit, out);
  str_trim(out);
  if (!out->p) str_add(out, "", 0);
  str_free(&tmp);
  return longer;
}

/* qsort does not keep the order of equal rows, so order must break ties itself if that matters. */
void sort_rows(void* rows, int n, size_t size, int (*order)(const void*, const void*)) {
  if (n < 2) return;
  qsort(rows, (size_t)n, size, order);
}

/* Every step can be inverted, so different inputs give different results; 0 stays 0. */
uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

/* The width is fixed, with leading zeros: 0x1F gives 0000001f. */
void hex8(uint32_t x, char out[9]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 7; i >= 0; --i) {
    out[i] = digits[x & 15];
    x >>= 4;
  }
  out[8] = 0;
}

/* The limit of 32 is what lets ids fit the 33-byte buffers with their terminator. The allowed
   characters exclude the newline that separates listed keys. */
bool valid_id(const char* s, int n) {
  if (n < 1 || n > 32) return false;
  for (int i = 0; i < n; ++i) {
    char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

/* 2.5 gives 3 and -2.5 gives -3. The value must be finite and fit int64_t; the cast does not
   check. */
int64_t round_half_away(double v) { return (int64_t)(v < 0 ? -floor(-v + 0.5) : floor(v + 0.5)); }

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  /* C division truncates toward zero, so an inexact negative quotient is one too high: -1 / 400 is
     0 and becomes -1. */
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

/* m must be 1 to 12, as it indexes the table. */
unsigned month_length(int64_t y, unsigned m) {
  static const unsigned lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : lengths[m - 1];
}

/* Counts days from 1970-01-01. Years start in March here, so the leap day comes last. For that
   date y = 1969, era = 4, yoe = 369, doy = 306 and doe = 135080, and 584388 + 135080 - 719468 = 0. */
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}

/* The inverse of days_from_civil. Day 0 gives doe = 135080, yoe = 369, doy = 306 and mp = 10,
   which is January 1; the year gains 1 because January and February belong to the previous March
   year. */
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const unsigned doe = (unsigned)(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

/* Reads a number written with group and decimal marks; false when it
 * cannot be read. */
bool read_number(const char* s, int n, double* out) {
  Str kept = {0};
  bool neg = false, ok = true;
  uint32_t cp;
  int count = 0;
  for (int i = 0; i < n && ok;) {
    int next = utf8_next(s, n, i, &cp);
    bool first = kept.n == 0 && count == 0;
    if (cp >= '0' && cp <= '9') {
      str_addc(&kept, (char)cp);
    } else if (cp == '.' || cp == ',') {
      /* A sign counts only as the very first character, so -$5 reads as -5 and $-5 fails. */
      str_addc(&kept, (char)cp);
    } else if ((cp == '+' || cp == '-' || cp == 0x2212) && first) {
      neg = cp != '+';
    } else if (cp == ' ' || cp == '\'' || cp == '$' || cp == 0xA3 || cp == 0xA5 || cp == 0x20AC || cp == 0xA0 ||
               cp == 0x202F) {
      /* skipped */
    } else {
      ok = false;
    }
    ++count;
    i = next;
  }
  if (kept.n > 40) ok = false;
  int dots = 0, commas = 0, last_dot = -1, last_comma = -1;
  for (int i = 0; ok && i < kept.n; ++i) {
    if (kept.p[i] == '.') ++dots, last_dot = i;
    if (kept.p[i] == ',') ++commas, last_comma = i;
  }
  int mark = -1; /* index of the decimal mark */
  if (ok && dots && commas) {
    /* With both marks present the later one is decimal: 1.234,56 is 1234.56. One kind used several
       times leaves mark at -1, so all of them are group marks. */
    mark = last_dot > last_comma ? last_dot : last_comma;
  } else if (ok && (dots + commas) == 1) {
    int at = dots ? last_dot : last_comma;
    int after = kept.n - at - 1, before = at;
    /* A lone mark is a group mark only with three digits after it and one to three before, not
       starting with 0: 1,234 is 1234, but 0,234 and 1234,567 are decimals. */
    bool grouping = after == 3 && before >= 1 && before <= 3 && kept.p[0] != '0';
    if (!grouping) mark = at;
  }
  double whole = 0, frac = 0, scale = 1;
  int digits_before = 0, digits_after = 0, group_len = -1;
  bool any = false;
  for (int i = 0; ok && i < kept.n; ++i) {
    char c = kept.p[i];
    if (mark >= 0 && i > mark) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      /* Digits past the ninth decimal are checked but add nothing. */
      if (digits_after < 9) {
        scale /= 10;
        frac += (c - '0') * scale;
      }
      ++digits_after;
      any = true;
      continue;
    }
    if (i == mark) {
      /* A group closed by the decimal mark must have three digits, so 1,23.45 fails. */
      if (group_len >= 0 && group_len != 3) ok = false;
      continue;
    }
    if (c == '.' || c == ',') {
      if (group_len >= 0 && group_len != 3) ok = false;
      if (digits_before == 0) ok = false;
      group_len = 0;
      continue;
    }
    whole = whole * 10 + (c - '0');
    ++digits_before;
    if (group_len >= 0) ++group_len;
    any = true;
  }
  /* The last group has no mark after it, so its length is checked here. */
  if (ok && mark < 0 && group_len >= 0 && group_len != 3) ok = false;
  /* Up to 15 digits a double holds the whole part exactly. */
  if (digits_before > 15) ok = false;
  str_free(&kept);
  if (!ok || !any) return false;
  *out = (neg ? -1 : 1) * (whole + frac);
  return true;
}

