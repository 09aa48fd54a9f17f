// The "tapper" vesk for the window tests: it counts presses on its canvas
// (kept across restarts and builds through its saved state) and shows the
// count as a row of squares on a blue canvas, its build as the colour of a
// corner; keys make it ask the host things: T types "echo hi" into a shell,
// N the same with a line feed, U lists the tiles (a verb it didn't
// declare). Each answer and key is logged.
#ifndef TAPPER_BUILD
#define TAPPER_BUILD 1
#endif

#define HOST_IMPORT(name) __attribute__((import_module("host"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

HOST_IMPORT(log) void host_log(const char* text, int length);
HOST_IMPORT(clear) void host_clear(float r, float g, float b);
HOST_IMPORT(set_fill) void host_set_fill(float r, float g, float b, float a);
HOST_IMPORT(fill_rect) void host_fill_rect(float x, float y, float w, float h);
HOST_IMPORT(host_call) int host_call(const char* name, int name_length, const char* payload, int payload_length);

static unsigned count;
static unsigned char buffer[16];
static unsigned char message[2048];

static int length_of(const char* text) {
  int n = 0;
  while (text[n]) ++n;
  return n;
}

static int write_number(char* out, unsigned n) {
  char digits[10];
  int length = 0;
  do {
    digits[length++] = (char)('0' + n % 10);
    n /= 10;
  } while (n);
  for (int i = 0; i < length; ++i) out[i] = digits[length - 1 - i];
  return length;
}

static void log_with_number(const char* word, unsigned n) {
  char line[64];
  int length = 0;
  for (; word[length]; ++length) line[length] = word[length];
  length += write_number(line + length, n);
  host_log(line, length);
}

static void call(const char* name, const char* payload) { host_call(name, length_of(name), payload, length_of(payload)); }

EXPORT(oa_init) void oa_init(int width, int height, float scale, int tag) {
  (void)width, (void)height, (void)scale, (void)tag;
  host_log("tapper started", 14);
}

EXPORT(oa_frame) void oa_frame(float dt) {
  (void)dt;
  host_clear(0.0f, 0.0f, 1.0f);
  host_set_fill(1.0f, 1.0f, 0.0f, 1.0f);
  for (unsigned i = 0; i < count && i < 20; ++i) host_fill_rect(10.0f + 30.0f * (float)i, 10.0f, 20.0f, 20.0f);
  if (TAPPER_BUILD == 1) host_set_fill(0.0f, 1.0f, 0.0f, 1.0f);
  else host_set_fill(1.0f, 0.0f, 0.0f, 1.0f);
  host_fill_rect(0.0f, 160.0f, 40.0f, 40.0f);
}

EXPORT(oa_pointer) void oa_pointer(int kind, float x, float y, int buttons) {
  (void)x, (void)y, (void)buttons;
  if (kind != 0) return;
  ++count;
  log_with_number("count ", count);
}

EXPORT(oa_key) void oa_key(int code, int up) {
  if (up) return;
  log_with_number("key ", (unsigned)code);
  switch (code) {
    case 'T': call("tolvane:shell.type", "{\"text\":\"echo hi\"}"); break;
    case 'N': call("tolvane:shell.type", "{\"text\":\"echo hi\\n\"}"); break;
    case 'U': call("tolvane:tiles.list", "{}"); break;
    default: break;
  }
}

EXPORT(oa_alloc) unsigned oa_alloc(unsigned length) { return length <= sizeof message ? (unsigned)message : 0; }

// "answer OK: PAYLOAD" (the payload's first 120 bytes).
EXPORT(oa_event) void oa_event(int kind, int id, int ok, unsigned pointer, unsigned length) {
  (void)kind, (void)id;
  char line[160];
  int n = 0;
  for (const char* word = "answer "; *word; ++word) line[n++] = *word;
  line[n++] = ok ? '1' : '0';
  line[n++] = ':';
  line[n++] = ' ';
  const char* payload = (const char*)pointer;
  for (unsigned i = 0; pointer && i < length && i < 120; ++i) line[n++] = payload[i];
  host_log(line, n);
}

EXPORT(oa_snapshot) unsigned long long oa_snapshot(void) {
  for (int i = 0; i < 4; ++i) buffer[i] = (unsigned char)(count >> (8 * i));
  return (unsigned long long)(unsigned)buffer << 32 | 4;
}

EXPORT(oa_restore) void oa_restore(unsigned address, unsigned length) {
  const unsigned char* state = (const unsigned char*)address;
  if (length != 4) return;
  count = (unsigned)state[0] | (unsigned)state[1] << 8 | (unsigned)state[2] << 16 | (unsigned)state[3] << 24;
}
