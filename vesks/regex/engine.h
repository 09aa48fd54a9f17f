/* The pattern engine of Regex: ECMAScript patterns without lookbehind,
 * parsed with plain-language errors, compiled to a small backtracking
 * program and run under a step budget. */
#ifndef REGEX_ENGINE_H
#define REGEX_ENGINE_H

#include <stdbool.h>
#include <stdint.h>

#define RX_MAX_GROUPS 32
#define RX_MAX_MATCHES 500

typedef struct RxProgram RxProgram;

typedef struct {
  bool ok;
  const char* message; /* the error, when not ok */
  int position;        /* 1-based character position of the error */
} RxError;

typedef struct {
  int start, end;                  /* code point positions */
  int gs[RX_MAX_GROUPS + 1], ge[RX_MAX_GROUPS + 1]; /* -1 when a group did not take part */
} RxMatch;

typedef struct {
  RxMatch* matches;
  int n;
  bool stopped;
} RxResult;

/* Compiles a pattern (UTF-8) with its flags; NULL and the error when it
 * does not compile. */
RxProgram* rx_compile(const char* pattern, int len, bool icase, bool multiline, bool dotall, RxError* error);
void rx_free(RxProgram* p);
int rx_groups(const RxProgram* p);
/* The name of a group (1-based), or NULL. */
const char* rx_group_name(const RxProgram* p, int group);
/* Every match in the text (code points), spending at most `budget` steps;
 * the steps spent are added to *spent. */
void rx_match_all(const RxProgram* p, const uint32_t* text, int n, int64_t budget, int64_t* spent, RxResult* out);
void rx_result_free(RxResult* r);

#endif
