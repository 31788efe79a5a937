// The C library's memchr, memcmp, bcmp and strlen, eight bytes or more a step: a WebAssembly interpreter
// runs the library's versions (a byte or four a step) one instruction at a time, and the sheet
// reader and the C++ library reach these for every line, key and literal. Unaligned loads are
// allowed in WebAssembly; the word loops never read past the `n` bytes they are given, and
// strlen reads aligned words only, which never cross the end of the memory.
// Built with -fno-builtin so that these loops are not turned back into calls of themselves.
#include <stddef.h>
#include <stdint.h>

static const uint64_t kOnes = 0x0101010101010101ull;
static const uint64_t kHighs = 0x8080808080808080ull;

static inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// Nonzero when a byte of `v` is zero.
static inline uint64_t has_zero(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

void* memchr(const void* src, int c, size_t n) {
  const unsigned char* p = (const unsigned char*)src;
  const unsigned char ch = (unsigned char)c;
  const uint64_t pattern = kOnes * ch;
  // Long runs (lines of a sheet) four words a step, with one test.
  while (n >= 32 && !(has_zero(load64(p) ^ pattern) | has_zero(load64(p + 8) ^ pattern) |
                      has_zero(load64(p + 16) ^ pattern) | has_zero(load64(p + 24) ^ pattern))) {
    p += 32;
    n -= 32;
  }
  while (n >= 16 && !has_zero(load64(p) ^ pattern) && !has_zero(load64(p + 8) ^ pattern)) {
    p += 16;
    n -= 16;
  }
  while (n >= 8) {
    if (has_zero(load64(p) ^ pattern)) break;
    p += 8;
    n -= 8;
  }
  for (; n; ++p, --n) {
    if (*p == ch) return (void*)p;
  }
  return NULL;
}

static inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  // Short equal texts (keys, tags) are decided by two overlapping loads; a difference is then
  // ordered by the byte loop below.
  if (n >= 4 && n <= 8 && load32(x) == load32(y) && load32(x + n - 4) == load32(y + n - 4)) return 0;
  while (n >= 8 && load64(x) == load64(y)) {
    x += 8;
    y += 8;
    n -= 8;
  }
  for (; n; ++x, ++y, --n) {
    if (*x != *y) return *x - *y;
  }
  return 0;
}

int bcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }

size_t strlen(const char* s) {
  const char* p = s;
  for (; (uintptr_t)p % 8; ++p) {
    if (!*p) return (size_t)(p - s);
  }
  while (!has_zero(load64((const unsigned char*)p))) p += 8;
  while (*p) ++p;
  return (size_t)(p - s);
}
