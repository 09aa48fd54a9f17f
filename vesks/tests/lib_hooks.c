/* The library's tests run it with a vesk that only records what reaches
 * it. */
#include "vesk.h"

int lib_test_prompts;
char lib_test_last_prompt[1024];

static void on_prompt(int purpose, const char* key, const char* text, int len) {
  (void)purpose, (void)key;
  ++lib_test_prompts;
  int n = len < 1023 ? len : 1023;
  for (int i = 0; i < n; ++i) lib_test_last_prompt[i] = text[i];
  lib_test_last_prompt[n] = 0;
}

const VeskHooks vesk_hooks = {.prompt = on_prompt, .cannot_collect = "This page can't collect text."};
