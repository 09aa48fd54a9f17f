// Corpus program: the Oniguruma regex engine searching generated text for
// every match of a handful of patterns of the kinds programs use: literals
// with alternation, character classes with repeats, captures and
// backreferences, anchors, and case-insensitive words.
#include <stdlib.h>
#include <string.h>

#include "oniguruma.h"

#include "corpus.h"

enum { text_size = 768 << 10 };

static const char* const patterns[] = {
    "\\b(?:GET|POST) +[a-z]+",
    "[a-z]+@[a-z]+\\.org",
    "\\d{4}-(\\d\\d)-(\\d\\d)",
    "(\\w+) \\1",
    "^\\d+ [a-z]+",
    "(?i)status|ERROR",
    "0x[0-9a-f]{5,}",
    "(alice|bob|carol)[^,]{3,20}(?:frame|stack)",
};

CORPUS_RUN {
  char* text = malloc(text_size);
  if (!text) __builtin_trap();
  corpus_text(text, text_size, 99);
  const UChar* start = (const UChar*)text;
  const UChar* end = start + text_size;
  OnigRegion* region = onig_region_new();
  uint32_t h = 2166136261u;
  for (size_t p = 0; p < sizeof patterns / sizeof patterns[0]; ++p) {
    regex_t* re = 0;
    OnigErrorInfo info;
    const UChar* pattern = (const UChar*)patterns[p];
    if (onig_new(&re, pattern, pattern + strlen(patterns[p]), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY,
                 &info) != ONIG_NORMAL)
      __builtin_trap();
    const UChar* at = start;
    uint32_t matches = 0;
    for (;;) {
      const int found = onig_search(re, start, end, at, end, region, ONIG_OPTION_NONE);
      if (found == ONIG_MISMATCH) break;
      if (found < 0) __builtin_trap();
      ++matches;
      for (int g = 0; g < region->num_regs; ++g) {
        const int span[2] = {region->beg[g], region->end[g]};
        h = corpus_hash(h, span, sizeof span);
      }
      at = start + (region->end[0] > found ? region->end[0] : found + 1);
      onig_region_free(region, 0);
    }
    h = h * 31 + matches;
    onig_free(re);
  }
  onig_region_free(region, 1);
  onig_end();
  free(text);
  return h;
}
