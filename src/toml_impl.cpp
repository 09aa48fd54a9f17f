// The one translation unit that compiles toml++'s implementation. Every
// other file includes it in declarations-only mode, so the library's heavy
// code is built once and floats are written in their shortest form.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
