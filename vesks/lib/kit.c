/* The export glue and the kit every vesk shares: the application cell,
 * the scratch buffer, host events, the frame step, hit regions with
 * press-and-release clicks, scrolling, toasts, paced text prompts and host
 * actions with their fallbacks. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Turns host calls into changes to one shared state, K, and into calls on the vesk's hooks.
   oa_init must come first, since the event, input, resize and frame entries do nothing until it
   has run. Input marks K.dirty instead of drawing; oa_frame then ticks the stores, issues a
   waiting prompt, rebuilds after changes and draws. Drawing code records clickable regions, and
   pointer events look them up by index. Host actions and prompts are remembered by id until
   oa_event delivers the matching reply. */
Kit K;
static bool alive;

void mark_dirty(void) { K.dirty = true; }

static uint32_t random32(void) {
  /* The test is negated so that NaN fails it as well as out-of-range values; converting those to
     uint32_t would be undefined. A value of 0.5 gives 2147483648. */
  double r = host_random();
  if (!(r >= 0 && r < 1)) r = 0;
  return (uint32_t)(r * 4294967296.0);
}

static uint32_t epoch_low(void) {
  double e = host_epoch_ms();
  if (!isfinite(e) || e < 0) return 0;
  /* Goes through uint64_t because a present-day millisecond count doesn't fit in 32 bits; the
     second cast then keeps the low half. */
  return (uint32_t)(uint64_t)e;
}

/* The seed enters the id and starts the record counter only when earlier is set; otherwise the
   clock and the random number decide both. */
void new_writer_id(int32_t seed, bool earlier) {
  uint32_t r = random32(), e = epoch_low();
  uint32_t inner = earlier ? mix32((uint32_t)seed ^ e) : mix32(e ^ 0x5BD1E995u);
  hex8(mix32(r ^ inner), K.writer);
  K.counter = earlier ? (uint32_t)seed : r;
}

void new_record_id(char out[9], bool (*taken)(const char* id)) {
  do {
    /* Advances on every attempt, so a retry after a taken id mixes new input even if the clock and
       the random number repeat. The multiplier is odd, so different counters give different k. A
       null taken accepts the first id. */
    K.counter += 1;
    uint32_t k = K.counter * 0x9E3779B9u;
    hex8(mix32(mix32(k ^ epoch_low()) ^ random32()), out);
  } while (taken && taken(out));
}

/* ---- exports ---- */

VESK_EXPORT(oa_alloc) gaddr oa_alloc(int32_t n) {
  int want = n > 64 ? n : 64;
  /* The buffer only grows and is reused by later calls, so its contents last until the next write
     and its address until the next growth. Only the added bytes are zeroed; the earlier ones keep
     their data. */
  if (want > K.scratch_len) {
    K.scratch = (uint8_t*)realloc(K.scratch, (size_t)want);
    memset(K.scratch + K.scratch_len, 0, (size_t)(want - K.scratch_len));
    K.scratch_len = want;
  }
  return (gaddr)K.scratch;
}

/* Frees what K owns before wiping it. The scratch buffer is carried across, so an address that
   oa_alloc has handed out survives another oa_init. */
static void reset_kit(void) {
  uint8_t* scratch = K.scratch;
  int scratch_len = K.scratch_len;
  str_free(&K.toast);
  str_free(&K.prompt_key);
  str_free(&K.q_label);
  str_free(&K.q_initial);
  str_free(&K.q_key);
  for (int i = 0; i < K.npending; ++i) {
    str_free(&K.pending[i].text);
    str_free(&K.pending[i].cwd);
    str_free(&K.pending[i].command);
  }
  free(K.regions);
  memset(&K, 0, sizeof K);
  K.scratch = scratch;
  K.scratch_len = scratch_len;
  /* Zero is a valid region index, so "none" has to be -1 after the wipe. */
  K.hover = K.pressed = -1;
  K.dirty = true;
  K.row_step = 40;
  K.toast_end = -INFINITY;
}

VESK_EXPORT(oa_init) void oa_init(int32_t w, int32_t h, float scale, int32_t seed) {
  (void)scale;
  reset_kit();
  /* Kept to at least 1, here and in oa_resize, so layout never sees an empty or negative surface. */
  K.w = (float)(w > 1 ? w : 1);
  K.h = (float)(h > 1 ? h : 1);
  K.now = host_now_ms();
  alive = true;
  /* Runs after the size and clock are set, so the hook can rely on K.w, K.h and K.now. */
  if (vesk_hooks.init) vesk_hooks.init(seed);
  K.dirty = true;
}

static void draw_all(void) {
  /* Cleared before the hooks run, so one that calls mark_dirty while drawing gets another frame.
     The order below is also the stacking: toast over picture, overlay over both. */
  K.dirty = false;
  clear_bg();
  if (vesk_hooks.draw) vesk_hooks.draw();
  draw_toast();
  if (vesk_hooks.overlay) vesk_hooks.overlay();
}

/* A positive id means that the prompt is open. The id, purpose and key are kept so that the event
   of kind 9 can be matched and routed, and the time starts the 1700 ms spacing. Otherwise the
   vesk's cannot_collect text is shown, if it has one. */
static void issue_prompt(const char* label, int label_len, const char* initial, int initial_len, int purpose,
                         const char* key, int key_len) {
  int32_t id = host_text_prompt(label, label_len, initial, initial_len);
  if (id > 0) {
    K.prompt_open = true;
    K.prompt_id = id;
    K.prompt_last = host_now_ms();
    K.prompt_purpose = purpose;
    str_set(&K.prompt_key, key, key_len);
  } else if (vesk_hooks.cannot_collect) {
    show_toast(vesk_hooks.cannot_collect);
  }
}

VESK_EXPORT(oa_frame) void oa_frame(float t) {
  (void)t;
  if (!alive) return;
  K.now = host_now_ms();
  const StoreOps* ops = K.store_ops;
  if (ops && K.store) ops->tick(K.store, K.now);
  if (ops && K.store2) ops->tick(K.store2, K.now);
  /* A held-back prompt goes out on the first frame at least 1700 ms after the last one opened, and
     not while one is still open. */
  if (K.queued && !K.prompt_open && K.now - K.prompt_last >= 1700 && K.issue_queued) {
    K.queued = false;
    K.issue_queued();
  }
  /* Each store is asked in its own statement; joining both calls with || would skip the second
     store whenever the first had changed. */
  bool changed = ops && K.store && ops->take_changed(K.store);
  if (ops && K.store2 && ops->take_changed(K.store2)) changed = true;
  if (changed) {
    if (vesk_hooks.rebuild) vesk_hooks.rebuild();
    K.dirty = true;
  }
  if (K.toast.n && K.now >= K.toast_end) {
    str_clear(&K.toast);
    K.dirty = true;
  }
  if (vesk_hooks.frame) vesk_hooks.frame();
  if (K.dirty) {
    draw_all();
    /* Drawing may have rebuilt the regions, so the hovered index is worked out again against the
       new list. */
    if (!vesk_hooks.pointer && K.pointer_seen) {
      int before = K.hover;
      update_hover();
      if (K.hover != before) {
        /* the picture follows the pointer at the next frame */
        K.dirty = true;
      }
    }
  }
}


VESK_EXPORT(oa_event) void oa_event(int32_t kind, int32_t id, int32_t ok, gaddr addr, int32_t len) {
  if (!alive) return;
  const char* payload = "";
  int plen = 0;
  /* The payload is accepted only if it lies wholly inside the scratch buffer. With 64 bytes of
     scratch, an offset of 60 and a length of 8, only 4 bytes remain, so the event is handled with
     empty text. Comparing with the remainder avoids an overflowing sum. */
  if (len > 0 && K.scratch && addr >= (gaddr)K.scratch && addr - (gaddr)K.scratch <= K.scratch_len &&
      len <= K.scratch_len - (int)(addr - (gaddr)K.scratch)) {
    payload = (const char*)addr;
    plen = len;
  }
  Str text = {0};
  /* Handlers work on this copy and not on the scratch buffer, which may be refilled or moved. */
  utf8_clean(payload, plen, &text);
  K.now = host_now_ms();
  switch (kind) {
    case 1:
      /* The kit's own pending actions get the first look; a reply they don't recognise goes to the
         vesk's hook. */
      if (!(K.action_reply && K.action_reply(id, ok == 1, text.p, text.n)) && vesk_hooks.reply)
        vesk_hooks.reply(id, ok == 1, text.p, text.n);
      break;
    case 3:
      if (K.store_ops && K.store && K.store->subscribed && id == K.store->sub)
        K.store_ops->on_message(K.store, text.p, text.n);
      else if (K.store_ops && K.store2 && K.store2->subscribed && id == K.store2->sub)
        K.store_ops->on_message(K.store2, text.p, text.n);
      else if (vesk_hooks.message) vesk_hooks.message(id, text.p, text.n);
      break;
    case 6:
      parse_context(text.p, text.n);
      /* Both stores get the flag before the context hook runs, so the hook sees them in agreement
         with K.read_only. */
      if (K.store) K.store->read_only = K.read_only;
      if (K.store2) K.store2->read_only = K.read_only;
      if (vesk_hooks.context) vesk_hooks.context();
      K.dirty = true;
      break;
    case 9:
      K.dirty = true;
      if (vesk_hooks.prompt_raw) {
        vesk_hooks.prompt_raw(id, ok == 1, text.p, text.n);
      } else if (K.prompt_open && id == K.prompt_id) {
        /* Closed before the hooks run, so a hook may ask the next question right away; ask_text
           drops requests while a prompt is open. */
        K.prompt_open = false;
        if (ok != 1 && vesk_hooks.prompt_cancelled) {
          Str key = {0};
          /* The key is copied because a hook that opens another prompt overwrites K.prompt_key. */
          str_set(&key, str_c(&K.prompt_key), K.prompt_key.n);
          vesk_hooks.prompt_cancelled(K.prompt_purpose, str_c(&key));
          str_free(&key);
        }
        if (ok == 1 && vesk_hooks.prompt) {
          Str answer = {0}, key = {0};
          cut_chars(text.p, text.n, 1000, &answer);
          str_set(&key, str_c(&K.prompt_key), K.prompt_key.n);
          vesk_hooks.prompt(K.prompt_purpose, str_c(&key), str_c(&answer), answer.n);
          str_free(&answer);
          str_free(&key);
        }
      }
      break;
    default: break;
  }
  str_free(&text);
}

#if !defined(VESK_NO_KEYBOARD) || !defined(__wasm__)
VESK_EXPORT(oa_key) void oa_key(int32_t code, int32_t up) {
  if (alive && up != 0 && vesk_hooks.key_release) vesk_hooks.key_release(code);
  if (!alive || up != 0) return;
  K.now = host_now_ms();
  /* The vesk's own key hook comes first, and a true result stops the default handling below. */
  if (vesk_hooks.key && vesk_hooks.key(code)) return;
  /* An open dialog takes the keyboard: code 27 dismisses it, and nothing reaches the scrolling or
     the add hook behind it. */
  if (K.dialog_open) {
    if (code == 27 && vesk_hooks.dismiss) vesk_hooks.dismiss();
    return;
  }
  Scroll* s = vesk_hooks.scroll_at ? vesk_hooks.scroll_at(K.px, K.py) : K.scroll;
  float step = K.row_step;
  switch (code) {
    case 38: if (s) scroll_by(s, -step); break;
    case 40: if (s) scroll_by(s, step); break;
    case 33:
    case 34:
      if (s) {
        /* A page is one row short of the visible height, so a row stays in view: 400 high with
           rows of 40 moves by 360. In a very short area it still moves a full row. */
        float page = s->area.h - step;
        if (page < step) page = step;
        scroll_by(s, code == 33 ? -page : page);
      }
      break;
    case 36: if (s) scroll_by(s, -s->offset); break;
    case 35: if (s) scroll_by(s, scroll_max(s) - s->offset); break;
    case 13:
    case 78:
      if (!K.read_only && vesk_hooks.add) vesk_hooks.add();
      break;
    default: break;
  }
}

#endif

VESK_EXPORT(oa_pointer) void oa_pointer(int32_t kind, float x, float y, int32_t button) {
  if (!alive) return;
  K.now = host_now_ms();
  /* A vesk with its own pointer hook takes over entirely: position, hover and press state in K are
     not updated. */
  if (vesk_hooks.pointer) {
    vesk_hooks.pointer(kind, x, y, button);
    return;
  }
  K.px = x, K.py = y;
  K.pointer_seen = true;
  if (kind == 2) {
    update_hover();
    if (K.pressing && K.drag_item) {
      if (vesk_hooks.drag_move) vesk_hooks.drag_move(x, y);
      return;
    }
    float dx = x - K.press_x, dy = y - K.press_y;
    /* An item drag starts once the pointer is more than 6 units from the press: a move of (5, 4)
       gives 41 and passes, (4, 4) gives 32 and doesn't. The hook may refuse, and then the movement
       can still become a scroll drag. */
    if (K.pressing && !K.dragged && K.pressed >= 0 && vesk_hooks.drag_start && dx * dx + dy * dy > 36 &&
        vesk_hooks.drag_start(K.regions[K.pressed].action, K.regions[K.pressed].arg, x, y)) {
      K.dragged = K.drag_item = true;
      return;
    }
    if (K.pressing && !K.dragged && K.drag_scroll && fabsf(dy) > 6) K.dragged = true;
    if (K.pressing && K.dragged && K.drag_scroll && K.press_scroll) {
      /* Measured from the offset at the press, so steps don't accumulate error: pressed at offset
         100 and moved up by 30, dy is -30 and the target 130. scroll_by takes a difference, hence
         the subtraction. */
      float target = K.press_offset - dy;
      scroll_by(K.press_scroll, target - K.press_scroll->offset);
    }
    return;
  }
  if (button != 0) return;
  if (kind == 0) {
    K.pressing = true;
    K.dragged = K.drag_item = false;
    K.pressed = region_at(x, y);
    K.press_x = x, K.press_y = y;
    K.press_scroll = vesk_hooks.scroll_at ? vesk_hooks.scroll_at(x, y) : K.scroll;
    K.drag_scroll = K.press_scroll && rect_has(K.press_scroll->area, x, y);
    /* Remembered so that the whole drag is reckoned from this one point. */
    K.press_offset = K.press_scroll ? K.press_scroll->offset : 0;
  } else if (kind == 1) {
    /* Ending an item drag returns early, so the release is not also taken for a click. */
    if (K.pressing && K.drag_item) {
      K.pressing = K.drag_item = false;
      K.pressed = -1;
      if (vesk_hooks.drag_end) vesk_hooks.drag_end(x, y);
      K.dirty = true;
      update_hover();
      return;
    }
    int at = region_at(x, y);
    /* A click needs press and release on the same region with no drag between, so sliding off a
       button before letting go cancels it. */
    bool click = K.pressing && !K.dragged && at >= 0 && at == K.pressed;
    /* Press and release must both miss every region. A dialog panel registers itself with action
       -1, so a click on it is neither outside nor an action. */
    bool outside = K.pressing && !K.dragged && at < 0 && K.pressed < 0;
    K.pressing = false;
    K.pressed = -1;
    if (click) {
      /* Copied by value, because the action hook may rebuild the region list and move its storage. */
      Region r = K.regions[at];
      if (r.action >= 0 && vesk_hooks.action) vesk_hooks.action(r.action, r.arg);
      K.dirty = true;
    } else if (outside && K.dialog_open && vesk_hooks.dismiss) {
      vesk_hooks.dismiss();
      K.dirty = true;
    }
    update_hover();
  }
}

#if !defined(VESK_NO_WHEEL) || !defined(__wasm__)
VESK_EXPORT(oa_wheel) int32_t oa_wheel(float dx, float dy) {
  if (!alive) return 0;
  K.now = host_now_ms();
  if (vesk_hooks.wheel) return vesk_hooks.wheel(dx, dy);
  Scroll* s = vesk_hooks.scroll_at ? vesk_hooks.scroll_at(K.px, K.py) : K.scroll;
  if (!s) return 0;
  /* Returns 1 only if the view really moved, so the result at either end of the list is 0. */
  return scroll_by(s, dy) ? 1 : 0;
}

#endif

VESK_EXPORT(oa_resize) void oa_resize(int32_t w, int32_t h) {
  if (!alive) return;
  K.w = (float)(w > 1 ? w : 1);
  K.h = (float)(h > 1 ? h : 1);
  if (vesk_hooks.resize) vesk_hooks.resize();
  K.dirty = true;
}

/* ---- context ---- */

static bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

/* Makes two separate passes. The first sets read_only if a run of exactly eight letters or digits
   spells "readonly" in any case: "mode=ReadOnly" matches, "read-only" splits into two runs and
   doesn't. The second looks for the time zone. Both settings are reset first, so each context
   replaces the last one in full. */
void parse_context(const char* t, int n) {
  K.read_only = false;
  for (int i = 0; i < n;) {
    while (i < n && !alnum(t[i])) ++i;
    int start = i;
    while (i < n && alnum(t[i])) ++i;
    if (i - start == 8) {
      bool match = true;
      for (int k = 0; k < 8; ++k) match = match && lower(t[start + k]) == "readonly"[k];
      if (match) K.read_only = true;
    }
  }
  K.tz_set = false;
  for (int i = 0; i < n;) {
    while (i < n && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\f' || t[i] == '\v' ||
                     t[i] == ';' || t[i] == ','))
      ++i;
    int start = i;
    while (i < n && !(t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\f' || t[i] == '\v' ||
                      t[i] == ';' || t[i] == ','))
      ++i;
    if (i == start) continue;
    int eq = start;
    while (eq < i && t[eq] != '=') ++eq;
    if (!(eq - start == 2 && lower(t[start]) == 't' && lower(t[start + 1]) == 'z')) continue;
    /* the first tz piece decides */
    const char* v = t + eq + 1;
    /* A bare "tz" without "=" counts as an empty value, which then fails the digit check. */
    int vl = eq < i ? i - eq - 1 : -1;
    if (vl < 0) vl = 0;
    int sign = 1, k = 0;
    if (vl > 0 && (v[0] == '+' || v[0] == '-')) sign = v[0] == '-' ? -1 : 1, k = 1;
    int digits = vl - k, value = 0;
    /* One to four digits and at most 900 minutes: "tz=-330" gives sign -1 and value 330, so -330.
       A malformed value leaves the zone unset, and later tz pieces are not tried. */
    bool ok = digits >= 1 && digits <= 4;
    for (int d = k; ok && d < vl; ++d) {
      if (v[d] < '0' || v[d] > '9') ok = false;
      else value = value * 10 + (v[d] - '0');
    }
    if (ok && value <= 900) {
      K.tz_set = true;
      K.tz_minutes = sign * value;
    }
    break;
  }
  K.dirty = true;
}

/* Day number since 1970 on the local clock, or UTC when no zone is set. At 23:30 on day 0 with a
   zone of +60, 84600000 + 3600000 passes one day and gives 1. Floor division keeps times before
   1970 on the right day. */
int64_t local_day(double epoch_ms) {
  int64_t ms = (int64_t)floor(epoch_ms) + (K.tz_set ? (int64_t)K.tz_minutes * 60000 : 0);
  return floor_div(ms, 86400000);
}

/* ---- toasts, prompts, host actions ---- */

void show_toast(const char* text) {
  str_set(&K.toast, text, (int)strlen(text));
  /* A new toast replaces the old one and starts its own 3.5 seconds; oa_frame removes it once that
     time has passed. */
  K.toast_end = host_now_ms() + 3500;
  K.dirty = true;
}

static void issue_queued(void) {
  issue_prompt(K.q_label.p, K.q_label.n, str_c(&K.q_initial), K.q_initial.n, K.q_purpose, str_c(&K.q_key), K.q_key.n);
}

void ask_text(const char* label, const char* initial, int purpose, const char* key) {
  /* Installed here because oa_frame reaches the queue only through this pointer. */
  K.issue_queued = issue_queued;
  Str l = {0}, i = {0};
  cut_chars(label, (int)strlen(label), 120, &l);
  cut_chars(initial, (int)strlen(initial), 1000, &i);
  if (!l.p) str_add(&l, "", 0);
  if (!i.p) str_add(&i, "", 0);
  if (!key) key = "";
  if (K.prompt_open) {
    /* dropped */
  } else {
    double now = host_now_ms();
    /* With the last prompt at 10000, a request at 11000 waits until 11700. There is one waiting
       place, so a later request replaces the earlier. A prompt_last of 0 means none has been
       opened since init, so there is no wait. */
    if (now > 0 && now - K.prompt_last < 1700 && K.prompt_last > 0) {
      K.queued = true;
      str_set(&K.q_label, l.p, l.n);
      str_set(&K.q_initial, i.p, i.n);
      str_set(&K.q_key, key, (int)strlen(key));
      K.q_purpose = purpose;
    } else {
      issue_prompt(l.p, l.n, i.p, i.n, purpose, key, (int)strlen(key));
    }
  }
  str_free(&l);
  str_free(&i);
}

/* Indexed by the request kind, as are the done and declined tables in handle_host_reply, so their
   order must follow the HOST_ constants. */
static const char* const verbs[4] = {"tolvane:shell.type", "tolvane:shell.open", "tolvane:clipboard.write",
                                     "tolvane:tile.focus"};

static void fallback(HostRequest* r);
static bool handle_host_reply(int32_t id, bool ok, const char* text, int len);

/* Takes over the strings in r: they move into the pending list when the host accepts the call, and
   are freed here otherwise. The caller must not use them afterwards. */
static void send_action(HostRequest* r) {
  Str args = {0};
  str_addc(&args, '{');
  if (r->kind == HOST_TYPE || r->kind == HOST_COPY) {
    str_adds(&args, "\"text\":");
    json_write_string(&args, str_c(&r->text), r->text.n);
  } else if (r->kind == HOST_OPEN) {
    if (r->cwd.n) {
      str_adds(&args, "\"cwd\":");
      json_write_string(&args, r->cwd.p, r->cwd.n);
    }
    if (r->command.n) {
      if (r->cwd.n) str_addc(&args, ',');
      str_adds(&args, "\"command\":");
      json_write_string(&args, r->command.p, r->command.n);
    }
  } else {
    str_adds(&args, "\"id\":");
    str_add_int(&args, r->tile);
  }
  str_addc(&args, '}');
  /* At most 32 requests wait for a reply. The oldest is dropped to make room, and a late reply to
     it then matches nothing and falls through to the vesk's reply hook. */
  if (K.npending == 32) {
    str_free(&K.pending[0].text);
    str_free(&K.pending[0].cwd);
    str_free(&K.pending[0].command);
    memmove(&K.pending[0], &K.pending[1], sizeof(HostRequest) * 31);
    --K.npending;
  }
  const char* verb = verbs[r->kind];
  int32_t id = host_host_call(verb, (int)strlen(verb), args.p, args.n);
  str_free(&args);
  if (id > 0) {
    r->id = id;
    r->sent = host_now_ms();
    K.pending[K.npending++] = *r;
    return;
  }
  fallback(r);
  str_free(&r->text);
  str_free(&r->cwd);
  str_free(&r->command);
}

static void unavailable(void) {
  if (vesk_hooks.unavailable) vesk_hooks.unavailable();
  else show_toast("That can't be done here.");
}

/* Steps down to something simpler: typing and opening turn into copying, and a refused copy into a
   prompt showing the text. Copying never starts another action, so the chain ends. The strings in
   r stay with the caller. */
static void fallback(HostRequest* r) {
  switch (r->kind) {
    case HOST_TYPE: run_host_action(HOST_COPY, str_c(&r->text), NULL, NULL, 0); break;
    case HOST_OPEN:
      /* The command is preferred over the directory when both are set. */
      if (r->command.n) run_host_action(HOST_COPY, r->command.p, NULL, NULL, 0);
      else if (r->cwd.n) run_host_action(HOST_COPY, r->cwd.p, NULL, NULL, 0);
      else unavailable();
      break;
    case HOST_COPY: {
      /* copied by hand: the prompt holds the text */
      int32_t id = host_text_prompt("Select it and copy it", 21, str_c(&r->text), r->text.n);
      (void)id;
      break;
    }
    default: unavailable(); break;
  }
}

/* Copies its arguments, so the caller keeps its own; null ones count as empty. It also installs
   the reply handler, which oa_event needs in order to match the answer. */
void run_host_action(int kind, const char* text, const char* cwd, const char* command, int64_t tile) {
  K.action_reply = handle_host_reply;
  HostRequest r;
  memset(&r, 0, sizeof r);
  r.kind = kind;
  if (text) str_adds(&r.text, text);
  if (cwd) str_adds(&r.cwd, cwd);
  if (command) str_adds(&r.command, command);
  r.tile = tile;
  send_action(&r);
}

static bool handle_host_reply(int32_t id, bool ok, const char* text, int len) {
  (void)text, (void)len;
  for (int i = 0; i < K.npending; ++i) {
    if (K.pending[i].id != id) continue;
    HostRequest r = K.pending[i];
    /* Taken off the list before anything else happens, because a fallback may send a new request
       and append to the same list. */
    memmove(&K.pending[i], &K.pending[i + 1], sizeof(HostRequest) * (size_t)(K.npending - i - 1));
    --K.npending;
    static const char* const done[4] = {"Typed into your shell. Press Enter to run it.", "Opened in a new shell.",
                                        "Copied.", NULL};
    static const char* const declined[4] = {"Not typed.", "No shell opened.", "Not copied.", "Stayed where you were."};
    if (ok) {
      /* Focusing a tile has no success text, so it succeeds without a toast. */
      if (done[r.kind]) show_toast(done[r.kind]);
    } else if (host_now_ms() - r.sent >= 400) {
      show_toast(declined[r.kind]);
    } else {
      fallback(&r);
    }
    str_free(&r.text);
    str_free(&r.cwd);
    str_free(&r.command);
    return true;
  }
  return false;
}

void poll_tick(Poll* p) {
  if (p->stopped) return;
  double now = host_now_ms();
  /* After 15 seconds without an answer the poll may ask again; a reply that comes in between is
     ignored by poll_reply, as nothing is awaited. */
  if (p->waiting && now - p->sent >= 15000) p->waiting = false;
  if (!p->waiting && now >= p->next) {
    int32_t id = host_host_call(p->verb, (int)strlen(p->verb), "{}", 2);
    if (id > 0) {
      p->waiting = true;
      p->id = id;
      p->sent = now;
      p->next = now + p->interval;
    } else {
      /* When the call itself isn't accepted, polling ends here and later ticks return at once. */
      p->stopped = true;
      p->status = 2;
    }
  }
}

bool poll_reply(Poll* p, int32_t id, bool ok) {
  if (!p->waiting || id != p->id) return false;
  p->waiting = false;
  if (ok) {
    p->status = 1;
  } else {
    p->status = 2;
    /* A refusal spaces the next call at least 30 seconds from the last: sent at 1000 with an
       interval of 5000, next moves from 6000 to 31000. A longer interval is left alone. */
    if (p->next < p->sent + 30000) p->next = p->sent + 30000;
  }
  return true;
}

const char* status_text(int status, const char* too_large, const char* full) {
  switch (status) {
    case STORE_READ_ONLY: return "You can look here, but not change things.";
    case STORE_NOT_SAVED: return "That couldn't be saved.";
    case STORE_TOO_LARGE: return too_large;
    case STORE_FULL: return full;
    default: return NULL;
  }
}

/* True only when the record was saved, so callers can go on from the result; statuses without a
   text show no toast. */
bool show_status(int status, const char* too_large, const char* full) {
  const char* text = status_text(status, too_large, full);
  if (text) show_toast(text);
  return status == STORE_SAVED;
}

/* ---- regions and scrolling ---- */

void regions_clear(void) { K.nregions = 0; }

/* Order matters: region_at searches from the end, so whatever is added later lies on top. */
void region_add(Rect r, int action, int arg) {
  if (K.nregions == K.cap_regions) {
    K.cap_regions = K.cap_regions ? K.cap_regions * 2 : 32;
    K.regions = (Region*)realloc(K.regions, sizeof(Region) * (size_t)K.cap_regions);
  }
  Region g = {r, action, arg};
  K.regions[K.nregions++] = g;
}

/* Registers only the visible part of a rectangle: a row from 90 to 130 in an area ending at 100 is
   clickable from 90 to 100. One that is wholly hidden adds nothing. */
void region_add_clipped(Rect r, Rect clip, int action, int arg) {
  float x0 = fmaxf(r.x, clip.x), y0 = fmaxf(r.y, clip.y);
  float x1 = fminf(r.x + r.w, clip.x + clip.w), y1 = fminf(r.y + r.h, clip.y + clip.h);
  if (x1 <= x0 || y1 <= y0) return;
  Rect c = {x0, y0, x1 - x0, y1 - y0};
  region_add(c, action, arg);
}

int region_at(float x, float y) {
  for (int i = K.nregions - 1; i >= 0; --i)
    if (rect_has(K.regions[i].r, x, y)) return i;
  return -1;
}

/* The upper bound is checked because the list may have been rebuilt shorter since the index was
   stored. */
const Region* hovered_region(void) { return K.hover >= 0 && K.hover < K.nregions ? &K.regions[K.hover] : NULL; }

bool hovering(int action, int arg) {
  const Region* r = hovered_region();
  return r && r->action == action && r->arg == arg;
}

void update_hover(void) {
  int at = K.pointer_seen ? region_at(K.px, K.py) : -1;
  int before_action = -1, before_arg = 0, after_action = -1, after_arg = 0;
  if (K.hover >= 0 && K.hover < K.nregions) before_action = K.regions[K.hover].action, before_arg = K.regions[K.hover].arg;
  if (at >= 0) after_action = K.regions[at].action, after_arg = K.regions[at].arg;
  K.hover = at;
  /* Compares action and argument, not the index, so a rebuilt list with the same target under the
     pointer causes no redraw. */
  if (before_action != after_action || before_arg != after_arg) K.dirty = true;
}

/* Abandons the current press, so the coming release counts as neither a click nor the end of a
   drag. */
void end_press(void) {
  K.pressing = K.dragged = K.drag_item = false;
  K.pressed = -1;
}

float scroll_max(const Scroll* s) { return fmaxf(0, s->content - s->area.h); }

void scroll_clamp(Scroll* s) {
  float m = scroll_max(s);
  if (s->offset > m) s->offset = m;
  if (s->offset < 0) s->offset = 0;
}

/* The target is limited to the valid range before the comparison, so pushing against either end
   returns false and causes no redraw. */
bool scroll_by(Scroll* s, float d) {
  if (!isfinite(d)) return false;
  float target = s->offset + d, m = scroll_max(s);
  if (target > m) target = m;
  if (target < 0) target = 0;
  if (fabsf(target - s->offset) < 0.01f) return false;
  s->offset = target;
  K.dirty = true;
  update_hover();
  return true;
}

void draw_scrollbar(const Scroll* s, bool rounded) {
  float visible = s->area.h;
  if (s->content <= visible || visible <= 0) return;
  /* The thumb's share of the track matches the visible share of the content: 400 of 1600 gives
     100. Halfway through, at offset 600, it sits 0.5 * (400 - 100) = 150 down. Long content still
     gets a thumb of 24, unless the area itself is shorter. */
  float len = fmaxf(24, visible * visible / s->content);
  if (len > visible) len = visible;
  float top = s->area.y + (s->offset / (s->content - visible)) * (visible - len);
  Rect r = {s->area.x + s->area.w - 7, top, 4, len};
  if (rounded) {
    fill_round_rect(r, 2, rgba(0xffffff, 0.18f));
  } else {
    fill_color(rgba(0xffffff, 0.18f));
    host_fill_rect(r.x, r.y, r.w, r.h);
  }
}

void draw_toast(void) {
  if (!K.toast.n) return;
  font(13);
  /* The limit leaves 18 units free on each side once the padding of 14 is added. */
  float tw = fminf(text_width(K.toast.p, K.toast.n), K.w - 64);
  Rect pill = {(K.w - tw) / 2 - 14, K.h - 50 - K.toast_lift, tw + 28, 34};
  fill_round_rect(pill, 17, rgb(C_CHIP));
  stroke_round_rect(pill, 17, rgba(0xffffff, 0.16f), 1);
  Rect inner = {pill.x + 14, pill.y, pill.w - 28, pill.h};
  text_in_rect(inner, K.toast.p, K.toast.n, 13, rgb(C_TEXT));
}

void draw_read_only_pill(float right) {
  font(13);
  float tw = text_width("read-only", 9);
  Rect pill = {right - (tw + 20), 16, tw + 20, 24};
  stroke_round_rect(pill, 12, rgba(C_MUTED, 0.5f), 1);
  fill_color(rgb(C_MUTED));
  /* The baseline lies 0.36 of the font size below the pill's middle, which centres the text by
     eye; the dialog lines use the same factor. */
  draw_text("read-only", 9, pill.x + 10, pill.y + 12 + 13 * 0.36f);
}

Rect dialog_frame(float height) {
  fill_color(rgba(0x05070a, 0.72f));
  host_fill_rect(0, 0, K.w, K.h);
  /* Limited to the surface less a margin: 1000 wide gives 380, 300 wide gives 268. A surface
     smaller than the margin gives 0, not a negative size. */
  float pw = fmaxf(0, fminf(K.w - 32, 380)), ph = fmaxf(0, fminf(K.h - 16, height));
  Rect p = {(K.w - pw) / 2, (K.h - ph) / 2, pw, ph};
  fill_round_rect(p, 12, rgb(C_PANEL));
  stroke_round_rect(p, 12, rgba(0xffffff, 0.16f), 1);
  return p;
}

void confirm_dialog(const char* title, const char* body, int max_lines, const char* confirm, bool danger,
                    int confirm_action, int cancel_action) {
  /* Everything registered earlier stops being clickable, so this must run after the content behind
     has been drawn. */
  regions_clear();
  /* The body has to be wrapped before the height is known, so the width is worked out ahead; it
     must stay the same formula as in dialog_frame. Three lines then give a height of 180. */
  float pw = fmaxf(0, fminf(K.w - 32, 380));
  Lines lines = {0};
  if (body && *body) wrap_text(body, (int)strlen(body), 14, pw - 40, max_lines, &lines);
  float height = lines.n ? lines.n * 20 + 120 : 114;
  Rect p = dialog_frame(height);
  region_add(p, -1, 0);
  Str fitted = {0};
  font(16);
  fit_text(title, (int)strlen(title), p.w - 40, &fitted);
  fill_color(rgb(C_TEXT));
  draw_text(fitted.p, fitted.n, p.x + 20, p.y + 38);
  font(14);
  fill_color(rgb(C_MUTED));
  for (int i = 0; i < lines.n; ++i)
    draw_text(lines.v[i].p, lines.v[i].n, p.x + 20, p.y + 50 + (i + 0.5f) * 20 + 14 * 0.36f);
  float cw = fmaxf(88, button_width(confirm)), kw = fmaxf(88, button_width("Cancel"));
  Rect c = {p.x + p.w - 20 - cw, p.y + p.h - 50, cw, 34};
  Rect k = {c.x - 8 - kw, c.y, kw, 34};
  draw_button(c, confirm, danger ? BTN_DANGER : BTN_PRIMARY, hovering(confirm_action, 0));
  draw_button(k, "Cancel", BTN_SECONDARY, hovering(cancel_action, 0));
  /* Added after the panel's own region, so that region_at finds the buttons first. */
  region_add(c, confirm_action, 0);
  region_add(k, cancel_action, 0);
  str_free(&fitted);
  lines_free(&lines);
}

void header(const char* title, const char* count_text, const char* button, int action, float right_edge) {
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, K.w, 56);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, K.w, 1);
  /* An inert region over the bar keeps clicks from reaching rows added earlier beneath it; the
     button is added afterwards and so still works. */
  region_add((Rect){0, 0, K.w, 56}, -1, 0);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts(title, 16, 35);
  float title_w = text_width(title, (int)strlen(title));
  float right;
  if (K.read_only) {
    font(13);
    right = right_edge - (text_width("read-only", 9) + 20);
    draw_read_only_pill(right_edge);
  } else {
    float bw = button_width(button);
    Rect b = {right_edge - bw, 12, bw, 32};
    draw_button(b, button, BTN_PRIMARY, hovering(action, 0));
    region_add(b, action, 0);
    right = b.x;
  }
  if (count_text && *count_text) {
    font(13);
    Str fitted = {0};
    float x = 16 + title_w + 12;
    /* The count text gets what is left between the title and the button or pill, with a gap of 12
       on both sides. */
    fit_text(count_text, (int)strlen(count_text), right - 12 - x, &fitted);
    fill_color(rgb(C_MUTED));
    draw_text(fitted.p, fitted.n, x, 35);
    str_free(&fitted);
  }
}


void record_fields(const Record* r, JObj* out) {
  jobj_free(out);
  jobj_copy(out, &r->fields);
  /* Removed from the copy only; the record itself keeps both fields. */
  jobj_remove(out, "u");
  jobj_remove(out, "o");
}

void relative_time(double t, double now, Str* out) {
  static const char* const months[12] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
  str_clear(out);
  double d = now - t;
  /* Times slightly in the future give a negative difference and land here too. The units below are
     cut, not rounded, so 119 seconds is "1 min ago". */
  if (d < 60000) {
    str_adds(out, "just now");
  } else if (d < 3600000) {
    str_add_int(out, (int64_t)(d / 60000));
    str_adds(out, " min ago");
  } else if (d < 86400000) {
    str_add_int(out, (int64_t)(d / 3600000));
    str_adds(out, " h ago");
  } else {
    /* Past 24 hours, calendar days count and not elapsed ones: at 00:30, something from 23:30 two
       dates earlier is 25 hours old but reads "2 days ago". */
    int64_t days = local_day(now) - local_day(t);
    if (days < 2) {
      str_adds(out, "yesterday");
    } else if (days <= 30) {
      str_add_int(out, days);
      str_adds(out, " days ago");
    } else {
      int64_t y, yn;
      unsigned m, dd, mn, dn;
      civil_from_days(local_day(t), &y, &m, &dd);
      civil_from_days(local_day(now), &yn, &mn, &dn);
      str_add_int(out, dd);
      str_addc(out, ' ');
      str_add(out, months[m - 1], 3);
      /* The year appears only when it differs from the current one, both taken on the local
         calendar. */
      if (y != yn) {
        str_addc(out, ' ');
        str_add_int(out, y);
      }
    }
  }
}
