/* The flat JSON objects records and messages are made of: nested arrays
 * and objects are skipped and kept as placeholders, left out on writing. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Parses, edits, compares and writes flat objects held as growable arrays of named fields. The
   parsing helpers share this cursor: each takes up at i and steps forward, and a false result
   makes the whole parse fail, so callers don't rewind. Text is bounded by n, not by a terminator.
   Field names and string values are heap copies owned by the object, which is why setting,
   removing and freeing release them one by one. Names may repeat: lookups search from the end, so
   the last one counts. */
typedef struct {
  const char* s;
  int n, i;
} Reader;

static void skip_ws(Reader* r) {
  while (r->i < r->n && (r->s[r->i] == ' ' || r->s[r->i] == '\t' || r->s[r->i] == '\n' || r->s[r->i] == '\r')) ++r->i;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Reads exactly four hex digits, folding them in from the left: "00e9" gives 0, 0, 14, then 14 *
   16 + 9 = 233. The cursor and *v change only on success. */
static bool read_hex4(Reader* r, uint32_t* v) {
  if (r->i + 4 > r->n) return false;
  uint32_t out = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit(r->s[r->i + k]);
    if (d < 0) return false;
    out = out * 16 + (uint32_t)d;
  }
  r->i += 4;
  *v = out;
  return true;
}

/* A string at r->i (on the quote); decoded into out when out is set. */
static bool read_string(Reader* r, Str* out) {
  /* With out null the string is still fully checked but nothing is stored, which is how
     skip_nested and reply_objects step over strings. */
  if (r->i >= r->n || r->s[r->i] != '"') return false;
  ++r->i;
  if (out) str_clear(out);
  while (r->i < r->n) {
    unsigned char c = (unsigned char)r->s[r->i];
    if (c == '"') {
      ++r->i;
      /* An empty string adds no bytes in the loop, so p may still be null here; the zero-length
         add is made for that case alone. */
      if (out && !out->p) str_add(out, "", 0);
      return true;
    }
    /* A raw control byte must be escaped in JSON. The run loop below stops at one too, so the next
       turn ends here and rejects the string. */
    if (c < 0x20) return false;
    if (c != '\\') {
      /* Copies a whole run of ordinary bytes in one add. The first byte is already known to be
         ordinary, so the run has at least one byte and the outer loop moves on. */
      int start = r->i++;
      while (r->i < r->n && r->s[r->i] != '"' && r->s[r->i] != '\\' && (unsigned char)r->s[r->i] >= 0x20) ++r->i;
      if (out) str_add(out, r->s + start, r->i - start);
      continue;
    }
    if (++r->i >= r->n) return false;
    char e = r->s[r->i++];
    uint32_t cp;
    switch (e) {
      case '"': cp = '"'; break;
      case '\\': cp = '\\'; break;
      case '/': cp = '/'; break;
      case 'b': cp = 8; break;
      case 'f': cp = 12; break;
      case 'n': cp = 10; break;
      case 'r': cp = 13; break;
      case 't': cp = 9; break;
      case 'u': {
        if (!read_hex4(r, &cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (r->i + 6 <= r->n && r->s[r->i] == '\\' && r->s[r->i + 1] == 'u') {
            r->i += 2;
            if (!read_hex4(r, &lo)) return false;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              if (out) str_add_cp(out, 0xFFFD);
              cp = (lo >= 0xD800 && lo <= 0xDFFF) ? 0xFFFD : lo;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        break;
      }
      default: return false;
    }
    if (out) str_add_cp(out, cp);
  }
  return false;
}

/* Raises ten by repeated squaring: for 5, binary 101, v takes 10, skips 100 and takes 10000,
   giving 100000. Exponents beyond 400 are past the range of a double, so they are answered without
   looping. */
static double pow10_of(int e) {
  double v = 1, b = 10;
  int k = e < 0 ? -e : e;
  if (k > 400) return e < 0 ? 0.0 : INFINITY;
  while (k) {
    if (k & 1) v *= b;
    b *= b;
    k >>= 1;
  }
  return e < 0 ? 1.0 / v : v;
}

static bool read_json_number(Reader* r, double* v) {
  bool neg = false;
  if (r->i < r->n && r->s[r->i] == '-') neg = true, ++r->i;
  if (r->i >= r->n) return false;
  /* Whole and fractional digits gather in one number while frac counts those after the point; the
     scaling is done once at the end. "1.5e3" gives digits 15, frac 1, exp 3, so p is 2 and the
     value 15 * 100 = 1500. */
  double digits = 0;
  int frac = 0;
  /* A leading zero stands alone. For "01" the cursor stops on the 1, and the caller then fails
     because it finds neither a comma nor a closing brace. */
  if (r->s[r->i] == '0') {
    ++r->i;
  } else if (r->s[r->i] >= '1' && r->s[r->i] <= '9') {
    while (r->i < r->n && r->s[r->i] >= '0' && r->s[r->i] <= '9') digits = digits * 10 + (r->s[r->i++] - '0');
  } else {
    return false;
  }
  if (r->i < r->n && r->s[r->i] == '.') {
    ++r->i;
    if (r->i >= r->n || r->s[r->i] < '0' || r->s[r->i] > '9') return false;
    while (r->i < r->n && r->s[r->i] >= '0' && r->s[r->i] <= '9') digits = digits * 10 + (r->s[r->i++] - '0'), ++frac;
  }
  int exp = 0;
  if (r->i < r->n && (r->s[r->i] == 'e' || r->s[r->i] == 'E')) {
    ++r->i;
    bool eneg = false;
    if (r->i < r->n && (r->s[r->i] == '+' || r->s[r->i] == '-')) eneg = r->s[r->i++] == '-';
    if (r->i >= r->n || r->s[r->i] < '0' || r->s[r->i] > '9') return false;
    while (r->i < r->n && r->s[r->i] >= '0' && r->s[r->i] <= '9') {
      exp = exp * 10 + (r->s[r->i++] - '0');
      /* Held at 10000 so that a long run of exponent digits can't overflow the int; pow10_of
         treats anything over 400 alike. */
      if (exp > 10000) exp = 10000;
    }
    if (eneg) exp = -exp;
  }
  int p = exp - frac;
  /* Divides for negative powers instead of multiplying by a fraction: 0.25 is 25 / 100, where 100
     is exact but 0.01 would not be. Very large input can come out infinite, which jnum refuses and
     json_write_number writes as null. */
  double value = p >= 0 ? digits * pow10_of(p) : digits / pow10_of(-p);
  *v = neg ? -value : value;
  return true;
}

/* Expects the cursor on an opening bracket and leaves it just past the one that brings the depth
   back to zero: "[1,[2]]" goes 1, 2, 1, 0. Strings are read as units so that brackets inside them
   don't count. */
static bool skip_nested(Reader* r) {
  int depth = 0;
  while (r->i < r->n) {
    char c = r->s[r->i];
    if (c == '"') {
      if (!read_string(r, NULL)) return false;
      continue;
    }
    ++r->i;
    if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      if (--depth == 0) return true;
    }
  }
  return false;
}

/* Moves the cursor only on a match, so the caller can try several words in turn at the same place.
   Trailing letters, as in "truex", are caught by the caller's check for a comma or brace. */
static bool word(Reader* r, const char* w) {
  int n = (int)strlen(w);
  if (r->i + n > r->n || memcmp(r->s + r->i, w, (size_t)n) != 0) return false;
  r->i += n;
  return true;
}

/* Grows the array 8, 16, 32 and so on. The returned pointer holds only until the next push, since
   realloc may move the array. Zeroing the slot leaves name and str null, so both can be freed even
   if they are never set. */
static JField* push_field(JObj* o) {
  if (o->n == o->cap) {
    o->cap = o->cap ? o->cap * 2 : 8;
    o->f = (JField*)realloc(o->f, sizeof(JField) * (size_t)o->cap);
  }
  JField* f = &o->f[o->n++];
  memset(f, 0, sizeof *f);
  return f;
}

bool json_read_object(const char* text, int len, JObj* out) {
  Reader r = {text, len, 0};
  /* Earlier fields are forgotten here, not freed, so out must come in empty or already released
     with jobj_free. */
  out->n = 0;
  Str name = {0}, value = {0};
  bool ok = false;
  skip_ws(&r);
  if (r.i >= r.n || r.s[r.i] != '{') goto done;
  ++r.i;
  skip_ws(&r);
  if (r.i < r.n && r.s[r.i] == '}') {
    ++r.i;
  } else {
    for (;;) {
      skip_ws(&r);
      if (!read_string(&r, &name)) goto done;
      skip_ws(&r);
      if (r.i >= r.n || r.s[r.i] != ':') goto done;
      ++r.i;
      skip_ws(&r);
      if (r.i >= r.n) goto done;
      /* The value is built in a local and pushed only once it has parsed, so a bad value leaves no
         half-filled field behind for the cleanup. */
      JField f = {0};
      char c = r.s[r.i];
      if (c == '"') {
        if (!read_string(&r, &value)) goto done;
        f.kind = J_STR;
        f.str = mem_dup(str_c(&value), value.n);
        f.str_len = value.n;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!read_json_number(&r, &f.num)) goto done;
        f.kind = J_NUM;
      } else if (word(&r, "true")) {
        f.kind = J_BOOL, f.num = 1;
      } else if (word(&r, "false")) {
        f.kind = J_BOOL, f.num = 0;
      } else if (word(&r, "null")) {
        f.kind = J_NULL;
      } else if (c == '[' || c == '{') {
        if (!skip_nested(&r)) goto done;
        f.kind = J_NESTED;
      } else {
        goto done;
      }
      JField* slot = push_field(out);
      *slot = f;
      slot->name = mem_dup(str_c(&name), name.n);
      slot->name_len = name.n;
      skip_ws(&r);
      if (r.i < r.n && r.s[r.i] == ',') {
        ++r.i;
        /* The next turn must find a quoted name, so a comma right before the closing brace is
           rejected. */
        continue;
      }
      if (r.i < r.n && r.s[r.i] == '}') {
        ++r.i;
        break;
      }
      goto done;
    }
  }
  skip_ws(&r);
  /* Only whitespace may follow the object; anything else fails the read. */
  ok = r.i == r.n;
done:
  str_free(&name);
  str_free(&value);
  /* On failure the fields read so far are released, so the caller gets an empty object and has
     nothing to free. */
  if (!ok) jobj_free(out);
  return ok;
}

void json_write_string(Str* out, const char* s, int n) {
  static const char hex[] = "0123456789abcdef";
  str_addc(out, '"');
  int start = 0;
  for (int i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    /* Ordinary bytes, including those of multi-byte UTF-8 characters, only extend the pending run,
       which begins at start. An escape first flushes that run and then restarts it after the
       escaped byte. */
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    str_add(out, s + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': str_adds(out, "\\\""); break;
      case '\\': str_adds(out, "\\\\"); break;
      case '\n': str_adds(out, "\\n"); break;
      case '\r': str_adds(out, "\\r"); break;
      case '\t': str_adds(out, "\\t"); break;
      case 8: str_adds(out, "\\b"); break;
      case 12: str_adds(out, "\\f"); break;
      default: {
        char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        str_add(out, e, 6);
      }
    }
  }
  str_add(out, s + start, n - start);
  str_addc(out, '"');
}

void json_write_number(Str* out, double v) {
  /* JSON has no spelling for infinity or NaN. */
  if (!isfinite(v)) {
    str_adds(out, "null");
    return;
  }
  double a = fabs(v);
  if (a < 9e15 && v == trunc(v)) {
    str_add_int(out, (int64_t)v);
    return;
  }
  /* From here up the fraction is dropped. That keeps a * 1e6 below 1e18 in the scaling step, which
     fits an int64_t. */
  if (a >= 1e12) {
    str_add_int(out, (int64_t)trunc(v));
    return;
  }
  /* Rounds to six decimals. For -2.5 scaled is 2500000: the sign is written, then 2, then the
     digits 500000 with trailing zeros cut, giving "-2.5". */
  int64_t scaled = (int64_t)llround(a * 1e6);
  /* Checked before the sign is written, so a tiny negative number comes out as 0 and not -0. */
  if (scaled == 0) {
    str_addc(out, '0');
    return;
  }
  if (v < 0) str_addc(out, '-');
  str_add_int(out, scaled / 1000000);
  int64_t frac = scaled % 1000000;
  if (frac) {
    char d[7];
    for (int i = 5; i >= 0; --i) d[i] = (char)('0' + frac % 10), frac /= 10;
    int end = 6;
    while (end > 0 && d[end - 1] == '0') --end;
    str_addc(out, '.');
    str_add(out, d, end);
  }
}

void json_write_object(const JObj* o, Str* out) {
  str_addc(out, '{');
  /* Tracks whether anything has been written, which the index can't tell: when the first field is
     nested and skipped, the next one must still go without a comma. */
  bool first = true;
  for (int i = 0; i < o->n; ++i) {
    const JField* f = &o->f[i];
    if (f->kind == J_NESTED) continue;
    if (!first) str_addc(out, ',');
    first = false;
    json_write_string(out, f->name, f->name_len);
    str_addc(out, ':');
    switch (f->kind) {
      case J_NULL: str_adds(out, "null"); break;
      case J_BOOL: str_adds(out, f->num ? "true" : "false"); break;
      case J_NUM: json_write_number(out, f->num); break;
      case J_STR: json_write_string(out, f->str, f->str_len); break;
      default: break;
    }
  }
  str_addc(out, '}');
}

static bool name_is(const JField* f, const char* name) {
  int n = (int)strlen(name);
  return f->name_len == n && memcmp(f->name, name, (size_t)n) == 0;
}

const JField* jobj_get(const JObj* o, const char* name) {
  for (int i = o->n - 1; i >= 0; --i)
    if (name_is(&o->f[i], name)) return &o->f[i];
  return NULL;
}

/* Finds the field to overwrite or appends a new one. The old string is freed here, so the setters
   only fill in kind and value. With repeated names just the last is changed, the same one jobj_get
   returns. */
static JField* slot_for(JObj* o, const char* name) {
  for (int i = o->n - 1; i >= 0; --i)
    if (name_is(&o->f[i], name)) {
      free(o->f[i].str);
      o->f[i].str = NULL;
      return &o->f[i];
    }
  JField* f = push_field(o);
  f->name_len = (int)strlen(name);
  f->name = mem_dup(name, f->name_len);
  return f;
}

void jobj_set_num(JObj* o, const char* name, double v) {
  JField* f = slot_for(o, name);
  f->kind = J_NUM;
  f->num = v;
}

void jobj_set_bool(JObj* o, const char* name, bool v) {
  JField* f = slot_for(o, name);
  f->kind = J_BOOL;
  f->num = v ? 1 : 0;
}

void jobj_set_str(JObj* o, const char* name, const char* s, int n) {
  /* Copied before slot_for runs, because s may point into the very string that slot_for frees. */
  char* copy = mem_dup(s, n);
  JField* f = slot_for(o, name);
  f->kind = J_STR;
  f->str = copy;
  f->str_len = n;
}

/* Drops every field of that name, duplicates included, closing the gaps in place so that the rest
   keep their order. */
void jobj_remove(JObj* o, const char* name) {
  int w = 0;
  for (int i = 0; i < o->n; ++i) {
    if (name_is(&o->f[i], name)) {
      free(o->f[i].name);
      free(o->f[i].str);
      continue;
    }
    o->f[w++] = o->f[i];
  }
  o->n = w;
}

void jobj_copy(JObj* to, const JObj* from) {
  /* The target is emptied first, so to and from must be different objects. */
  jobj_free(to);
  for (int i = 0; i < from->n; ++i) {
    JField* f = push_field(to);
    *f = from->f[i];
    f->name = mem_dup(from->f[i].name, from->f[i].name_len);
    if (from->f[i].str) f->str = mem_dup(from->f[i].str, from->f[i].str_len);
  }
}

void jobj_free(JObj* o) {
  for (int i = 0; i < o->n; ++i) {
    free(o->f[i].name);
    free(o->f[i].str);
  }
  free(o->f);
  o->f = NULL;
  o->n = o->cap = 0;
}

/* Fields are compared position by position, so the same fields in another order count as
   different. */
bool jobj_equal(const JObj* a, const JObj* b) {
  if (a->n != b->n) return false;
  for (int i = 0; i < a->n; ++i) {
    const JField *x = &a->f[i], *y = &b->f[i];
    if (x->kind != y->kind || x->name_len != y->name_len || memcmp(x->name, y->name, (size_t)x->name_len) != 0) return false;
    /* NaN differs from itself, so two NaNs are matched explicitly; without this an object holding
       one would not equal its own copy. */
    if ((x->kind == J_NUM || x->kind == J_BOOL) && !(x->num == y->num || (isnan(x->num) && isnan(y->num)))) return false;
    if (x->kind == J_STR && (x->str_len != y->str_len || memcmp(x->str, y->str, (size_t)x->str_len) != 0)) return false;
  }
  return true;
}

/* Fails for a missing field, another kind (booleans too) or a non-finite number, and then leaves
   *v alone, so a caller can set a default beforehand. */
bool jnum(const JObj* o, const char* name, double* v) {
  const JField* f = jobj_get(o, name);
  if (!f || f->kind != J_NUM || !isfinite(f->num)) return false;
  *v = f->num;
  return true;
}

/* The result still belongs to the object and is valid until that field is set again, removed or
   freed. *len is written only when a string is found. */
const char* jstr(const JObj* o, const char* name, int* len) {
  const JField* f = jobj_get(o, name);
  if (!f || f->kind != J_STR) return NULL;
  *len = f->str_len;
  return f->str;
}

/* The objects of the named top-level array of a reply, each read as a
 * flat object; other elements are skipped. */
int reply_objects(const char* text, int len, const char* name, JObj** out) {
  *out = NULL;
  /* The caller owns the returned array and each object in it. If the text breaks off midway, the
     objects gathered so far are still returned with their count. */
  Reader r = {text, len, 0};
  Str key = {0};
  int count = 0, cap = 0;
  skip_ws(&r);
  if (r.i >= r.n || r.s[r.i] != '{') goto done;
  ++r.i;
  for (;;) {
    skip_ws(&r);
    if (r.i < r.n && r.s[r.i] == '}') break;
    if (!read_string(&r, &key)) goto done;
    skip_ws(&r);
    if (r.i >= r.n || r.s[r.i] != ':') goto done;
    ++r.i;
    skip_ws(&r);
    if (r.i >= r.n) goto done;
    /* A key of the right name whose value isn't an array is skipped like the others, and the
       search goes on. */
    bool wanted = key.n == (int)strlen(name) && memcmp(str_c(&key), name, (size_t)key.n) == 0 && r.s[r.i] == '[';
    if (wanted) {
      ++r.i;
      for (;;) {
        skip_ws(&r);
        if (r.i >= r.n) goto done;
        if (r.s[r.i] == ']') {
          ++r.i;
          break;
        }
        int start = r.i;
        char c = r.s[r.i];
        if (c == '{' || c == '[') {
          if (!skip_nested(&r)) goto done;
        } else if (c == '"') {
          if (!read_string(&r, NULL)) goto done;
        } else {
          while (r.i < r.n && r.s[r.i] != ',' && r.s[r.i] != ']') ++r.i;
        }
        if (c == '{') {
          JObj o = {0};
          /* skip_nested has found only where the element ends; the slice is now parsed in full.
             One that fails to parse is left out without ending the scan, and one that succeeds
             hands its fields over to the array. */
          if (json_read_object(r.s + start, r.i - start, &o)) {
            if (count == cap) {
              cap = cap ? cap * 2 : 8;
              *out = (JObj*)realloc(*out, sizeof(JObj) * (size_t)cap);
            }
            (*out)[count++] = o;
          }
        }
        skip_ws(&r);
        if (r.i < r.n && r.s[r.i] == ',') ++r.i;
      }
      break;
    }
    /* skip this value */
    char c = r.s[r.i];
    if (c == '{' || c == '[') {
      if (!skip_nested(&r)) goto done;
    } else if (c == '"') {
      if (!read_string(&r, NULL)) goto done;
    } else {
      while (r.i < r.n && r.s[r.i] != ',' && r.s[r.i] != '}') ++r.i;
    }
    skip_ws(&r);
    if (r.i < r.n && r.s[r.i] == ',') {
      ++r.i;
      continue;
    }
    break;
  }
done:
  str_free(&key);
  return count;
}
