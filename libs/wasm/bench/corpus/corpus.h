// What every corpus driver shares: the exported entry point and a checksum.
// A driver builds both for wasm32 (where `run` is the module's export) and
// for the host (where host_bench.c calls it), so both time the same C.
#ifndef CORPUS_H
#define CORPUS_H

#include <stddef.h>
#include <stdint.h>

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

#endif
