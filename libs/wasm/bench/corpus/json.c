// Corpus program: a JSON parser (the tree-sitter parsing runtime with its
// JSON grammar) building the syntax tree of a generated document of nested
// objects, arrays, escaped strings and numbers, then walking every node.
#include <stdbool.h>
#include <stdlib.h>

#include "tree_sitter/api.h"

#include "corpus.h"

const TSLanguage* tree_sitter_json(void);

// The size is a power of two in bytes, 1 MiB. It is both the allocation in the run and the limit
// the two functions below measure their margins from.
enum { document_size = 1 << 20 };

// Copies without a terminator and returns the new end, so calls chain by passing the result back
// as `at`. Text that would run into the last 64 bytes is cut silently.
static size_t append(char* out, size_t at, const char* text) {
  while (*text && at < document_size - 64) out[at++] = *text++;
  return at;
}

// A document of records like an API's answer, `size` bytes at most.
static size_t document(char* out, uint32_t seed) {
  // The position of a key here picks its value in the switch below, so the two must change
  // together.
  static const char* const keys[] = {"\"id\"", "\"name\"", "\"tags\"", "\"score\"", "\"active\"", "\"owner\"", "\"note\""};
  size_t at = append(out, 0, "{\"items\": [");
  // A record takes well under 4096 bytes, so one started just below this limit still fits whole,
  // with the closing brackets after it.
  for (int item = 0; at < document_size - 4096; ++item) {
    if (item) at = append(out, at, ",");
    char field[96];
    at = append(out, at, "\n  {");
    for (int k = 0; k < 7; ++k) {
      // Drawn for every field, even the id that ignores it, so changing this shifts all later
      // values.
      const uint32_t r = corpus_random(&seed);
      if (k) at = append(out, at, ", ");
      at = append(out, at, keys[k]);
      at = append(out, at, ": ");
      switch (k) {
        case 0: snprintf(field, sizeof field, "%d", item); break;
        case 1: snprintf(field, sizeof field, "\"item \\\"%u\\\"\\n\\u00e9\"", r % 10000); break;
        case 2: snprintf(field, sizeof field, "[\"t%u\", \"t%u\", [%u, %u, {}]]", r % 7, (r >> 3) % 7, r % 100, (r >> 7) % 100); break;
        // Remainders of 7, 5 and 2 give 7.05e-2.
        case 3: snprintf(field, sizeof field, "%u.%02ue-%u", r % 1000, (r >> 10) % 100, (r >> 20) % 4); break;
        // Odd draws give true; even ones split on the next bit, so 2 gives false and 4 gives null.
        case 4: snprintf(field, sizeof field, "%s", r & 1 ? "true" : r & 2 ? "false" : "null"); break;
        case 5: snprintf(field, sizeof field, "{\"user\": \"u%u\", \"level\": %u}", r % 500, r % 9); break;
        // The precision cuts the 39-character note to between 0 and 39 characters, so empty
        // strings occur too.
        default: snprintf(field, sizeof field, "\"%.*s\"", (int)(r % 40), "a note that runs on for a while, and on"); break;
      }
      at = append(out, at, field);
    }
    at = append(out, at, "}");
  }
  return append(out, at, "\n]}\n");
}

CORPUS_RUN {
  char* text = malloc(document_size);
  if (!text) __builtin_trap();
  const size_t size = document(text, 31337);
  TSParser* parser = ts_parser_new();
  if (!ts_parser_set_language(parser, tree_sitter_json())) __builtin_trap();
  TSTree* tree = ts_parser_parse_string(parser, 0, text, (uint32_t)size);
  TSNode root = ts_tree_root_node(tree);
  if (ts_node_has_error(root)) __builtin_trap();

  uint32_t h = 2166136261u, nodes = 0;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (bool more = true; more;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    // Only the symbol and byte range are hashed, never an address, so the checksum doesn't depend
    // on where nodes are allocated.
    const uint32_t facts[3] = {ts_node_symbol(node), ts_node_start_byte(node), ts_node_end_byte(node)};
    h = corpus_hash(h, facts, sizeof facts);
    ++nodes;
    // Depth first, parents before children: go down while possible, and only from a leaf look
    // sideways.
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    // Climbs until some ancestor has a next sibling. Failing to find a parent means the cursor is
    // back at the root; the flag is needed because `break` leaves only this inner loop.
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  free(text);
  return h ^ nodes;
}
