// A small vesk for the tests and the fixture folder: it logs when it
// starts, draws a square each frame, and spins in a loop of host calls
// when it is sent the key 27.
#define HOST_IMPORT(name) __attribute__((import_module("host"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

HOST_IMPORT(log) void host_log(const char* text, int length);
HOST_IMPORT(fill_rect) void host_fill_rect(float x, float y, float w, float h);

static unsigned frames;

EXPORT(oa_init) void oa_init(int width, int height, float scale, int tag) {
  (void)width, (void)height, (void)scale, (void)tag;
  host_log("demo started", 12);
}

EXPORT(oa_frame) void oa_frame(float dt) {
  (void)dt;
  ++frames;
  host_fill_rect(0, 0, 10, 10);
}

EXPORT(oa_key) void oa_key(int code, int modifiers) {
  (void)modifiers;
  if (code == 27)
    for (;;) host_fill_rect(0, 0, 1, 1);
}
