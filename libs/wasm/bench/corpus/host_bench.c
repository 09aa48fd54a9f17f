// Times a corpus program's `run` built for this machine, the way the wasm
// harnesses time the module: one warm-up call, then the best of N calls.
// Prints "name<TAB>seconds<TAB>result" like them.
//   NAME-host NAME [N]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

uint32_t run(void);

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s NAME [N]\n", argv[0]);
    return 2;
  }
  const int repeat = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 5;
  uint32_t result = run();
  double best = 0;
  for (int i = 0; i < repeat; ++i) {
    const double start = now();
    result = run();
    const double took = now() - start;
    if (i == 0 || took < best) best = took;
  }
  printf("%s\t%.6f\t%u\n", argv[1], best, (unsigned)result);
  return 0;
}
