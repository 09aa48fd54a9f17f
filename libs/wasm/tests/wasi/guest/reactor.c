// A reactor for the WASI host's tests: its own `run` takes the program's
// inputs as values, prints through the standard streams and answers a
// status.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
  const char* ptr;
  size_t len;
} text_t;
typedef struct {
  text_t name, value;
} pair_t;

__attribute__((export_name("cabi_realloc"))) void* cabi_realloc(void* old, size_t old_size, size_t align,
                                                                 size_t new_size) {
  (void)old_size;
  if (new_size == 0) return (void*)align;
  return realloc(old, new_size);
}

__attribute__((export_name("run"))) int32_t run(const text_t* argv, size_t argc, const pair_t* env, size_t envc,
                                                const uint8_t* in, size_t in_len, const char* cwd, size_t cwd_len) {
  printf("run in %.*s\n", (int)cwd_len, cwd);
  for (size_t i = 0; i < argc; ++i) printf("arg %.*s\n", (int)argv[i].len, argv[i].ptr);
  for (size_t i = 0; i < envc; ++i)
    printf("env %.*s=%.*s\n", (int)env[i].name.len, env[i].name.ptr, (int)env[i].value.len, env[i].value.ptr);
  fwrite(in, 1, in_len, stdout);
  fprintf(stderr, "%zu arguments\n", argc);
  fflush(stdout);
  fflush(stderr);
  return (int32_t)(40 + argc);
}
