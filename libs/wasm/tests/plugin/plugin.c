// A small plug-in in the shape the engine's embedders run: it draws and
// logs through imports from "host" every frame and, when its start-up tag
// asks for it, misbehaves from its third frame on (an endless frame, a
// loop of host calls, or a grab for memory) so the host can stop it.
// Freestanding: no C library, the bump allocator below is its heap.

#define IMPORT(name) __attribute__((import_module("host"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

IMPORT(log) void host_log(const char* text, int length);
IMPORT(fill_rect) void host_fill_rect(float x, float y, float w, float h);
// Declared with an i32 where the host's table says f32: the host links
// every import under the guest's own declared type.
IMPORT(play_tone) void host_play_tone(float frequency, float volume, int wave, float seconds);
IMPORT(now_ms) double host_now_ms(void);

enum { mode_normal = 0, mode_endless_frame = 1, mode_import_loop = 2, mode_memory_grab = 3 };

extern unsigned char __heap_base;
static unsigned long heap_top;
static int mode;
static int frames;
static const char* payload;
static int payload_length;

static int format_frame(char* out, int n) {
  const char prefix[] = "frame ";
  int length = 0;
  for (; prefix[length]; ++length) out[length] = prefix[length];
  char digits[12];
  int d = 0;
  do {
    digits[d++] = (char)('0' + n % 10);
    n /= 10;
  } while (n);
  while (d) out[length++] = digits[--d];
  return length;
}

EXPORT(oa_alloc) void* oa_alloc(int size) {
  if (!heap_top) heap_top = (unsigned long)&__heap_base;
  unsigned long at = (heap_top + 15) & ~15ul;
  heap_top = at + (unsigned long)size;
  payload = (const char*)at;
  payload_length = size;
  return (void*)at;
}

EXPORT(oa_init) void oa_init(int width, int height, float scale, int tag) {
  (void)width;
  (void)height;
  (void)scale;
  mode = tag;
  frames = 0;
}

EXPORT(oa_frame) void oa_frame(float dt) {
  ++frames;
  char line[32];
  host_log(line, format_frame(line, frames));
  if (payload_length) {
    host_log(payload, payload_length);
    payload_length = 0;
  }
  host_fill_rect((float)frames, dt, 10.0f, 20.0f);
  host_play_tone(440.0f, 0.5f, frames, (float)host_now_ms());
  if (frames < 3) return;
  if (mode == mode_endless_frame) {
    volatile int spin = 0;
    for (;;) ++spin;
  }
  if (mode == mode_import_loop) {
    for (;;) host_log("again", 5);
  }
  if (mode == mode_memory_grab) {
    for (;;) {
      if (__builtin_wasm_memory_grow(0, 16) == (unsigned long)-1) __builtin_trap();
    }
  }
}
