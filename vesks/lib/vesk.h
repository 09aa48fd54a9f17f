/* The guest library every built-in vesk is written against: texts, the
 * flat JSON reader and writer, the record store kept in step over the
 * room's topic, the export glue, host events, the frame loop, pointer and
 * key handling and a small drawing kit. Single-threaded: the host calls
 * one export at a time. */
#ifndef VESK_LIB_H
#define VESK_LIB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- texts ---------------------------------------------------------- */

/* A growable byte text, always NUL-terminated when p is set. */
typedef struct {
  char* p;
  int n, cap;
} Str;

void str_add(Str* s, const char* bytes, int n);
void str_adds(Str* s, const char* text);
void str_addc(Str* s, char c);
void str_add_cp(Str* s, uint32_t cp);
void str_add_int(Str* s, int64_t v);
void str_set(Str* s, const char* bytes, int n);
void str_clear(Str* s);
void str_free(Str* s);
const char* str_c(const Str* s); /* "" when empty */
char* mem_dup(const char* bytes, int n); /* NUL-terminated copy */
bool str_eq(const Str* s, const char* bytes, int n);

/* UTF-8: the character at byte i (invalid bytes read as U+FFFD one at a
 * time) and the index after it. */
int utf8_next(const char* s, int n, int i, uint32_t* cp);
int utf8_count(const char* s, int n);
/* Byte length of the first `chars` characters. */
int utf8_prefix(const char* s, int n, int chars);
/* Copies with every invalid sequence replaced by U+FFFD. */
void utf8_clean(const char* s, int n, Str* out);
bool utf8_valid(const char* s, int n);
bool is_space_cp(uint32_t cp);
/* The first n characters (all when shorter). */
void cut_chars(const char* s, int len, int n, Str* out);
/* Trims white space at both ends, in place. */
void str_trim(Str* s);
/* A one-line text as the vesks keep names and titles: control characters
 * become spaces, the ends are trimmed and the first `limit` characters
 * kept, trimmed again; out is set even when empty. True when the trimmed
 * text was longer than `limit`. */
bool clean_line(const char* s, int n, int limit, Str* out);

/* A number as people type it: group marks and a decimal mark ("." or
 * ","), a leading sign, currency signs and blanks skipped; false when it
 * does not read. */
bool read_number(const char* s, int n, double* out);

/* qsort for a list that may be empty: an empty list may have no storage
 * yet, and qsort must never be handed a null pointer. */
void sort_rows(void* rows, int n, size_t size, int (*order)(const void*, const void*));

uint32_t mix32(uint32_t x);
void hex8(uint32_t x, char out[9]);
bool valid_id(const char* s, int n);

/* ---- JSON ----------------------------------------------------------- */

typedef enum { J_NULL, J_BOOL, J_NUM, J_STR, J_NESTED } JKind;

typedef struct {
  char* name;
  int name_len;
  JKind kind;
  double num;  /* J_NUM; J_BOOL as 0 or 1 */
  char* str;   /* J_STR */
  int str_len;
} JField;

typedef struct {
  JField* f;
  int n, cap;
} JObj;

bool json_read_object(const char* text, int len, JObj* out);
void json_write_object(const JObj* o, Str* out);
void json_write_string(Str* out, const char* s, int n);
void json_write_number(Str* out, double v);
/* The last field of that name. */
const JField* jobj_get(const JObj* o, const char* name);
void jobj_set_num(JObj* o, const char* name, double v);
void jobj_set_bool(JObj* o, const char* name, bool v);
void jobj_set_str(JObj* o, const char* name, const char* s, int n);
void jobj_remove(JObj* o, const char* name);
void jobj_copy(JObj* to, const JObj* from);
void jobj_free(JObj* o);
bool jobj_equal(const JObj* a, const JObj* b);
/* Field readers: a finite number, a text. */
bool jnum(const JObj* o, const char* name, double* v);
const char* jstr(const JObj* o, const char* name, int* len);

/* ---- record store ----------------------------------------------------- */

enum { STORE_READ_ONLY = 0, STORE_NOT_SAVED = 1, STORE_TOO_LARGE = 2, STORE_FULL = 3, STORE_SAVED = 4 };

typedef struct {
  char* key;
  int key_len;
  bool has_entry;
  int64_t u;
  char o[33];
  JObj fields;
  char* raw;
  int raw_len;
  bool has_raw;
  int64_t wm_u;
  char wm_o[33];
  double hold_until, revert_after;
  bool single, from_wire, own_write, seen;
} Record;

typedef struct {
  Str prefix, topic;
  char writer[9];
  int32_t sub;
  bool subscribed;
  Record** recs;
  int n, cap;
  double clock, last_reload, last_now;
  bool read_only, changed, outside_change;
  int buf_cap;
} Store;

void store_open(Store* s, const char* prefix, const char* topic, const char* writer);
void store_close(Store* s);
int store_put(Store* s, const char* id, const JObj* fields);
int store_put_key(Store* s, const char* key, const JObj* fields);
void store_delete(Store* s, const char* id);
/* A single-key record (known by its full key) the store keeps reading. */
void store_add_single(Store* s, const char* key);
bool store_take_changed(Store* s);
void store_on_message(Store* s, const char* text, int len);
void store_tick(Store* s, double now);
void store_reload(Store* s, bool first);
/* The live record of that id, or NULL; the id of a record. */
const Record* store_find(const Store* s, const char* id);
const char* record_id(const Store* s, const Record* r);

/* kv reads with the buffer protocol: true and the value (or the key list
 * under the prefix, "\n" between keys), or false. */
bool kv_read(const char* key, int key_len, Str* out);
bool kv_list(const char* prefix, int prefix_len, Str* out);
/* The next key of a kv_list answer from *at on, empty lines passed over:
 * true with the key, false after the last. */
bool next_key(const Str* keys, int* at, const char** key, int* len);
/* Records kept one a key straight under a prefix, outside a Store: `each`
 * gets every one whose key is the prefix and an id and whose value is
 * valid UTF-8 holding a JSON object. It returns true for a record to
 * clear (an old tombstone), whose key is then deleted. */
/* The stamp of such a record or of a message about one: u and o where
 * given (left as they are where not), and whether it is a deletion (`del`,
 * or x set). False when u or o is malformed. */
bool read_entry_stamp(const JObj* o, bool del, int64_t* u, char writer[33], bool* removed);
void kv_each_record(const char* prefix, bool (*each)(void* ctx, const char* id, int id_len, const JObj* fields),
                    void* ctx);

/* ---- drawing ---------------------------------------------------------- */

typedef struct {
  float r, g, b, a;
} Color;
typedef struct {
  float x, y, w, h;
} Rect;

Color rgb(uint32_t hex);
Color rgba(uint32_t hex, float a);
Color mix_color(Color a, Color b, float t);
bool rect_has(Rect r, float x, float y);

#define C_BG 0x0b0d12
#define C_PANEL 0x141821
#define C_CHIP 0x1c2230
#define C_MUTED 0x8b93a7
#define C_TEXT 0xe6e8ee
#define C_ACCENT 0x34d399
#define C_ACCENT_HOVER 0x6ee7b7
#define C_DANGER 0xf87171
#define C_DANGER_HOVER 0xfca5a5
extern const uint32_t tag_colors[6];
extern const char* const tag_names[6];

void fill_color(Color c);
void stroke_color(Color c);
void clear_bg(void);
void font(float size);
float text_width(const char* s, int n);
void draw_text(const char* s, int n, float x, float y);
void draw_texts(const char* s, float x, float y);
void fit_text(const char* s, int n, float max_w, Str* out);
void text_centered(const char* s, int n, float cx, float y);
void text_in_rect(Rect r, const char* s, int n, float size, Color c);
void round_rect_path(Rect r, float radius);
void fill_round_rect(Rect r, float radius, Color c);
void stroke_round_rect(Rect r, float radius, Color c, float width);
void draw_line(float x1, float y1, float x2, float y2, float width, Color c);
/* A round check box of radius 9: ticked in the accent, or an outline. */
void draw_check_circle(float cx, float cy, bool on, bool hovered);

typedef struct {
  Str* v;
  int n, cap;
} Lines;
void lines_free(Lines* l);
void wrap_text(const char* s, int n, float size, float max_w, int max_lines, Lines* out);

enum { BTN_PRIMARY, BTN_SECONDARY, BTN_QUIET, BTN_DANGER, BTN_QUIET_DANGER };
void draw_button(Rect r, const char* label, int style, bool hovered);
float button_width(const char* label);

/* ---- the exports the host calls (defined by the library) ---- */

gaddr oa_alloc(int32_t n);
void oa_init(int32_t w, int32_t h, float scale, int32_t seed);
void oa_frame(float t);
void oa_event(int32_t kind, int32_t id, int32_t ok, gaddr addr, int32_t len);
void oa_key(int32_t code, int32_t up);
void oa_pointer(int32_t kind, float x, float y, int32_t button);
int32_t oa_wheel(float dx, float dy);
void oa_resize(int32_t w, int32_t h);

/* ---- the kit: one instance's shared state ---------------------------- */

typedef struct {
  Rect r;
  int action, arg;
} Region;

typedef struct {
  Rect area;
  float content, offset;
} Scroll;

enum { HOST_TYPE, HOST_OPEN, HOST_COPY, HOST_FOCUS };

typedef struct {
  int kind;
  int32_t id;
  double sent;
  Str text, cwd, command;
  int64_t tile;
} HostRequest;

typedef struct {
  const char* verb;
  double interval;
  bool waiting, stopped;
  int32_t id;
  double sent, next;
  int status; /* 0 not yet answered, 1 ok, 2 failed */
} Poll;

/* What the kit reaches only through the vesk's own use, so that a module
 * imports only what it uses: the record store, host actions, prompts. */
typedef struct {
  void (*tick)(Store* s, double now);
  bool (*take_changed)(Store* s);
  void (*on_message)(Store* s, const char* text, int len);
} StoreOps;

typedef struct Kit {
  float w, h;
  bool dirty;
  bool read_only, tz_set;
  int tz_minutes;
  uint8_t* scratch;
  int scratch_len;
  char writer[9];
  uint32_t counter;
  /* pointer */
  float px, py;
  bool pointer_seen;
  int hover, pressed; /* region indexes, -1 none */
  float press_x, press_y, press_offset;
  bool pressing, dragged, drag_scroll, drag_item;
  Scroll* press_scroll;
  Region* regions;
  int nregions, cap_regions;
  Scroll* scroll; /* the list the keys, wheel and drags move */
  float row_step;
  bool dialog_open;
  /* toast */
  Str toast;
  double toast_end;
  float toast_lift; /* raised above a footer */
  /* prompts */
  bool prompt_open;
  int32_t prompt_id;
  double prompt_last;
  int prompt_purpose;
  Str prompt_key;
  bool queued;
  Str q_label, q_initial, q_key;
  int q_purpose;
  /* host calls */
  HostRequest pending[32];
  int npending;
  Store* store;
  Store* store2; /* a second record store, for a vesk that keeps two */
  const StoreOps* store_ops;
  bool (*action_reply)(int32_t id, bool ok, const char* text, int len);
  void (*issue_queued)(void);
  double now; /* now_ms of the current frame */
  int64_t epoch_at_frame;
} Kit;

extern Kit K;

/* What a vesk gives the library; any hook may be NULL. */
typedef struct {
  void (*init)(int32_t seed);
  void (*frame)(void);     /* the vesk's own timed work */
  void (*rebuild)(void);   /* after the store changed */
  void (*draw)(void);      /* the screen and header, after the clear */
  void (*overlay)(void);   /* dialogs, after the toast */
  void (*action)(int action, int arg);
  void (*dismiss)(void);   /* a release outside every region with a dialog open; Escape */
  void (*add)(void);       /* Enter or N */
  bool (*key)(int code);   /* true when the vesk took the key */
  void (*key_release)(int code);
  void (*pointer)(int kind, float x, float y, int button); /* the earlier vesks' own handling */
  int (*wheel)(float dx, float dy);
  /* The list under a point (wheel, keys, drag-scrolling), when the vesk
   * has more than one. */
  Scroll* (*scroll_at)(float x, float y);
  /* An item drag: offered when a press on a region moves more than 6
   * units; true when the vesk takes it. */
  bool (*drag_start)(int action, int arg, float x, float y);
  void (*drag_move)(float x, float y);
  void (*drag_end)(float x, float y);
  void (*resize)(void);
  void (*message)(int32_t handle, const char* text, int len); /* realtime, not the store's */
  void (*prompt)(int purpose, const char* key, const char* text, int len);
  void (*prompt_cancelled)(int purpose, const char* key);
  void (*prompt_raw)(int32_t id, bool ok, const char* text, int len); /* the earlier vesks' own prompts */
  void (*reply)(int32_t id, bool ok, const char* text, int len);     /* host calls that are not actions */
  void (*context)(void);
  void (*unavailable)(void);
  const char* cannot_collect; /* toast when the page can't collect text */
} VeskHooks;

extern const VeskHooks vesk_hooks;

void mark_dirty(void);
void new_writer_id(int32_t seed_or_zero, bool earlier);
void new_record_id(char out[9], bool (*taken)(const char* id));
void show_toast(const char* text);
void ask_text(const char* label, const char* initial, int purpose, const char* key);
void run_host_action(int kind, const char* text, const char* cwd, const char* command, int64_t tile);
void poll_tick(Poll* p);
/* True when the reply was the poll's: its status is set, ok replies handed back. */
bool poll_reply(Poll* p, int32_t id, bool ok);
int reply_objects(const char* reply, int len, const char* name, JObj** out);
void parse_context(const char* text, int len);
const char* status_text(int status, const char* too_large, const char* full);
bool show_status(int status, const char* too_large, const char* full);

void regions_clear(void);
void region_add(Rect r, int action, int arg);
/* A region clipped to a scrolled area. */
void region_add_clipped(Rect r, Rect clip, int action, int arg);
int region_at(float x, float y);
const Region* hovered_region(void);
bool hovering(int action, int arg);
void update_hover(void);
/* Forgets the press (and an item drag) in progress. */
void end_press(void);

float scroll_max(const Scroll* s);
bool scroll_by(Scroll* s, float d);
void scroll_clamp(Scroll* s);
void draw_scrollbar(const Scroll* s, bool rounded);
void draw_toast(void);
void draw_read_only_pill(float right);
Rect dialog_frame(float height);
/* The confirmation dialog: its confirm and cancel regions get the actions. */
void confirm_dialog(const char* title, const char* body, int max_lines, const char* confirm, bool danger,
                    int confirm_action, int cancel_action);
/* The header: title, a count after it, the primary button (or the
 * read-only pill) ending at `right`. */
void header(const char* title, const char* count_text, const char* button, int action, float right);
/* A copy of a record's fields to change and write back. */
void record_fields(const Record* r, JObj* out);
/* Relative time words: just now, 5 min ago, yesterday, 3 Mar 2024. */
void relative_time(double t, double now, Str* out);

/* Days since 1970-01-01 for a civil date, and back. */
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d);
/* The days in month m (1 to 12) of year y, Gregorian. */
unsigned month_length(int64_t y, unsigned m);
int64_t local_day(double epoch_ms);
int64_t floor_div(int64_t a, int64_t b);
/* The nearest whole number, halves away from zero. */
int64_t round_half_away(double v);

#ifdef __cplusplus
}
#endif

#endif
