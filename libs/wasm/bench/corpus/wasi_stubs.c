// The system calls the C library may reach, answered inside the module so
// a corpus program imports nothing and the same .wasm runs unchanged in
// every harness. The drivers keep their input in memory and print nothing:
// every descriptor is unknown, the clock stands still and randomness is
// fixed, so each run returns the same checksum. Exiting traps, so a program
// that gives up shows as a failure instead of a result.
#include <stdint.h>
#include <string.h>

#define BAD_DESCRIPTOR 8
#define NOT_SUPPORTED 52
#define STUB(name) __imported_wasi_snapshot_preview1_##name

int32_t STUB(fd_close)(int32_t fd) { (void)fd; return BAD_DESCRIPTOR; }
int32_t STUB(fd_fdstat_get)(int32_t fd, int32_t stat) { (void)fd, (void)stat; return BAD_DESCRIPTOR; }
int32_t STUB(fd_fdstat_set_flags)(int32_t fd, int32_t flags) { (void)fd, (void)flags; return BAD_DESCRIPTOR; }
int32_t STUB(fd_prestat_get)(int32_t fd, int32_t prestat) { (void)fd, (void)prestat; return BAD_DESCRIPTOR; }
int32_t STUB(fd_prestat_dir_name)(int32_t fd, int32_t path, int32_t size) { (void)fd, (void)path, (void)size; return BAD_DESCRIPTOR; }
int32_t STUB(fd_read)(int32_t fd, int32_t iovs, int32_t count, int32_t read) { (void)fd, (void)iovs, (void)count, (void)read; return BAD_DESCRIPTOR; }
int32_t STUB(fd_renumber)(int32_t fd, int32_t to) { (void)fd, (void)to; return BAD_DESCRIPTOR; }
int32_t STUB(fd_seek)(int32_t fd, int64_t offset, int32_t whence, int32_t result) { (void)fd, (void)offset, (void)whence, (void)result; return BAD_DESCRIPTOR; }
int32_t STUB(fd_write)(int32_t fd, int32_t iovs, int32_t count, int32_t written) { (void)fd, (void)iovs, (void)count, (void)written; return BAD_DESCRIPTOR; }
int32_t STUB(fd_filestat_get)(int32_t fd, int32_t stat) { (void)fd, (void)stat; return BAD_DESCRIPTOR; }
int32_t STUB(fd_sync)(int32_t fd) { (void)fd; return BAD_DESCRIPTOR; }
int32_t STUB(path_open)(int32_t fd, int32_t dirflags, int32_t path, int32_t path_size, int32_t oflags, int64_t rights,
                        int64_t inheriting, int32_t fdflags, int32_t opened) {
  (void)fd, (void)dirflags, (void)path, (void)path_size, (void)oflags, (void)rights, (void)inheriting, (void)fdflags, (void)opened;
  return BAD_DESCRIPTOR;
}
int32_t STUB(path_filestat_get)(int32_t fd, int32_t flags, int32_t path, int32_t path_size, int32_t stat) {
  (void)fd, (void)flags, (void)path, (void)path_size, (void)stat;
  return BAD_DESCRIPTOR;
}
int32_t STUB(path_unlink_file)(int32_t fd, int32_t path, int32_t path_size) { (void)fd, (void)path, (void)path_size; return BAD_DESCRIPTOR; }
int32_t STUB(clock_time_get)(int32_t clock, int64_t precision, int32_t time) {
  (void)clock, (void)precision;
  memset((void*)(uintptr_t)time, 0, sizeof(uint64_t));
  return 0;
}
int32_t STUB(random_get)(int32_t buffer, int32_t size) {
  memset((void*)(uintptr_t)buffer, 0x5a, (size_t)size);
  return 0;
}
int32_t STUB(environ_sizes_get)(int32_t count, int32_t size) {
  memset((void*)(uintptr_t)count, 0, sizeof(uint32_t));
  memset((void*)(uintptr_t)size, 0, sizeof(uint32_t));
  return 0;
}
int32_t STUB(environ_get)(int32_t environ, int32_t buffer) { (void)environ, (void)buffer; return 0; }
int32_t STUB(sched_yield)(void) { return 0; }
int32_t STUB(poll_oneoff)(int32_t in, int32_t out, int32_t count, int32_t events) { (void)in, (void)out, (void)count, (void)events; return NOT_SUPPORTED; }
_Noreturn void STUB(proc_exit)(int32_t code) {
  (void)code;
  __builtin_trap();
}
