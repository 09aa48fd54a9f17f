// Integer kernel: a xorshift generator feeding branches, rotates and
// multiplies, all in locals. Measures the dispatch loop on plain ALU work.
unsigned seed = 0x9e3779b9u;
unsigned iterations = 4000000u;

__attribute__((export_name("run"))) unsigned run(void) {
  unsigned x = seed;
  unsigned acc = 0;
  for (unsigned i = 0; i < iterations; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    acc += (x & 1) ? x >> 3 : x * 7u;
    acc = (acc << 1) | (acc >> 31);
  }
  return acc;
}
