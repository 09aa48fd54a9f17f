// What every corpus driver shares: the exported entry point, a checksum and
// the generators of the inputs. A driver builds both for wasm32 (where `run`
// is the module's export) and for the host (where host_bench.c calls it),
// so both time the same C.
#ifndef CORPUS_H
#define CORPUS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __wasm__
#define CORPUS_RUN __attribute__((export_name("run"))) uint32_t run(void)
#else
#define CORPUS_RUN uint32_t run(void)
#endif

// FNV-1a over bytes, folded into a running checksum.
static inline uint32_t corpus_hash(uint32_t h, const void* data, size_t size) {
  const unsigned char* p = (const unsigned char*)data;
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// A deterministic generator for inputs, so no input file is needed.
static inline uint32_t corpus_random(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x;
}

// Fills `out` with `size` bytes of text shaped like a log or prose: words
// from a small vocabulary, numbers, punctuation and line breaks, so the
// compressors and the regex engine meet the repeats and variety real text
// has. The same seed gives the same text.
static inline void corpus_text(char* out, size_t size, uint32_t seed) {
  static const char* const words[] = {
      "the",    "engine", "module", "memory", "table",  "error", "value", "stack", "frame", "call",
      "return", "local",  "global", "import", "export", "type",  "start", "data",  "elem",  "code",
      "user",   "alice",  "bob",    "carol",  "GET",    "POST",  "http",  "path",  "index", "status"};
  size_t n = 0;
  while (n < size) {
    const uint32_t r = corpus_random(&seed);
    char piece[32];
    size_t len = 0;
    switch (r % 16) {
      case 0: len = (size_t)snprintf(piece, sizeof piece, "%u", (r >> 8) % 100000); break;
      case 1: len = (size_t)snprintf(piece, sizeof piece, "%s@%s.org", words[(r >> 4) % 30], words[(r >> 9) % 30]); break;
      case 2: len = (size_t)snprintf(piece, sizeof piece, "0x%x", r >> 12); break;
      case 3: len = (size_t)snprintf(piece, sizeof piece, "\n%u-%02u-%02u ", 2000 + (r >> 8) % 30, 1 + (r >> 13) % 12, 1 + (r >> 17) % 28); break;
      default: len = (size_t)snprintf(piece, sizeof piece, "%s", words[(r >> 4) % 30]); break;
    }
    piece[len++] = (r >> 28) == 0 ? ',' : ' ';
    for (size_t i = 0; i < len && n < size; ++i) out[n++] = piece[i];
  }
}

#endif
