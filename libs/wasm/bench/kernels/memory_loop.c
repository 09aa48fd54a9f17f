// Memory kernel: fills an array from a generator, heap-sorts it and folds
// it into a checksum, several rounds. Nearly every step is a bounds-checked
// load or store at a data-dependent address.
#define COUNT 16384u

unsigned seed = 12345u;
unsigned rounds = 8u;
static unsigned values[COUNT];

static void sift_down(unsigned* a, unsigned root, unsigned end) {
  while (2 * root + 1 < end) {
    unsigned child = 2 * root + 1;
    if (child + 1 < end && a[child] < a[child + 1]) {
      ++child;
    }
    if (a[root] >= a[child]) {
      return;
    }
    unsigned t = a[root];
    a[root] = a[child];
    a[child] = t;
    root = child;
  }
}

__attribute__((export_name("run"))) unsigned run(void) {
  unsigned x = seed;
  unsigned checksum = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    for (unsigned i = 0; i < COUNT; ++i) {
      x = x * 1664525u + 1013904223u;
      values[i] = x >> 8;
    }
    for (unsigned i = COUNT / 2; i-- > 0;) {
      sift_down(values, i, COUNT);
    }
    for (unsigned end = COUNT - 1; end > 0; --end) {
      unsigned t = values[0];
      values[0] = values[end];
      values[end] = t;
      sift_down(values, 0, end);
    }
    for (unsigned i = 0; i < COUNT; ++i) {
      checksum = checksum * 31u + values[i];
    }
  }
  return checksum;
}
