// The extension host offers only its own "env" imports, so the C library's system calls that a
// back-end links in (standard streams, abort messages) answer "not supported" here instead of
// becoming imports. Back-ends reach files and randomness through the host imports alone.
#include <stdint.h>

#define ENOSYS_WASI 52

int32_t __imported_wasi_snapshot_preview1_fd_close(int32_t fd) {
  (void)fd;
  return ENOSYS_WASI;
}
int32_t __imported_wasi_snapshot_preview1_fd_seek(int32_t fd, int64_t offset, int32_t whence, int32_t out) {
  (void)fd, (void)offset, (void)whence, (void)out;
  return ENOSYS_WASI;
}
int32_t __imported_wasi_snapshot_preview1_fd_write(int32_t fd, int32_t iovs, int32_t count, int32_t out) {
  (void)fd, (void)iovs, (void)count, (void)out;
  return ENOSYS_WASI;
}
int32_t __imported_wasi_snapshot_preview1_fd_fdstat_get(int32_t fd, int32_t out) {
  (void)fd, (void)out;
  return ENOSYS_WASI;
}
int32_t __imported_wasi_snapshot_preview1_environ_sizes_get(int32_t count, int32_t size) {
  *(uint32_t*)(uintptr_t)count = 0;
  *(uint32_t*)(uintptr_t)size = 0;
  return 0;
}
int32_t __imported_wasi_snapshot_preview1_environ_get(int32_t env, int32_t buf) {
  (void)env, (void)buf;
  return 0;
}
_Noreturn void __imported_wasi_snapshot_preview1_proc_exit(int32_t code) {
  (void)code;
  __builtin_trap();
}

// A guest has one thread that lives as long as the instance: destructors of thread-local
// objects have no thread end to run at.
int __cxa_thread_atexit(void (*dtor)(void*), void* obj, void* dso) {
  (void)dtor, (void)obj, (void)dso;
  return 0;
}
