/* The record store: a vesk's records in its key-value store, kept in step
 * with the other instances of the room through the topic and a re-read
 * every 400 ms. The stamp (u, o) orders every change: the later u wins
 * and, for one u, the greater writer id. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* MAX_KEY counts UTF-8 characters; MAX_VALUE, MAX_BYTES and MAX_MESSAGE count bytes. MAX_KEYS and
   MAX_BYTES are checked against the whole key-value store, not just this prefix, while MAX_RECORDS
   bounds the records in memory, including deleted ones still remembered. */
enum { MAX_KEY = 128, MAX_VALUE = 16384, MAX_KEYS = 256, MAX_BYTES = 262144, MAX_MESSAGE = 12288, MAX_RECORDS = 512 };

/* All four are compared with s->clock, the store's own running time, and not with wall time or
   stamps. */
static const double HOLD_MS = 3000, REVERT_MS = 10000, FORGET_MS = 60000, RELOAD_MS = 400;

/* kv_get / kv_keys with the buffer protocol: at most four attempts. */
static bool kv_fetch(bool keys, const char* key, int key_len, int cap, Str* out) {
  /* A negative answer is minus the size needed. The loop asks again because the content may have
     grown between two calls. A size that would already have fitted, or one above 16 MiB, ends in
     failure. The buffer holds one byte more than cap for the terminator. */
  for (int attempt = 0; attempt < 4; ++attempt) {
    str_clear(out);
    if (out->cap < cap + 1) {
      out->p = (char*)realloc(out->p, (size_t)cap + 1);
      out->cap = cap + 1;
    }
    int32_t got = keys ? host_kv_keys(key, key_len, out->p, cap) : host_kv_get(key, key_len, out->p, cap);
    if (got >= 0) {
      out->n = got < cap ? got : cap;
      out->p[out->n] = 0;
      return true;
    }
    int64_t need = -(int64_t)got;
    if (need <= cap || need > (1 << 24)) return false;
    cap = (int)need;
  }
  return false;
}

/* 256 and 1024 are first guesses at the size; a larger result costs one more host call in
   kv_fetch. */
bool kv_read(const char* key, int key_len, Str* out) { return kv_fetch(false, key, key_len, 256, out); }
bool kv_list(const char* prefix, int prefix_len, Str* out) { return kv_fetch(true, prefix, prefix_len, 1024, out); }

/* Start with *at = 0. The key is a slice of keys->p without a terminator, so use len, and it dies
   when keys is refilled or freed. Empty lines are skipped. */
bool next_key(const Str* keys, int* at, const char** key, int* len) {
  while (*at < keys->n) {
    int start = *at, end = start;
    while (end < keys->n && keys->p[end] != '\n') ++end;
    *at = end + 1;
    if (end > start) {
      *key = keys->p + start;
      *len = end - start;
      return true;
    }
  }
  return false;
}

/* u and writer stay untouched when their field is absent, and writer gets no terminator, so the
   caller passes defaults and a zeroed buffer. Unlike stamp_of, which falls back to 0 and an empty
   writer, a malformed field rejects the whole entry. */
bool read_entry_stamp(const JObj* o, bool del, int64_t* u, char writer[33], bool* removed) {
  const JField* fu = jobj_get(o, "u");
  if (fu) {
    if (fu->kind != J_NUM || !isfinite(fu->num)) return false;
    *u = round_half_away(fu->num);
  }
  const JField* fo = jobj_get(o, "o");
  if (fo) {
    if (fo->kind != J_STR || !valid_id(fo->str, fo->str_len)) return false;
    memcpy(writer, fo->str, (size_t)fo->str_len);
  }
  /* A removal mark is a true boolean or the number 1 exactly; x = 2 does not count. */
  const JField* fx = jobj_get(o, "x");
  *removed = del || (fx && ((fx->kind == J_BOOL && fx->num) || (fx->kind == J_NUM && fx->num == 1)));
  return true;
}

/* The callback returns true to have the key deleted. Its fields are freed right after it returns
   and its id has no terminator, so it must copy what it keeps. Deleting inside the loop does not
   disturb the walk, because keys is a listing taken beforehand. Values that are not valid UTF-8 or
   not a readable object are passed over and stay stored. */
void kv_each_record(const char* prefix, bool (*each)(void* ctx, const char* id, int id_len, const JObj* fields),
                    void* ctx) {
  Str keys = {0}, value = {0};
  const int plen = (int)strlen(prefix);
  if (kv_list(prefix, plen, &keys)) {
    const char* key;
    int len, at = 0;
    while (next_key(&keys, &at, &key, &len)) {
      if (len <= plen || memcmp(key, prefix, (size_t)plen) != 0 || !valid_id(key + plen, len - plen)) continue;
      if (!kv_read(key, len, &value) || !utf8_valid(value.p, value.n)) continue;
      JObj o = {0};
      if (!json_read_object(value.p, value.n, &o)) continue;
      bool clear = each(ctx, key + plen, len - plen, &o);
      jobj_free(&o);
      if (clear) host_kv_del(key, len);
    }
  }
  str_free(&keys);
  str_free(&value);
}

/* buf_cap remembers the largest value read so far, so later reads usually fit at the first
   attempt. */
static bool read_value(Store* s, const char* key, int key_len, Str* out) {
  int cap = s->buf_cap > 256 ? s->buf_cap : 256;
  if (!kv_fetch(false, key, key_len, cap, out)) return false;
  if (out->n > s->buf_cap) s->buf_cap = out->n;
  return true;
}

/* The empty writer sorts before any valid id, so an unsigned change loses to a signed one with the
   same u. */
static int cmp_stamp(int64_t u1, const char* o1, int64_t u2, const char* o2) {
  if (u1 != u2) return u1 < u2 ? -1 : 1;
  int c = strcmp(o1, o2);
  return c < 0 ? -1 : c > 0;
}

static int key_cmp(const char* a, int an, const char* b, int bn) {
  int n = an < bn ? an : bn;
  int c = memcmp(a, b, (size_t)n);
  if (c) return c;
  return an < bn ? -1 : an > bn;
}

/* Index of the key, or -(insertion point) - 1. */
static int find(const Store* s, const char* key, int key_len) {
  int lo = 0, hi = s->n - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = key_cmp(s->recs[mid]->key, s->recs[mid]->key_len, key, key_len);
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  /* The extra 1 keeps a miss at position 0 apart from a hit at index 0: lo = 0 gives -1 and lo = 3
     gives -4. find_or_insert undoes it with -at - 1. */
  return -lo - 1;
}

/* The position must come from find, or the key order its binary search relies on is lost. Records
   are allocated one by one, so a Record pointer stays valid when the array grows or shifts.
   Returns NULL once MAX_RECORDS is reached. */
static Record* insert(Store* s, int at, const char* key, int key_len) {
  if (s->n >= MAX_RECORDS) return NULL;
  if (s->n == s->cap) {
    s->cap = s->cap ? s->cap * 2 : 32;
    s->recs = (Record**)realloc(s->recs, sizeof(Record*) * (size_t)s->cap);
  }
  memmove(&s->recs[at + 1], &s->recs[at], sizeof(Record*) * (size_t)(s->n - at));
  Record* r = (Record*)calloc(1, sizeof(Record));
  r->key = mem_dup(key, key_len);
  r->key_len = key_len;
  /* Minus infinity means no hold is running, so the first reading of the store is accepted at
     once. */
  r->hold_until = r->revert_after = -INFINITY;
  s->recs[at] = r;
  ++s->n;
  return r;
}

static Record* find_or_insert(Store* s, const char* key, int key_len) {
  int at = find(s, key, key_len);
  if (at >= 0) return s->recs[at];
  return insert(s, -at - 1, key, key_len);
}

static void free_record(Record* r) {
  free(r->key);
  free(r->raw);
  jobj_free(&r->fields);
  free(r);
}

/* Reads an entry's stamp from its fields. */
static void stamp_of(const JObj* fields, int64_t* u, char o[33]) {
  *u = 0;
  o[0] = 0;
  const JField* fu = jobj_get(fields, "u");
  /* A missing, negative or non-finite u counts as 0, which lets entries without a usable stamp
     load but lose to stamped ones. */
  if (fu && fu->kind == J_NUM && isfinite(fu->num) && fu->num >= 0) *u = round_half_away(fu->num);
  const JField* fo = jobj_get(fields, "o");
  if (fo && fo->kind == J_STR && valid_id(fo->str, fo->str_len)) {
    memcpy(o, fo->str, (size_t)fo->str_len);
    o[fo->str_len] = 0;
  }
}

/* raw is the text last known to be in the key-value store, which can differ from fields while a
   wire entry waits. The old text is freed first, so value must not point into r->raw. */
static void set_raw(Record* r, const char* value, int len, bool present) {
  free(r->raw);
  r->raw = present ? mem_dup(value, len) : NULL;
  r->raw_len = present ? len : 0;
  r->has_raw = present;
}

/* The watermark is the highest stamp met for the key. take_entry resets r->u on a delete but
   leaves the watermark, so a late message older than the delete still loses. */
static void raise_watermark(Record* r, int64_t u, const char* o) {
  if (cmp_stamp(u, o, r->wm_u, r->wm_o) > 0) {
    r->wm_u = u;
    strcpy(r->wm_o, o);
  }
}

/* Takes `fields` (moved) as the record's entry; true when it differed. */
static bool take_entry(Record* r, bool present, JObj* fields, int64_t u, const char* o) {
  /* The comparison has to come before the old fields are freed. When present is false, fields is
     not touched, which is why store_delete may pass NULL. */
  bool same = present == r->has_entry &&
              (!present || (u == r->u && strcmp(o, r->o) == 0 && jobj_equal(fields, &r->fields)));
  jobj_free(&r->fields);
  if (present) {
    r->fields = *fields;
    /* Zeroing the source hands over ownership, so the caller's later jobj_free does not free the
       record's fields. */
    memset(fields, 0, sizeof *fields);
  }
  r->has_entry = present;
  r->u = present ? u : 0;
  strcpy(r->o, present ? o : "");
  return !same;
}

static void apply_value(Store* s, Record* r, const char* value, int len, bool present, bool periodic) {
  r->seen = true;
  /* During the hold a reading is ignored, since the store may still show the text from before the
     latest write or message. */
  if (s->clock < r->hold_until) return;
  bool equal = present == r->has_raw && (!present || (len == r->raw_len && memcmp(value, r->raw, (size_t)len) == 0));
  if (equal) {
    /* An unchanged text normally needs no work. The exception is a wire entry the store has not
       shown by revert_after: the stored text then wins, but only if some periodic reload has
       already found a changed text. Until that has happened a wire entry is kept however old it
       is. */
    if (!(r->from_wire && s->clock >= r->revert_after && s->outside_change)) return;
  } else if (periodic) {
    s->outside_change = true;
  }
  JObj fields = {0};
  /* Text that is not a readable object leaves has_raw set and has_entry clear, so store_find hides
     the record while store_delete can still remove it. */
  bool entry = present && json_read_object(value, len, &fields);
  int64_t u = 0;
  char o[33] = "";
  if (entry) {
    stamp_of(&fields, &u, o);
    raise_watermark(r, u, o);
  }
  if (take_entry(r, entry, &fields, u, o)) s->changed = true;
  jobj_free(&fields);
  set_raw(r, value, len, present);
  r->from_wire = r->own_write = false;
}

/* Works in three passes: apply each listed key, then settle the records the listing did not reach,
   then drop forgotten ones. first keeps the initial load from counting as an outside change. */
void store_reload(Store* s, bool first) {
  for (int i = 0; i < s->n; ++i) s->recs[i]->seen = false;
  Str keys = {0}, value = {0};
  const int plen = s->prefix.n;
  if (plen && kv_fetch(true, s->prefix.p, plen, 1024, &keys)) {
    const char* key;
    int key_len, at = 0;
    while (next_key(&keys, &at, &key, &key_len)) {
      if (key_len <= plen || memcmp(key, s->prefix.p, (size_t)plen) != 0) continue;
      if (!valid_id(key + plen, key_len - plen)) continue;
      if (!read_value(s, key, key_len, &value)) continue;
      Record* r = find_or_insert(s, key, key_len);
      /* Single records are left unseen here and are read by their full key in the next pass. */
      if (!r || r->single) continue;
      apply_value(s, r, value.p, value.n, true, !first);
    }
  }
  for (int i = 0; i < s->n; ++i) {
    Record* r = s->recs[i];
    if (r->seen) continue;
    if (!r->single) {
      /* A prefix record not seen in the listing is treated as deleted, subject to the same hold as
         any other reading. */
      apply_value(s, r, NULL, 0, false, !first);
    } else {
      bool got = read_value(s, r->key, r->key_len, &value);
      apply_value(s, r, value.p, value.n, got, !first);
    }
  }
  int w = 0;
  for (int i = 0; i < s->n; ++i) {
    Record* r = s->recs[i];
    /* A deleted record is kept for its watermark, which rejects late messages. With a delete at
       clock 1000 the hold ends at 4000, and the record goes at the first reload after 64000.
       Freeing it ends any pointer to it; compacting in place keeps the key order. */
    if (!r->has_entry && !r->has_raw && !r->from_wire && !r->single && s->clock > r->hold_until + FORGET_MS) {
      free_record(r);
      continue;
    }
    s->recs[w++] = r;
  }
  s->n = w;
  str_free(&keys);
  str_free(&value);
}

static const StoreOps ops = {store_tick, store_take_changed, store_on_message};

/* The struct is cleared without freeing, so it must not hold an open store. An empty prefix loads
   no listing and an empty topic means no subscription. */
void store_open(Store* s, const char* prefix, const char* topic, const char* writer) {
  K.store_ops = &ops;
  memset(s, 0, sizeof *s);
  str_adds(&s->prefix, prefix);
  str_adds(&s->topic, topic);
  /* put and store_delete write this id out with a fixed length of 8. */
  strncpy(s->writer, writer, 8);
  /* NAN makes the first difference in store_tick non-finite, so the first tick advances the clock
     by its default step. */
  s->last_now = NAN;
  if (s->topic.n) {
    s->sub = host_realtime_subscribe(s->topic.p, s->topic.n);
    s->subscribed = s->sub > 0;
  }
  store_reload(s, true);
}

void store_close(Store* s) {
  for (int i = 0; i < s->n; ++i) free_record(s->recs[i]);
  free(s->recs);
  str_free(&s->prefix);
  str_free(&s->topic);
  memset(s, 0, sizeof *s);
}

/* Tracks one key by its full name. Such a record is read directly on each reload, is not
   forgotten, and is refused by store_put and store_delete, which work on ids. */
void store_add_single(Store* s, const char* key) {
  int len = (int)strlen(key);
  Record* r = find_or_insert(s, key, len);
  if (!r) return;
  r->single = true;
  Str value = {0};
  bool got = read_value(s, key, len, &value);
  apply_value(s, r, value.p, value.n, got, false);
  str_free(&value);
}

static void publish(Store* s, const Str* message) {
  /* A value may be larger than a message may be. Such a change is not announced, and other
     instances can find it only by re-reading the store. */
  if (s->subscribed && message->n <= MAX_MESSAGE) host_realtime_publish(s->topic.p, s->topic.n, message->p, message->n);
}

/* These names belong to the stamp and the message envelope. put drops them from the caller's
   fields because it splices the value into the message, where they would clash. */
static bool stamp_field(const JField* f) {
  static const char* const names[] = {"op", "id", "key", "u", "o"};
  for (int i = 0; i < 5; ++i)
    if (f->name_len == (int)strlen(names[i]) && memcmp(f->name, names[i], (size_t)f->name_len) == 0) return true;
  return false;
}

/* Takes the later of the clock and watermark + 1, so a local change beats what is already known
   even when this clock runs behind: watermark 1005 at time 1000 gives 1006, at time 2000 gives
   2000. The 9.2e18 bound keeps the cast within int64_t. */
static int64_t next_stamp(int64_t wm_u) {
  int64_t after = wm_u == INT64_MAX ? INT64_MAX : wm_u + 1;
  double e = host_epoch_ms();
  int64_t now = isfinite(e) && e > 0 ? (e >= 9.2e18 ? INT64_MAX : (int64_t)e) : 0;
  return after > now ? after : now;
}

/* Builds and checks the complete text before touching anything, so a status other than STORE_SAVED
   leaves the key's stored text and record as they were. Nested fields are dropped without an
   error. id is NULL for a key given in full, which decides the form of the message. */
static int put(Store* s, const char* key, int key_len, const char* id, const JObj* fields) {
  if (s->read_only) return STORE_READ_ONLY;
  if (utf8_count(key, key_len) > MAX_KEY) return STORE_NOT_SAVED;
  int at = find(s, key, key_len);
  Record* existing = at >= 0 ? s->recs[at] : NULL;
  int64_t u = next_stamp(existing ? existing->wm_u : 0);
  JObj value_fields = {0};
  for (int i = 0; i < fields->n; ++i) {
    const JField* f = &fields->f[i];
    if (stamp_field(f) || f->kind == J_NESTED) continue;
    if (f->kind == J_STR) jobj_set_str(&value_fields, f->name, f->str, f->str_len);
    else if (f->kind == J_NUM) jobj_set_num(&value_fields, f->name, f->num);
    else if (f->kind == J_BOOL) jobj_set_bool(&value_fields, f->name, f->num != 0);
    else {
      JField* slot = NULL;
      /* The number creates the field; its kind is then switched to null in place. */
      jobj_set_num(&value_fields, f->name, 0);
      slot = (JField*)jobj_get(&value_fields, f->name);
      slot->kind = J_NULL;
    }
  }
  jobj_set_num(&value_fields, "u", (double)u);
  jobj_set_str(&value_fields, "o", s->writer, 8);
  Str value = {0}, old = {0}, keys = {0}, other = {0};
  int status = STORE_SAVED;
  json_write_object(&value_fields, &value);
  if (value.n > MAX_VALUE) {
    status = STORE_TOO_LARGE;
    goto done;
  }
  bool had = read_value(s, key, key_len, &old);
  /* The limits matter only when the key is new or its text grows, so a smaller rewrite passes even
     in a full store. */
  if (!had || value.n > old.n) {
    int count = 0;
    int64_t sum = 0;
    if (kv_fetch(true, "", 0, 1024, &keys)) {
      const char* one;
      int len, at = 0;
      while (next_key(&keys, &at, &one, &len)) {
        ++count;
        sum += len;
        if (kv_read(one, len, &other)) sum += other.n;
      }
    }
    if (!had && count >= MAX_KEYS) {
      status = STORE_FULL;
      goto done;
    }
    int64_t minus = had ? (int64_t)old.n + key_len : 0;
    if (minus > sum) minus = sum;
    /* The old key and value are taken out before the new ones are added. With a total of 262000, a
       10-byte key, 100 old bytes and 300 new ones: 262000 - 110 + 10 + 300 = 262200, above 262144,
       so STORE_FULL. */
    if (sum - minus + key_len + value.n > MAX_BYTES) {
      status = STORE_FULL;
      goto done;
    }
  }
  JObj entry = {0};
  /* Reading the text back gives the record the same fields, stamp included, that a later read of
     the store would give. */
  if (!json_read_object(value.p, value.n, &entry)) {
    status = STORE_NOT_SAVED;
    goto done;
  }
  Record* r = existing ? existing : find_or_insert(s, key, key_len);
  if (!r) {
    jobj_free(&entry);
    status = STORE_NOT_SAVED;
    goto done;
  }
  host_kv_set(key, key_len, value.p, value.n);
  take_entry(r, true, &entry, u, s->writer);
  jobj_free(&entry);
  r->wm_u = u;
  strcpy(r->wm_o, s->writer);
  /* Keeping the exact written text lets the next reload see it as unchanged, and lets
     store_on_message tell whether the store still holds this write. */
  set_raw(r, value.p, value.n, true);
  r->own_write = true;
  r->from_wire = false;
  r->hold_until = s->clock + HOLD_MS;
  s->changed = true;
  if (s->subscribed) {
    Str message = {0};
    str_adds(&message, "{\"op\":\"put\",");
    if (id) {
      str_adds(&message, "\"id\":");
      json_write_string(&message, id, (int)strlen(id));
    } else {
      str_adds(&message, "\"key\":");
      json_write_string(&message, key, key_len);
    }
    if (value.n > 2) str_addc(&message, ',');
    /* Skipping the value's opening brace joins both objects into one: the envelope, a comma, then
       the fields and the value's own closing brace. */
    str_add(&message, value.p + 1, value.n - 1);
    publish(s, &message);
    str_free(&message);
  }
done:
  jobj_free(&value_fields);
  str_free(&value);
  str_free(&old);
  str_free(&keys);
  str_free(&other);
  return status;
}

int store_put(Store* s, const char* id, const JObj* fields) {
  int id_len = (int)strlen(id);
  if (!valid_id(id, id_len) || !s->prefix.n) return STORE_NOT_SAVED;
  Str key = {0};
  str_add(&key, s->prefix.p, s->prefix.n);
  str_add(&key, id, id_len);
  int at = find(s, key.p, key.n);
  int status = at >= 0 && s->recs[at]->single ? STORE_NOT_SAVED : put(s, key.p, key.n, id, fields);
  str_free(&key);
  return status;
}

/* Receivers accept a message with a full key only for a key they added through store_add_single. */
int store_put_key(Store* s, const char* key, const JObj* fields) {
  if (!s->prefix.n && !s->topic.n) return STORE_NOT_SAVED;
  return put(s, key, (int)strlen(key), NULL, fields);
}

/* Does nothing for an id without an entry or stored text. Otherwise the emptied record stays
   behind, with a stamp above its watermark, until store_reload forgets it. */
void store_delete(Store* s, const char* id) {
  int id_len = (int)strlen(id);
  if (!valid_id(id, id_len) || !s->prefix.n || s->read_only) return;
  Str key = {0};
  str_add(&key, s->prefix.p, s->prefix.n);
  str_add(&key, id, id_len);
  int at = find(s, key.p, key.n);
  if (at >= 0 && !s->recs[at]->single && (s->recs[at]->has_entry || s->recs[at]->has_raw)) {
    Record* r = s->recs[at];
    int64_t u = next_stamp(r->wm_u);
    take_entry(r, false, NULL, 0, "");
    set_raw(r, NULL, 0, false);
    r->wm_u = u;
    strcpy(r->wm_o, s->writer);
    r->own_write = true;
    r->from_wire = false;
    r->hold_until = s->clock + HOLD_MS;
    host_kv_del(key.p, key.n);
    s->changed = true;
    if (s->subscribed) {
      Str message = {0};
      str_adds(&message, "{\"op\":\"del\",\"id\":");
      json_write_string(&message, id, id_len);
      str_adds(&message, ",\"u\":");
      str_add_int(&message, u);
      str_adds(&message, ",\"o\":");
      json_write_string(&message, s->writer, 8);
      str_addc(&message, '}');
      publish(s, &message);
      str_free(&message);
    }
  }
  str_free(&key);
}

void store_on_message(Store* s, const char* text, int len) {
  JObj m = {0};
  Str key = {0}, current = {0};
  if (!json_read_object(text, len, &m)) return;
  int op_len = 0;
  const char* op = jstr(&m, "op", &op_len);
  bool is_put = op && op_len == 3 && memcmp(op, "put", 3) == 0;
  bool is_del = op && op_len == 3 && memcmp(op, "del", 3) == 0;
  if (!is_put && !is_del) goto done;
  const JField* fid = jobj_get(&m, "id");
  Record* r = NULL;
  /* An id may introduce a record not known here, while a full key must match a single record
     already added. */
  if (fid) {
    if (fid->kind != J_STR || !valid_id(fid->str, fid->str_len) || !s->prefix.n) goto done;
    str_add(&key, s->prefix.p, s->prefix.n);
    str_add(&key, fid->str, fid->str_len);
    int at = find(s, key.p, key.n);
    if (at >= 0) {
      r = s->recs[at];
      if (r->single) goto done;
    }
  } else {
    const JField* fk = jobj_get(&m, "key");
    if (!fk || fk->kind != J_STR) goto done;
    int at = find(s, fk->str, fk->str_len);
    if (at < 0 || !s->recs[at]->single) goto done;
    r = s->recs[at];
    str_add(&key, fk->str, fk->str_len);
  }
  const JField* fu = jobj_get(&m, "u");
  int64_t u = 0;
  if (fu) {
    if (fu->kind != J_NUM || !isfinite(fu->num) || fu->num < 0) goto done;
    u = round_half_away(fu->num);
  }
  const JField* fo = jobj_get(&m, "o");
  char o[33] = "";
  if (fo) {
    if (fo->kind != J_STR || !valid_id(fo->str, fo->str_len)) goto done;
    memcpy(o, fo->str, (size_t)fo->str_len);
    o[fo->str_len] = 0;
  }
  /* An equal stamp is dropped too, which covers repeats and this instance's own messages coming
     back, as put has already set the watermark to them. Against (100, b), (100, a) is dropped and
     (100, c) is taken. */
  if (r && cmp_stamp(u, o, r->wm_u, r->wm_o) <= 0) goto done;
  if (!r) {
    r = find_or_insert(s, key.p, key.n);
    if (!r) goto done;
  }
  JObj entry = {0};
  if (is_put) {
    for (int i = 0; i < m.n; ++i) {
      const JField* f = &m.f[i];
      if ((f->name_len == 2 && memcmp(f->name, "op", 2) == 0) || (f->name_len == 2 && memcmp(f->name, "id", 2) == 0) ||
          (f->name_len == 3 && memcmp(f->name, "key", 3) == 0))
        continue;
      /* one borrows a single field of m so that jobj_copy can duplicate it. The copied field then
         moves into entry, and only the copy's array is freed. u and o are kept, as they are in a
         stored value. */
      JObj one = {.f = (JField*)f, .n = 1, .cap = 1};
      JObj copy = {0};
      jobj_copy(&copy, &one);
      if (entry.n == entry.cap) {
        entry.cap = entry.cap ? entry.cap * 2 : 8;
        entry.f = (JField*)realloc(entry.f, sizeof(JField) * (size_t)entry.cap);
      }
      entry.f[entry.n++] = copy.f[0];
      free(copy.f);
    }
  }
  /* The message beats a recent write of this instance, yet the store still holds that losing
     write. The winner is written over it here; otherwise the loser would stay stored and could
     come back on a later reload. own_write stays set, so a still later winner within the hold is
     handled alike. */
  if (!s->read_only && r->own_write && s->clock < r->hold_until && read_value(s, key.p, key.n, &current) == r->has_raw &&
      (!r->has_raw || (current.n == r->raw_len && memcmp(current.p, r->raw, (size_t)current.n) == 0))) {
    if (is_put) {
      Str value = {0};
      json_write_object(&entry, &value);
      host_kv_set(key.p, key.n, value.p, value.n);
      set_raw(r, value.p, value.n, true);
      str_free(&value);
    } else {
      host_kv_del(key.p, key.n);
      set_raw(r, NULL, 0, false);
    }
    r->from_wire = false;
  } else {
    /* The store is left alone and raw keeps its old text. For a message at clock 5000, a changed
       text is accepted from 8000 on, and an unchanged one may undo the entry from 15000 on. */
    r->from_wire = true;
    r->own_write = false;
  }
  if (take_entry(r, is_put, &entry, u, o)) s->changed = true;
  jobj_free(&entry);
  r->wm_u = u;
  strcpy(r->wm_o, o);
  r->hold_until = s->clock + HOLD_MS;
  r->revert_after = s->clock + REVERT_MS;
done:
  jobj_free(&m);
  str_free(&key);
  str_free(&current);
}

void store_tick(Store* s, double now) {
  double d = now - s->last_now;
  /* A step that is zero, negative or not finite counts as 16 ms, so holds still run out when now
     stands still or jumps back: from 1000 to 900 adds 16. */
  s->clock += (isfinite(d) && d > 0) ? d : 16;
  s->last_now = now;
  if (s->clock - s->last_reload >= RELOAD_MS) {
    s->last_reload = s->clock;
    store_reload(s, false);
  }
}

/* Reading clears the flag, so a second caller would miss the change. */
bool store_take_changed(Store* s) {
  bool was = s->changed;
  s->changed = false;
  return was;
}

/* The record stays owned by the store and may be freed by a later reload or by store_close, so
   don't keep the pointer across ticks. Deleted records still remembered give NULL. */
const Record* store_find(const Store* s, const char* id) {
  Str key = {0};
  str_add(&key, s->prefix.p, s->prefix.n);
  str_adds(&key, id);
  int at = find(s, key.p, key.n);
  str_free(&key);
  return at >= 0 && s->recs[at]->has_entry ? s->recs[at] : NULL;
}

/* Points into the record's key and lives as long as the record. */
const char* record_id(const Store* s, const Record* r) {
  return r->key_len >= s->prefix.n ? r->key + s->prefix.n : r->key;
}
