// The C library's memcpy, memmove and memset as the bulk memory instructions: the host copies
// and fills in one step where the library's own versions are loops of loads and stores, which a
// WebAssembly interpreter runs one instruction at a time. The C++ library reaches these for
// every string and vector copy. A zero length touches no memory, as in C.
#include <stddef.h>

void* memcpy(void* restrict dst, const void* restrict src, size_t n) {
  if (n) __builtin_memcpy(dst, src, n);
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  if (n) __builtin_memmove(dst, src, n);
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  if (n) __builtin_memset(dst, c, n);
  return dst;
}
