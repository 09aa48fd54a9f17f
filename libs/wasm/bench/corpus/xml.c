// Corpus program: the Expat XML parser reading a generated document of
// nested elements with attributes, text with character references,
// comments and CDATA sections, through element and text handlers that
// fold everything they are given into the checksum.
#include <stdlib.h>
#include <string.h>

#include "expat.h"

#include "corpus.h"

enum { document_size = 8 << 20 };

struct Digest {
  uint32_t hash;
  uint32_t elements;
  uint32_t depth;
};

static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  struct Digest* d = data;
  d->hash = corpus_hash(d->hash, name, strlen(name));
  for (const XML_Char** a = attributes; *a; ++a) d->hash = corpus_hash(d->hash, *a, strlen(*a));
  ++d->elements;
  d->hash ^= ++d->depth;
}

static void on_end(void* data, const XML_Char* name) {
  struct Digest* d = data;
  d->hash = corpus_hash(d->hash, name, strlen(name));
  --d->depth;
}

static void on_text(void* data, const XML_Char* text, int size) {
  struct Digest* d = data;
  d->hash = corpus_hash(d->hash, text, (size_t)size);
}

static size_t append(char* out, size_t at, const char* text) {
  const size_t size = strlen(text);
  memcpy(out + at, text, size);
  return at + size;
}

// A feed of entries, each with nested parts, under `document_size` bytes.
static size_t document(char* out, uint32_t seed) {
  size_t at = append(out, 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"urn:corpus\">\n");
  char piece[1024];
  char words[128];
  while (at < document_size - 2048) {
    const uint32_t r = corpus_random(&seed);
    corpus_text(words, sizeof words - 1, r * 2654435761u + 1);
    words[(r >> 5) % 100 + 20] = '\0';
    const int size = snprintf(piece, sizeof piece,
             "  <entry id=\"e%u\" kind=\"%s\" rank='%u'>\n"
             "    <title>%s &amp; more &#x263A; &lt;%u&gt;</title>\n"
             "    <!-- entry %u -->\n"
             "    <body><p class=\"lead\">%s</p><p><![CDATA[raw <b>%u</b> & kept]]></p>%s</body>\n"
             "    <meta><tag name=\"t%u\"/><tag name=\"t%u\"/><score value=\"%u.%u\"/></meta>\n"
             "  </entry>\n",
             r % 100000, r & 1 ? "post" : "note", (r >> 3) % 10, words + 3, r % 77, r, words, r % 999,
             r & 4 ? "<q>quoted</q>" : "", r % 13, (r >> 4) % 13, r % 100, (r >> 8) % 10);
    if (size < 0 || (size_t)size >= sizeof piece) __builtin_trap();  // a cut entry would not be well-formed
    at = append(out, at, piece);
  }
  return append(out, at, "</feed>\n");
}

CORPUS_RUN {
  char* text = malloc(document_size);
  if (!text) __builtin_trap();
  const size_t size = document(text, 4242);
  XML_Parser parser = XML_ParserCreate(NULL);
  if (!parser) __builtin_trap();
  // A fixed salt: the parser would otherwise gather entropy from the
  // clock and the process, and every run should hash alike.
  XML_SetHashSalt(parser, 0x5eed);
  struct Digest digest = {2166136261u, 0, 0};
  XML_SetUserData(parser, &digest);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  if (XML_Parse(parser, text, (int)size, 1) != XML_STATUS_OK) __builtin_trap();
  XML_ParserFree(parser);
  free(text);
  return digest.hash ^ digest.elements;
}
