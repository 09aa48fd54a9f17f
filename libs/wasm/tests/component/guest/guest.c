// A guest written against the canonical ABI by hand (no generated
// bindings), for the engine's tests: strings, records, lists, variants,
// flags, tuples and a host resource, in both directions.
#include <stddef.h>
#include <stdint.h>

extern unsigned char __heap_base;
static uintptr_t next_free = 0;

__attribute__((export_name("cabi_realloc"))) void* cabi_realloc(void* old, size_t old_size, size_t align,
                                                                size_t size) {
  if (!next_free) next_free = (uintptr_t)&__heap_base;
  next_free = (next_free + align - 1) & ~(uintptr_t)(align - 1);
  unsigned char* p = (unsigned char*)next_free;
  next_free += size;
  const unsigned char* s = old;
  for (size_t i = 0; i < old_size && i < size; ++i) p[i] = s[i];
  return p;
}

#define HOST "test:demo/host@0.1.0"
__attribute__((import_module(HOST), import_name("log"))) extern void host_log(const char* p, size_t n);
__attribute__((import_module(HOST), import_name("[constructor]counter"))) extern int32_t counter_new(uint32_t start);
__attribute__((import_module(HOST), import_name("[method]counter.bump"))) extern uint32_t counter_bump(int32_t self);
__attribute__((import_module(HOST), import_name("[resource-drop]counter"))) extern void counter_drop(int32_t h);

static uint32_t ret[4];

__attribute__((export_name("shout"))) uint32_t* shout(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] >= 'a' && p[i] <= 'z') p[i] -= 32;
  host_log(p, n);
  ret[0] = (uint32_t)(uintptr_t)p;
  ret[1] = n;
  return ret;
}

struct point {
  int32_t x, y;
};
// A record result of two flat values is more than one: it is returned
// through memory, the function answering its address.
__attribute__((export_name("sum-points"))) uint32_t* sum_points(struct point* ps, size_t n) {
  int32_t x = 0, y = 0;
  for (size_t i = 0; i < n; ++i) x += ps[i].x, y += ps[i].y;
  ret[0] = (uint32_t)x;
  ret[1] = (uint32_t)y;
  return ret;
}
__attribute__((export_name("area"))) uint64_t area(int32_t disc, int32_t a, int32_t b) {
  if (disc == 0) return (uint64_t)3 * a * a;
  if (disc == 1) return (uint64_t)(uint32_t)a * (uint32_t)b;
  return 0;
}
__attribute__((export_name("flip"))) int32_t flip(int32_t perms) { return perms ^ 7; }
__attribute__((export_name("pair"))) uint32_t* pair(int32_t a, char* s, size_t n) {
  ret[0] = (uint32_t)(uintptr_t)s;
  ret[1] = n;
  ret[2] = (uint32_t)(a + 1) & 0xff;
  return ret;
}
__attribute__((export_name("count-with"))) uint32_t count_with(int32_t c, uint32_t times) {
  uint32_t last = 0;
  for (uint32_t i = 0; i < times; ++i) last = counter_bump(c);
  counter_drop(c);  // a borrow received by an export ends with the call
  return last;
}
__attribute__((export_name("make-counter"))) int32_t make_counter(uint32_t start) { return counter_new(start); }
