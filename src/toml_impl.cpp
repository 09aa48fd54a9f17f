// The one translation unit that compiles toml++'s implementation. Every
// other file includes it in declarations-only mode, so the library's heavy
// code is built once and floats are written in their shortest form.
#define TOML_IMPLEMENTATION

// toml++ 3.3 asserts on some malformed input it also reports as an error
// (a table header such as "[$"): with assertions on, a hand-edited
// settings file would abort a debug build instead of being reported. Its
// parser lives only in this file, so only its assertions are turned off.
#define TOML_ASSERT(expr) static_cast<void>(0)

#include <toml++/toml.h>
