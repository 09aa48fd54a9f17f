// Corpus program: the Brotli compressor over a megabyte of generated text at
// a middle quality, then its decompressor, with a check that the text came
// back.
#include <stdlib.h>
#include <string.h>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "corpus.h"

enum { text_size = 1 << 20 };

CORPUS_RUN {
  uint8_t* text = malloc(text_size);
  const size_t bound = BrotliEncoderMaxCompressedSize(text_size);
  uint8_t* packed = malloc(bound);
  uint8_t* unpacked = malloc(text_size);
  if (!text || !packed || !unpacked) __builtin_trap();
  corpus_text((char*)text, text_size, 7);
  size_t size = bound;
  if (!BrotliEncoderCompress(6, 22, BROTLI_MODE_TEXT, text_size, text, &size, packed)) __builtin_trap();
  size_t out = text_size;
  if (BrotliDecoderDecompress(size, packed, &out, unpacked) != BROTLI_DECODER_RESULT_SUCCESS || out != text_size ||
      memcmp(text, unpacked, text_size) != 0)
    __builtin_trap();
  const uint32_t h = corpus_hash((uint32_t)size, packed, size);
  free(text);
  free(packed);
  free(unpacked);
  return h;
}
