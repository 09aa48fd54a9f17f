// A command-line program for the WASI host's tests: what it does is
// chosen by its first argument.
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

__attribute__((import_module("wasi:cli/exit@0.2.12"), import_name("exit-with-code"))) void exit_with_code(int32_t code);

int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "hello";
  if (strcmp(what, "hello") == 0) {
    printf("hello from the guest\n");
    fprintf(stderr, "and a word on stderr\n");
    return 0;
  }
  if (strcmp(what, "args") == 0) {
    for (int i = 0; i < argc; ++i) printf("arg %d=%s\n", i, argv[i]);
    for (char** e = environ; *e; ++e) printf("env %s\n", *e);
    return 0;
  }
  if (strcmp(what, "cat") == 0) {
    char buf[4096];
    size_t n, total = 0;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) {
      fwrite(buf, 1, n, stdout);
      total += n;
    }
    fprintf(stderr, "%zu bytes\n", total);
    return 0;
  }
  if (strcmp(what, "poll") == 0) {
    // Waits on its input twice over (two pollables, one stream), then
    // copies what came.
    struct pollfd fds[2] = {{0, POLLIN, 0}, {0, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    char buf[256];
    ssize_t got = read(0, buf, sizeof buf);
    printf("poll %d read %zd\n", n, got);
    return 0;
  }
  if (strcmp(what, "clocks") == 0) {
    struct timespec wall, mono1, mono2;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono1);
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, NULL);
    clock_gettime(CLOCK_MONOTONIC, &mono2);
    long long slept_ms = (mono2.tv_sec - mono1.tv_sec) * 1000LL + (mono2.tv_nsec - mono1.tv_nsec) / 1000000;
    printf("wall %lld\nslept %lld\n", (long long)wall.tv_sec, slept_ms);
    return 0;
  }
  if (strcmp(what, "sleep") == 0) {
    struct timespec pause = {60, 0};
    nanosleep(&pause, NULL);
    printf("woke\n");
    return 0;
  }
  if (strcmp(what, "random") == 0) {
    unsigned char a[32], b[32];
    if (getentropy(a, sizeof a) != 0 || getentropy(b, sizeof b) != 0) return 2;
    for (size_t i = 0; i < sizeof a; ++i) printf("%02x", a[i]);
    printf("\n");
    for (size_t i = 0; i < sizeof b; ++i) printf("%02x", b[i]);
    printf("\n");
    return 0;
  }
  if (strcmp(what, "exit") == 0) {
    printf("leaving with %s\n", argv[2]);
    fflush(stdout);
    int code = atoi(argv[2]);
    // Codes that fit a byte leave through the exit with a code; the rest as
    // the C library leaves (a failure).
    if (code > 0 && code < 256) exit_with_code(code);
    exit(code);
  }
  if (strcmp(what, "spin") == 0) {
    volatile uint64_t n = 0;
    for (;;) ++n;
  }
  if (strcmp(what, "flood") == 0) {
    // argv[2] megabytes to stdout in 64 KiB writes.
    static char block[65536];
    memset(block, 'x', sizeof block);
    long mb = atol(argv[2]);
    for (long i = 0; i < mb * 16; ++i) fwrite(block, 1, sizeof block, stdout);
    return 0;
  }
  fprintf(stderr, "unknown request %s\n", what);
  return 64;
}
