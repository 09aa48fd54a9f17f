// The wasm32 C library has no setjmp. The drivers only run inputs that raise
// no error and build the programs so an error traps instead of jumping, so a
// jump buffer type is all the programs' sources need from this header.
#ifndef CORPUS_SHIM_SETJMP_H
#define CORPUS_SHIM_SETJMP_H
typedef int jmp_buf[1];
#endif
