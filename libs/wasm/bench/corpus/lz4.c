// Corpus program: the LZ4 compressor over four megabytes of generated text,
// with its fast compressor and its high-compression one, each followed by
// decompression and a check that the text came back. The checksum covers
// the text that came back, not the compressed bytes: the compressor hashes
// machine words, so its output differs between 32- and 64-bit builds.
#include <stdlib.h>
#include <string.h>

#include "lz4.h"
#include "lz4hc.h"

#include "corpus.h"

enum { text_size = 4 << 20 };

static uint32_t round_trip(const char* text, char* packed, char* unpacked, int level) {
  const int bound = LZ4_compressBound(text_size);
  const int size = level ? LZ4_compress_HC(text, packed, text_size, bound, level) : LZ4_compress_default(text, packed, text_size, bound);
  if (size <= 0) __builtin_trap();
  if (LZ4_decompress_safe(packed, unpacked, size, text_size) != text_size || memcmp(text, unpacked, text_size) != 0)
    __builtin_trap();
  return corpus_hash(2166136261u, unpacked, text_size);
}

CORPUS_RUN {
  char* text = malloc(text_size);
  char* packed = malloc((size_t)LZ4_compressBound(text_size));
  char* unpacked = malloc(text_size);
  if (!text || !packed || !unpacked) __builtin_trap();
  corpus_text(text, text_size, 2024);
  uint32_t h = round_trip(text, packed, unpacked, 0);
  h = h * 31 + round_trip(text, packed, unpacked, 6);
  free(text);
  free(packed);
  free(unpacked);
  return h;
}
