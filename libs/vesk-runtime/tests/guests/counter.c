// A counter vesk for the instance tests: it keeps a count across restarts
// and builds through its saved state, draws a moving bar while told to,
// and answers keys: 'c' counts, 'p' logs the count, 'd' draws each frame,
// 'i' stops drawing (logging each frame instead), 't' traps, 'k' stores a
// key through the host, 'h' calls the undeclared host verb x:y, 'a' asks
// the AI; every event it is handed is logged. It subscribes to the
// realtime topic "t" when it may.
// COUNTER_BUILD tells two builds of it apart.
#ifndef COUNTER_BUILD
#define COUNTER_BUILD 1
#endif

#define HOST_IMPORT(name) __attribute__((import_module("host"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

HOST_IMPORT(log) void host_log(const char* text, int length);
HOST_IMPORT(clear) void host_clear(float r, float g, float b);
HOST_IMPORT(set_fill) void host_set_fill(float r, float g, float b, float a);
HOST_IMPORT(fill_rect) void host_fill_rect(float x, float y, float w, float h);
HOST_IMPORT(kv_set) void host_kv_set(const char* key, int key_length, const char* value, int value_length);
HOST_IMPORT(host_call) int host_call(const char* name, int name_length, const char* payload, int payload_length);
HOST_IMPORT(ai) int host_ai(const char* request, int request_length);
HOST_IMPORT(realtime_subscribe) int realtime_subscribe(const char* topic, int topic_length);

static unsigned count;
static unsigned frames;
static int drawing = 1;
static unsigned char buffer[64];
static unsigned char message[2048];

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

static void log_count(void) {
  char line[40] = "count ";
  int length = 6 + write_number(line + 6, count);
  const char* build = COUNTER_BUILD == 1 ? " build 1" : " build 2";
  for (int i = 0; i < 8; ++i) line[length++] = build[i];
  host_log(line, length);
}

EXPORT(oa_init) void oa_init(int width, int height, float scale, int tag) {
  (void)width, (void)height, (void)scale, (void)tag;
  host_log("counter started", 15);
  realtime_subscribe("t", 1);  // -1 without a room; harmless
}

EXPORT(oa_frame) void oa_frame(float dt) {
  (void)dt;
  ++frames;
  if (!drawing) {
    host_log("idle frame", 10);  // tells the tests the frame rate
    return;
  }
  host_clear(0, 0, 0);
  host_set_fill(1, 1, 1, 1);
  host_fill_rect((float)(frames % 700), 10, 20, 20);
}

EXPORT(oa_key) void oa_key(int code, int modifiers) {
  (void)modifiers;
  switch (code) {
    case 'c': ++count; break;
    case 'p': log_count(); break;
    case 'd': drawing = 1; break;
    case 'i': drawing = 0; break;
    case 't': __builtin_trap();
    case 'k': host_kv_set("card:1", 6, "hello", 5); break;
    case 'h': host_call("x:y", 3, "{}", 2); break;
    case 'a': host_ai("why?", 4); break;
    default: break;
  }
}

// Room for a saved state or a message of up to 2 KiB; larger ones are
// refused (0), so the event arrives without its payload.
EXPORT(oa_alloc) unsigned oa_alloc(unsigned length) { return length <= sizeof message ? (unsigned)message : 0; }

// "event KIND ID OK LENGTH: PAYLOAD" (the payload's first 64 bytes).
EXPORT(oa_event) void oa_event(int kind, int id, int ok, unsigned pointer, unsigned length) {
  char line[128];
  int n = 0;
  for (const char* word = "event "; *word; ++word) line[n++] = *word;
  n += write_number(line + n, (unsigned)kind);
  line[n++] = ' ';
  n += write_number(line + n, (unsigned)id);
  line[n++] = ' ';
  n += write_number(line + n, (unsigned)ok);
  line[n++] = ' ';
  n += write_number(line + n, length);
  line[n++] = ':';
  line[n++] = ' ';
  const char* payload = (const char*)pointer;
  for (unsigned i = 0; pointer && i < length && i < 64; ++i) line[n++] = payload[i];
  host_log(line, n);
}

// The state is the count, four bytes, little-endian.
EXPORT(oa_snapshot) unsigned long long oa_snapshot(void) {
  for (int i = 0; i < 4; ++i) buffer[i] = (unsigned char)(count >> (8 * i));
  return (unsigned long long)(unsigned)buffer << 32 | 4;
}

EXPORT(oa_restore) void oa_restore(unsigned address, unsigned length) {
  const unsigned char* state = (const unsigned char*)address;
  if (length != 4) return;
  count = (unsigned)state[0] | (unsigned)state[1] << 8 | (unsigned)state[2] << 16 | (unsigned)state[3] << 24;
}
